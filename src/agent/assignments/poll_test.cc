/*
 * Runs the poll against a served platform and a clock moved by hand, then checks the cache, the
 * files, the log, the events and the requests the platform received. Poll() runs one poll
 * directly, while Step() runs the automatic step with its due check, so tests of the schedule
 * gates need Step(). Counting requests before and after is how the tests show that the agent asked
 * nothing. Tables that need an untouched store call FreshAgent() for each case.
 */
#include "agent/assignments/poll.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/assignments/capabilities_publication.h"
#include "agent/assignments/poll_test_util.h"
#include "agent/commands/issuance_states_test_util.h"
#include "assignments/canonical.h"
#include "assignments/capabilities.h"
#include "configlock/writer.h"
#include "secrets/store.h"

namespace corvane::agent::testing {
namespace {

using assignments::Assignment;
using assignments::AssignmentRecord;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

class PollTest : public PollFixture {};

TEST_F(PollTest, FirstPollPublishesTheReportAndReconcilesTheList) {
  list_.SetList(ListBody({Proposal(1, 1)}, 600), "\"v1\"");
  const assignmentsPoll got = Poll();
  EXPECT_EQ(got.wait, base::Duration{});
  EXPECT_EQ(got.view.status, "available");
  EXPECT_EQ(got.view.awaiting_approval, 1);

  const auto bodies = capabilities_.Bodies();
  ASSERT_THAT(bodies, SizeIs(1));
  // The report is computed again after the poll, so the comparison holds only while nothing that
  // feeds the capabilities has changed in between.
  const assignments::Capabilities report =
      capabilities(*agent_, base::Context::Background(), agent_->Config());
  EXPECT_EQ(bodies[0].body, *assignments::Canonical(report));
  const assignmentsCache cache = Cache();
  EXPECT_EQ(bodies[0].digest, cache.capabilities_acknowledged);
  EXPECT_EQ(cache.status, "available");
  EXPECT_EQ(cache.organization_id, kOrg);
  EXPECT_EQ(cache.etag, "\"v1\"");
  EXPECT_TRUE(cache.listed);
  EXPECT_EQ(cache.poll_interval_seconds, 600);
  ASSERT_THAT(cache.records, SizeIs(1));
  EXPECT_EQ(cache.records[0].state, "awaiting_approval");
  EXPECT_THAT(log_->With("Dashboard assignment capabilities reported to the platform"), SizeIs(1));
  EXPECT_THAT(log_->With("Dashboard-assigned workflows are available from the platform"),
              SizeIs(1));
  EXPECT_THAT(platform_.HeaderFaults(), IsEmpty());
  EXPECT_TRUE(Exists(kAssignmentsFile));

  // The acknowledged report is not sent again, and the unchanged list comes back as 304.
  clock_.Advance(std::chrono::minutes(10));
  // Poll() does not look at next_poll, which the spread may have put up to a minute beyond these
  // ten minutes.
  Poll();
  EXPECT_THAT(capabilities_.Bodies(), SizeIs(1));
  const auto lists = platform_.Requests("GET", std::string(corvane::testing::kAssignmentListPath));
  ASSERT_THAT(lists, SizeIs(2));
  EXPECT_EQ(lists[0].Header("If-None-Match"), "");
  EXPECT_EQ(lists[1].Header("If-None-Match"), "\"v1\"");
  // The 304 brings no interval, so the 600 s of the first list gives way to the 300 s minimum.
  EXPECT_EQ(Cache().poll_interval_seconds, 300);
}

TEST_F(PollTest, ScheduleOfTheNextPoll) {
  struct Case {
    const char* what;
    int64_t interval;
    bool not_modified;
    int64_t low_seconds;  // next_poll in [now + low, now + low + 60)
  };
  const Case cases[] = {
      {"short interval raised", 120, false, 300},
      {"interval kept", 900, false, 900},
      {"long interval lowered", 7200, false, 3600},
      {"no interval", 0, false, 300},
      {"negative interval", -5, false, 300},
      {"not modified", 7200, true, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the not-modified case serves a tag. Its first poll reads the full list and stores 3600
    // s, so the 300 s found after the second poll must come from the 304.
    list_.SetList(ListBody({}, c.interval), c.not_modified ? "\"same\"" : "");
    if (c.not_modified) Poll();  // learns the tag
    clock_.Advance(std::chrono::hours(2));
    const base::Time now = clock_.Now();
    Poll();
    const assignmentsCache cache = Cache();
    // The place within the minute depends on the host name, so the test checks the range alone:
    // for 900 s, at least now + 900 s and before now + 960 s.
    EXPECT_FALSE(cache.next_poll.Before(now.Add(std::chrono::seconds(c.low_seconds))));
    EXPECT_TRUE(cache.next_poll.Before(now.Add(std::chrono::seconds(c.low_seconds + 60))));
    EXPECT_EQ(cache.poll_interval_seconds, c.low_seconds);
  }
}

TEST_F(PollTest, ManualRefreshTooSoonOnlyReports) {
  Poll();
  const size_t before = platform_.Requests().size();
  clock_.Advance(std::chrono::seconds(2));
  const assignmentsPoll got = Poll(true);
  // The first poll put the gate at 5 s and 2 s have passed, which leaves 3.
  EXPECT_EQ(got.wait, base::Duration(std::chrono::seconds(3)));
  EXPECT_EQ(got.view.status, "available");
  EXPECT_EQ(platform_.Requests().size(), before);

  clock_.Advance(std::chrono::seconds(3));
  // Exactly at the gate the refresh goes through. It would still be refused here if the refused
  // attempt had started a new 5 s wait.
  EXPECT_EQ(Poll(true).wait, base::Duration{});
  EXPECT_EQ(ListRequests(), 2u);
}

TEST_F(PollTest, KeyProblems) {
  struct Case {
    const char* what;
    std::function<void(Agent&)> key;
    bool reset;  // the store and its files are gone
  };
  const std::string ref = cloudCredentialRef(platform_.Origin());
  // The two ways of losing the key part at the error: a removed key reads as kErrNotExist and
  // resets the store, while garbage in the key's file fails differently and leaves the store
  // alone.
  const Case cases[] = {
      {"missing", [&](Agent& a) { ASSERT_TRUE(a.Secrets->Remove(ref)); }, true},
      {"unreadable",
       [&](Agent& a) { ASSERT_TRUE(a.Files->Write(secrets::filename(ref), "not a sealed blob")); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FreshAgent();
    list_.SetList(ListBody({Proposal(1, 1)}), "\"v1\"");
    Poll();
    {
      std::lock_guard lock(agent_->mu);
      // A saved dismissal makes the second file exist, so that its removal, or survival, can be
      // seen as well.
      agent_->dashboardAssignments.dismissed[AssignmentID(1)] = 1;
      ASSERT_TRUE(saveAssignmentsDismissedLocked(*agent_));
    }
    ASSERT_TRUE(Exists(kAssignmentsFile));
    ASSERT_TRUE(Exists(kAssignmentsDismissedFile));
    c.key(*agent_);
    const size_t requests = platform_.Requests().size();
    // Poll() ignores keyRetry, so all three polls read the key again and each failure moves
    // keyRetry on. The warning is still expected once, because keyUnreadable stays set between
    // them.
    for (int i = 0; i < 3; i++) {
      clock_.Advance(std::chrono::hours(1));
      Poll();
    }
    EXPECT_EQ(platform_.Requests().size(), requests);
    EXPECT_EQ(Exists(kAssignmentsFile), !c.reset);
    EXPECT_EQ(Exists(kAssignmentsDismissedFile), !c.reset);
    EXPECT_EQ(Records().size(), c.reset ? 0u : 1u);
    const auto warned = log_->With(
        "Dashboard assignments were not checked: the platform credential could not be read; the "
        "cached assignments are kept");
    EXPECT_THAT(warned, SizeIs(c.reset ? 0 : 1));
    if (c.reset) continue;
    // The automatic step waits five minutes after the last unreadable reading; a manual refresh
    // does not, and a readable key lifts the gate.
    EXPECT_EQ(agent_->dashboardAssignments.keyRetry, clock_.Now().Add(std::chrono::minutes(5)));
    ASSERT_TRUE(agent_->Secrets->Put(ref, base::SecretBuffer(kAssignmentsKey)));
    {
      std::lock_guard lock(agent_->mu);
      // With next_poll at the zero time, only keyRetry can hold the step back.
      agent_->dashboardAssignments.cache.next_poll = base::Time();
    }
    const size_t lists = ListRequests();
    // The clock has not moved since the last failed reading, so keyRetry is still five minutes
    // ahead even though the key is readable again.
    Step();
    EXPECT_EQ(ListRequests(), lists);
    // This lands exactly on keyRetry, which already counts as due because the check is "not
    // before".
    clock_.Advance(std::chrono::minutes(5));
    Step();
    EXPECT_EQ(ListRequests(), lists + 1);
    EXPECT_FALSE(agent_->dashboardAssignments.keyUnreadable);
    EXPECT_EQ(agent_->dashboardAssignments.keyRetry, base::Time());
  }
}

TEST_F(PollTest, BlockedConnectionAsksNothing) {
  Poll();
  const size_t requests = platform_.Requests().size();
  // The rejection blocks requests without removing the key. The poll therefore finds the key still
  // present, does not reset the store and answers with the cached status.
  ASSERT_TRUE(agent_->changeState<>([&](State&) {
    agent_->recordCredentialRejectionLocked(401, "agents/heartbeat");
  }));
  clock_.Advance(std::chrono::hours(1));
  EXPECT_EQ(Poll().view.status, "available");
  Step();
  EXPECT_EQ(platform_.Requests().size(), requests);
  EXPECT_TRUE(Exists(kAssignmentsFile)) << "the key is present: the store stays";
}

TEST_F(PollTest, OrganizationChangeKeepsOnlyApplyingRecords) {
  const std::string old_org = "11111111-2222-4333-8444-555555555555";
  auto record = [&](int n, std::string_view state) {
    AssignmentRecord r = MakeRecord(n, state, kNow.Add(-base::kHour));
    r.assignment.organization_id = old_org;
    return r;
  };
  // Without this the later poll would take the store for another connection's and replace the
  // whole cache, and the change of organization would never be compared.
  Poll();  // binds the store
  Bind({record(1, "applying"), record(2, "awaiting_approval"), record(3, "applied")});
  {
    std::lock_guard lock(agent_->mu);
    // The cached organization now differs from kOrg, which the served list names, and both are
    // non-empty, as the comparison requires.
    agent_->dashboardAssignments.cache.organization_id = old_org;
  }
  list_.SetList(ListBody({}), "\"v2\"");
  clock_.Advance(std::chrono::hours(1));
  Poll();
  const auto records = Records();
  ASSERT_THAT(records, SizeIs(1));
  EXPECT_EQ(records[0].assignment.id, AssignmentID(1));
  EXPECT_EQ(Cache().organization_id, kOrg);
  const auto events = Events();
  ASSERT_FALSE(events.empty());
  // The change is queued before the events of the reconciliation, so it comes first. The space
  // before the colon is there because this event has no resource.
  EXPECT_EQ(events.front(),
            "assignment-organization-changed : The platform now reports organization " +
                std::string(kOrg) + " for this agent's key instead of " + old_org +
                "; cached dashboard assignments were discarded and auto-apply no longer matches "
                "until an administrator confirms the policy again");
}

TEST_F(PollTest, AutoApplyCandidates) {
  struct Case {
    const char* what;
    bool manual;
    bool locked;
    std::string policy_org;
    std::string state;  // of the record afterwards
    bool mark_kept;
  };
  // Each of the last three cases changes one condition of the first, so a record left unapplied
  // can be traced to that condition.
  const Case cases[] = {
      {"policy covers it", false, false, kOrg, "applied", false},
      {"manual refresh", true, false, kOrg, "awaiting_approval", true},
      {"configuration lock on", false, true, kOrg, "awaiting_approval", false},
      {"policy for another organization", false, false, "11111111-2222-4333-8444-555555555555",
       "awaiting_approval", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FreshAgent();
    Configure([&](config::Config& cfg) {
      cfg.dashboard_assignments = config::DashboardAssignmentPolicy{
          .auto_apply = true, .organization_id = c.policy_org, .api_base = cfg.api_base};
    });
    list_.SetList(ListBody({}), "\"v1\"");
    Poll();  // the first full list marks nothing
    Assignment a = Proposal(1, 1);
    a.issue_now = false;
    list_.SetList(ListBody({a}), "\"v2\"");
    clock_.Advance(std::chrono::minutes(10));
    if (c.locked) {
      // The clock has moved ten minutes since the first poll, and the poll accepts a lock reading
      // at most 60 s old, so a reading from that poll cannot hide the new lock.
      ASSERT_TRUE(configlock::writer::Lock(agent_->configLockCache.path, "freeze", clock_.Now()));
    }
    Poll(c.manual);
    const auto records = Records();
    ASSERT_THAT(records, SizeIs(1));
    EXPECT_EQ(records[0].state, c.state);
    // The mark survives only the manual refresh, which does not call autoApplyCandidatesLocked and
    // so leaves the record for a later automatic poll.
    EXPECT_EQ(records[0].auto_apply_pending, c.mark_kept);
    if (c.state == "applied") {
      // Both values are the ones the poll passes to applyAssignment, which tells a policy decision
      // from an administrator's.
      EXPECT_EQ(records[0].decided_by, "policy");
      EXPECT_EQ(records[0].caller, "auto-apply policy");
    }
  }
}

TEST_F(PollTest, FlaggedRecordOfAnotherOrganizationLosesItsMark) {
  Configure([&](config::Config& cfg) {
    cfg.dashboard_assignments = config::DashboardAssignmentPolicy{
        .auto_apply = true, .organization_id = kOrg, .api_base = cfg.api_base};
  });
  AssignmentRecord r = MakeRecord(1, "awaiting_approval", kNow);
  r.auto_apply_pending = true;
  Bind({r});
  {
    std::lock_guard lock(agent_->mu);
    // The policy names kOrg but the cache holds another organization. A record can match one of
    // them at most, so it cannot qualify.
    agent_->dashboardAssignments.cache.organization_id = "11111111-2222-4333-8444-555555555555";
    const auto candidates = autoApplyCandidatesLocked(*agent_, agent_->configLocked());
    EXPECT_THAT(candidates, IsEmpty());
    // The flag is cleared in the cached record itself, not in a copy, and the state is left for an
    // administrator to decide.
    EXPECT_FALSE(agent_->dashboardAssignments.cache.records[0].auto_apply_pending);
    EXPECT_EQ(agent_->dashboardAssignments.cache.records[0].state, "awaiting_approval");
  }
}

TEST_F(PollTest, UnchangedListsSkipTheProposalWork) {
  Assignment a = Proposal(1, 1);
  // The two issuers are chosen to reach the extra work of a full list: this one the private CA
  // offer, the next one the organization's ACME accounts.
  a.issuer = {.kind = "private-ca", .ca_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7"};
  Assignment b = Proposal(2, 1);
  b.issuer = {.kind = "acme", .account_id = "org-shared"};
  list_.SetList(ListBody({a, b}), "\"v1\"");
  Poll();
  const auto records = Records();
  const size_t requests = platform_.Requests().size();
  for (int i = 0; i < 2; i++) {
    clock_.Advance(std::chrono::hours(1));
    Poll();
  }
  const auto after = platform_.Requests();
  // One request for each of the two polls: the acknowledged report is not sent again, and a 304
  // starts neither a probe nor an account fetch.
  ASSERT_EQ(after.size(), requests + 2);
  for (size_t i = requests; i < after.size(); i++) {
    EXPECT_EQ(after[i].path, corvane::testing::kAssignmentListPath);
  }
  const auto now_records = Records();
  ASSERT_EQ(now_records.size(), records.size());
  for (size_t i = 0; i < records.size(); i++) {
    // Comparing the serialized records catches a change in any serialized field, not just in the
    // state.
    EXPECT_EQ(base::json::Marshal(now_records[i]), base::json::Marshal(records[i]));
  }
}

TEST_F(PollTest, DeferredPrivateCAProposalAsksForTheFullListAgain) {
  // The failing route leaves the private CA offer unknown, so the proposal can be neither accepted
  // nor refused and is held back.
  platform_.Answer("GET", "/api/v1/private-cas/agent/all", {.status = 500});
  Assignment a = Proposal(1, 1);
  a.issuer = {.kind = "private-ca", .ca_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7"};
  list_.SetList(ListBody({a}), "\"v1\"");
  Poll();
  // The server did send a tag, but the poll dropped it. Had it been kept, the next answer could be
  // a 304 and the proposal would stay unseen.
  EXPECT_EQ(Cache().etag, "");
  EXPECT_THAT(Records(), IsEmpty());
  clock_.Advance(std::chrono::hours(1));
  Poll();
  const auto lists = platform_.Requests("GET", std::string(corvane::testing::kAssignmentListPath));
  ASSERT_THAT(lists, SizeIs(2));
  EXPECT_EQ(lists[1].Header("If-None-Match"), "");
}

TEST_F(PollTest, AfterARestartTheSettlePassSettlesARecordWhoseJobIsGone) {
  Poll();
  AssignmentRecord r = MakeRecord(1, "applying", kNow);
  r.certificate_id = "web";
  r.job_id = std::string(32, 'a');  // in no job list: lost before the restart
  Bind({r});
  {
    std::lock_guard lock(agent_->mu);
    // OpenWith() below opens a new agent, which can know the record only from the saved file.
    ASSERT_TRUE(saveAssignmentsCacheLocked(*agent_));
  }
  OpenWith();
  // The issued state and the succeeded run are what is left of the lost job. From them the settle
  // pass can conclude that the work was done, and the thumbprint checked below is the one written
  // here.
  acmeengine::State issued = StateIn(acmeengine::kPhaseIssued);
  issued.Facts = FactsOf("0123456789ABCDEF0123456789ABCDEF01234567");
  WriteIssuanceState(*agent_, issued);
  workflow::Result run;
  run.status = "succeeded";
  ASSERT_TRUE(agent_->persistWorkflowRun("web", run));
  corvane::testing::ServeAssignmentStatus(platform_, AssignmentID(1),
                                          {{.body = R"({"state":"seen","revision":1})"}});
  // A single step has to do both: settle the record and then send its report. If the flush ran
  // before the settling, the applied state would not be reported in this step.
  Step();
  const auto records = Records();
  ASSERT_THAT(records, SizeIs(1));
  EXPECT_EQ(records[0].state, "applied");
  EXPECT_EQ(records[0].thumbprint, "0123456789ABCDEF0123456789ABCDEF01234567");
  const auto reports =
      platform_.Requests("POST", corvane::testing::AssignmentStatusPath(AssignmentID(1)));
  ASSERT_THAT(reports, SizeIs(1));
  EXPECT_THAT(reports[0].body, ::testing::HasSubstr(R"("state":"applied")"));
}

}  // namespace
}  // namespace corvane::agent::testing
