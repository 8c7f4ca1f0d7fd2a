/*
 * Checks what applyAssignment does to a stored record, the live configuration and the event log
 * when an awaiting dashboard assignment is approved, and how assignmentTargetDigest reacts to
 * configuration edits. The approval tests store awaiting records in the fixture's agent, call
 * Apply and compare the returned record with what Records, Events and Config report afterwards.
 * Two tables separate passing obstacles, which leave a record awaiting approval, from refusals
 * that settle it. Rows replace hooks on the agent, so every row begins with FreshAgent. The later
 * part plugs in FakeProvisioning to follow accounts and delegations that an approval obtains
 * before the configuration is saved.
 */
#include "agent/assignments/apply.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/assignments/assignments_test_util.h"
#include "configlock/writer.h"

namespace corvane::agent::testing {
namespace {

using assignments::Assignment;
using assignments::AssignmentRecord;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds the starting point of the approval tests: received one minute before kNow and marked for
// auto-apply. The mark starts out true so that a test can tell an outcome that keeps it from one
// that clears it.
AssignmentRecord Awaiting(Assignment a) {
  AssignmentRecord r;
  r.assignment = std::move(a);
  r.state = std::string(assignments::kAwaitingApproval);
  r.received_at = kNow.Add(-base::kMinute);
  r.auto_apply_pending = true;
  return r;
}

class ApplyAssignmentTest : public AssignmentsFixture {
 protected:
  // The clock is set before the base set-up runs, so whatever that set-up reads from clock_ is
  // already kNow.
  void SetUp() override {
    clock_.Set(kNow);
    AssignmentsFixture::SetUp();
  }
  // Binds the records first and then writes the cache's organization under mu. The organization
  // has to match for an approval to go through; the "other organization" row overwrites it to get
  // a conflict.
  void Store(std::vector<AssignmentRecord> records) {
    Bind(std::move(records));
    std::lock_guard lock(agent_->mu);
    agent_->dashboardAssignments.cache.organization_id = kOrg;
  }
  // Calls applyAssignment with the work mutex held throughout and a configuration read just before
  // the call. A change made during the call therefore differs from that snapshot, which the
  // "changed meanwhile" rows rely on. Revision 0 pins nothing: it is accepted for a record at
  // revision 1, while 2 against a record at revision 3 is a conflict.
  appliedAssignment Apply(std::string_view id, int64_t revision = 0,
                          std::string_view decided_by = "administrator") {
    const std::lock_guard work(agent_->work);
    return applyAssignment(*agent_, base::Context::Background(), id, revision, decided_by,
                           agent_->Config(), "alice");
  }
  // Gives the error's code, or an empty string on success. An error without an
  // assignmentApplyError payload yields a marker text, so a comparison fails visibly instead of
  // dereferencing null.
  std::string Code(const appliedAssignment& got) {
    if (got.status) return "";
    const auto* payload = got.status.error().As<assignmentApplyError>();
    return payload == nullptr ? "<no payload>" : payload->code;
  }
};

// Runs one approval per row and checks the error text, its code, the newest record's state and the
// configuration revision together. An obstacle that may pass has to leave the record approvable; a
// final refusal has to settle it.
TEST_F(ApplyAssignmentTest, Outcomes) {
  const std::string id = AssignmentID(1);
  struct Case {
    const char* what;
    std::vector<AssignmentRecord> records;
    std::function<void()> meanwhile;  // before the call
    int64_t revision;
    const char* decided_by;
    std::string error;  // full text; empty: success
    std::string state;  // of the newest record afterwards
  };
  auto issue_later = [](Assignment a) {
    a.issue_now = false;
    return a;
  };
  // Expiry equal to the current time already counts as expired: the row using this expects the
  // record to end as "expired" with the clock standing at kNow.
  auto expired = [](Assignment a) {
    a.expires_at = kNow;
    return a;
  };
  auto invalid = [](Assignment a) {
    a.template_.id = "no-such";
    return a;
  };
  // Asks for a private CA as issuer. Its row expects the availability to be settled as
  // unsupported, which fails the record for good; PrivateCAOfferPendingThenSettled covers the
  // answer that is still open.
  auto private_ca = [](Assignment a) {
    a.issuer = {.kind = "private-ca", .ca_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7"};
    return a;
  };
  // Rows with a long error give its beginning only, because the check is a prefix match.
  // "validation fails" thus accepts whatever detail follows "invalid: ". The "policy" row uses a
  // record like the administrator rows do, yet ends in a conflict because a policy decision needs
  // a policy that still covers the assignment.
  const Case cases[] = {
      {"unknown", {}, {}, 0, "administrator",
       "not-found: no dashboard assignment with that id is known to this agent", ""},
      {"applied without issuance", {Awaiting(issue_later(Proposal(1, 1)))}, {}, 0, "administrator",
       "", "applied"},
      {"pinned revision", {Awaiting(issue_later(Proposal(1, 1)))}, {}, 1, "administrator", "",
       "applied"},
      {"other revision reviewed", {Awaiting(Proposal(1, 3))}, {}, 2, "administrator",
       "conflict: revision 2 was reviewed but revision 3 of dashboard assignment " + id +
           " now awaits approval; review it again",
       "awaiting_approval"},
      {"settled", {Awaiting(Proposal(1, 1))},
       [this] {
         // Settles the record behind the approval's back, after Store. The cache is shared agent
         // state, hence the lock, which ends with the lambda and so is free again before Apply.
         std::lock_guard lock(agent_->mu);
         agent_->dashboardAssignments.cache.records[0].state = "rejected";
       },
       0, "administrator",
       "conflict: dashboard assignment " + id + " is rejected, not awaiting approval", "rejected"},
      {"expired", {Awaiting(expired(Proposal(1, 1)))}, {}, 0, "administrator",
       "conflict: dashboard assignment " + id + " expired at " + kNow.FormatSeconds() +
           " before it was approved",
       "expired"},
      {"lock checked first", {Awaiting(expired(Proposal(1, 1)))},
       [this] {
         // This row's assignment is expired as well as locked out. Expecting "locked" and an
         // unchanged state proves the order: were expiry tested first, the record would be settled
         // as expired while the lock is on.
         ASSERT_TRUE(configlock::writer::Lock(agent_->configLockCache.path, "freeze", kNow));
       },
       0, "administrator",
       "locked: Configuration lock is on; platform changes are blocked on this agent. Turn the "
       "configuration lock off first (corvane unlock as an administrator or root).",
       "awaiting_approval"},
      {"other organization", {Awaiting(Proposal(1, 1))},
       [this] {
         // Only the cache's organization changes; the record keeps its own. The mismatch blocks
         // the approval without settling the record.
         std::lock_guard lock(agent_->mu);
         agent_->dashboardAssignments.cache.organization_id = "another";
       },
       0, "administrator",
       "conflict: the assignment belongs to a different platform connection or organization than "
       "the current one",
       "awaiting_approval"},
      {"validation fails", {Awaiting(invalid(Proposal(1, 1)))}, {}, 0, "administrator",
       "invalid: ", "failed"},
      {"private CA offer settled without it", {Awaiting(private_ca(Proposal(1, 1)))}, {}, 0,
       "administrator",
       "invalid: Corvane Private CA issuance is not available to this agent (status unsupported)",
       "failed"},
      {"policy withdrawn", {Awaiting(Proposal(1, 1))}, {}, 0, "policy",
       "conflict: the auto-apply policy no longer covers this assignment; it awaits a local "
       "approval",
       "awaiting_approval"},
      {"configuration changed meanwhile", {Awaiting(Proposal(1, 1))},
       [this] {
         // The current check is copied before the hook is replaced, since the new hook must call
         // the old one and not itself. Raising the revision from inside validation places the
         // change after Apply took its snapshot but before the result is saved, so the approval
         // has to notice it and give up.
         auto check = agent_->dashboardAssignments.validateWorkflows;
         agent_->dashboardAssignments.validateWorkflows = [this, check](const config::Config& c) {
           Configure([](config::Config& live) { ++live.revision; });
           return check(c);
         };
       },
       0, "administrator",
       "conflict: the configuration changed while the assignment was being applied; approve it "
       "again",
       "awaiting_approval"},
      {"apply refused for storage", {Awaiting(Proposal(1, 1))},
       [this] {
         // A "storage" refusal says nothing against the assignment itself, so the record stays
         // awaiting and can be approved again.
         agent_->dashboardAssignments.applyConfigLocked = [](config::Config) {
           return ipc::Response{.ok = false, .code = "storage", .message = "disk full", .data = {}};
         };
       },
       0, "administrator", "storage: disk full", "awaiting_approval"},
      {"apply refused for good", {Awaiting(Proposal(1, 1))},
       [this] {
         // An "invalid" refusal would recur on a retry, so the record fails for good. The expected
         // text carries the code twice here, while the storage row has it once.
         agent_->dashboardAssignments.applyConfigLocked = [](config::Config) {
           return ipc::Response{.ok = false, .code = "invalid", .message = "no", .data = {}};
         };
       },
       0, "administrator", "invalid: invalid: no", "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FreshAgent();
    Store(c.records);
    if (c.meanwhile) c.meanwhile();
    // Read after the row's preparation and before Apply. The hook of "configuration changed
    // meanwhile" runs only inside Apply, so its increment shows up as a difference from this
    // value.
    const uint64_t revision_before = agent_->Config().revision;
    const appliedAssignment got = Apply(id, c.revision, c.decided_by);
    if (c.error.empty()) {
      EXPECT_TRUE(got.status) << got.status.error().message();
    } else {
      ASSERT_FALSE(got.status);
      EXPECT_THAT(got.status.error().message(), StartsWith(c.error));
      // Compares the payload's code with the start of the expected text. For "locked" the code has
      // 6 characters, so the first 8 of the text, "locked: ", must equal the code plus a colon and
      // a space.
      EXPECT_EQ(Code(got) + ": ", c.error.substr(0, Code(got).size() + 2));
    }
    const auto records = Records();
    // The "unknown" row stores no record and leaves the state empty, so there is nothing to look
    // up.
    if (!c.state.empty()) {
      ASSERT_FALSE(records.empty());
      EXPECT_EQ(records.back().state, c.state);
      if (c.state == "awaiting_approval") {
        EXPECT_TRUE(records.back().auto_apply_pending) << "a passing obstacle keeps the mark";
      }
    }
    // An applied assignment raises the revision by exactly one. The row that changes the
    // configuration itself also ends one higher, but from its own hook; in the remaining rows the
    // revision must not move.
    const bool configured = c.state == "applied" || c.state == "applying";
    EXPECT_EQ(agent_->Config().revision, revision_before + (configured ? 1 : 0) +
                                             (std::string(c.what) == "configuration changed meanwhile"));
    std::lock_guard lock(agent_->mu);
    AgentTestAccess::config(*agent_).revision = revision_before;  // nothing leaks to the next row
  }
}

// Without immediate issuance the record goes straight to "applied" and no job is created. The test
// then checks that the returned record, the stored one, the file and the events agree.
TEST_F(ApplyAssignmentTest, AppliedRecordAndEvents) {
  Assignment a = Proposal(1, 1);
  a.issue_now = false;
  Store({Awaiting(a)});
  const uint64_t before = agent_->Config().revision;
  const appliedAssignment got = Apply(a.id);
  ASSERT_TRUE(got.status) << got.status.error().message();
  const config::Config live = agent_->Config();
  EXPECT_EQ(got.record.state, "applied");
  EXPECT_EQ(got.record.config_revision, before + 1);
  EXPECT_EQ(got.record.decided_by, "administrator");
  EXPECT_EQ(got.record.caller, "alice");
  EXPECT_EQ(got.record.decided_at, kNow);
  EXPECT_TRUE(got.record.job_id.empty());
  EXPECT_FALSE(got.record.auto_apply_pending);
  EXPECT_TRUE(got.record.pending_report.has_value());
  EXPECT_EQ(got.record.certificate_id, "asg-1");
  // The digest is recomputed from the configuration read after the apply. One taken from the
  // earlier configuration could not match, as the certificate and workflow were not in it yet.
  EXPECT_EQ(got.record.target_digest,
            assignmentTargetDigest("asg-1", got.record.workflow_id, live));
  EXPECT_EQ(got.record.target_digest.size(), 64u);
  EXPECT_EQ(Records().back().state, "applied");  // the store holds the same
  EXPECT_THAT(File(kAssignmentsFile), HasSubstr("\"applied\""));
  const auto events = Events();
  // Exactly two events, in this order: the approval, naming who decided and the new revision, and
  // then the result. With issue_now unset the second one points to the renewal schedule instead of
  // a job.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_THAT(events[0], StartsWith("assignment-approved " + a.id + ": Dashboard assignment " +
                                    a.id + " ("));
  EXPECT_THAT(events[0], HasSubstr(") approved by a local administrator (alice); certificate "
                                   "asg-1 and workflow " +
                                   got.record.workflow_id +
                                   " were added at configuration revision " +
                                   std::to_string(before + 1)));
  EXPECT_EQ(events[1], "assignment-applied " + a.id + ": Dashboard assignment " + a.id +
                           " applied: certificate asg-1 and workflow " + got.record.workflow_id +
                           " are configured; issuance follows the renewal schedule");
}

// With issue_now set, the record stops at "applying" and carries the job's id. The last event must
// name that same id, which links the assignment to its issuance.
TEST_F(ApplyAssignmentTest, IssueNowQueuesTheJob) {
  Assignment a = Proposal(1, 1);
  a.issue_now = true;
  Store({Awaiting(a)});
  const appliedAssignment got = Apply(a.id);
  ASSERT_TRUE(got.status) << got.status.error().message();
  EXPECT_EQ(got.record.state, "applying");
  EXPECT_FALSE(got.record.job_id.empty());
  const auto events = Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "assignment-applying " + a.id + ": Dashboard assignment " + a.id +
                               ": issuance of certificate asg-1 queued as job " +
                               got.record.job_id);
}

// Here the expiry lies one second in the past, beside the exact-boundary row in Outcomes. Expiring
// completes the record and clears the auto-apply mark, but leaves no pending report and writes a
// single event.
TEST_F(ApplyAssignmentTest, ExpiredApprovalRecordsTheEvent) {
  Assignment a = Proposal(1, 1);
  a.expires_at = kNow.Add(-base::kSecond);
  Store({Awaiting(a)});
  const appliedAssignment got = Apply(a.id);
  ASSERT_FALSE(got.status);
  const auto records = Records();
  EXPECT_EQ(records[0].completed_at, kNow);
  EXPECT_FALSE(records[0].auto_apply_pending);
  EXPECT_FALSE(records[0].pending_report.has_value());
  const auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(events[0], StartsWith("assignment-expired " + a.id + ": Dashboard assignment " +
                                    a.id + " expired before it was approved ("));
}

// Approves the same record twice while the platform's answer changes in between. The first outcome
// must be repeatable, the second final.
TEST_F(ApplyAssignmentTest, PrivateCAOfferPendingThenSettled) {
  Assignment a = Proposal(1, 1);
  a.issuer = {.kind = "private-ca", .ca_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7"};
  Store({Awaiting(a)});
  const std::string list = "/api/v1/private-cas/agent/all";

  // While an administrator has not approved this agent the offer is pending: a passing obstacle.
  platform_.Answer("GET", list, {.status = 428});
  // Status 428 counts as pending. The approval is refused as "unavailable", and the record keeps
  // its state and its auto-apply mark and gets no report.
  const appliedAssignment pending = Apply(a.id);
  ASSERT_FALSE(pending.status);
  EXPECT_EQ(pending.status.error().message(),
            "unavailable: the Corvane Private CA availability could not be confirmed (status "
            "pending); dashboard assignment " +
                a.id + " still awaits approval, retry in a few minutes");
  EXPECT_EQ(Code(pending), "unavailable");
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_EQ(Records()[0].state, "awaiting_approval");
  EXPECT_TRUE(Records()[0].auto_apply_pending);
  EXPECT_FALSE(Records()[0].pending_report.has_value());
  EXPECT_EQ(platform_.Requests("GET", list).size(), 1u);

  // Settled without private CAs for this agent, the same proposal fails for good.
  platform_.Answer("GET", list, {.status = 404, .body = R"({"detail":"Not Found"})"});
  // This works only because the first attempt left the record awaiting; a settled record would be
  // answered with a conflict before the offer was looked at again. The final failure, unlike the
  // pending one, leaves a report to send.
  const appliedAssignment settled = Apply(a.id);
  ASSERT_FALSE(settled.status);
  EXPECT_EQ(Code(settled), "invalid");
  EXPECT_THAT(settled.status.error().message(), HasSubstr("(status unsupported)"));
  EXPECT_EQ(platform_.Requests("GET", list).size(), 2u) << "the unresolved offer is probed again";
  EXPECT_EQ(Records()[0].state, "failed");
  EXPECT_TRUE(Records()[0].pending_report.has_value());
}

// Saving the configuration and queuing the issuance are separate steps. If the second fails, the
// first is not rolled back: the call succeeds, the revision is one higher and the certificate
// stays, while the record itself ends as failed with the reason.
TEST_F(ApplyAssignmentTest, AFullQueueFailsTheRecordButKeepsTheConfiguration) {
  Assignment a = Proposal(1, 1);
  a.issue_now = true;
  Store({Awaiting(a)});
  {
    // Fills the queue with 128 jobs, even indexes running and odd ones queued, 64 of each. The ids
    // are the index as 32 hex digits, so they are distinct; 127 ends in 7f. The inner scope
    // releases mu before Apply needs the agent.
    std::lock_guard lock(agent_->mu);
    for (int i = 0; i < 128; ++i) {
      Job j;
      j.id = fmt::format("{:032x}", i);
      j.command = "acme.revoke";
      j.phase = i % 2 ? "queued" : "running";
      AgentTestAccess::state(*agent_).jobs.push_back(j);
    }
  }
  const uint64_t before = agent_->Config().revision;
  const appliedAssignment got = Apply(a.id);
  ASSERT_TRUE(got.status) << "the configuration was applied: " << got.status.error().message();
  const std::string reason =
      "the certificate and workflow were saved, but issuance could not be queued: job queue full";
  EXPECT_EQ(got.record.state, "failed");
  EXPECT_EQ(got.record.reason, reason);
  EXPECT_EQ(got.record.completed_at, kNow);
  EXPECT_TRUE(got.record.job_id.empty());
  EXPECT_EQ(got.record.config_revision, before + 1);
  EXPECT_TRUE(got.record.pending_report.has_value());
  const config::Config live = agent_->Config();
  EXPECT_EQ(live.revision, before + 1);
  EXPECT_EQ(live.certificates.back().id, "asg-1");
  EXPECT_EQ(Records().back().state, "failed");
  const auto events = Events();
  // The approval is still recorded as an event, because the configuration was really changed; the
  // failure to queue follows as a second one.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_THAT(events[0], StartsWith("assignment-approved "));
  EXPECT_EQ(events[1], "assignment-failed " + a.id + ": Dashboard assignment " + a.id + ": " +
                           reason);
}

// Shows which parts of the configuration the digest covers: the named certificate, its account
// and, when one is named, the workflow. Edits elsewhere must leave it unchanged, or an unrelated
// change would look like a change of the target.
TEST(AssignmentTargetDigestTest, Table) {
  config::Config base = config::fixtures::ValidConfig();
  config::Workflow wf;
  wf.id = "wf";
  base.workflows.push_back(wf);
  const std::string web = assignmentTargetDigest("web", "wf", base);
  const std::string web_alone = assignmentTargetDigest("web", "", base);
  ASSERT_EQ(web.size(), 64u);
  EXPECT_NE(web, web_alone);
  EXPECT_EQ(assignmentTargetDigest("web", "wf", base), web) << "stable";

  const struct {
    const char* what;
    std::function<void(config::Config&)> change;
    std::string workflow;
    // Checked only when a digest is expected; in rows that expect an empty one this value has no
    // effect.
    bool same;  // as the digest before the change
    bool empty;
  } cases[] = {
      {"account e-mail", [](config::Config& c) { c.accounts[0].email = "new@example.com"; }, "wf",
       false, false},
      {"unrelated certificate",
       [](config::Config& c) { c.certificates.push_back(config::fixtures::ACMECertificate("api")); },
       "wf", true, false},
      {"unrelated certificate, no workflow",
       [](config::Config& c) { c.certificates.push_back(config::fixtures::ACMECertificate("api")); },
       "", true, false},
      {"account e-mail, no workflow",
       [](config::Config& c) { c.accounts[0].email = "new@example.com"; }, "", false, false},
      {"workflow change, no workflow named", [](config::Config& c) { c.workflows[0].name = "x"; },
       "", true, false},
      {"later duplicate certificate counts",
       [](config::Config& c) {
         // Appends a copy of the first certificate, with the same id but other domains. The digest
         // must change, so the last entry with an id is the one that counts, not the first.
         c.certificates.push_back(c.certificates[0]);
         c.certificates.back().domains = {"other.example.org"};
       },
       "wf", false, false},
      {"missing workflow", [](config::Config&) {}, "nope", false, true},
      {"missing certificate", [](config::Config& c) { c.certificates.clear(); }, "wf", false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    config::Config changed = base;
    c.change(changed);
    const std::string got = assignmentTargetDigest("web", c.workflow, changed);
    EXPECT_EQ(got.empty(), c.empty);
    // The baseline must have been computed with the same workflow argument as the row. Since the
    // two baselines differ, comparing with the wrong one would report a change where there is
    // none.
    const std::string& before = c.workflow.empty() ? web_alone : web;
    if (!c.empty) {
      EXPECT_EQ(got == before, c.same);
    }
  }
}

}  // namespace
}  // namespace corvane::agent::testing

namespace corvane::agent::testing {
namespace {

// Platform provisioning as an approval sees it: one organization account and one delegation
// handed out, and the clean-up calls recorded.
class FakeProvisioning : public testing::ProvisioningStub {
 public:
  // Matches the domain and id in ProvisionedProposal. A row may alter it before Apply; clearing
  // the domain makes the merged configuration invalid.
  config::Delegation delegation = config::fixtures::DelegationFor(
      "new.example.net", "5b1c9a2e-8f3d-4e6a-9b7c-1d2e3f4a5b6c");
  bool accountUnavailable = false;
  bool delegationsUnavailable = false;
  std::vector<std::string> forgotten;  // delegation IDs passed to the clean-up
  std::vector<std::string> announced;  // delegation IDs announced

