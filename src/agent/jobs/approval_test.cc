/*
 * Feeds platform answers to the agent and checks what follows: the waiting mark in the state, the
 * events and log records, the work made due and the next heartbeat. Most of it goes through
 * platformAnswered, where a 428 starts a wait and a success ends one. Stubs for provisioning and
 * assignments note when they are made due, and the tests move the fixture's clock by hand to cross
 * the cadence limits. Direct access to the state and calls of the "Locked" methods happen under
 * `mu`, which must be free again before platformAnswered runs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/core/agent.h"
#include "agent/core/agent_test_access.h"
#include "agent/core/agent_test_util.h"
#include "base/secret_buffer.h"
#include "cloud/client.h"
#include "cloud/errors.h"

namespace corvane::agent {
namespace {

using base::log::Level;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::AgentFixture;

// Notes the call by which noteApprovedLocked makes the Private CA probe due; its other methods do
// nothing, so nothing else adds to the count.
class DueProvisioning final : public testing::ProvisioningStub {
 public:
  explicit DueProvisioning(testing::Calls& calls) : calls_(calls) {}
  void loadCaches(Agent&) override {}
  void maybeProbePrivateCA(Agent&, const base::Context&, const config::Config&) override {}
  void makeProbeDueLocked(Agent&) override { calls_.Add("probe due"); }

 private:
  testing::Calls& calls_;
};

// The counterpart for assignments: it notes that the poll was made due, and treats no job as
// current.
class DueAssignments final : public testing::AssignmentsStub {
 public:
  explicit DueAssignments(testing::Calls& calls) : calls_(calls) {}
  void loadCaches(Agent&) override {}
  void maybeAssignments(Agent&, const base::Context&) override {}
  bool assignmentJobCurrent(Agent&, const Job&, const config::Config&) override { return false; }
  void assignmentJobFinished(Agent&, std::string_view, const Job&) override {}
  void makePollDueLocked(Agent&) override { calls_.Add("poll due"); }

 private:
  testing::Calls& calls_;
};

// An error as a feature hands it on, with the HTTPError beneath a layer of context.
// cloudCheckFailed has to find the status through that wrapping; for 428 the text reads "fetch
// managed endpoints: Corvane HTTP 428".
base::Error Status(int status) {
  return cloud::MakeHTTPError(cloud::HTTPError{.Status = status}).Wrap("fetch managed endpoints");
}

class ApprovalTest : public AgentFixture {
 protected:
  // Also called by hand in the restart test, to open a second agent after the first one is closed.
  // Both stubs write to the fixture's calls_.
  void SetUp() override {
    OpenOptions o = Options();
    o.neighbours.provisioning = std::make_unique<DueProvisioning>(calls_);
    o.neighbours.assignments = std::make_unique<DueAssignments>(calls_);
    auto a = OpenAgent(std::move(o));
    ASSERT_TRUE(a) << a.error().message();
    agent_ = std::move(*a);
  }

  std::vector<Event> Events(std::string_view type) { return testing::EventsOfType(*agent_, type); }

  // One answer of a platform request, as the platform client tells of it.
  void Answer(bool ok, std::string_view route) { agent_->platformAnswered(route, ok ? 200 : 428); }

  bool Waiting() {
    std::lock_guard lock(agent_->mu);
    return !AgentTestAccess::state(*agent_).approval_pending_since.IsZero();
  }

  // Always asks for the same host and a regular interval of one hour, so a regular heartbeat falls
  // 60 to 65 minutes ahead. Takes `mu` itself; the caller must not hold it.
  base::Time NextHeartbeat() {
    std::lock_guard lock(agent_->mu);
    return agent_->nextHeartbeatLocked("host-a", clock_.Now(), std::chrono::hours(1));
  }

  std::unique_ptr<Agent> agent_;
};

// Runs 14 statuses from both starting states, waiting and not waiting, and derives the expected
// outcome from the table.
TEST_F(ApprovalTest, EveryAnswerFollowsOneRule) {
  struct Case {
    int status;
    bool waits;    // after the answer, when it counts
    bool changes;  // whether it counts: a 428 or a success
  };
  // 304 counts as a success although it is no 2xx, while 302 does not count. Refusals other than
  // 428, and server errors, say nothing about approval.
  const Case cases[] = {
      {428, true, true},   {200, false, true},  {201, false, true},  {204, false, true},
      {304, false, true},  {400, false, false}, {401, false, false}, {403, false, false},
      {404, false, false}, {409, false, false}, {429, false, false}, {500, false, false},
      {503, false, false}, {302, false, false},
  };
  for (const Case& c : cases) {
    for (const bool waiting : {false, true}) {
      SCOPED_TRACE(std::to_string(c.status) + (waiting ? " while waiting" : " while not waiting"));
      {
        std::lock_guard lock(agent_->mu);
        // Sets the mark directly and not through an answer, so that preparing the case records no
        // event.
        AgentTestAccess::state(*agent_).approval_pending_since =
            waiting ? clock_.Now() : base::Time();
      }
      (void)agent_->signals.TakeWake();
      // One agent serves all 28 passes and its events pile up, so the growth is checked and not
      // the total.
      const size_t pending = Events("approval-pending").size();
      const size_t granted = Events("approval-granted").size();

      agent_->platformAnswered("agents/route", c.status);

      // A status that does not count leaves the state as it was: after a 503 a waiting agent still
      // waits.
      const bool after = c.changes ? c.waits : waiting;
      EXPECT_EQ(Waiting(), after);
      // An event marks the change and not the answer: a 428 during a wait adds none.
      EXPECT_EQ(Events("approval-pending").size() - pending, !waiting && after ? 1u : 0u);
      const bool ended = waiting && !after;
      EXPECT_EQ(Events("approval-granted").size() - granted, ended ? 1u : 0u);
      // The wake signal belongs to the end of a wait; its start must not wake the agent.
      EXPECT_EQ(agent_->signals.TakeWake(), ended);
    }
  }
}

// Three features meet the same refusal in one pass, but the operator should read about it once,
// with no failure event per feature.
TEST_F(ApprovalTest, ThreeRefusedChecksInOnePassGiveOneWaitingEvent) {
  // Each check's 428 reaches the rule from the platform client, then the check's own failure
  // handling.
  const struct {
    // `answered` is the route the platform client reports and `route` the one the feature names in
    // its own failure handling; they differ in the first row.
    std::string_view type, answered, route, message;
  } checks[] = {
      {"managed-checks-failed", "internal-endpoints/claim", "managed-endpoints",
       "Internal TLS Probe - Cloud check failed"},
      {"adcs-template-scan-failed", "adcs-templates/agent/all", "adcs-templates/agent/all",
       "AD CS certificate template monitoring failed"},
      {"crl-monitor-scan-failed", "crl-monitors/agent/all", "crl-monitors/agent/all",
       "CRL distribution point monitoring failed"},
  };
  for (const auto& check : checks) {
    agent_->platformAnswered(check.answered, 428);
    agent_->steps.cloudCheckFailed(*agent_, check.type, check.route, check.message, Status(428));
  }

  auto pending = Events("approval-pending");
  // The first 428 sets the waiting mark and the two others find it set, so the single event names
  // internal-endpoints/claim.
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].resource, "");
  EXPECT_EQ(pending[0].message,
            "Waiting for administrator approval in the Corvane dashboard (Corvane HTTP 428 from "
            "internal-endpoints/claim); Private CA, Internal TLS Probe - Cloud, AD CS and CRL "
            "cloud checks resume after approval");
  // For a 428 cloudCheckFailed writes a debug record in place of the failure event.
  EXPECT_TRUE(Events("managed-checks-failed").empty());
  EXPECT_TRUE(Events("adcs-template-scan-failed").empty());
  EXPECT_TRUE(Events("crl-monitor-scan-failed").empty());

  auto info = log_->With(
      "The platform is waiting for an administrator to approve this agent; cloud checks resume "
      "after approval");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].level, Level::kInfo);
  EXPECT_EQ(info[0].attrs["route"], "internal-endpoints/claim");

  std::vector<std::string> debug;
  for (auto& e : log_->Entries()) {
    if (e.level == Level::kDebug &&
        e.message.find("Waiting for administrator") != std::string::npos) {
      debug.push_back(e.attrs["route"] + " | " + e.message);
    }
  }
  // Here the route is the feature's own, so the first record says managed-endpoints although the
  // event names internal-endpoints/claim.
  EXPECT_EQ(debug, (std::vector<std::string>{
                       "managed-endpoints | Internal TLS Probe - Cloud check failed: Waiting for "
                       "administrator approval in the Corvane dashboard (fetch managed endpoints: "
                       "Corvane HTTP 428)",
                       "adcs-templates/agent/all | AD CS certificate template monitoring failed: "
                       "Waiting for administrator approval in the Corvane dashboard (fetch "
                       "managed endpoints: Corvane HTTP 428)",
                       "crl-monitors/agent/all | CRL distribution point monitoring failed: "
                       "Waiting for administrator approval in the Corvane dashboard (fetch "
                       "managed endpoints: Corvane HTTP 428)",
                   }));
  std::lock_guard lock(agent_->mu);
  EXPECT_EQ(AgentTestAccess::state(*agent_).approval_pending_since, clock_.Now());
}

// Calls the failure handling alone, without platformAnswered: a 503 gives the feature's event with
// the error text, and no wait starts.
TEST_F(ApprovalTest, AnotherStatusRecordsTheFailureEvent) {
  agent_->cloudCheckFailed("crl-monitor-scan-failed", "crl-monitors/agent/all",
                           "CRL distribution point monitoring failed", Status(503));
  auto failed = Events("crl-monitor-scan-failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].message,
            "CRL distribution point monitoring failed: fetch managed endpoints: Corvane HTTP 503");
  EXPECT_TRUE(Events("approval-pending").empty());
  std::lock_guard lock(agent_->mu);
  EXPECT_TRUE(AgentTestAccess::state(*agent_).approval_pending_since.IsZero());
}

// Follows one wait from refusal to approval and on to the regular cadence. The approving answer
// comes from another route than the refusals, because a success on any route ends the wait.
TEST_F(ApprovalTest, SuccessWhileWaitingGrantsAndMakesPlatformWorkDue) {
  Answer(true, "agents/heartbeat");  // not waiting: nothing happens
  EXPECT_TRUE(Events("approval-granted").empty());
  EXPECT_EQ(calls_.Count("probe due"), 0u);

  Answer(false, "agents/heartbeat");
  Answer(false, "auth/me");  // already waiting
  EXPECT_EQ(Events("approval-pending").size(), 1u);
  {
    std::lock_guard lock(agent_->mu);
    // Plans a heartbeat ten minutes ahead, so that the zero time expected below proves that the
    // approval cleared the plan.
    agent_->approval.heartbeatNext = clock_.Now().Add(minutes(10));
  }
  clock_.Advance(minutes(3));
  Answer(true, "agents/branding");
  auto granted = Events("approval-granted");
  ASSERT_EQ(granted.size(), 1u);
  EXPECT_EQ(granted[0].message,
            "This agent was approved in the Corvane dashboard; cloud checks resume and the "
            "Private CA availability is being checked");
  EXPECT_EQ(calls_.Count("probe due"), 1u);
  EXPECT_EQ(calls_.Count("poll due"), 1u);
  ASSERT_EQ(log_->With("An administrator approved this agent; cloud checks resume").size(), 1u);
  {
    std::lock_guard lock(agent_->mu);
    EXPECT_TRUE(agent_->approval.heartbeatNext.IsZero());
    EXPECT_TRUE(AgentTestAccess::state(*agent_).approval_pending_since.IsZero());
  }
  // Fast for 15 min after approval, then the regular cadence.
  base::Duration fast = NextHeartbeat().Sub(clock_.Now());
  EXPECT_GE(fast, seconds(60));
  EXPECT_LE(fast, seconds(75));
  // Lands exactly on the end of the fast period, which began with the approval. The period
  // excludes its end, so the regular cadence already applies.
  clock_.Advance(minutes(15));
  base::Duration regular = NextHeartbeat().Sub(clock_.Now());
  EXPECT_GE(regular, minutes(60));
  EXPECT_LE(regular, minutes(65));
  // With the wait over, another success is an ordinary answer and must not grant a second time.
  Answer(true, "agents/heartbeat");
  EXPECT_EQ(Events("approval-granted").size(), 1u);
}

// Walks through the phases of a wait: 60 to 75 seconds between heartbeats for the first 15
// minutes, then 15 minutes flat.
TEST_F(ApprovalTest, HeartbeatCadenceThroughAWait) {
  Answer(false, "agents/heartbeat");
  base::Duration first = NextHeartbeat().Sub(clock_.Now());
  EXPECT_GE(first, seconds(60));
  EXPECT_LE(first, seconds(75));
  // Same offset for the same host at every heartbeat of the fast period.
  for (int i = 0; i < 10; ++i) {
    clock_.Advance(first);
    // Ten steps of at most 75 seconds make 750 seconds, less than the 900 of the fast period, so
    // the loop is not expected to stop here.
    if (!clock_.Now().Before(agent_->approval.fastUntil)) break;
    EXPECT_EQ(NextHeartbeat().Sub(clock_.Now()), first);
  }
  clock_.Advance(minutes(15));
  // The waiting cadence has no spread, so the interval can be compared exactly.
  EXPECT_EQ(NextHeartbeat().Sub(clock_.Now()), base::Duration(minutes(15)));
  // Another host has its own offset inside the same bounds.
  std::lock_guard lock(agent_->mu);
  // Reopens the fast period by hand. The agent still waits, but nextHeartbeatLocked checks the
  // fast period first.
  agent_->approval.fastUntil = clock_.Now().Add(minutes(1));
  // Calls the method directly: NextHeartbeat asks for host-a and would take the lock this test
  // already holds.
  base::Duration other =
      agent_->nextHeartbeatLocked("host-b", clock_.Now(), std::chrono::hours(1)).Sub(clock_.Now());
  EXPECT_GE(other, seconds(60));
  EXPECT_LE(other, seconds(75));
}

// The start of the wait is persisted with the state, but the end of the fast period lives in
// memory. Two minutes into the wait a reopened agent therefore uses the 15-minute cadence at once.
TEST_F(ApprovalTest, RestartDuringAWaitGivesTheWaitingCadenceAtOnce) {
  Answer(false, "agents/heartbeat");
  agent_->Close();
  // The first agent has to be closed and gone before SetUp opens the next one.
  agent_.reset();
  clock_.Advance(minutes(2));
  SetUp();
  // An assertion that fails inside SetUp returns from SetUp only, so this test must stop itself
  // before it uses agent_.
  ASSERT_NE(agent_, nullptr);
  {
    std::lock_guard lock(agent_->mu);
    EXPECT_FALSE(AgentTestAccess::state(*agent_).approval_pending_since.IsZero());
  }
  EXPECT_EQ(NextHeartbeat().Sub(clock_.Now()), base::Duration(minutes(15)));
}

TEST_F(ApprovalTest, APlatformRequestWithTheStateLockHeldFailsLoudly) {
  if (!StateMutex::checked()) GTEST_SKIP() << "built without lock checks";
  // In this style the death test runs its child by starting the test program again and not by a
  // bare fork, which is unreliable once a process has several threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Nobody listens there: the check comes before anything is sent, and otherwise the request
  // fails without an answer.
  const std::string url = "https://127.0.0.1:1/api/v1/auth/me";
  const base::SecretBuffer key("crv_0123456789.abcdefABCDEF");
  // Takes the client as an argument so that the same request can go through the observed and the
  // unobserved one.
  const auto request = [&](const cloud::Client& client) {
    return client.Call(base::Context::Background(), "GET", url, key, cloud::Input(),
                       cloud::Output(), false);
  };

  // The approval rule would wait for the lock forever once the answer came.
  EXPECT_DEATH(
      {
        std::lock_guard lock(agent_->mu);
        (void)request(agent_->Cloud);
      },
      "lock rule broken: a platform request through the agent's client while this thread holds "
      "the state lock");

  const struct {
    const char* name;
    bool held;
    bool unobserved;
  } allowed[] = {
      {"without the lock", false, false},
      {"with the lock, unobserved (unregister's notification)", true, true},
  };
  for (const auto& c : allowed) {
    SCOPED_TRACE(c.name);
    // Created unlocked so that one object serves both rows; it gives the lock back at the end of a
    // pass if it was taken.
    std::unique_lock lock(agent_->mu, std::defer_lock);
    if (c.held) lock.lock();
    // The unobserved client does not report to the approval rule, so nothing would take `mu` when
    // an answer arrives and holding the lock is allowed.
    const base::Result<base::Time> sent =
        request(c.unobserved ? agent_->Cloud.unobserved() : agent_->Cloud);
    ASSERT_FALSE(sent.has_value());
    // A transport error shows that the request got past the lock check and failed at the
    // connection.
    EXPECT_TRUE(sent.error().Is(cloud::ErrTransport)) << sent.error().message();
  }
}

// Holds the lock throughout, as both methods called here require. The write fails, yet the wait
// stays in memory and keeps its fast period; the failure shows in the log alone.
TEST_F(ApprovalTest, FailedWriteIsLoggedAndKeepsMemory) {
  std::lock_guard lock(agent_->mu);
  // Makes the write of the state fail, so persistLocked reports failure to persistApprovalLocked.
  agent_->stateWrite = [](std::string_view) -> base::Status { return base::Fail("disk full"); };
  ASSERT_TRUE(agent_->noteApprovalPendingLocked("agents/heartbeat"));
  agent_->persistApprovalLocked();
  auto errors = log_->With("approval state could not be persisted");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, Level::kError);
  EXPECT_EQ(AgentTestAccess::state(*agent_).approval_pending_since, clock_.Now());
  EXPECT_EQ(agent_->approval.fastUntil, clock_.Now().Add(minutes(15)));
}

}  // namespace
}  // namespace corvane::agent
