// A service killed inside an approval, after the configuration and the `applying` record were
// saved and before the issuance job was queued: the next start finds the new configuration and
// the record `applying` without a job, and approving again changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agent/assignments/apply.h"
#include "agent/assignments/assignments_test_util.h"
#include "agent/connection/credential_custody.h"
#include "platform/test_support.h"

namespace corvane::agent::testing {
namespace {

using platform::testing::ChildProcess;

// Nothing runs before the fork but the test's own thread: the agent is opened in the child and
// again after its death, and the configuration names a platform that is never contacted.
class ApplyCrashTest : public AgentFixture {
 protected:
  void SetUp() override {
    clock_.Set(kNow);
    Put(kConfigFile, config::EncodeIndented(config::fixtures::ValidConfig()));
  }
  base::Result<std::unique_ptr<Agent>> Open(WriteHook write = {}) {
    OpenOptions o = Options();
    o.stateWrite = std::move(write);
    return OpenAgent(std::move(o));
  }
  static appliedAssignment Approve(Agent& agent, std::string_view id) {
    const std::lock_guard work(agent.work);
    return applyAssignment(agent, base::Context::Background(), id, 0, "administrator",
                           agent.Config(), "alice");
  }
};

TEST_F(ApplyCrashTest, KilledBetweenTheSavedConfigurationAndTheQueuedJob) {
  assignments::Assignment proposal = Proposal(1, 1);
  proposal.issue_now = true;
  const uint64_t revision = config::fixtures::ValidConfig().revision;

  auto child = ChildProcess::Start([&](const std::function<void()>& progress) {
    std::unique_ptr<Agent>* self = nullptr;
    auto opened = Open([&](std::string_view bytes) -> base::Status {
      // The first state write after the configuration was applied carries the approval's
      // event: hold it until the test kills the process, so that it never lands.
      if (bytes.find("assignment-approved") != std::string_view::npos) {
        progress();
        for (;;) base::SystemClock().Sleep(base::Context::Background(), base::kSecond);
      }
      return (*self)->Files->Write(kStateFile, bytes);
    });
    if (!opened) return 10;
    self = &*opened;
    Agent& agent = **opened;
    const config::Config config = agent.Config();
    if (!agent.Secrets->Put(cloudCredentialRef(config.api_base),
                            base::SecretBuffer(kAssignmentsKey))) {
      return 11;
    }
    assignments::AssignmentRecord r;
    r.assignment = proposal;
    r.state = std::string(assignments::kAwaitingApproval);
    r.received_at = kNow;
    if (!BindAssignmentCache(agent, {r}, kAssignmentsAvailable, kOrg)) return 12;
    {
      std::lock_guard lock(agent.mu);
      if (!saveAssignmentsCacheLocked(agent)) return 13;
    }
    (void)Approve(agent, proposal.id);
    return 14;
  });
  ASSERT_TRUE(child.has_value()) << child.error().message();
  auto reached = child->AwaitProgress(1);
  ASSERT_TRUE(reached.has_value()) << reached.error().message();
  ASSERT_TRUE(*reached) << "child ended before the approval's event";
  ASSERT_TRUE(child->Kill());

  auto opened = Open();
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  Agent& agent = **opened;
  const config::Config live = agent.Config();
  EXPECT_EQ(live.revision, revision + 1);
  EXPECT_EQ(std::count_if(live.certificates.begin(), live.certificates.end(),
                          [](const config::Certificate& c) { return c.id == "asg-1"; }),
            1);
  {
    std::lock_guard lock(agent.mu);
    const auto& records = agent.dashboardAssignments.cache.records;
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].state, "applying");
    EXPECT_TRUE(records[0].job_id.empty());
    EXPECT_EQ(records[0].config_revision, revision + 1);
    EXPECT_EQ(records[0].certificate_id, "asg-1");
    EXPECT_EQ(records[0].target_digest,
              assignmentTargetDigest("asg-1", records[0].workflow_id, live));
    EXPECT_TRUE(agent.stateLocked().jobs.empty());
    EXPECT_TRUE(agent.stateLocked().events.empty());
  }

  // Approving again is refused: the configuration is not applied twice.
  const appliedAssignment again = Approve(agent, proposal.id);
  ASSERT_FALSE(again.status);
  EXPECT_EQ(again.status.error().message(),
            "conflict: dashboard assignment " + proposal.id + " is applying, not awaiting approval");
  EXPECT_EQ(agent.Config().revision, revision + 1);
  std::lock_guard lock(agent.mu);
  EXPECT_TRUE(agent.stateLocked().jobs.empty());
}

}  // namespace
}  // namespace corvane::agent::testing
