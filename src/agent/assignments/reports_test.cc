/*
 * Checks how queued status reports are sent and how each outcome is settled on its record. A test
 * scripts the fake platform's answers, puts records with pending reports into the agent's cache
 * through Bind, runs one flush, then reads back the records, the events and the requests the
 * platform received. The clock is under the test's control, so retry times can be compared exactly
 * or jumped to. Request counts on the platform add up, so looped cases compare them with a value
 * taken before the flush.
 */
#include "agent/assignments/reports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/assignments/assignments_test_util.h"
#include "base/utf8.h"
#include "redact/text.h"
#include "testing/platform_routes.h"

namespace corvane::agent::testing {
namespace {

using corvane::testing::AssignmentStatusPath;
using corvane::testing::FakeAnswer;
using corvane::testing::FakeRequest;
using corvane::testing::ServeAssignmentStatus;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The "seen" in this body is the platform's own state for the assignment; it comes back as
// `platform_state` in the log line, apart from the state that was reported.
const FakeAnswer kAccepted{.body = R"({"state":"seen","revision":1})"};

class AssignmentReportsTest : public AssignmentsFixture {
 protected:
  // A record of assignment `n` in `state` with its report queued now.
  assignments::AssignmentRecord Queued(int n, std::string_view state = "awaiting_approval") {
    // The report is queued at the current clock time and its `next_attempt` is still zero, so the
    // next flush finds it due without moving the clock.
    assignments::AssignmentRecord r = MakeRecord(n, state, clock_.Now());
    assignments::queueAssignmentReport(r, clock_.Now());
    return r;
  }
  void Flush() { flushAssignmentReports(*agent_, base::Context::Background(), agent_->Config()); }
  // Counts requests that reached the platform, whatever it answered, so a refused or failed report
  // counts as sent too.
  size_t Sent(int n) {
    return platform_.Requests("POST", AssignmentStatusPath(AssignmentID(n))).size();
  }
  // Returns a copy, which stays valid when a later flush changes or removes the report on the
  // record.
  std::optional<assignments::AssignmentReport> Pending(size_t i) {
    return Records().at(i).pending_report;
  }
};

// The body of each reported state as the platform receives it.
TEST_F(AssignmentReportsTest, BodiesOfEachState) {
  // Each `fill` sets only the fields its state would carry, and the expected body shows that unset
  // ones are left out rather than sent empty. The comparison is on the exact text, so field order
  // counts as well.
  const struct {
    const char* state;
    std::function<void(assignments::AssignmentRecord&)> fill;
    const char* body;
  } cases[] = {
      {"awaiting_approval", [](assignments::AssignmentRecord&) {},
       R"({"revision":3,"state":"awaiting_approval","reported_at":"2026-03-02T10:00:00Z"})"},
      {"applying",
       [](assignments::AssignmentRecord& r) {
         r.decided_by = "policy";
         r.certificate_id = "web";
         r.workflow_id = "wf";
         r.job_id = "job-1";
         r.config_revision = 12;
       },
       R"({"revision":3,"state":"applying","decided_by":"policy","certificate_id":"web",)"
       R"("workflow_id":"wf","job_id":"job-1","config_revision":12,)"
       R"("reported_at":"2026-03-02T10:00:00Z"})"},
      {"applied",
       [](assignments::AssignmentRecord& r) {
         r.decided_by = "administrator";
         r.certificate_id = "web";
         r.thumbprint = "0123456789ABCDEF0123456789ABCDEF01234567";
       },
       R"({"revision":3,"state":"applied","decided_by":"administrator","certificate_id":"web",)"
       R"("thumbprint":"0123456789ABCDEF0123456789ABCDEF01234567",)"
       R"("reported_at":"2026-03-02T10:00:00Z"})"},
      {"failed", [](assignments::AssignmentRecord& r) { r.reason = "the job failed"; },
       R"({"revision":3,"state":"failed","reason":"the job failed",)"
       R"("reported_at":"2026-03-02T10:00:00Z"})"},
      {"rejected",
       [](assignments::AssignmentRecord& r) {
         r.decided_by = "agent";
         r.reason = "template unknown <x> & y";
       },
       R"({"revision":3,"state":"rejected","decided_by":"agent",)"
       R"("reason":"template unknown \u003cx\u003e \u0026 y",)"
       R"("reported_at":"2026-03-02T10:00:00Z"})"},
  };
  std::vector<assignments::AssignmentRecord> records;
  for (size_t i = 0; i < std::size(cases); i++) {
    // The loop index serves as assignment number, record position and case number at once, which
    // is what lets the checks below use `i` for all three. The last argument is the revision 3
    // seen in every body.
    assignments::AssignmentRecord r =
        MakeRecord(static_cast<int>(i), cases[i].state, clock_.Now(), 3);
    // Has to run before the report is queued: the report is built from the record's fields at that
    // moment, so a later change to them would not reach the body.
    cases[i].fill(r);
    assignments::queueAssignmentReport(r, clock_.Now());
    records.push_back(r);
    ServeAssignmentStatus(platform_, AssignmentID(static_cast<int>(i)), {kAccepted});
  }
  Bind(records);
  Flush();
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].state);
    const auto requests =
        platform_.Requests("POST", AssignmentStatusPath(AssignmentID(static_cast<int>(i))));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, cases[i].body);
    EXPECT_FALSE(Pending(i).has_value());
  }
  // One line per report, in record order, so index 2 is the third case, "applied".
  const auto logged = log_->With("Dashboard assignment status reported");
  ASSERT_EQ(logged.size(), std::size(cases));
  EXPECT_EQ(logged[2].attrs.at("assignment"), AssignmentID(2));
  EXPECT_EQ(logged[2].attrs.at("state"), "applied");
  EXPECT_EQ(logged[2].attrs.at("platform_state"), "seen");
  // The outcomes were saved.
  EXPECT_THAT(File(kAssignmentsFile), ::testing::Not(HasSubstr("pending_report")));
}