  void loadCaches(Agent&) override {}
  // The organization account is offered but not configured yet.
  config::Config platformAccountsViewLocked(Agent&, const config::Config& config) override {
    // Works on a copy, so the account is visible in the view while the live configuration still
    // lacks it. The approval has to add it itself.
    config::Config view = config;
    view.accounts.push_back(config::fixtures::LetsEncryptAccount("org-7"));
    return view;
  }
  void maybeProbePrivateCA(Agent&, const base::Context&, const config::Config&) override {}

  AccountForApproval platformAccountForApproval(Agent&, const base::Context&,
                                                const config::Config&,
                                                std::string_view account_id) override {
    // The unavailable flag comes with a failed status whose text reappears in the approval's
    // error. The flag is what makes this a passing obstacle.
    if (accountUnavailable) {
      return {.account = {}, .unavailable = true, .status = base::Fail("platform busy")};
    }
    // Answers for whichever id is asked for. The name is set apart from the id because the account
    // event prints both.
    config::Account account = config::fixtures::LetsEncryptAccount(std::string(account_id));
    account.name = "Org Seven";
    return {.account = account, .unavailable = false, .status = base::Ok()};
  }
  DelegationsForApproval platformDelegationsForApproval(
      Agent&, const base::Context&, const config::Config&, const assignments::Assignment&,
      const std::vector<assignments::DNSDelegationRef>&) override {
    if (delegationsUnavailable) {
      return {.added = {}, .unavailable = true, .status = base::Fail("delegation API down")};
    }
    // Hands out the delegation without looking at the references requested. From here on a failed
    // approval has something to clean up.
    return {.added = {{.Delegation = delegation, .Stored = true}},
            .unavailable = false,
            .status = base::Ok()};
  }
  void forgetUnsavedDelegationSecrets(Agent&, const std::vector<platformDelegation>& added) override {
    for (const auto& d : added) forgotten.push_back(d.Delegation.id);
  }
  void platformDelegationEvent(Agent&, std::string_view, const platformDelegation& d) override {
    announced.push_back(d.Delegation.id);
  }
};

// A proposal that needs the organization account "org-7" and a delegation of new.example.net.
Assignment ProvisionedProposal() {
  // Domain, delegation id and account id repeat what FakeProvisioning offers, so they have to be
  // changed together.
  Assignment a = Proposal(1, 1);
  a.certificate.domains = {"new.example.net"};
  a.issuer.account_id = "org-7";
  a.dns_delegations = {{.domain = "new.example.net",
                        .id = "5b1c9a2e-8f3d-4e6a-9b7c-1d2e3f4a5b6c",
                        .cname_target = "abc.delegate.example"}};
  return a;
}

// Follows what an approval obtains from the platform. If it fails after the delegation was handed
// out, that delegation must be forgotten again; if it fails earlier, or succeeds, nothing may be
// forgotten. Announcements are made only on success.
TEST_F(ApplyAssignmentTest, ProvisionedAccountAndDelegation) {
  const struct {
    const char* what;
    std::function<void(FakeProvisioning&)> setup;
    std::string error;  // prefix; empty: success
    bool forgotten;     // the delegation's secret removed again
  } cases[] = {
      {"saved", {}, "", false},
      {"account unavailable", [](FakeProvisioning& p) { p.accountUnavailable = true; },
       "unavailable: platform busy; dashboard assignment " + AssignmentID(1) +
           " still awaits approval, retry in a few minutes",
       false},
      {"delegations unavailable", [](FakeProvisioning& p) { p.delegationsUnavailable = true; },
       "unavailable: delegation API down; dashboard assignment", false},
      {"merged configuration invalid",
       [](FakeProvisioning& p) { p.delegation.domain.clear(); },
       "invalid: the resulting configuration is invalid: ", true},
      {"workflow check fails",
       [this](FakeProvisioning&) {
         agent_->dashboardAssignments.validateWorkflows = [](const config::Config&) {
           return base::Fail("workflow \"x\": bad");
         };
       },
       "invalid: workflow \"x\": bad", true},
      {"configuration changed meanwhile",
       [this](FakeProvisioning&) {
         // Returns success after raising the revision, so only the comparison with the approval's
         // snapshot can stop the apply.
         agent_->dashboardAssignments.validateWorkflows = [this](const config::Config&) {
           Configure([](config::Config& live) { ++live.revision; });
           return base::Ok();
         };
       },
       "conflict: the configuration changed", true},
      {"apply refused",
       [this](FakeProvisioning&) {
         agent_->dashboardAssignments.applyConfigLocked = [](config::Config) {
           return ipc::Response{.ok = false, .code = "busy", .message = "later", .data = {}};
         };
       },
       "busy: later", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FreshAgent();
    // The reference is taken before ownership moves to the agent, and stays usable while the agent
    // keeps the fake. The row's setup runs after FreshAgent, as some rows replace hooks on that
    // agent.
    auto fake = std::make_unique<FakeProvisioning>();
    FakeProvisioning& prov = *fake;
    agent_->neighbours.provisioning = std::move(fake);
    if (c.setup) c.setup(prov);
    Assignment a = ProvisionedProposal();
    a.issue_now = false;
    Store({Awaiting(a)});
    const appliedAssignment got = Apply(a.id);
    if (c.error.empty()) {
      ASSERT_TRUE(got.status) << got.status.error().message();
      const config::Config live = agent_->Config();
      EXPECT_EQ(live.accounts.back().id, "org-7");
      EXPECT_EQ(live.delegations.back().domain, "new.example.net");
      EXPECT_EQ(prov.announced, std::vector<std::string>{prov.delegation.id});
      const auto events = Events();
      // Account, approval and result. The delegation adds no fourth event, because the fake
      // records its announcement in announced instead.
      ASSERT_EQ(events.size(), 3u);
      EXPECT_EQ(events[0], "platform-acme-account org-7: Platform ACME account org-7 (Org Seven) "
                           "added for dashboard assignment " +
                               a.id);
      EXPECT_THAT(events[1], StartsWith("assignment-approved "));
      EXPECT_THAT(events[2], StartsWith("assignment-applied "));
    } else {
      ASSERT_FALSE(got.status);
      EXPECT_THAT(got.status.error().message(), StartsWith(c.error));
      EXPECT_TRUE(prov.announced.empty());
    }
    // Compares the whole list, so a clean-up that runs twice fails as well as one that does not
    // run.
    EXPECT_EQ(prov.forgotten, c.forgotten ? std::vector<std::string>{prov.delegation.id}
                                          : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace corvane::agent::testing
