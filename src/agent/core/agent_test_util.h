// Test support for the agent package: a logger that keeps its records, recording fakes of the
// neighbour seams, and a fixture that opens an Agent over a temporary data directory on a
// simulated clock.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/core/agent.h"
#include "agent/core/seam_stubs_test_util.h"
#include "base/clock.h"
#include "base/log.h"
#include "platform/http_client.h"
#include "platform/test_support.h"
#include "safeio/store.h"

namespace corvane::agent::testing {

// The records a logger received.
class RecordingHandler final : public base::log::Handler,
                               public std::enable_shared_from_this<RecordingHandler> {
 public:
  struct Entry {
    base::log::Level level;
    std::string message;
    std::map<std::string, std::string> attrs;               // text values, and integers in decimal
    std::map<std::string, std::vector<std::string>> lists;  // list values
  };

  bool Enabled(base::log::Level) const override { return true; }
  base::Status Handle(const base::log::Record& record) override {
    Entry e{record.level, record.message, {}, {}};
    for (const auto& a : record.attrs) {
      if (const auto* text = std::get_if<std::string>(&a.value)) e.attrs[a.key] = *text;
      if (const auto* n = std::get_if<int64_t>(&a.value)) e.attrs[a.key] = std::to_string(*n);
      if (const auto* n = std::get_if<uint64_t>(&a.value)) e.attrs[a.key] = std::to_string(*n);
      if (const auto* list = std::get_if<base::log::Texts>(&a.value)) e.lists[a.key] = *list;
    }
    {
      std::lock_guard lock(mu_);
      entries_.push_back(std::move(e));
    }
    arrived_.notify_all();
    return base::Ok();
  }
  std::shared_ptr<Handler> WithAttrs(std::vector<base::log::Attr>) override {
    return shared_from_this();
  }
  std::shared_ptr<Handler> WithGroup(std::string) override { return shared_from_this(); }

  std::vector<Entry> Entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }
  // The entries with this message.
  std::vector<Entry> With(std::string_view message) {
    std::vector<Entry> out;
    for (auto& e : Entries()) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }
  // Waits, in real time up to `timeout`, until an entry with this message has arrived.
  bool WaitFor(std::string_view message, base::Duration timeout) {
    std::unique_lock lock(mu_);
    return arrived_.wait_for(lock, timeout.Chrono(), [&] {
      return std::any_of(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.message == message; });
    });
  }
  size_t CountAt(base::log::Level level) {
    size_t n = 0;
    for (const auto& e : Entries()) n += e.level == level ? 1 : 0;
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<Entry> entries_;  // guarded by mu_
};