TEST_F(AssignmentReportsTest, OutcomeTable) {
  // No real wait is negative, so -1 can mark the rows whose retry time is only checked against
  // bounds.
  constexpr base::Duration kSpread{-1};
  // One row per kind of answer to the first of two due reports. `kept` tells whether the report
  // stays pending, and `next_sent` whether the flush went on to the second one.
  const struct {
    const char* what;
    FakeAnswer answer;
    bool kept;
    int64_t attempts;
    base::Duration wait;  // from now to next_attempt; kSpread: the spread retry
    bool refused;
    const char* event;  // type, empty: none
    bool next_sent;
  } cases[] = {
      {"accepted", kAccepted, false, 0, {}, false, "", true},
      {"409 refused for good",
       {.status = 409, .body = R"({"detail":"gone"})"},
       false,
       0,
       {},
       true,
       "assignment-report-refused",
       true},
      {"422 refused for good",
       {.status = 422},
       false,
       0,
       {},
       true,
       "assignment-report-refused",
       true},
      {"428 waits 15 minutes",
       {.status = 428},
       true,
       0,
       std::chrono::minutes(15),
       false,
       "",
       false},
      {"500 is retried", {.status = 500}, true, 1, kSpread, false, "", true},
      {"429 with Retry-After 20 h waits 12 h",
       {.status = 429, .retry_after = "72000"},
       true,
       1,
       std::chrono::hours(12),
       false,
       "",
       true},
      {"401 records the rejection", {.status = 401}, true, 1, kSpread, false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A 401 leaves a rejected credential behind, and that alone would keep a later flush from
    // sending, so every case opens the agent again.
    OpenWith();
    ServeAssignmentStatus(platform_, AssignmentID(1), {c.answer});
    ServeAssignmentStatus(platform_, AssignmentID(2), {kAccepted});
    const size_t before1 = Sent(1), before2 = Sent(2);
    Bind({Queued(1), Queued(2)});
    const base::Time now = clock_.Now();
    const size_t events_before = Events().size();

    Flush();

    EXPECT_EQ(Sent(1) - before1, 1u);
    // The second report is what makes the decision visible: after a 500 it is still sent, while a
    // 428 or a 401 would meet it in the same way and ends the flush.
    EXPECT_EQ(Sent(2) - before2, c.next_sent ? 1u : 0u);
    const assignments::AssignmentRecord first = Records().at(0);
    EXPECT_EQ(first.state, "awaiting_approval") << "the local outcome stands";
    EXPECT_EQ(first.report_refused, c.refused);
    ASSERT_EQ(first.pending_report.has_value(), c.kept);
    if (c.kept) {
      // A 428 moves the next attempt but leaves the count at 0, since waiting for approval is not
      // a failed delivery; 500, 429 and 401 each raise it to 1.
      EXPECT_EQ(first.pending_report->attempts, c.attempts);
      const base::Time at = first.pending_report->next_attempt;
      // The spread depends on host name and assignment, so only its limits are checked: later than
      // now, and no more than 12 hours away.
      if (c.wait == kSpread) {
        EXPECT_TRUE(at.After(now));
        EXPECT_FALSE(at.After(now.Add(std::chrono::hours(12))));
      } else {
        // The 428 wait is fixed at 15 minutes. For the 429, Retry-After is 72000 s, which is 20
        // hours; that is past the 12-hour cap, so the result is exactly now plus 12 hours.
        EXPECT_EQ(at, now.Add(c.wait));
      }
    }
    const std::vector<std::string> events = Events();
    // Keeps only what this flush added, so events from opening and binding do not count.
    std::vector<std::string> added(events.begin() + static_cast<std::ptrdiff_t>(events_before),
                                   events.end());
    // The wait for approval that a 428 starts and a success ends is every answer's
    // (platformAnswered); the report's own events are the others.
    std::erase_if(added, [](const std::string& e) { return e.starts_with("approval-"); });
    if (*c.event == '\0') {
      EXPECT_THAT(added, IsEmpty());
    } else {
      ASSERT_EQ(added.size(), 1u);
      // The text in parentheses is the error's message, which holds the status alone: the "gone"
      // from the 409 body does not appear in the event.
      EXPECT_EQ(added[0], std::string(c.event) + " " + AssignmentID(1) +
                              ": The platform refused the awaiting_approval report for dashboard "
                              "assignment " +
                              AssignmentID(1) + " (" + "Corvane HTTP " +
                              std::to_string(c.answer.status) + "); the local outcome stands");
    }
    // stateLocked needs `mu`. The lock is taken only here because Flush locks `mu` itself and
    // would block if the test already held it.
    std::lock_guard lock(agent_->mu);
    EXPECT_EQ(agent_->stateLocked().credential_rejected.has_value(), c.answer.status == 401);
  }
}

TEST_F(AssignmentReportsTest, AReportFailingForEightDaysIsDroppedAfterSeven) {
  ServeAssignmentStatus(platform_, AssignmentID(1), {{.status = 500}});
  Bind({Queued(1)});
  const base::Time queued = clock_.Now();
  base::Time last_attempt;
  // Each round jumps to the time the last failure set, so every flush makes one attempt. The limit
  // of 200 rounds ends the loop if the report is never dropped, and the assertion after it then
  // fails.
  for (int round = 0; round < 200 && Pending(0); round++) {
    const auto pending = *Pending(0);
    // Zero means no attempt has been made yet, so the first round runs at the queuing time.
    if (!pending.next_attempt.IsZero()) clock_.Set(pending.next_attempt);
    last_attempt = clock_.Now();
    Flush();
  }
  ASSERT_FALSE(Pending(0).has_value());
  // A failure at exactly seven days is still retried, so the drop comes later than 168 hours. The
  // attempt before it was within 168 hours and waits are capped at 12, which puts the last one
  // within 180.
  EXPECT_TRUE(last_attempt.Sub(queued) > std::chrono::hours(24 * 7));
  EXPECT_TRUE(last_attempt.Sub(queued) < std::chrono::hours(24 * 7 + 12));
  // Giving up is not a refusal: the platform never turned the report down, so the flag stays
  // false.
  EXPECT_FALSE(Records().at(0).report_refused);
  EXPECT_THAT(Events(), Contains("assignment-report-failed " + AssignmentID(1) +
                                 ": The awaiting_approval report for dashboard assignment " +
                                 AssignmentID(1) +
                                 " could not be delivered for seven days and was dropped: "
                                 "Corvane HTTP 500"));
}

TEST_F(AssignmentReportsTest, ATransportFailureSendsNoOtherReport) {
  Bind({Queued(1), Queued(2), Queued(3)});
  // With the platform stopped there is no HTTP answer at all, which the flush treats as a failure
  // every other report would share.
  platform_.Stop();
  Flush();
  const auto records = Records();
  for (const auto& r : records) ASSERT_TRUE(r.pending_report.has_value());
  EXPECT_EQ(records[0].pending_report->attempts, 1);
  // Reports that were not tried keep a count of 0 and a zero `next_attempt`, so they are still due
  // at the next flush instead of sharing the first one's wait.
  EXPECT_EQ(records[1].pending_report->attempts, 0);
  EXPECT_TRUE(records[1].pending_report->next_attempt.IsZero());
  EXPECT_EQ(records[2].pending_report->attempts, 0);
}

TEST_F(AssignmentReportsTest, TheReasonArrivesRedactedAndCutTo2000Characters) {
  std::string reason = "the appliance said bearer abc.DEF_1~+/=- then ";
  while (base::RuneCount(reason) < 2500) reason += "\u00fc";
  // Makes sure redaction really changes this text; otherwise the comparison below would pass
  // without any redaction.
  ASSERT_NE(redact::Unbounded(reason).text, reason);
  assignments::AssignmentRecord r = MakeRecord(1, "failed", clock_.Now());
  r.reason = reason;
  assignments::queueAssignmentReport(r, clock_.Now());
  ServeAssignmentStatus(platform_, AssignmentID(1), {kAccepted});
  Bind({r});
  Flush();
  const auto requests = platform_.Requests("POST", AssignmentStatusPath(AssignmentID(1)));
  ASSERT_EQ(requests.size(), 1u);
  assignments::Report got;
  ASSERT_TRUE(base::json::DecodeLenient(requests[0].body, got));
  EXPECT_EQ(base::RuneCount(got.reason), 2000u);
  // The expected value is redacted first and cut second, so the 2000 characters are counted on the
  // redacted text.
  EXPECT_EQ(got.reason, base::FirstCharacters(redact::Unbounded(reason).text, 2000));
  EXPECT_THAT(got.reason, HasSubstr("[redacted]"));
  EXPECT_THAT(got.reason, ::testing::Not(HasSubstr("abc.DEF")));
}

TEST_F(AssignmentReportsTest, ARecordReplacedWhileItsReportIsInFlightKeepsTheNewReport) {
  std::optional<assignments::AssignmentReport> replaced;
  ServeAssignmentStatus(platform_, AssignmentID(1), {{.status = 409}}, [&](const FakeRequest&) {
    // Runs while the flush is waiting for the answer. Taking `mu` here works only because the
    // flush releases it around each send; otherwise handler and flush would wait for each other.
    std::lock_guard lock(agent_->mu);
    assignments::AssignmentRecord& r = agent_->dashboardAssignments.cache.records.at(0);
    r.state = "applying";
    r.job_id = "job-9";
    // The new report differs from the one in flight, so when the 409 arrives the flush finds that
    // the pending report has changed and leaves the record alone. Without that check the 409 would
    // remove the new report and mark the record refused.
    assignments::queueAssignmentReport(r, clock_.Now().Add(base::kSecond));
    replaced = r.pending_report;
  });
  Bind({Queued(1)});
  Flush();
  // Shows that the handler ran, so the checks below do look at a replaced report.
  ASSERT_TRUE(replaced.has_value());
  const assignments::AssignmentRecord r = Records().at(0);
  ASSERT_TRUE(r.pending_report.has_value());
  EXPECT_EQ(r.pending_report->report, replaced->report);
  EXPECT_EQ(r.pending_report->attempts, 0);
  EXPECT_FALSE(r.report_refused);
  EXPECT_THAT(Events(), ::testing::Not(Contains(HasSubstr("assignment-report-refused"))));
}

TEST_F(AssignmentReportsTest, NothingIsSentWhileTheConnectionIsNotUsable) {
  // Each change breaks one condition of an otherwise sendable report, so a report that gets
  // through points to the check that failed.
  const struct {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"not due yet",
       [this] {
         std::lock_guard lock(agent_->mu);
         agent_->dashboardAssignments.cache.records[0].pending_report->next_attempt =
             clock_.Now().Add(base::kSecond);
       }},
      {"unsupported",
       [this] {
         std::lock_guard lock(agent_->mu);
         agent_->dashboardAssignments.cache.status = "unsupported";
       }},
      {"bound to another key",
       [this] {
         // The key is replaced after Bind, so the cached records belong to a key that is no longer
         // the stored one.
         ASSERT_TRUE(agent_->Secrets->Put(cloudCredentialRef(platform_.Origin()),
                                          base::SecretBuffer("crv_other.key")));
       }},
      {"persistence latch",
       [this] {
         std::lock_guard lock(agent_->mu);
         agent_->persistence.stateUncertain = true;
       }},
      {"credential rejected",
       [this] {
         std::lock_guard lock(agent_->mu);
         // The rejection is recorded under the heartbeat route, which shows that one met elsewhere
         // holds back reports too.
         agent_->recordCredentialRejectionLocked(401, "agents/heartbeat");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OpenWith();
    ServeAssignmentStatus(platform_, AssignmentID(1), {kAccepted});
    const size_t before = Sent(1);
    Bind({Queued(1)});
    // Must follow Bind, since some changes edit the record or the binding that Bind sets up.
    c.change();
    Flush();
    EXPECT_EQ(Sent(1), before);
    // A flush that may not send leaves the report pending and its count at 0, so the blocked time
    // uses up no attempts.
    ASSERT_TRUE(Pending(0).has_value());
    EXPECT_EQ(Pending(0)->attempts, 0);
  }
}

}  // namespace
}  // namespace corvane::agent::testing
