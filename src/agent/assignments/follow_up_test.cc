/*
 * Tests the issuance follow-up on an agent whose single assignment was approved through
 * applyAssignment, so the record, its job and its target digest are produced by the real approval.
 * A test then edits the configuration, marks the job finished in the job list or writes an
 * issuance state, and either reports an outcome through the assignments neighbour or runs the
 * settle pass directly. The checks read back the record, its pending report and the last event.
 * Rows that change the agent start with FreshAgent and Approve, so that one row's settled record
 * cannot affect the next.
 */
#include "agent/assignments/follow_up.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/assignments/apply.h"
#include "agent/assignments/assignments_test_util.h"
#include "agent/commands/issuance_states_test_util.h"
#include "agent/jobs/jobs.h"

namespace corvane::agent::testing {
namespace {

using assignments::Assignment;
using assignments::AssignmentRecord;
using ::testing::HasSubstr;
using ::testing::SizeIs;

// The certificate ID that the approved proposal ends up with; issuance states and workflow runs
// are written under it so that the follow-up finds them.
constexpr std::string_view kCertificate = "asg-1";
// The record stores this plain form of 40 hex digits, while event texts show the same value as 20
// pairs joined by colons, so the tests keep both.
const std::string kThumbprint = "0123456789ABCDEF0123456789ABCDEF01234567";
constexpr std::string_view kDisplayed =
    "01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67";

// A record of an approved proposal whose issuance job is queued: the real approval of
// Proposal(1, 1) with issue_now.
class FollowUpTest : public AssignmentsFixture {
 protected:
  void SetUp() override {
    // Set before the base set-up, so that times taken from here on are kNow; the settle test
    // compares completion times with it.
    clock_.Set(kNow);
    AssignmentsFixture::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it is checked here
    // before Approve uses the agent.
    if (HasFatalFailure()) return;
    Approve();
  }

  // Leaves one applying record in the cache and a copy of its queued job in `job_`. The table
  // tests call it again after FreshAgent, which gives `job_` a new value.
  void Approve() {
    Assignment a = Proposal(1, 1);
    a.issue_now = true;
    AssignmentRecord r;
    r.assignment = a;
    r.state = std::string(assignments::kAwaitingApproval);
    r.received_at = kNow;
    Bind({r});
    {
      // `mu` is held just for this write and released before applyAssignment, which is called with
      // only `work` held.
      std::lock_guard lock(agent_->mu);
      agent_->dashboardAssignments.cache.organization_id = kOrg;
    }
    const std::lock_guard work(agent_->work);
    const appliedAssignment got = applyAssignment(*agent_, base::Context::Background(), a.id, 0,
                                                  "administrator", agent_->Config(), "alice");
    ASSERT_TRUE(got.status) << got.status.error().message();
    ASSERT_EQ(got.record.state, "applying");
    job_ = JobOf(got.record.job_id);
  }

  // Returns a copy of the job as stored now, unlike `job_`, which keeps the phase it had at
  // approval. An unknown ID is a nonfatal failure and yields an empty job.
  Job JobOf(std::string_view id) {
    std::lock_guard lock(agent_->mu);
    for (const Job& j : agent_->stateLocked().jobs) {
      if (j.id == id) return j;
    }
    ADD_FAILURE() << "no job " << id;
    return {};
  }
  // The worker's storing of a finished job: its phase in the job list.
  void Finish(const Job& job, bool ok) {
    // Only the phase changes and no outcome is reported. Tests of outcomes report one themselves,
    // while the settle test leaves it out and so gets an applying record with no active job.
    ASSERT_TRUE(agent_->changeState<&State::jobs>([&](State& s) {
      for (Job& j : s.jobs) {
        if (j.id == job.id) j.phase = ok ? "completed" : "failed";
      }
    }));
  }
  AssignmentRecord Record() {
    // Expecting exactly one record makes a lost or duplicated record fail the calling test; the
    // empty fallback avoids indexing an empty list.
    auto records = Records();
    EXPECT_THAT(records, SizeIs(1));
    return records.empty() ? AssignmentRecord{} : records[0];
  }
  void WriteState(const acmeengine::State& s) { WriteIssuanceState(*agent_, s); }
  acmeengine::State Issued() {
    acmeengine::State s = StateIn(acmeengine::kPhaseIssued, std::nullopt, std::string(kCertificate));
    s.Facts = FactsOf(kThumbprint);
    // Error, next attempt and count are cleared so that no trace of a failure is left; the settle
    // pass reads them when the workflow run has not succeeded.
    s.Error.clear();
    s.NextAttempt = base::Time();
    s.Attempts = 0;
    return s;
  }
  // The arguments are the three inputs of the retry decision, so a row can break one at a time:
  // FailedWith(1, true, true) has attempts left and a planned time, but policy refuses it.
  acmeengine::State FailedWith(int64_t attempts, bool next_attempt, bool policy_rejected) {
    acmeengine::State s = StateIn(acmeengine::kPhaseFailed, std::nullopt, std::string(kCertificate));
    s.Attempts = attempts;
    s.NextAttempt = next_attempt ? kNow.Add(base::kHour) : base::Time();
    s.PolicyRejected = policy_rejected;
    s.Error = "CA refused the order";
    return s;
  }
  void RemoveCertificate() {
    Configure([](config::Config& c) {
      std::erase_if(c.certificates,
                    [](const config::Certificate& cert) { return cert.id == kCertificate; });
      c.revision++;
    });
  }
  std::string LastEvent() {
    auto events = Events();
    return events.empty() ? "" : events.back();
  }

