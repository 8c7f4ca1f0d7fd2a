/*
 * Runs the agent's main loop on a second thread, with a clock that moves only when a test moves it
 * and fakes that log each call made to them. A test starts the loop, waits until it sleeps again,
 * moves the clock or sends a wake, and then compares the logged order and counts. Waiting for the
 * sleep comes first because the loop thread writes the same log and agent state that the
 * assertions read.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/agent.h"
#include "agent/core/agent_test_access.h"
#include "agent/core/agent_test_util.h"

namespace corvane::agent {
namespace {

using testing::AgentFixture;
using testing::FakeAssignments;
using testing::FakeReporting;
using testing::FakeUpdates;
using testing::Step;

const std::vector<std::string> kCycle = {
    "configLockState",  "maybeBranding", "maybeHeartbeat",
    "maybeAssignments", "maybeUpdate",   "maybeUpdateRequest",
};

// Order matters between the threads: Start sets the context and cancel function before the loop
// thread exists, and the result is read only after the join.
class RunTest : public AgentFixture {
 protected:
  // Opens the agent with recording fakes; `steps` run inside the named reporting calls.
  void Start(std::map<std::string, Step> steps = {}, Step on_update = nullptr) {
    OpenOptions options = Options();
    // All three fakes write to one log, which is what lets a test check the order of calls across
    // them.
    options.neighbours.reporting = std::make_unique<FakeReporting>(calls_, std::move(steps));
    options.neighbours.assignments = std::make_unique<FakeAssignments>(calls_);
    options.neighbours.updates = std::make_unique<FakeUpdates>(calls_, std::move(on_update));
    auto opened = OpenAgent(std::move(options));
    ASSERT_TRUE(opened) << opened.error().message();
    agent_ = std::move(*opened);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    loop_ = std::thread([this] { result_ = agent_->Run(ctx_); });
  }

  // Waits until `n` cycles have run and the loop waits again.
  void AwaitCycles(size_t n) {
    // This is the last logged call of a cycle, and n counts from the start of the loop, not from
    // the previous wait. The sleeper check then shows that the loop is back in its wait.
    ASSERT_TRUE(calls_.WaitFor("maybeUpdateRequest", n));
    ASSERT_TRUE(clock_.WaitForSleepers(1));
  }

  void Stop() {
    cancel_();
    if (loop_.joinable()) loop_.join();
    EXPECT_TRUE(result_);
  }

  // A failed ASSERT leaves the test before Stop, and destroying a thread that is still joinable
  // would end the whole process. The cancel function is empty if Start gave up early.
  void TearDown() override {
    if (cancel_) cancel_();
    if (loop_.joinable()) loop_.join();
  }

  // The calls of the cycles only (start-up calls left out).
  std::vector<std::string> CycleCalls() {
    std::vector<std::string> out;
    for (auto& c : calls_.All()) {
      if (c != "cleanup" && c != "loadIgnoredPolicy" && c != "loadAssignments") out.push_back(c);
    }
    return out;
  }

  std::unique_ptr<Agent> agent_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::thread loop_;
  // Starts as a failure, so a test passes only if Run really returned Ok.
  base::Status result_ = base::Fail("not run");
};

TEST_F(RunTest, RecordsTheStartAndRunsTheStepsInOrder) {
  Start();
  AwaitCycles(1);
  EXPECT_EQ(CycleCalls(), kCycle);
  ASSERT_FALSE(AgentTestAccess::state(*agent_).events.empty());
  EXPECT_EQ(AgentTestAccess::state(*agent_).events[0].type, "service-start");
  EXPECT_EQ(AgentTestAccess::state(*agent_).events[0].message, "Corvane service started");

  // The next cycle comes with the tick, 30 s after the start.
  clock_.Advance(std::chrono::seconds(29));
  EXPECT_EQ(calls_.Count("maybeBranding"), 1u);
  clock_.Advance(std::chrono::seconds(1));
  AwaitCycles(2);
  EXPECT_EQ(calls_.Count("maybeBranding"), 2u);
  Stop();
}

TEST_F(RunTest, TwoWakesWhileOneIsPendingGiveOneExtraCycle) {
  // The count sits behind a shared pointer because the lambda's call operator is const; copies of
  // the step also share it.
  Start({{"maybeBranding", [cycle = std::make_shared<int>(0)](Agent& a, const base::Context&) {
            if (++*cycle == 1) {
              EXPECT_TRUE(a.wake());
              EXPECT_FALSE(a.wake());
            }
          }}});
  AwaitCycles(2);
  // The clock never moves in this test, so the second cycle can only come from the wake left
  // pending during the first.
  EXPECT_EQ(calls_.Count("maybeBranding"), 2u);
  // Without a tick, nothing more happens; a wake from outside starts a cycle at once.
  EXPECT_TRUE(agent_->wake());
  AwaitCycles(3);
  EXPECT_EQ(calls_.Count("maybeBranding"), 3u);
  Stop();
}

TEST_F(RunTest, AnEndedContextEndsTheLoopAfterTheCurrentCycle) {
  // Taking the address before Start is fine: the member is filled before the thread runs. Run does
  // not check the context between steps, so the rest of the cycle still happens, logged as ended.
  base::CancelFunc* cancel = &cancel_;
  Start({{"maybeHeartbeat", [cancel](Agent&, const base::Context&) { (*cancel)(); }}});
  loop_.join();
  EXPECT_TRUE(result_);
  EXPECT_EQ(CycleCalls(),
            (std::vector<std::string>{"configLockState", "maybeBranding", "maybeHeartbeat",
                                      "maybeAssignments (ended)", "maybeUpdate (ended)",
                                      "maybeUpdateRequest (ended)"}));
}

TEST_F(RunTest, AnUpdateWakeRunsTheUpdateAndThenACycle) {
  Start({}, [cycle = std::make_shared<int>(0)](Agent& a, const base::Context&) {
    if (++*cycle == 1) {
      EXPECT_TRUE(a.signals.UpdateWake(true));
      EXPECT_FALSE(a.signals.UpdateWake(false));
    }
  });
  AwaitCycles(2);
  std::vector<std::string> want = kCycle;
  // The refused second wake did not change the install flag of the first.
  want.push_back("runUpdate install");
  want.insert(want.end(), kCycle.begin(), kCycle.end());
  EXPECT_EQ(CycleCalls(), want);
  EXPECT_FALSE(agent_->signals.UpdatePending());
  Stop();
}

TEST_F(RunTest, TheTickerKeepsItsRhythmWithAtMostOnePendingTick) {
  // The first cycle takes 75 s: two ticks fall inside it, one is kept.
  Start({{"maybeBranding", [this, cycle = std::make_shared<int>(0)](Agent&, const base::Context&) {
            if (++*cycle == 1) clock_.Advance(std::chrono::seconds(75));
          }}});
  // At 75 s the 30 s tick is overdue, so cycle two starts at once; the next tick is (75 / 30 + 1)
  // * 30 = 90 s.
  AwaitCycles(2);
  EXPECT_EQ(calls_.Count("maybeBranding"), 2u);
  // The next tick is at 90 s after the start, on the original rhythm.
  clock_.Advance(std::chrono::seconds(14));
  EXPECT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(calls_.Count("maybeBranding"), 2u);
  clock_.Advance(std::chrono::seconds(1));
  AwaitCycles(3);
  EXPECT_EQ(calls_.Count("maybeBranding"), 3u);
  Stop();
}

TEST_F(RunTest, AClockSetBackDoesNotStallTheLoop) {
  Start({{"maybeBranding", [this, cycle = std::make_shared<int>(0)](Agent&, const base::Context&) {
            if (++*cycle == 1) clock_.Advance(-std::chrono::hours(1));
          }}});
  AwaitCycles(1);
  // After the jump the tick lies 3630 s ahead, more than one interval, so the loop shortens its
  // wait to 30 s.
  clock_.Advance(std::chrono::seconds(30));
  AwaitCycles(2);
  EXPECT_EQ(calls_.Count("maybeBranding"), 2u);
  Stop();
}

}  // namespace
}  // namespace corvane::agent
