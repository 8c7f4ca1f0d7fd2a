/*
 * Runs the service actions against a FileServiceControl over a temporary directory, where the file
 * "svc" holds the service's state and the controls sent are recorded. Each test writes a state,
 * runs an action through Execute or Preflight, and compares the returned map, the controls and the
 * recorded waits. No real time passes: the callback of PollClock plays the service or the time
 * limit between two polls.
 */
#include "workflow/service_actions.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/test_support.h"
#include "workflow/test_util.h"

namespace corvane::workflow {
namespace {

namespace pt = platform::testing;

// A clock whose waits pass at once, each one recorded and followed by the test's own step (a
// service that changes state, the step's time limit running out).
class PollClock final : public base::Clock {
 public:
  base::Time Now() const override { return now_; }
  // The context is checked twice. An already ended one fails before a wait is recorded, and one
  // cancelled inside the callback fails the very wait that ran it.
  base::Status Sleep(const base::Context& ctx, base::Duration d) override {
    if (auto s = ctx.Err(); !s) return s;
    waits.push_back(d);
    now_ = now_.Add(d);
    if (after_wait) after_wait(waits.size());
    return ctx.Err();
  }
  std::vector<base::Duration> waits;
  // Gets the number of waits so far, the current one included, so the first call receives 1.
  std::function<void(size_t)> after_wait;

 private:
  base::Time now_ = base::Time::Date(2026, 1, 1);
};

class ServiceActionTest : public ::testing::Test {
 protected:
  // The assertion leaves only this helper when a write fails; the calling test is marked failed
  // but goes on.
  void Set(const std::string& content, const std::string& file = "svc") {
    ASSERT_TRUE(pt::WriteFile(dir_.Join(file), content + "\n"));
  }
  // The action is built anew on each call, so a test that replaces services_ beforehand gets the
  // replacement.
  base::Result<Map> Run(std::string_view operation, bool dry = false,
                        const base::Context& ctx = base::Context::Background()) {
    auto action = serviceAction(operation, services_, clock_);
    const Map inputs{{"service", Value::Text("svc")}};
    return dry ? action->Preflight(ctx, ActionContext{}, inputs)
               : action->Execute(ctx, ActionContext{}, inputs);
  }
  static Map State(const char* word) {
    return Map{{"service", Value::Text("svc")}, {"status", Value::Text(word)}};
  }

  // Must stay ahead of services_, whose initialiser reads the directory's path.
  pt::TempDir dir_;
  std::shared_ptr<platform::FileServiceControl> services_ =
      std::make_shared<platform::FileServiceControl>(dir_.path());
  PollClock clock_;
};

TEST_F(ServiceActionTest, Operations) {
  // `before` is the text written to the state file, `after` the word reported, and `controls` the
  // requests expected in order. A restart from stopped, for example, sends a start alone.
  const struct {
    const char* operation;
    const char* before;
    const char* after;
    std::vector<std::string> controls;
  } cases[] = {
      {"status", "running", "running", {}},
      {"status", "start-pending", "starting", {}},
      {"status", "paused", "other", {}},
      {"stop", "stopped", "stopped", {}},
      {"stop", "running", "stopped", {"stop svc"}},
      {"start", "running", "running", {}},
      {"start", "stopped", "running", {"start svc"}},
      {"restart", "stopped", "running", {"start svc"}},
      {"restart", "running", "running", {"stop svc", "start svc"}},
      {"reload", "running", "running", {"stop svc", "start svc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " " + c.before);
    // A new control for each case starts with an empty record, so controls from earlier cases
    // don't count.
    auto services = std::make_shared<platform::FileServiceControl>(dir_.path());
    services_ = services;
    Set(c.before);
    auto r = Run(c.operation);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, State(c.after));
    EXPECT_EQ(services->Controls(), c.controls);
    // The file-backed service reaches its new state as soon as it gets the control, so the first
    // query of each wait already succeeds.
    EXPECT_TRUE(clock_.waits.empty());
  }
}

TEST_F(ServiceActionTest, AStoppingServiceIsWaitedForWithoutAControl) {
  Set("stop-pending");
  clock_.after_wait = [this](size_t n) {
    // The first two queries of the wait see stop-pending and each is followed by a sleep; the
    // third sees stopped, which makes exactly two waits.
    if (n == 2) Set("stopped");
  };
  auto r = Run("stop");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, State("stopped"));
  EXPECT_TRUE(services_->Controls().empty());
  EXPECT_EQ(clock_.waits, (std::vector<base::Duration>{kServicePoll, kServicePoll}));
}

TEST_F(ServiceActionTest, AServiceThatNeverStopsIsNotStarted) {
  Set("running");
  // With this file in place the stop control leaves the service in stop-pending instead of
  // stopped.
  Set("stop-pending", "svc.on-stop");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The step's time limit ends during the fifth wait.
  clock_.after_wait = [c = cancel](size_t n) {
    if (n == 5) c();
  };
  auto r = Run("restart", false, ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "service stop timed out");
  // The missing "start svc" is the point: a stop that was not seen to finish must end the restart.
  EXPECT_EQ(services_->Controls(), (std::vector<std::string>{"stop svc"}));
  EXPECT_EQ(clock_.waits.size(), 5u);
}

TEST_F(ServiceActionTest, DryRunOnlyReads) {
  Set("running");
  auto r = Run("restart", true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, State("running"));
  EXPECT_TRUE(services_->Controls().empty());

  // No state file has this name, so the first query fails and manageService answers with its fixed
  // text.
  auto missing = serviceAction("status", services_, clock_)
                     ->Execute(base::Context::Background(), ActionContext{},
                               {{"service", Value::Text("absent")}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "selected Windows service is unavailable");

  const ActionDefinition stop = serviceAction("stop", services_, clock_)->Definition();
  EXPECT_EQ(stop.name, "Stop service");
  EXPECT_EQ(stop.description, "Stop the named Windows service or systemd unit.");
  EXPECT_TRUE(stop.changes_state && stop.requires_elevated);
  const ActionDefinition status = serviceAction("status", services_, clock_)->Definition();
  EXPECT_EQ(status.description,
            "Read the current state of the named Windows service or systemd unit.");
  EXPECT_FALSE(status.changes_state || status.requires_elevated);
}

}  // namespace
}  // namespace corvane::workflow
