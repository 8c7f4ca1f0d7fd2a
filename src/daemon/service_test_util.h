// Test support of the service host: the service manager's side of the status reports, and a
// wait for a context's end.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "platform/service_manager.h"

namespace corvane::daemon::testing {

using platform::ServicePhase;
using platform::ServiceStatus;

// The service manager's side: keeps every report.
class ScriptedManager final : public platform::ServiceManager {
 public:
  base::Status Report(const ServiceStatus& status) override {
    {
      std::lock_guard lock(mu_);
      reports_.push_back(status);
    }
    cv_.notify_all();
    return base::Status();
  }

  // Waits (in real time, bounded) until `n` reports came; the report n-1.
  ServiceStatus WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return reports_.size() >= n; }))
        << "report " << n << " never came";
    return reports_.size() >= n ? reports_[n - 1] : ServiceStatus{};
  }

  // "start 0", "start 2", "running", "stopping", "stopped 1".
  std::vector<std::string> Phases() {
    std::lock_guard lock(mu_);
    std::vector<std::string> phases;
    for (const auto& r : reports_) {
      switch (r.phase) {
        case ServicePhase::kStartPending:
          EXPECT_EQ(r.wait_hint, base::Duration(30'000'000'000));
          phases.push_back("start " + std::to_string(r.check_point));
          break;
        case ServicePhase::kRunning:
          phases.push_back("running");
          break;
        case ServicePhase::kStopPending:
          phases.push_back("stopping");
          break;
        case ServicePhase::kStopped:
          phases.push_back("stopped " + std::to_string(r.exit_code));
          break;
      }
    }
    return phases;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ServiceStatus> reports_;
};

// Waits until `ctx` ends.
inline void AwaitEnd(const base::Context& ctx) {
  std::promise<void> ended;
  auto registration = ctx.OnCancel([&] { ended.set_value(); });
  ended.get_future().wait();
}

}  // namespace corvane::daemon::testing
