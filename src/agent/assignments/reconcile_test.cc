/*
 * Checks the merging of listed proposals into the local records, and the pruning of those records.
 * Small builders turn one base proposal into invalid, expired or differently issued variants; the
 * main table feeds them through reconcileAssignmentsLocked and compares short descriptions of the
 * records and events left behind. Separate tests cover the auto-apply mark, the log lines and the
 * wait for organization accounts. The pruning tests need no agent and work on plain record lists
 * with times relative to kNow.
 */
#include "agent/assignments/reconcile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "agent/assignments/assignments_test_util.h"

namespace corvane::agent::testing {
namespace {

using assignments::Assignment;
using assignments::AssignmentRecord;
using assignments::Invalid;
using ::testing::ElementsAreArray;

constexpr const char* kOtherOrg = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kCA = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// The template ID is one that validation refuses, so the proposal decodes but ends as rejected.
Assignment Invalidated(Assignment a) {
  a.template_.id = "no-such";
  return a;
}
// Expires exactly at the time passed as `now`, the first moment that counts as expired.
Assignment Expired(Assignment a) {
  a.expires_at = kNow;
  return a;
}
// Replaces the whole issuer, so no account ID is left, and names the CA that Env() offers.
Assignment PrivateCA(Assignment a) {
  a.issuer = {.kind = "private-ca", .ca_id = kCA};
  return a;
}
// The configuration has no account of this ID, so reconciliation sees it as missing.
Assignment OrgAccount(Assignment a) {
  a.issuer.account_id = "org-7";
  return a;
}
// Sets the state the platform claims, which matters when the listed revision equals the local one.
Assignment ListedAs(Assignment a, std::string state) {
  a.state = std::move(state);
  return a;
}

// A local record of proposal `a` in `state`.
AssignmentRecord Local(Assignment a, std::string_view state,
                       std::function<void(AssignmentRecord&)> change = {}) {
  AssignmentRecord r;
  r.assignment = std::move(a);
  r.state = std::string(state);
  // One hour old, far inside the 30-day retention, so the pruning at the end of a reconciliation
  // does not remove these records by age.
  r.received_at = kNow.Add(-base::kHour);
  if (r.Terminal()) r.completed_at = r.received_at;
  // Runs last, so a case can override what was set above or queue a report for the finished
  // record.
  if (change) change(r);
  return r;
}
void WithReport(AssignmentRecord& r) { assignments::queueAssignmentReport(r, r.received_at); }

// "A<n>/<revision> <state>", then " mark" and " report" when they apply.
std::string Describe(const AssignmentRecord& r) {
  // The last two characters of the ID are read as hexadecimal, so an ID ending in "0a" is shown as
  // A10.
  std::string n = r.assignment.id.substr(r.assignment.id.size() - 2);
  std::string out = "A" + std::to_string(std::stoi(n, nullptr, 16)) + "/" +
                    std::to_string(r.assignment.revision) + " " + r.state;
  // Mark and report are written out so that a comparison of strings also catches one left behind
  // on a closed record.
  if (r.auto_apply_pending) out += " mark";
  if (r.pending_report.has_value()) out += " report";
  return out;
}

class ReconcileTest : public AssignmentsFixture {
 protected:
  // Builds the validation environment for the fixture's organization. With `ca_offered` false the
  // CA list stays unset, which differs from an empty list: the offer is then unknown rather than
  // known to hold nothing.
  assignments::Environment Env(const config::Config& snapshot, bool ca_offered = true) {
    assignments::Environment env;
    env.Config = snapshot;
    env.OrganizationID = kOrg;
    if (ca_offered) {
      privateca::CA ca;
      ca.ID = kCA;
      ca.Status = "active";
      ca.SubjectCN = "Internal Issuing";
      ca.FingerprintSHA256 = std::string(64, 'a');
      env.PrivateCAs = std::vector<privateca::CA>{ca};
    }
    env.PrivateCAStatus = ca_offered ? "available" : "pending";
    // The same time the tests pass as `now`, so validation and expiry checks agree.
    env.Now = kNow;
    return env;
  }
};

TEST_F(ReconcileTest, Table) {
  // The defaults describe the usual run: a later list, with the CA offer settled and nothing held
  // back. A row ending in three true values sets `listed`, `ca_transient` and `held`.
  struct Case {
    const char* what;
    std::vector<AssignmentRecord> before;
    std::vector<Assignment> list;
    std::vector<Invalid> refused;
    std::vector<std::string> after;
    std::vector<std::string> events;  // "kind A<n>"
    std::string text;                 // appears in one event message; empty: not checked
    bool listed = true;               // a full list was reconciled before
    bool ca_transient = false;
    bool held = false;
  };
  // In "held back still listed", revision 1 awaits with a report and revision 2 needs a private CA
  // while the offer is unknown. Revision 1 becomes superseded and loses its report, no record of
  // revision 2 appears, and heldBack is set. In "only the newest record counts", the applied
  // revision 1 does not block revision 3, because the newest record is the rejected revision 2.
  const Case cases[] = {
      {"new valid", {}, {Proposal(1, 1)}, {}, {"A1/1 awaiting_approval mark report"},
       {"assignment-received A1"}, "received (template windows-machine-store"},
      {"new invalid", {}, {Invalidated(Proposal(1, 1))}, {}, {"A1/1 rejected report"},
       {"assignment-rejected A1"}, ") was refused by this agent: "},
      {"new expired", {}, {Expired(Proposal(1, 1))}, {}, {"A1/1 expired"},
       {"assignment-expired A1"}, "had already expired when it was received and was ignored"},
      {"awaiting superseded by invalid", {Local(Proposal(1, 2), "awaiting_approval", WithReport)},
       {Invalidated(Proposal(1, 3))}, {}, {"A1/2 superseded", "A1/3 rejected report"},
       {"assignment-superseded A1", "assignment-rejected A1"},
       "revision 2 was replaced by revision 3 from the platform; the new proposal awaits approval"},
      {"re-sent after applied", {Local(Proposal(1, 1), "applied")}, {Proposal(1, 2)}, {},
       {"A1/1 applied", "A1/2 rejected report"}, {"assignment-rejected A1"},
       " revision 2 was refused by this agent: revision 1 of this assignment was already applied "
       "on this agent; create a new assignment instead of re-sending this one"},
      {"re-sent after applying", {Local(Proposal(1, 1), "applying")}, {Proposal(1, 2)}, {},
       {"A1/1 applying", "A1/2 rejected report"}, {"assignment-rejected A1"}, "already applying"},
      {"failed after configuring",
       {Local(Proposal(1, 1), "failed", [](AssignmentRecord& r) { r.config_revision = 4; })},
       {Proposal(1, 2)}, {}, {"A1/1 failed", "A1/2 rejected report"}, {"assignment-rejected A1"},
       "already failed"},
      {"failed before configuring", {Local(Proposal(1, 1), "failed")}, {Proposal(1, 2)}, {},
       {"A1/1 failed", "A1/2 awaiting_approval mark report"}, {"assignment-received A1"}, ""},
      {"only the newest record counts",
       {Local(Proposal(1, 1), "applied"), Local(Proposal(1, 2), "rejected")}, {Proposal(1, 3)}, {},
       {"A1/1 applied", "A1/2 rejected", "A1/3 awaiting_approval mark report"},
       {"assignment-received A1"}, ""},
      {"lower revision listed", {Local(Proposal(1, 3), "awaiting_approval")}, {Proposal(1, 2)}, {},
       {"A1/3 awaiting_approval"}, {}, ""},
      {"first list marks nothing", {}, {Proposal(1, 1)}, {}, {"A1/1 awaiting_approval report"},
       {"assignment-received A1"}, "", false},
      {"vanished awaiting cancelled", {Local(Proposal(1, 1), "awaiting_approval", WithReport)}, {},
       {}, {"A1/1 cancelled"}, {"assignment-cancelled A1"},
       " was cancelled on the platform before it was approved (template windows-machine-store"},
      {"vanished awaiting expired", {Local(Expired(Proposal(1, 1)), "awaiting_approval", WithReport)},
       {}, {}, {"A1/1 expired"}, {"assignment-expired A1"}, " expired before it was approved ("},
      {"vanished settled untouched", {Local(Proposal(1, 1), "applied")}, {}, {}, {"A1/1 applied"},
       {}, ""},
      {"undecodable entry protects nothing", {Local(Proposal(1, 1), "awaiting_approval")}, {},
       {{.ID = "", .Revision = 2, .Reason = "bad"}}, {"A1/1 cancelled"},
       {"assignment-cancelled A1"}, ""},
      {"refused entry supersedes", {Local(Proposal(1, 1), "awaiting_approval", WithReport)}, {},
       {{.ID = AssignmentID(1), .Revision = 2, .Reason = "bad field"}},
       {"A1/1 superseded", "A1/2 rejected report"},
       {"assignment-superseded A1", "assignment-rejected A1"},
       "the new revision was refused by this agent"},
      {"refused entry text", {}, {}, {{.ID = AssignmentID(2), .Revision = 1, .Reason = "bad field"}},
       {"A2/1 rejected report"}, {"assignment-rejected A2"},
       "Dashboard assignment " + AssignmentID(2) + " was refused by this agent: bad field"},
      {"refused entry not newer", {Local(Proposal(1, 2), "awaiting_approval")}, {},
       {{.ID = AssignmentID(1), .Revision = 2, .Reason = "bad"}}, {"A1/2 awaiting_approval"}, {}, ""},
      {"private CA unknown: held back", {}, {PrivateCA(Proposal(1, 1))}, {}, {}, {}, "", true, true,
       true},
      {"held back still listed", {Local(Proposal(1, 1), "awaiting_approval", WithReport)},
       {PrivateCA(Proposal(1, 2))}, {}, {"A1/1 superseded"}, {"assignment-superseded A1"},
       "the new proposal is judged once the Corvane Private CA availability is known", true, true,
       true},
      {"private CA unknown, acme proposal judged", {}, {Proposal(1, 1)}, {},
       {"A1/1 awaiting_approval mark report"}, {"assignment-received A1"}, "", true, true},
      {"private CA unknown, expired proposal judged", {}, {Expired(PrivateCA(Proposal(1, 1)))}, {},
       {"A1/1 expired"}, {"assignment-expired A1"}, "", true, true},
      {"same revision: outcome re-reported", {Local(Proposal(1, 1), "applied")},
       {ListedAs(Proposal(1, 1), "applying")}, {}, {"A1/1 applied report"}, {}, ""},
      {"same revision: platform already knows", {Local(Proposal(1, 1), "applied")},
       {ListedAs(Proposal(1, 1), "applied")}, {}, {"A1/1 applied"}, {}, ""},
      {"same revision: report refused",
       {Local(Proposal(1, 1), "rejected", [](AssignmentRecord& r) { r.report_refused = true; })},
       {Proposal(1, 1)}, {}, {"A1/1 rejected"}, {}, ""},
      {"same revision: superseded stays", {Local(Proposal(1, 1), "superseded")}, {Proposal(1, 1)},
       {}, {"A1/1 superseded"}, {}, ""},
      {"same revision: awaiting stays", {Local(Proposal(1, 1), "awaiting_approval")},
       {Proposal(1, 1)}, {}, {"A1/1 awaiting_approval"}, {}, ""},
  };
  // The policy names the same organization and API base as the proposals and the agent. Without it
  // no row could expect the " mark" suffix.
  Configure([](config::Config& c) {
    c.dashboard_assignments = config::DashboardAssignmentPolicy{
        .auto_apply = true, .organization_id = kOrg, .api_base = c.api_base};
  });
  // Taken after the policy is set, since the reconciliation reads the policy from this copy and
  // not from the agent.
  const config::Config snapshot = agent_->Config();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bind(c.before);
    assignments::ListResponse list{.OrganizationID = kOrg, .Assignments = c.list};
    reconcileOutcome got;
    {
      std::lock_guard lock(agent_->mu);
      // The mark needs both fields: the store's organization must equal the proposal's, and
      // `listed` must say that a full list came before.
      agent_->dashboardAssignments.cache.organization_id = kOrg;
      agent_->dashboardAssignments.cache.listed = c.listed;
      // The CA is offered exactly when the row is not transient, so in transient rows a private CA
      // proposal stays unresolved while an ACME one is judged.
      got = reconcileAssignmentsLocked(*agent_, c.ca_transient, kNow, snapshot, list, c.refused,
                                       Env(snapshot, !c.ca_transient));
    }
    std::vector<std::string> after;
    // Records are compared in store order: the new revision is appended after the one it replaces.
    for (const AssignmentRecord& r : Records()) after.push_back(Describe(r));
    // On a mismatch the last record's reason is printed, which shows the validation error if a
    // proposal was refused unexpectedly.
    EXPECT_THAT(after, ElementsAreArray(c.after)) << (Records().empty() ? "" : Records().back().reason);
    std::vector<std::string> events;
    // A row without a text to look for passes from the start; otherwise one matching event message
    // is enough.
    bool text_found = c.text.empty();
    for (const pendingEvent& e : got.events) {
      std::string n = e.resource.substr(e.resource.size() - 2);
      events.push_back(e.kind + " A" + std::to_string(std::stoi(n, nullptr, 16)));
      if (!c.text.empty() && e.message.find(c.text) != std::string::npos) text_found = true;
    }
    EXPECT_THAT(events, ElementsAreArray(c.events));
    EXPECT_TRUE(text_found) << c.text;
    EXPECT_EQ(got.heldBack, c.held);
  }
}

TEST_F(ReconcileTest, MarkNeedsPolicyAndTheStoreOrganization) {
  // Each row after the first breaks one condition of the mark. The last stores the organization ID
  // in capitals: the comparison is exact, unlike that of CA IDs.
  const struct {
    const char* what;
    bool policy;
    std::string store_org;
    bool marked;
  } cases[] = {
      {"policy and same organization", true, kOrg, true},
      {"no policy", false, kOrg, false},
      {"store of another organization", true, kOtherOrg, false},
      {"store organization in capitals", true, std::string("3F2A1B4C-5D6E-4F70-8192-A3B4C5D6E7F8"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Configure([&](config::Config& cfg) {
      // The agent is shared by all rows, so the policy of an earlier row has to be removed first.
      cfg.dashboard_assignments.reset();
      if (c.policy) {
        cfg.dashboard_assignments = config::DashboardAssignmentPolicy{
            .auto_apply = true, .organization_id = kOrg, .api_base = cfg.api_base};
      }
    });
    const config::Config snapshot = agent_->Config();
    Bind({});
    assignments::ListResponse list{.OrganizationID = kOrg, .Assignments = {Proposal(1, 1)}};
    // Held to the end of the row, because the records are read straight from the cache below.
    std::lock_guard lock(agent_->mu);
    agent_->dashboardAssignments.cache.organization_id = c.store_org;
    agent_->dashboardAssignments.cache.listed = true;
    reconcileAssignmentsLocked(*agent_, false, kNow, snapshot, list, {}, Env(snapshot));
    // An assertion that stops the test, since the next line reads the first record.
    ASSERT_EQ(agent_->dashboardAssignments.cache.records.size(), 1u);
    EXPECT_EQ(agent_->dashboardAssignments.cache.records[0].auto_apply_pending, c.marked);
  }
}

TEST_F(ReconcileTest, LogsUndecodableAndStaleEntries) {
  const config::Config snapshot = agent_->Config();
  // Revision 3 is stored and revision 2 is listed, which takes the stale path: a debug line and no
  // change to the record.
  Bind({Local(Proposal(1, 3), "awaiting_approval")});
  assignments::ListResponse list{.OrganizationID = kOrg, .Assignments = {Proposal(1, 2)}};
  {
    std::lock_guard lock(agent_->mu);
    // The entry without an ID goes through the refused pass, which logs a warning with its reason
    // and creates no record.
    reconcileAssignmentsLocked(*agent_, false, kNow, snapshot, list,
                               {{.ID = "", .Revision = 0, .Reason = "no id"}}, Env(snapshot));
  }
  const auto undecodable = log_->With("The platform listed an assignment the agent cannot decode");
  ASSERT_EQ(undecodable.size(), 1u);
  EXPECT_EQ(undecodable[0].level, base::log::Level::kWarn);
  EXPECT_EQ(undecodable[0].attrs.at("reason"), "no id");
  const auto stale = log_->With("Ignoring a stale dashboard assignment revision");
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0].level, base::log::Level::kDebug);
  EXPECT_EQ(stale[0].attrs.at("assignment"), AssignmentID(1));
}

TEST_F(ReconcileTest, WaitsForOrganizationAccounts) {
  // Without a bound organization account cache the offer is not settled.
  const config::Config snapshot = agent_->Config();
  // With an empty store the proposal is new, so any record found later would come from this
  // reconciliation.
  Bind({});
  assignments::ListResponse list{.OrganizationID = kOrg,
                                 .Assignments = {OrgAccount(Proposal(1, 1))}};
  reconcileOutcome got;
  bool transient = false;
  {
    std::lock_guard lock(agent_->mu);
    // Asked under the same lock and with the same snapshot as the reconciliation, so both see the
    // same account state.
    transient = agent_->neighbours.provisioning->platformAccountsTransientLocked(*agent_, snapshot);
    // The private CA is passed as settled, so the wait can come only from the missing account.
    got = reconcileAssignmentsLocked(*agent_, false, kNow, snapshot, list, {}, Env(snapshot));
  }
  // The test's precondition: if the accounts counted as settled, the proposal would be judged and
  // the checks below would prove nothing.
  ASSERT_TRUE(transient);
  EXPECT_TRUE(got.heldBack);
  // A held-back proposal leaves no event and no record, only the flag and the log line.
  EXPECT_TRUE(got.events.empty());
  EXPECT_TRUE(Records().empty());
  const auto waits = log_->With(
      "Dashboard assignment waits for the organization ACME accounts to be read before it is "
      "judged");
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0].attrs.at("account"), "org-7");
}

