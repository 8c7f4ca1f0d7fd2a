// The cached configuration-lock reading on a simulated clock: its cache ages, the events of each
// change and the heartbeat it brings forward, and the blocked-assignment reports.
#include "agent/connection/config_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/core/agent_test_access.h"
#include "agent/core/agent_test_util.h"
#include "configlock/writer.h"
#include "platform/test_support.h"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;

// Runs an agent on the simulated clock against a real lock file. LockEvents and HeartbeatNext take
// `mu` themselves, so the tests call them outside their own locked blocks.
class ConfigLockTest : public testing::AgentFixture {
 protected:
  // Some tests call this again after NextDir() to get a second agent whose lock cache has no
  // reading yet.
  void SetUp() override {
    auto opened = OpenAgent();
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    agent_ = std::move(*opened);
  }
  const std::string& Path() { return agent_->configLockCache.path; }
  // Changes the file only. The agent notices at the next configLockState call that does not answer
  // from its cache.
  void Lock(std::string_view reason = "change freeze") {
    ASSERT_TRUE(configlock::writer::Lock(Path(), reason, base::Time::Date(2026, 3, 2, 9, 0, 0)));
  }
  void Unlock() { ASSERT_TRUE(configlock::writer::Unlock(Path())); }
  // The lock-related events, "type: message" each.
  std::vector<std::string> LockEvents() {
    std::lock_guard lock(agent_->mu);
    std::vector<std::string> out;
    for (const Event& e : AgentTestAccess::state(*agent_).events) {
      // The prefix leaves out unrelated events, so tests can compare the whole list.
      if (e.type.starts_with("config-lock")) out.push_back(e.type + ": " + e.message);
    }
    return out;
  }
  base::Time HeartbeatNext() {
    std::lock_guard lock(agent_->mu);
    return agent_->approval.heartbeatNext;
  }

  std::unique_ptr<Agent> agent_;
};

// The first reading has no earlier state to differ from, so even a lock that is on counts as no
// change and records no event.
TEST_F(ConfigLockTest, FirstReadingOfARunLogsOnly) {
  Lock();
  EXPECT_TRUE(agent_->configLockState(60s).locked);
  EXPECT_TRUE(LockEvents().empty());
  const auto logged = log_->With(
      "Configuration lock is on; dashboard-assigned workflows are blocked on this agent");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_FALSE(logged[0].attrs.at("locked_by").empty());

  // A first reading that finds no lock logs nothing either.
  NextDir();
  SetUp();
  EXPECT_FALSE(agent_->configLockState(60s).locked);
  EXPECT_TRUE(LockEvents().empty());
}

TEST_F(ConfigLockTest, TurningOnAnnouncesAndPullsTheHeartbeatForward) {
  // Sets the unlocked baseline; without it the locked reading below would be the first one and
  // would not be announced.
  EXPECT_FALSE(agent_->configLockState(60s).locked);
  {
    std::lock_guard lock(agent_->mu);
    // An hour is well past the 30 s delay, so the move forward shows.
    agent_->approval.heartbeatNext = clock_.Now().Add(1h);
  }
  Lock();
  // One second past the maximum age, so the next call reads the file.
  clock_.Advance(61s);
  EXPECT_TRUE(agent_->configLockState(60s).locked);
  // Answered from the cache, whose age is now 0 s. The name is taken from the state because the
  // writer fills it in, and the single event below shows that this call announced nothing.
  const std::string by = agent_->configLockState(60s).by;
  EXPECT_EQ(
      LockEvents(),
      (std::vector<std::string>{"config-lock-on: Configuration lock turned on by " + by +
                                " (change freeze); dashboard-assigned workflows are blocked on "
                                "this agent"}));
  EXPECT_LE(HeartbeatNext(), clock_.Now().Add(30s));
  EXPECT_TRUE(log_->With("Configuration lock is on; dashboard-assigned workflows are blocked on "
                         "this agent")
                  .empty())
      << "not the first reading";

  // A heartbeat already planned sooner stays where it is.
  {
    std::lock_guard lock(agent_->mu);
    agent_->approval.heartbeatNext = clock_.Now().Add(5s);
  }
  Unlock();
  // A maximum age of zero bypasses the cache, so the clock need not move. The change would allow a
  // heartbeat 30 s from now, but the one planned in 5 s is sooner and is kept.
  EXPECT_FALSE(agent_->configLockState(0s).locked);
  EXPECT_EQ(HeartbeatNext(), clock_.Now().Add(5s));
  EXPECT_EQ(LockEvents().back(),
            "config-lock-off: Configuration lock turned off; dashboard-assigned workflows can be "
            "approved again");
}

// An unreadable file reads as locked with an error. The lock was on before and stays on, so the
// event is neither the "on" nor the "off" one, and its detail holds just the error.
TEST_F(ConfigLockTest, AnUnreadableLockWhileLockedIsAChangeWithTheError) {
  Lock();
  (void)agent_->configLockState(0s);
  ASSERT_TRUE(platform::testing::WriteFile(Path(), "not a lock document"));
  const configlock::State now = agent_->configLockState(0s);
  ASSERT_TRUE(now.locked);
  ASSERT_FALSE(now.error.empty());
  EXPECT_EQ(
      LockEvents(),
      (std::vector<std::string>{"config-lock-changed: Configuration lock changed; " + now.error}));
  // The same unreadable file again is no change.
  (void)agent_->configLockState(0s);
  EXPECT_EQ(LockEvents().size(), 1u);
}

