/*
 * Checks the summary text, the delegation matching, the report queueing and the JSON form of
 * assignment records. Most tests start from the proposal that Proposal() builds and change only
 * what they examine. JSON is compared as exact text, so reordering a table's keys or writing out
 * empty optional members breaks these tests.
 */
#include "assignments/records.h"

#include <gtest/gtest.h>

#include <functional>

namespace corvane::assignments {
namespace {

// A small ACME proposal with just enough set for a summary. It has no organization id, so Validate
// would refuse it as it stands.
Assignment Proposal() {
  Assignment a;
  a.template_ = {.id = "generic-pem", .version = "1.0.0"};
  a.certificate.id = "web";
  a.certificate.domains = {"a.example", "b.example"};
  a.issuer = {.kind = "acme", .ca_id = "", .account_id = "le"};
  return a;
}

TEST(AssignmentTest, Summary) {
  const struct {
    const char* what;
    std::function<void(Assignment&)> change;
    const char* want;
  } cases[] = {
      {"plain", [](Assignment&) {},
       "template generic-pem 1.0.0, certificate web (a.example, b.example), ACME account le"},
      {"no domains", [](Assignment& a) { a.certificate.domains.clear(); },
       "template generic-pem 1.0.0, certificate web (), ACME account le"},
      {"private CA", [](Assignment& a) { a.issuer = {.kind = "private-ca", .ca_id = "ca1", .account_id = ""}; },
       "template generic-pem 1.0.0, certificate web (a.example, b.example), Corvane Private CA ca1"},
      {"delegations then issue now",
       [](Assignment& a) {
         // The capital in B.example shows that the summary prints domains as the references spell
         // them.
         a.dns_delegations = {{.domain = "a.example", .id = "d1", .cname_target = "x"},
                              {.domain = "B.example", .id = "d2", .cname_target = "y"}};
         a.issue_now = true;
       },
       "template generic-pem 1.0.0, certificate web (a.example, b.example), ACME account le, "
       "DNS-01 delegations from the platform for a.example, B.example, issue now"},
  };
  for (const auto& c : cases) {
    // Each case changes a fresh proposal, so no change leaks into the next case.
    Assignment a = Proposal();
    c.change(a);
    EXPECT_EQ(a.Summary(), c.want) << c.what;
  }
}

TEST(AssignmentTest, KeptDNSDelegations) {
  Assignment a = Proposal();
  a.dns_delegations = {{.domain = "A.Example", .id = "d1", .cname_target = "x"},
                       {.domain = "new.example", .id = "d2", .cname_target = "y"},
                       {.domain = "b.example", .id = "d3", .cname_target = "z"}};
  // The delegations stand in the opposite order to the references and in other letter case, so the
  // expected list proves that order and spelling come from the references.
  config::Config cfg;
  cfg.delegations = {{.id = "one", .domain = "b.example", .api_base = "", .cname_target = ""},
                     {.id = "two", .domain = "a.example", .api_base = "", .cname_target = ""}};
  EXPECT_EQ(a.KeptDNSDelegations(cfg), (std::vector<std::string>{"A.Example", "b.example"}));
  EXPECT_TRUE(a.KeptDNSDelegations(config::Config{}).empty());
}

// Runs each record state through queueing and checks that Live, Terminal and the presence of a
// report agree with the table. Applied, failed and rejected show that a terminal state can still
// be reported.
TEST(AssignmentRecordTest, QueueingByState) {
  const base::Time now = base::Time::Date(2026, 3, 2, 10, 0, 0);
  const struct {
    const char* state;
    bool live;
    bool reported;
  } cases[] = {
      {"awaiting_approval", true, true}, {"applying", true, true},  {"applied", false, true},
      {"failed", false, true},           {"rejected", false, true}, {"superseded", false, false},
      {"cancelled", false, false},       {"expired", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    AssignmentRecord r;
    r.assignment = Proposal();
    r.assignment.revision = 4;
    r.state = c.state;
    r.decided_by = "administrator";
    r.job_id = "job-1";
    r.config_revision = 9;
    // An earlier report with failed attempts is replaced, or removed.
    r.pending_report = AssignmentReport{.attempts = 3, .next_attempt = now.Add(base::kHour)};
    queueAssignmentReport(r, now);
    EXPECT_EQ(r.Live(), c.live);
    EXPECT_EQ(r.Terminal(), !c.live);
    // Must be an ASSERT: the checks below dereference pending_report, and a missing one has to end
    // the test first.
    ASSERT_EQ(r.pending_report.has_value(), c.reported);
    if (!c.reported) continue;
    EXPECT_EQ(r.pending_report->attempts, 0);
    EXPECT_TRUE(r.pending_report->next_attempt.IsZero());
    EXPECT_EQ(r.pending_report->queued_at, now);
    // The exact text also proves that the empty reason, certificate_id, workflow_id and thumbprint
    // are left out.
    EXPECT_EQ(json::Marshal(r.pending_report->report),
              std::string(R"({"revision":4,"state":")") + c.state +
                  R"(","decided_by":"administrator","job_id":"job-1","config_revision":9,)"
                  R"("reported_at":"2026-03-02T10:00:00Z"})");
  }
}

TEST(AssignmentRecordTest, QueuedReasonIsRedactedThenCut) {
  AssignmentRecord r;
  r.state = "failed";
  // The token mixes letters, digits and punctuation, so a redaction that stopped at the first
  // symbol would leave a visible tail.
  r.reason = "sent bearer abc.DEF_1~+/=- to host";
  while (r.reason.size() < 3000) r.reason += " x";
  queueAssignmentReport(r, base::Time::Date(2026, 3, 2));
  ASSERT_TRUE(r.pending_report.has_value());
  const std::string& reason = r.pending_report->report.reason;
  EXPECT_TRUE(reason.starts_with("sent [redacted] to host x x")) << reason.substr(0, 40);
  // The size fits only if the cut comes last. Redaction turns 21 characters into 10, so cutting to
  // 2000 first would leave 1989. The text is ASCII, so bytes and characters agree.
  EXPECT_EQ(reason.size(), kMaxReportReasonCharacters);
  // The record keeps its own words.
  EXPECT_TRUE(r.reason.starts_with("sent bearer"));
}

TEST(AssignmentRecordTest, JSONKeysInOrderAndBack) {
  AssignmentRecord r;
  r.assignment = Proposal();
  r.state = "applied";
  r.received_at = base::Time::Date(2026, 3, 1);
  r.thumbprint = "AB";
  r.report_refused = true;
  const std::string text = json::Marshal(r);
  // The fragment runs to the closing brace, so it also shows that unset members between and after
  // these keys are not written.
  EXPECT_NE(text.find(R"("state":"applied","received_at":"2026-03-01T00:00:00Z",)"
                      R"("thumbprint":"AB","report_refused":true})"),
            std::string::npos)
      << text;
  AssignmentRecord back;
  ASSERT_TRUE(json::Strict(text, back, 1 << 20));
  // AssignmentRecord has no equality operator, so the round trip is judged by marshalling again.
  EXPECT_EQ(json::Marshal(back), text);
}

}  // namespace
}  // namespace corvane::assignments