// --- Pruning ----------------------------------------------------------------------------------

AssignmentRecord Settled(int n, base::Time received, base::Time completed,
                         std::string_view state = "rejected") {
  AssignmentRecord r = MakeRecord(n, state, received);
  // The completion time is set apart from the time of receipt, because age is counted from
  // completion while the count limit goes by receipt.
  r.completed_at = completed;
  return r;
}

TEST(PruneAssignmentRecordsTest, Age) {
  // `edge` is exactly 30 days before kNow, the last age still kept, and `past` is one second
  // older. The first case is received at `past` but completed at `edge` and stays, which shows
  // that receipt does not count.
  const base::Time edge = kNow.Add(-kAssignmentRecordRetention);
  const base::Time past = edge.Add(-base::kSecond);
  // Stands in for the caller's rule and goes by state alone, so the same old record is kept when
  // applied and dropped when failed.
  auto keep_applied = [](const AssignmentOrigin& o) { return o.state == "applied"; };
  const struct {
    const char* what;
    AssignmentRecord record;
    bool with_keep;
    bool kept;
  } cases[] = {
      {"exactly 30 days", Settled(1, past, edge), false, true},
      {"one second more", Settled(1, past, past), false, false},
      {"pending report", [&] { auto r = Settled(1, past, past); WithReport(r); return r; }(),
       false, true},
      {"kept by the predicate", Settled(1, past, past, "applied"), true, true},
      {"not kept by the predicate", Settled(1, past, past, "failed"), true, false},
      {"live", Settled(1, past, past, "applying"), false, true},
      {"never completed", Settled(1, past, base::Time()), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each record is pruned on its own, so the count limit plays no part. The null choice becomes
    // an empty function, which skips the predicate.
    auto got = pruneAssignmentRecords({c.record}, kNow,
                                      c.with_keep ? std::function(keep_applied) : nullptr);
    EXPECT_EQ(got.size(), c.kept ? 1u : 0u);
  }
}

TEST(PruneAssignmentRecordsTest, KeepsTheNewest256OldestFirst) {
  // 300 settled records received in a shuffled order, plus two live ones received first.
  std::vector<AssignmentRecord> records;
  // The two live records are by far the oldest, 1000 and 999 hours against at most 300 minutes for
  // the settled ones. A cut by time of receipt alone would drop them first.
  records.push_back(MakeRecord(250, "awaiting_approval", kNow.Add(-base::kHour * 1000)));
  for (int i = 0; i < 300; ++i) {
    const int k = (i * 7) % 300;  // 7 and 300 are coprime: every k once
    // Completion at kNow rules out removal by age, so only the count limit acts. IDs repeat, for
    // example for k = 0 and k = 250, and pruning does not merge them.
    records.push_back(Settled(k % 250, kNow.Add(-base::kMinute * (300 - k)), kNow));
  }
  records.push_back(MakeRecord(251, "applying", kNow.Add(-base::kHour * 999)));
  auto got = pruneAssignmentRecords(records, kNow, nullptr);
  ASSERT_EQ(got.size(), kMaxAssignmentRecords);
  // The live records went in at opposite ends of the input and come out first, because the result
  // is ordered by time of receipt.
  EXPECT_EQ(got[0].state, "awaiting_approval");
  EXPECT_EQ(got[1].state, "applying");
  // The 254 settled records kept are the most recently received: k from 46 to 299.
  EXPECT_EQ(got[2].received_at, kNow.Add(-base::kMinute * (300 - 46)));
  // Equal times would be allowed, since the order only has to be non-decreasing.
  for (size_t i = 1; i < got.size(); ++i) {
    EXPECT_TRUE(got[i - 1].received_at <= got[i].received_at) << i;
  }

  // Ten records are under the limit and none is dropped for age, so the function returns before
  // any sorting and the order must match the input.
  std::vector<AssignmentRecord> few(records.begin(), records.begin() + 10);
  auto unchanged = pruneAssignmentRecords(few, kNow, nullptr);
  ASSERT_EQ(unchanged.size(), few.size());
  for (size_t i = 0; i < few.size(); ++i) EXPECT_EQ(unchanged[i].received_at, few[i].received_at);
}

}  // namespace
}  // namespace corvane::agent::testing