// The age must be strictly below the maximum: at 60 s, 59 s still uses the cache and 60 s reads
// again. A maximum of 0 s reads the file even when no time has passed.
TEST_F(ConfigLockTest, CacheAgeDecidesWhetherTheFileIsRead) {
  struct Case {
    base::Duration max_age;
    base::Duration elapsed;
    bool reads_again;
  };
  for (const Case& c : {Case{60s, 59s, false}, Case{60s, 60s, true}, Case{5s, 4s, false},
                        Case{0s, 0s, true}, Case{0s, 1s, true}}) {
    // Each case needs a new agent, so that its first call finds no lock and fills the cache.
    NextDir();
    SetUp();
    EXPECT_FALSE(agent_->configLockState(c.max_age).locked);
    Lock();
    clock_.Advance(c.elapsed);
    // The lock was written after the cached reading, so a locked answer proves that the file was
    // read again.
    EXPECT_EQ(agent_->configLockState(c.max_age).locked, c.reads_again)
        << c.max_age.String() << " after " << c.elapsed.String();
  }
}

// An assignment record waiting for approval.
assignments::AssignmentRecord Waiting(std::string id, int64_t revision) {
  assignments::AssignmentRecord r;
  r.assignment.id = std::move(id);
  r.assignment.revision = revision;
  r.state = "awaiting_approval";
  r.certificate_id = "web";
  // Starts true so that the tests can see the lock clear it.
  r.auto_apply_pending = true;
  return r;
}

TEST_F(ConfigLockTest, BlockedAssignmentsAreReportedOncePerRevision) {
  std::vector<assignments::AssignmentRecord> records = {Waiting("a1", 1), Waiting("a2", 4)};
  records.push_back(Waiting("a3", 1));
  records.back().state = "applied";
  // The function expects its caller to hold `mu`. It returns whether a record changed.
  const auto sync = [&](bool locked) {
    std::lock_guard lock(agent_->mu);
    return agent_->syncAssignmentLockReportsLocked(records, locked, clock_.Now());
  };
  const auto reported = [&] {
    std::lock_guard lock(agent_->mu);
    return agent_->configLockCache.lockReported;
  };

  EXPECT_FALSE(sync(false)) << "unlocked, nothing reported: nothing to do";

  EXPECT_TRUE(sync(true));
  ASSERT_TRUE(records[0].pending_report.has_value());
  const assignments::Report& blocked = records[0].pending_report->report;
  EXPECT_EQ(blocked.revision, 1);
  EXPECT_EQ(blocked.state, "awaiting_approval");
  EXPECT_EQ(blocked.decided_by, "agent");
  EXPECT_EQ(blocked.reason, kLockedAssignmentReason);
  EXPECT_EQ(blocked.certificate_id, "web");
  EXPECT_EQ(blocked.reported_at, clock_.Now());
  EXPECT_EQ(records[0].pending_report->attempts, 0);
  EXPECT_TRUE(records[0].pending_report->next_attempt.IsZero());
  EXPECT_FALSE(records[0].auto_apply_pending);
  EXPECT_FALSE(records[2].pending_report.has_value()) << "not awaiting approval";
  EXPECT_EQ(reported(), (std::map<std::string, int64_t>{{"a1", 1}, {"a2", 4}}));

  // The same revision again: nothing, unless the policy marked it for applying meanwhile.
  records[0].pending_report.reset();
  EXPECT_FALSE(sync(true));
  EXPECT_FALSE(records[0].pending_report.has_value());
  // A mark set after the locked report must still be cleared, and that alone makes the result
  // true.
  records[1].auto_apply_pending = true;
  EXPECT_TRUE(sync(true));
  EXPECT_FALSE(records[1].auto_apply_pending);

  // A new revision while locked gets a new locked report.
  records[0].assignment.revision = 2;
  EXPECT_TRUE(sync(true));
  ASSERT_TRUE(records[0].pending_report.has_value());
  EXPECT_EQ(records[0].pending_report->report.revision, 2);

  // A record no longer waiting is forgotten.
  records[1].state = "applying";
  // Forgetting a2 touches only the agent's own map, not a record, so the result is false.
  EXPECT_FALSE(sync(true));
  EXPECT_EQ(reported(), (std::map<std::string, int64_t>{{"a1", 2}}));

  // Unlocking sends the ordinary report once.
  records[0].reason = "waiting for an administrator";
  // Moves the clock so that `queued_at` shows a newly queued report.
  clock_.Advance(1min);
  EXPECT_TRUE(sync(false));
  ASSERT_TRUE(records[0].pending_report.has_value());
  EXPECT_EQ(records[0].pending_report->report.state, "awaiting_approval");
  EXPECT_EQ(records[0].pending_report->report.reason, "waiting for an administrator");
  EXPECT_EQ(records[0].pending_report->report.decided_by, "");
  EXPECT_EQ(records[0].pending_report->queued_at, clock_.Now());
  EXPECT_TRUE(reported().empty());
  // Unlocking erased a1's entry, so a second unlocked pass finds nothing to replace.
  EXPECT_FALSE(sync(false));
}

}  // namespace
}  // namespace corvane::agent