// The calls the fakes received, in order, shared by all of them.
class Calls {
 public:
  void Add(std::string call) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(call));
    }
    cv_.notify_all();
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t Count(std::string_view call) {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count(calls_.begin(), calls_.end(), call));
  }
  // Blocks (in real time, at most 10 s) until `call` was made `n` times.
  bool WaitFor(std::string_view call, size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      return static_cast<size_t>(std::count(calls_.begin(), calls_.end(), call)) >= n;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

// What a periodic fake does when called, besides recording the call: the test's own step.
using Step = std::function<void(Agent&, const base::Context&)>;

class FakeReporting final : public ReportingStub {
 public:
  FakeReporting(Calls& calls, std::map<std::string, Step> steps = {})
      : calls_(calls), steps_(std::move(steps)) {}
  void configLockState(Agent& agent, base::Duration) override {
    run("configLockState", agent, base::Context::Background());
  }
  void maybeBranding(Agent& agent, const base::Context& ctx) override {
    run("maybeBranding", agent, ctx);
  }
  void maybeHeartbeat(Agent& agent, const base::Context& ctx) override {
    run("maybeHeartbeat", agent, ctx);
  }
  base::Status loadIgnoredPolicy(Agent&) override {
    calls_.Add("loadIgnoredPolicy");
    return base::Ok();
  }
  void noteCredentialUnreadable(Agent&, std::string_view) override {
    calls_.Add("noteCredentialUnreadable");
  }
  bool revalidateCredential(Agent& agent, const base::Context& ctx,
                            const config::Config&) override {
    run("revalidateCredential", agent, ctx);
    return false;
  }
  void refreshIgnoredPolicy(Agent& agent, const base::Context& ctx,
                            const config::Config&) override {
    run("refreshIgnoredPolicy", agent, ctx);
  }
  void flush(Agent& agent, const base::Context& ctx, const config::Config&) override {
    run("flush", agent, ctx);
  }

 private:
  void run(const std::string& name, Agent& agent, const base::Context& ctx) {
    calls_.Add(ctx.Done() ? name + " (ended)" : name);
    if (auto it = steps_.find(name); it != steps_.end()) it->second(agent, ctx);
  }
  Calls& calls_;
  std::map<std::string, Step> steps_;
};

class FakeAssignments final : public AssignmentsStub {
 public:
  explicit FakeAssignments(Calls& calls) : calls_(calls) {}
  void loadCaches(Agent&) override { calls_.Add("loadAssignments"); }
  void maybeAssignments(Agent&, const base::Context& ctx) override {
    calls_.Add(ctx.Done() ? "maybeAssignments (ended)" : "maybeAssignments");
  }
  bool assignmentJobCurrent(Agent&, const Job&, const config::Config&) override { return false; }
  void assignmentJobFinished(Agent&, std::string_view failure, const Job&) override {
    calls_.Add("assignmentJobFinished " + std::string(failure));
  }

 private:
  Calls& calls_;
};

class FakeUpdates final : public UpdatesStub {
 public:
  explicit FakeUpdates(Calls& calls, Step on_update = nullptr)
      : calls_(calls), on_update_(std::move(on_update)) {}
  base::Status Cleanup() override {
    calls_.Add("cleanup");
    return cleanup_result;
  }
  void maybeUpdate(Agent& agent, const base::Context& ctx) override {
    calls_.Add(ctx.Done() ? "maybeUpdate (ended)" : "maybeUpdate");
    if (on_update_) on_update_(agent, ctx);
  }
  void maybeUpdateRequest(Agent&, const base::Context& ctx) override {
    calls_.Add(ctx.Done() ? "maybeUpdateRequest (ended)" : "maybeUpdateRequest");
  }
  void runUpdate(Agent&, const base::Context&, bool install) override {
    calls_.Add(install ? "runUpdate install" : "runUpdate");
  }

  base::Status cleanup_result = base::Ok();

 private:
  Calls& calls_;
  Step on_update_;
};

class FakeWorkflows final : public WorkflowsStub {
 public:
  // Upgrades every workflow whose ID is in `upgrade` by renaming it; Validate fails for the IDs
  // in `invalid`.
  FakeWorkflows(std::vector<std::string> upgrade, std::vector<std::string> invalid = {})
      : upgrade_(std::move(upgrade)), invalid_(std::move(invalid)) {}
  bool Upgrade(config::Workflow& w) override {
    if (std::find(upgrade_.begin(), upgrade_.end(), w.id) == upgrade_.end()) return false;
    w.name = w.name + " (upgraded)";
    return true;
  }
  base::Status Validate(const config::Workflow& w) override {
    if (std::find(invalid_.begin(), invalid_.end(), w.id) != invalid_.end()) {
      return base::Fail("step 1 names no action");
    }
    return base::Ok();
  }
  bool RedactProcessOutputs(workflow::Result&) override { return false; }

 private:
  std::vector<std::string> upgrade_;
  std::vector<std::string> invalid_;
};

// The events of `type` the agent has recorded, oldest first. Takes `mu`.
inline std::vector<Event> EventsOfType(Agent& agent, std::string_view type) {
  const std::lock_guard lock(agent.mu);
  std::vector<Event> out;
  for (const Event& e : agent.stateLocked().events) {
    if (e.type == type) out.push_back(e);
  }
  return out;
}

// Points the agent's platform client at a test peer whose root is `root_pem`, trusted alone.
inline void TrustOnlyRoot(Agent& agent, const std::string& root_pem) {
  auto http = platform::NewHttpClient({.extra_roots_pem = root_pem, .only_extra_roots = true});
  ASSERT_TRUE(http.has_value()) << http.error().message();
  agent.Cloud.HTTP = std::shared_ptr<platform::HttpClient>(std::move(*http));
}

// An Agent over tmp/data on a simulated clock, with host name "host-a" and a machine key of
// the test's own.
class AgentFixture : public ::testing::Test {
 protected:
  static constexpr char kVersion[] = "1.4.0";

  std::string Dir() { return tmp_.Join("data-" + std::to_string(dir_)); }
  // Moves to a fresh data directory, for table cases that each start from nothing.
  void NextDir() { ++dir_; }

  OpenOptions Options() {
    OpenOptions o;
    o.clock = &clock_;
    o.host_name = [] { return base::Result<std::string>("host-a"); };
    o.machine = platform::MachineProtection(tmp_.Join("machine/key"));
    return o;
  }

  base::Result<std::unique_ptr<Agent>> OpenAgent(OpenOptions options) {
    return Open(Dir(), kVersion, base::log::Logger(log_, &clock_), std::move(options));
  }
  base::Result<std::unique_ptr<Agent>> OpenAgent() { return OpenAgent(Options()); }

  // Every file of the data directory (buckets included) with its content, service.lock aside,
  // read through a store of the test's own.
  std::map<std::string, std::string> Snapshot() {
    std::map<std::string, std::string> files;
    auto store = safeio::OpenState(Dir());
    if (!store) return files;
    if (!(*store)->OrganizeState()) return files;
    auto names = (*store)->Names();
    if (!names) return files;
    for (const auto& name : *names) {
      if (name == "service.lock") continue;
      auto data = (*store)->Read(name, int64_t{1} << 26);
      files[name] = data ? *data : "<unreadable>";
    }
    return files;
  }

  // Places a file in the data directory (in its bucket).
  void Put(std::string_view name, std::string_view data) {
    auto store = safeio::OpenState(Dir());
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE((*store)->OrganizeState());
    ASSERT_TRUE((*store)->Write(name, data));
  }

  // Whether the single-instance lock is free.
  bool LockFree() {
    auto store = safeio::OpenState(Dir());
    if (!store) return false;
    return static_cast<bool>((*store)->Lock());
  }

  platform::testing::TempDir tmp_;
  int dir_ = 0;
  base::SimulatedClock clock_{base::Time::Date(2026, 3, 2, 10, 0, 0)};
  std::shared_ptr<RecordingHandler> log_ = std::make_shared<RecordingHandler>();
  Calls calls_;
};

}  // namespace corvane::agent::testing