  Job job_;
};

// Each row changes copies of the job and the configuration and passes them in, so the agent stays
// untouched and the rows can share it.
TEST_F(FollowUpTest, JobCurrentAfterConfigurationChanges) {
  struct Case {
    const char* what;
    std::function<void(Job&, config::Config&)> change;
    bool current;
  };
  const Case cases[] = {
      {"unchanged", [](Job&, config::Config&) {}, true},
      {"another certificate edited",
       [](Job&, config::Config& c) { c.certificates[0].domains.push_back("other.example.org"); },
       true},
      {"the assignment's certificate edited",
       [](Job&, config::Config& c) {
         for (auto& cert : c.certificates) {
           if (cert.id == kCertificate) cert.domains.push_back("www.example.org");
         }
       },
       false},
      {"the certificate removed",
       [](Job&, config::Config& c) {
         std::erase_if(c.certificates, [](const auto& cert) { return cert.id == kCertificate; });
       },
       false},
      {"not an issuance job", [](Job& j, config::Config&) { j.command = "acme.renew"; }, false},
      {"a job of no assignment", [](Job& j, config::Config&) { j.id = std::string(32, 'f'); },
       false},
      {"a job without id", [](Job& j, config::Config&) { j.id.clear(); }, false},
      {"another certificate in the job",
       [](Job& j, config::Config&) { j.certificate_id = "web"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Job job = job_;
    config::Config config = agent_->Config();
    c.change(job, config);
    // Raised for the unchanged row too: a new revision number alone must not make a job outdated,
    // only a change to its target.
    config.revision++;
    EXPECT_EQ(assignmentJobCurrent(*agent_, job, config), c.current);
  }
  // A record without a target digest never keeps its job.
  {
    // Done after the table because it changes the shared record, which would turn the rows that
    // expect true into false.
    std::lock_guard lock(agent_->mu);
    agent_->dashboardAssignments.cache.records[0].target_digest.clear();
  }
  EXPECT_FALSE(assignmentJobCurrent(*agent_, job_, agent_->Config()));
}

TEST_F(FollowUpTest, JobOutcomes) {
  struct Case {
    const char* what;
    std::optional<acmeengine::State> issuance;  // none: no state file
    bool ok;
    std::string state;
    std::string reason;
    std::string thumbprint;
    std::string event;
  };
  const std::string failure = "CA refused the order";
  // The rows at 11 and 12 attempts sit on both sides of the engine's limit: 11 is below it, so the
  // record stays applying, while 12 is not, so it fails despite a planned next attempt.
  const Case cases[] = {
      {"issued", Issued(), true, "applied", "", kThumbprint, "assignment-applied"},
      {"issued, state unreadable", std::nullopt, true, "applied", "", "", "assignment-applied"},
      {"retried at 11 attempts", FailedWith(11, true, false), false, "applying",
       "issuance is being retried after a failed attempt: " + failure, "", "assignment-applying"},
      {"stops at 12 attempts", FailedWith(12, true, false), false, "failed",
       "the certificate and workflow are configured, but the issuance job failed: " + failure, "",
       "assignment-failed"},
      {"refused by policy", FailedWith(1, true, true), false, "failed",
       "the certificate and workflow are configured, but the issuance job failed: " + failure, "",
       "assignment-failed"},
      {"no next attempt", FailedWith(1, false, false), false, "failed",
       "the certificate and workflow are configured, but the issuance job failed: " + failure, "",
       "assignment-failed"},
      {"failed, state unreadable", std::nullopt, false, "failed",
       "the certificate and workflow are configured, but the issuance job failed: " + failure, "",
       "assignment-failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FreshAgent();
    Approve();
    if (c.issuance) WriteState(*c.issuance);
    Finish(job_, c.ok);
    // Reported through the neighbour interface instead of a direct call, so the path from there to
    // the follow-up is covered as well.
    agent_->neighbours.assignments->assignmentJobOutcome(
        *agent_, c.ok ? base::Ok() : base::Status(base::Fail(failure)), job_);
    const AssignmentRecord r = Record();
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.thumbprint, c.thumbprint);
    // Success does not write a reason, so the applied rows leave it empty and skip the check.
    if (!c.reason.empty()) {
      EXPECT_EQ(r.reason, c.reason);
    }
    EXPECT_EQ(r.job_id, job_.id);
    // A completion time must be present exactly when the record has left the applying state.
    EXPECT_EQ(r.completed_at.IsZero(), c.state == "applying");
    ASSERT_TRUE(r.pending_report.has_value());
    EXPECT_EQ(r.pending_report->report.state, c.state);
    const std::string id = AssignmentID(1);
    const std::string summary = r.assignment.Summary();
    // When the issuance state cannot be read, the thumbprint is empty and the expected text simply
    // ends after the word "thumbprint" and a space.
    if (c.ok) {
      EXPECT_EQ(LastEvent(), c.event + " " + id + ": Dashboard assignment " + id + " applied: " +
                                 summary + "; issued certificate thumbprint " +
                                 (c.thumbprint.empty() ? "" : std::string(kDisplayed)));
    } else {
      EXPECT_EQ(LastEvent(), c.event + " " + id + ": Dashboard assignment " + id + " (" + summary +
                                 "): " + c.reason);
    }
    // A failed save is only logged, so the file itself is searched for the new state.
    EXPECT_NE(File(kAssignmentsFile).find(c.state), std::string::npos) << "saved";
  }
}

TEST_F(FollowUpTest, ManualIssuanceJobOfNoAssignmentChangesNothing) {
  // The outcome of `job_` is not reported, so its record is still applying and would show it if
  // the manual job's outcomes were matched to the wrong record.
  Finish(job_, true);
  base::Result<Job> manual = agent_->enqueue("acme.issue", "web");
  ASSERT_TRUE(manual.has_value()) << manual.error().message();
  const auto events_before = Events();
  agent_->neighbours.assignments->assignmentJobOutcome(*agent_, base::Ok(), *manual);
  // Drift takes its own path through assignmentJobRequeue, with a separate lookup, so it is tried
  // in addition to plain success.
  agent_->neighbours.assignments->assignmentJobOutcome(
      *agent_, base::Status(base::Fail(errJobRevisionDrift)), *manual);
  EXPECT_EQ(Record().state, "applying");
  EXPECT_EQ(Events(), events_before);
}

TEST_F(FollowUpTest, DriftQueuesTheIssuanceAgainWithTheNewTarget) {
  // A new domain keeps the certificate configured but changes its digest, which is the case where
  // issuance is queued again.
  Configure([](config::Config& c) {
    for (auto& cert : c.certificates) {
      if (cert.id == kCertificate) cert.domains.push_back("www.example.org");
    }
    c.revision++;
  });
  const std::string old_digest = Record().target_digest;
  Finish(job_, false);
  // The sentinel is wrapped to show that drift is still recognised inside another error.
  agent_->neighbours.assignments->assignmentJobOutcome(
      *agent_, base::Status(base::Fail(errJobRevisionDrift.Wrap("job"))), job_);
  const AssignmentRecord r = Record();
  EXPECT_EQ(r.state, "applying");
  EXPECT_NE(r.job_id, job_.id);
  EXPECT_EQ(JobOf(r.job_id).phase, "queued");
  EXPECT_NE(r.target_digest, old_digest);
  EXPECT_EQ(r.target_digest, assignmentTargetDigest(kCertificate, r.workflow_id, agent_->Config()));
  EXPECT_EQ(r.reason,
            "the certificate's configuration changed before issuance started; issuance was queued "
            "again as job " +
                r.job_id);
  EXPECT_THAT(LastEvent(), HasSubstr("assignment-applying "));
  // The new job is current under the changed configuration.
  EXPECT_TRUE(assignmentJobCurrent(*agent_, JobOf(r.job_id), agent_->Config()));
  // The same text without the sentinel is an ordinary failure.
  Finish(JobOf(r.job_id), false);
  agent_->neighbours.assignments->assignmentJobOutcome(
      *agent_, base::Status(base::Fail(std::string(errJobRevisionDrift.message()))),
      JobOf(r.job_id));
  EXPECT_EQ(Record().state, "failed");
}

TEST_F(FollowUpTest, DriftAfterTheCertificateWasRemovedFailsTheRecord) {
  RemoveCertificate();
  Finish(job_, false);
  agent_->neighbours.assignments->assignmentJobOutcome(
      *agent_, base::Status(base::Fail(errJobRevisionDrift)), job_);
  const AssignmentRecord r = Record();
  EXPECT_EQ(r.state, "failed");
  EXPECT_EQ(r.reason, "certificate asg-1 was removed from the configuration before its issuance "
                      "job ran");
  // Nothing was queued for the missing certificate, so the record keeps its old job ID.
  EXPECT_EQ(r.job_id, job_.id);
  EXPECT_THAT(LastEvent(), HasSubstr("assignment-failed "));
}

TEST_F(FollowUpTest, SettlePass) {
  struct Case {
    const char* what;
    std::optional<acmeengine::State> issuance;
    std::optional<std::string> run_status;  // the certificate's last workflow run
    bool job_done;
    bool remove_certificate;
    std::string state;
    std::string reason;  // empty: unchanged
  };
  // An issued certificate whose deployment keeps failing: the run has not succeeded and 12
  // attempts reach the limit, so the record fails and its reason carries this error.
  acmeengine::State issued_with_error = Issued();
  issued_with_error.Attempts = 12;
  issued_with_error.Error = "deployment failed";
  const Case cases[] = {
      {"job still queued", Issued(), "succeeded", false, false, "applying", ""},
      {"issued and run succeeded", Issued(), "succeeded", true, false, "applied", ""},
      {"issued, run failed, no stop", Issued(), "failed", true, false, "applying", ""},
      {"issued, no run", Issued(), std::nullopt, true, false, "applying", ""},
      {"issued, run failed, stopped", issued_with_error, "failed", true, false, "failed",
       "issuance stopped after repeated failures: deployment failed"},
      {"retry planned", FailedWith(5, true, false), std::nullopt, true, false, "applying", ""},
      {"retries exhausted", FailedWith(12, true, false), std::nullopt, true, false, "failed",
       "issuance stopped after repeated failures: CA refused the order"},
      {"policy refusal", FailedWith(1, true, true), std::nullopt, true, false, "failed",
       "issuance stopped after repeated failures: CA refused the order"},
      {"state unreadable", std::nullopt, std::nullopt, true, false, "applying", ""},
      {"certificate removed", std::nullopt, std::nullopt, true, true, "failed",
       "certificate asg-1 was removed from the configuration before it was issued"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FreshAgent();
    Approve();
    {
      std::lock_guard lock(agent_->mu);
      // A marker that shows whether the pass wrote a reason; the applied row must keep it too.
      agent_->dashboardAssignments.cache.records[0].reason = "kept";
    }
    if (c.issuance) WriteState(*c.issuance);
    if (c.run_status) {
      workflow::Result run;
      run.workflow_id = Record().workflow_id;
      run.status = *c.run_status;
      ASSERT_TRUE(agent_->persistWorkflowRun(kCertificate, run));
    }
    // Without this the job is still queued, and the pass must leave the record alone even though
    // state and run both report success.
    if (c.job_done) Finish(job_, true);
    if (c.remove_certificate) RemoveCertificate();
    // Counted after the set-up, so that only events recorded by the settle pass make a difference.
    const size_t events_before = Events().size();
    settleApplyingAssignments(*agent_);
    const AssignmentRecord r = Record();
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.reason, c.reason.empty() ? "kept" : c.reason);
    if (c.state == "applying") {
      EXPECT_EQ(Events().size(), events_before);
      continue;
    }
    EXPECT_EQ(r.completed_at, kNow);
    EXPECT_EQ(r.pending_report->report.state, c.state);
    const std::string id = AssignmentID(1);
    if (c.state == "applied") {
      EXPECT_EQ(r.thumbprint, kThumbprint);
      EXPECT_EQ(LastEvent(), "assignment-applied " + id + ": Dashboard assignment " + id +
                                 " applied after a retried issuance: " + r.assignment.Summary() +
                                 "; issued certificate thumbprint " + std::string(kDisplayed));
    } else {
      // A failed record ends with an empty thumbprint, even in the row where the issuance state
      // holds one.
      EXPECT_EQ(r.thumbprint, "");
      EXPECT_EQ(LastEvent(), "assignment-failed " + id + ": Dashboard assignment " + id + " (" +
                                 r.assignment.Summary() + "): " + c.reason);
    }
  }
}

}  // namespace
}  // namespace corvane::agent::testing
