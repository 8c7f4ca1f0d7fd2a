// The report outbox against the fake platform over TLS, on a simulated clock: queueing limits,
// one row per send outcome, route order, pass caps, exhaustion, failed writes and the checks of
// stored reports.
#include "agent/connection/outbox.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "agent/commands/credential_test_util.h"
#include "agent/connection/credential_custody.h"
#include "agent/core/agent_test_access.h"
#include "agent/core/budgets.h"
#include "agent/core/connection.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "cloud/errors.h"

namespace corvane::agent {
namespace {

using corvane::testing::FakeAnswer;
using testing::CredentialFixture;
using testing::kKeyA;

// A compact JSON object of exactly `bytes` bytes (at least 2), made of strings short enough for
// the strict reader.
std::string PayloadOfSize(size_t bytes) {
  if (bytes < 9)
    return bytes == 2 ? "{}" : std::string("{\"a\":") + std::string(bytes - 7, '1') + "}";
  std::string out = "{";
  size_t member = 0;
  while (true) {
    // The member number makes each key differ. For 1,048,577 bytes the loop writes seventeen full
    // members, k0 to k16, which end at 1,020,143 bytes, and then k17 with the 28,424 characters
    // that are left.
    const std::string key = "\"k" + std::to_string(member++) + "\":\"";
    // The member's key, quotes, the closing "}" and a possible separating comma.
    const size_t overhead = key.size() + 1 + 1 + (out.size() > 1 ? 1 : 0);
    // Taken before the comma is appended, because `overhead` already counts it. Appending first
    // would count the comma twice and make the result one byte short for each member after the
    // first.
    const size_t left = bytes - out.size() - overhead;
    if (out.size() > 1) out += ",";
    if (left <= 60'000) {
      out += key + std::string(left, 'x') + "\"";
      break;
    }
    out += key + std::string(60'000, 'x') + "\"";
  }
  out += "}";
  return out;
}

// Runs each test on an agent connected with kKeyA, with a scripted platform answer per route.
// Reports reach the outbox in two ways: Queue goes through the agent's own checks, while Place
// writes them straight into the state, so that tests can begin from contents that queueing would
// refuse.
class OutboxTest : public CredentialFixture {
 protected:
  void SetUp() override {
    CredentialFixture::SetUp();
    ConnectToPlatform();
    // With the pause at its usual length, flush would sleep on the simulated clock and a
    // single-threaded test would never return, as nothing advances the clock meanwhile.
    agent_->reporting.pause = base::Duration();
  }

  // Computed from kKeyA and the configuration at the moment of the call. A test that stores
  // another key or changes the organization has to work out its expected owners itself.
  std::string Owner() {
    config::Config c = agent_->Config();
    return reportingOwner(base::SecretBuffer(std::string_view(kKeyA)), c);
  }
  void Queue(std::string_view route, std::string_view payload = R"({"renewal_id":"r1"})") {
    agent_->queueReportWithEvidence(route, payload);
  }
  void Flush() { agent_->flush(base::Context::Background(), agent_->Config()); }
  void Answer(std::string_view route, FakeAnswer answer) {
    platform_.Answer("POST", "/api/v1/" + std::string(route), std::move(answer));
  }
  size_t Sent(std::string_view route) {
    return platform_.Requests("POST", "/api/v1/" + std::string(route)).size();
  }
  // Returns a copy taken under the lock, so a test can compare a state from before a pass with one
  // from after it. Indexing `deliveries` on the result may insert an entry, but only into the
  // copy.
  State Live() {
    std::lock_guard lock(agent_->mu);
    return AgentTestAccess::state(*agent_);
  }
  // Places reports in the outbox directly, as an earlier run would have left them.
  void Place(std::vector<Report> reports) {
    // Appends to what is already there and writes the state. Neither the limits nor the shape,
    // route and owner checks of queueing apply here, which lets a test store a foreign owner, an
    // unknown route or a payload that is no object.
    std::lock_guard lock(agent_->mu);
    for (Report& r : reports) AgentTestAccess::state(*agent_).outbox.push_back(std::move(r));
    ASSERT_TRUE(agent_->persistLocked());
  }
  Report Stored(std::string route, std::string payload = "{}", std::string owner = "") {
    Report r;
    r.route = std::move(route);
    r.payload = *base::json::Parse(payload);
    // An empty `owner` argument means the active owner, so this helper cannot produce a report
    // without one. A test that needs that clears the field afterwards.
    r.owner = owner.empty() ? Owner() : std::move(owner);
    r.queued_at = clock_.Now();
    return r;
  }
};

TEST_F(OutboxTest, QueuedReportIsStampedAndPersisted) {
  Queue("checkins", R"({"renewal_id":"r1","source":"job"})");
  State s = Live();
  ASSERT_EQ(s.outbox.size(), 1u);
  EXPECT_EQ(s.outbox[0].owner, Owner());
  EXPECT_EQ(s.outbox[0].queued_at, clock_.Now());
  EXPECT_EQ(s.outbox[0].attempts, 0);
  // A zero time means that the report is due at once; a failed send is what moves it into the
  // future.
  EXPECT_TRUE(s.outbox[0].next_attempt.IsZero());
  EXPECT_EQ(s.outbox[0].payload.text(), R"({"renewal_id":"r1","source":"job"})");
  Reopen();
  EXPECT_EQ(Live().outbox.size(), 1u);
}

TEST_F(OutboxTest, QueueingIsSilentWhenNotConnectedOrInTransition) {
  for (std::string_view c : {"no api base", "latch", "enrollment intent", "removal intent"}) {
    SCOPED_TRACE(c);
    // Each case begins with a reopened agent, so that the latch or intent set for one case is not
    // still in force in the next.
    Reopen();
    Configure(
        [&](config::Config& cfg) { cfg.api_base = c == "no api base" ? "" : platform_.Origin(); });
    {
      std::lock_guard lock(agent_->mu);
      if (c == "latch") agent_->persistence.stateUncertain = true;
      if (c == "enrollment intent") {
        AgentTestAccess::state(*agent_).pending_enrollment =
            testing::Enrollment(platform_.Origin());
      }
      if (c == "removal intent") {
        AgentTestAccess::state(*agent_).pending_credential_removal =
            CredentialRemovalIntent{.api_bases = {platform_.Origin()}};
      }
    }
    // An array would be refused with a reporting error and a log line if the payload were looked
    // at. That neither appears shows that the connection is checked before the encoding. The
    // second call covers a payload that is acceptable in itself.
    Queue("checkins", "[1]");
    Queue("checkins");
    State s = Live();
    EXPECT_TRUE(s.outbox.empty());
    EXPECT_EQ(s.reporting_error, "");
    EXPECT_TRUE(log_->With("report rejected before queueing").empty());
  }
}

TEST_F(OutboxTest, QueueingRefusals) {
  struct Case {
    std::string payload;
    std::string reporting_error;
  } cases[] = {
      {"[1,2]", "report encoding failed"},
      {R"("text")", "report encoding failed"},
      {"null", "report encoding failed"},
      {PayloadOfSize(1'048'577), "report exceeds cloud request byte limit"},
  };
  for (const Case& c : cases) {
    // The last payload is over 1 MiB long, so only its first ten characters go into the failure
    // message.
    SCOPED_TRACE(c.payload.substr(0, 10));
    Queue("checkins", c.payload);
    State s = Live();
    EXPECT_TRUE(s.outbox.empty());
    EXPECT_EQ(s.reporting_error, c.reporting_error);
  }
  auto refused = log_->With("report rejected before queueing");
  // The first three cases share one error text, so the text alone would not show that the second
  // and third were refused again. The four log lines do, and they come in the order of the cases.
  ASSERT_EQ(refused.size(), 4u);
  EXPECT_EQ(refused[0].attrs["error"], "report payload must be a JSON object");
  // Sizes are logged as numbers, which the recorder does not keep; the size case logs no error.
  EXPECT_FALSE(refused[3].attrs.contains("error"));

  // The limit is inclusive: 1,048,576 bytes are queued where 1,048,577 were refused above. It is
  // the only report in the outbox, since no refusal left anything behind.
  Queue("checkins", PayloadOfSize(1'048'576));
  EXPECT_EQ(Live().outbox.size(), 1u);
}

// Each report is stamped with the owner of the credential and configuration of its moment: a key
// replaced or removed, or another organization, between two reports counts for the second.
TEST_F(OutboxTest, TheOwnerFollowsTheCredential) {
  Queue("checkins");
  StoreKey(platform_.Origin(), kKeyB);
  Queue("checkins");
  // Kept from before the organization changes. The first two reports then differ only in the key
  // and the last two only in the configuration, so each inequality below tests one part of the
  // owner.
  const config::Config before = agent_->Config();
  Configure(
      [](config::Config& c) { c.policy_organization_id = "0f6b2d94-8c1a-4e3f-b7d5-6a9e1c3f2b80"; });
  Queue("checkins");
  const config::Config c = agent_->Config();
  const State s = Live();
  ASSERT_EQ(s.outbox.size(), 3u);
  EXPECT_EQ(s.outbox[0].owner, reportingOwner(base::SecretBuffer(kKeyA), before));
  EXPECT_EQ(s.outbox[1].owner, reportingOwner(base::SecretBuffer(kKeyB), before));
  EXPECT_EQ(s.outbox[2].owner, reportingOwner(base::SecretBuffer(kKeyB), c));
  EXPECT_NE(s.outbox[0].owner, s.outbox[1].owner);
  EXPECT_NE(s.outbox[1].owner, s.outbox[2].owner);
}

TEST_F(OutboxTest, MissingKeyRefusesWithoutReportingError) {
  Queue("checkins");
  ASSERT_EQ(Live().outbox.size(), 1u);
  // The API base stays configured, so the agent still counts as connected and only the key lookup
  // fails. Unlike the unconnected cases, which leave no trace, this one writes a log line.
  ASSERT_TRUE(agent_->Secrets->Remove("cloud:" + platform_.Origin()));
  Queue("checkins");
  EXPECT_EQ(Live().outbox.size(), 1u);
  EXPECT_EQ(Live().reporting_error, "");
  EXPECT_EQ(
      log_->With("report was not queued because the active platform credential is unavailable")
          .size(),
      1u);
}

TEST_F(OutboxTest, CountLimit) {
  // Starts one below the limit of 1,000, so that the first queued report fills the outbox and the
  // second is refused.
  std::vector<Report> reports(999, Stored("checkins"));
  Place(reports);
  Queue("checkins");
  EXPECT_EQ(Live().outbox.size(), 1000u);
  Queue("checkins");
  EXPECT_EQ(Live().outbox.size(), 1000u);
  EXPECT_EQ(Live().reporting_error, "reporting queue is full");
  EXPECT_EQ(log_->With("reporting queue full").size(), 1u);

  // A full outbox takes no pending delivery report either.
  Report pending = Stored("renewals");
  {
    // The lock is held for this block only, because promoteDeliveryReport is called without it.
    std::lock_guard lock(agent_->mu);
    AgentTestAccess::state(*agent_).deliveries["c1"].pending_report = pending;
  }
  agent_->promoteDeliveryReport();
  EXPECT_EQ(Live().outbox.size(), 1000u);
  // The report stays on its delivery record when there is no room, so it is not lost and can be
  // promoted once the outbox has drained.
  EXPECT_TRUE(Live().deliveries["c1"].pending_report.has_value());
}

TEST_F(OutboxTest, ByteBudgetCountsStoredPayloads) {
  // Four stored payloads leave exactly 2 bytes of the 4 MiB budget.
  const size_t quarter = (4'194'304 - 2) / 4;
  std::vector<Report> reports;
  for (int i = 0; i < 4; i++) {
    // 4,194,302 is four times 1,048,575 with 2 left over, and the first payload takes those 2
    // bytes. Its 1,048,577 bytes are more than one queued report may have, which works here
    // because Place does not check sizes.
    size_t size = quarter + (i == 0 ? (4'194'304 - 2) % 4 : 0);
    reports.push_back(Stored("checkins", PayloadOfSize(size)));
  }
  Place(reports);
  // Confirms the starting point by the agent's own count. That count takes the deliveries as well
  // as the outbox; there are no deliveries here, so the four payloads are the whole sum.
  ASSERT_EQ(reportingPayloadBytes(Live().outbox, Live().deliveries), 4'194'302);
  // Two bytes bring the total to exactly 4,194,304, which is still allowed. The same payload once
  // more would make 4,194,306 and is refused, although the count limit is far away.
  Queue("checkins", "{}");
  EXPECT_EQ(Live().outbox.size(), 5u);
  Queue("checkins", "{}");
  EXPECT_EQ(Live().outbox.size(), 5u);
  EXPECT_EQ(Live().reporting_error, "reporting queue byte limit");
}

// The rows show three ways for a report to end and two for it to stay. Acceptance, a final refusal
// and an unsupported CRL route remove it; a retry and a rejected key keep it with one attempt
// counted. The same 404 retries on `renewals` but discards on the CRL route.
TEST_F(OutboxTest, OneRowPerSendOutcome) {
  struct Case {
    std::string route;
    FakeAnswer answer;
    bool removed;
    // Every row starts with the text "before". An empty value therefore means that the send
    // cleared the text, and "before" that it left the text alone.
    std::string reporting_error;
    bool rejected;
  } cases[] = {
      {"checkins", {.status = 200}, true, "", false},
      {"renewals", {.status = 400}, true, "permanently rejected queued report discarded", false},
      {"renewals", {.status = 413}, true, "permanently rejected queued report discarded", false},
      {"renewals", {.status = 422}, true, "permanently rejected queued report discarded", false},
      {"renewals",
       {.status = 404},
       false,
       "Corvane reporting failed; public event retained",
       false},
      {"crl-monitors/report", {.status = 404}, true, "before", false},
      {"checkins",
       {.status = 500},
       false,
       "Corvane reporting failed; public event retained",
       false},
      {"checkins",
       {.status = 401},
       false,
       "the platform rejected the agent credential (401/403); reporting is paused until it "
       "validates again or the key is replaced",
       true},
      {"checkins",
       {.status = 403},
       false,
       "the platform rejected the agent credential (401/403); reporting is paused until it "
       "validates again or the key is replaced",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route + " " + std::to_string(c.answer.status));
    {
      std::lock_guard lock(agent_->mu);
      AgentTestAccess::state(*agent_).outbox.clear();
      AgentTestAccess::state(*agent_).reporting_error = "before";
      // Needed between the 401 and 403 rows: a rejection still on record stops the next pass
      // before it sends anything.
      agent_->clearCredentialRejectionLocked();
      AgentTestAccess::state(*agent_).last_checkin = base::Time();
    }
    Answer(c.route, c.answer);
    Place({Stored(c.route)});
    Flush();
    State s = Live();
    EXPECT_EQ(s.outbox.empty(), c.removed);
    EXPECT_EQ(s.reporting_error, c.reporting_error);
    EXPECT_EQ(s.credential_rejected.has_value(), c.rejected);
    // Of these rows only the one answered with 200 sets the time. A refused report was answered
    // too, but does not count as a check-in.
    EXPECT_EQ(s.last_checkin.IsZero(), c.answer.status != 200);
    if (!c.removed) {
      EXPECT_EQ(s.outbox[0].attempts, 1);
      EXPECT_GT(s.outbox[0].next_attempt, clock_.Now());
    }
    if (c.rejected) {
      EXPECT_EQ(s.credential_rejected->status, c.answer.status);
      EXPECT_EQ(s.credential_rejected->route, c.route);
    }
    // What is in memory is what a restart finds.
    Reopen();
    Configure([&](config::Config& cfg) { cfg.api_base = platform_.Origin(); });
    // The pause belongs to the agent object and not to the stored state, so it has to be set again
    // after every reopening that is followed by a flush.
    agent_->reporting.pause = base::Duration();
    State reopened = Live();
    EXPECT_EQ(reopened.outbox, s.outbox);
    EXPECT_EQ(reopened.reporting_error, s.reporting_error);
  }
}

TEST_F(OutboxTest, AcceptedReportIsSentWithoutItsChain) {
  Answer("checkins", {.status = 200});
  Place(
      {Stored("checkins", R"({"chain_b64":["AAAA"],"renewal_id":"r7","subject_cn":"a.example"})")});
  Flush();
  auto requests = platform_.Requests("POST", "/api/v1/checkins");
  ASSERT_EQ(requests.size(), 1u);
  // `chain_b64` is left out of the body that is sent, while the other members keep their order.
  // The log line below takes its `renewal` and `subject` from the payload's `renewal_id` and
  // `subject_cn`.
  EXPECT_EQ(requests[0].body, R"({"renewal_id":"r7","subject_cn":"a.example"})");
  EXPECT_EQ(requests[0].Header("X-Api-Key"), kKeyA);
  auto accepted = log_->With("Certificate/platform report accepted");
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0].attrs["route"], "checkins");
  EXPECT_EQ(accepted[0].attrs["renewal"], "r7");
  EXPECT_EQ(accepted[0].attrs["subject"], "a.example");
}

TEST_F(OutboxTest, RefusalSurvivesLaterSuccessInSamePassOnly) {
  Answer("renewals", {.status = 413});
  Answer("checkins", {.status = 200});
  // The refused report stands first, so the accepted one follows it within the same pass. In the
  // other order the test could not tell whether a success wipes out the refusal's text.
  Place({Stored("renewals"), Stored("checkins")});
  Flush();
  EXPECT_TRUE(Live().outbox.empty());
  EXPECT_EQ(Live().reporting_error, "permanently rejected queued report discarded");
  // A new pass without a refusal clears the text on its first success.
  Place({Stored("checkins")});
  Flush();
  EXPECT_EQ(Live().reporting_error, "");
}

TEST_F(OutboxTest, UnsupportedCrlReportsAreLoggedOncePerPass) {
  Answer("crl-monitors/report", {.status = 404});
  // Two reports of the same kind are needed here, as one log line per report would then give two.
  Place({Stored("crl-monitors/report"), Stored("crl-monitors/report")});
  Flush();
  EXPECT_TRUE(Live().outbox.empty());
  EXPECT_EQ(log_->With("Corvane does not support CRL distribution point reports yet; queued CRL "
                       "reports are discarded")
                .size(),
            1u);
}

TEST_F(OutboxTest, RejectedKeyEndsThePassAndStopsTheNext) {
  Answer("checkins", {.status = 403});
  Place({Stored("checkins"), Stored("renewals")});
  Flush();
  EXPECT_EQ(Sent("checkins"), 1u);
  // The second report is on another route and was due, so it is the rejected key that ended the
  // pass and not a back-off of its route.
  EXPECT_EQ(Sent("renewals"), 0u);
  clock_.Advance(std::chrono::hours(13));
  Flush();
  EXPECT_EQ(Sent("checkins"), 1u);
  // This report was never tried and so has no back-off to wait for. That it is still unsent
  // thirteen hours later shows that the recorded rejection stops the pass.
  EXPECT_EQ(Sent("renewals"), 0u);
}

TEST_F(OutboxTest, RetryAfterIsHonoured) {
  Answer("checkins", {.status = 503, .retry_after = "7200"});
  Place({Stored("checkins")});
  Flush();
  State s = Live();
  ASSERT_EQ(s.outbox.size(), 1u);
  // A lower bound only; the steps below fix the exact moment. Nothing is sent after 7,199 seconds
  // and the report goes out at 7,200, so a report is due as soon as the clock reaches
  // `next_attempt`.
  EXPECT_GE(s.outbox[0].next_attempt, clock_.Now().Add(std::chrono::hours(2)));
  clock_.Advance(std::chrono::hours(2) - std::chrono::seconds(1));
  Flush();
  EXPECT_EQ(Sent("checkins"), 1u);
  clock_.Advance(std::chrono::seconds(1));
  Answer("checkins", {.status = 200});
  Flush();
  EXPECT_EQ(Sent("checkins"), 2u);
  EXPECT_TRUE(Live().outbox.empty());
}

// A report answered with 428 marks the wait for an administrator's approval exactly as the
// heartbeat's 428 does, where the status command shows it; a report accepted later ends it.
TEST_F(OutboxTest, ApprovalRequiredAnswerMarksTheWaitUntilASuccess) {
  // Asks through the status command instead of reading the state, so the test covers what an
  // administrator sees. A missing field fails the expectation and is not taken for "not pending".
  auto status_pending = [&] {
    const ipc::Response answer = Send("status");
    EXPECT_TRUE(answer.ok) << answer.message;
    const base::Result<base::json::Value> doc = base::json::Parse(answer.data_text);
    const base::json::Value* pending = doc ? doc->Find("approval_pending") : nullptr;
    EXPECT_NE(pending, nullptr) << answer.data_text;
    return pending != nullptr && pending->bool_value();
  };
  auto event_types = [&] {
    std::vector<std::string> out;
    for (const Event& e : Live().events) out.push_back(e.type);
    return out;
  };
  ASSERT_FALSE(status_pending());

  Answer("checkins", {.status = 428});
  Place({Stored("checkins"), Stored("renewals")});
  Flush();
  EXPECT_TRUE(status_pending());
  State s = Live();
  EXPECT_EQ(s.approval_pending_since, clock_.Now());
  ASSERT_EQ(s.outbox.size(), 2u) << "kept for a retry, and the pass ended";
  // The attempt is counted on the report that was sent. The one behind it is on another route and
  // was not reached.
  EXPECT_EQ(s.outbox[0].attempts, 1);
  EXPECT_EQ(s.reporting_error, "Corvane reporting failed; public event retained");
  EXPECT_EQ(event_types(), std::vector<std::string>{"approval-pending"});
  EXPECT_NE(s.events.back().message.find("(Corvane HTTP 428 from checkins)"), std::string::npos)
      << s.events.back().message;

  // The wait is in the written state; a second 428 does not start it again.
  Reopen();
  Configure([&](config::Config& cfg) { cfg.api_base = platform_.Origin(); });
  agent_->reporting.pause = base::Duration();
  EXPECT_TRUE(status_pending());
  // Long enough for the first back-off to pass, as the second send below shows. The event list
  // keeps its single entry although another 428 arrived.
  clock_.Advance(std::chrono::hours(1));
  Flush();
  EXPECT_EQ(Sent("checkins"), 2u);
  EXPECT_TRUE(status_pending());
  EXPECT_EQ(event_types(), std::vector<std::string>{"approval-pending"});

  // Accepted: the wait ends, and stays ended after a restart.
  Answer("checkins", {.status = 200});
  // Both routes have to accept before the outbox can be empty; the wait itself is ended by a
  // success.
  Answer("renewals", {.status = 200});
  clock_.Advance(std::chrono::hours(2));
  Flush();
  EXPECT_TRUE(Live().outbox.empty());
  EXPECT_FALSE(status_pending());
  EXPECT_TRUE(Live().approval_pending_since.IsZero());
  EXPECT_EQ(event_types(), (std::vector<std::string>{"approval-pending", "approval-granted"}));
  Reopen();
  EXPECT_FALSE(status_pending());
}

TEST_F(OutboxTest, WaitingReportHoldsBackItsRouteOnly) {
  Answer("renewals", {.status = 200});
  Answer("checkins", {.status = 200});
  std::vector<Report> reports(3, Stored("renewals"));
  // Only the first of the three is waiting. The two behind it are due but stay, so that reports of
  // one route are not sent out of order, while the check-in behind them all goes through.
  reports[0].next_attempt = clock_.Now().Add(std::chrono::minutes(5));
  reports.push_back(Stored("checkins"));
  Place(reports);
  Flush();
  EXPECT_EQ(Sent("renewals"), 0u);
  EXPECT_EQ(Sent("checkins"), 1u);
  EXPECT_EQ(Live().outbox.size(), 3u);
}

TEST_F(OutboxTest, TwentyReportsPerPass) {
  Answer("checkins", {.status = 200});
  std::vector<Report> reports;
  // One more than kFlushCycles, numbered from 0 to 20. The one left over is number 20, which shows
  // that a pass sends the oldest first.
  for (int i = 0; i < 21; i++) {
    reports.push_back(Stored("checkins", R"({"n":)" + std::to_string(i) + "}"));
  }
  Place(reports);
  Flush();
  EXPECT_EQ(Sent("checkins"), 20u);
  ASSERT_EQ(Live().outbox.size(), 1u);
  EXPECT_EQ(Live().outbox[0].payload.text(), R"({"n":20})");
  Flush();
  EXPECT_EQ(Sent("checkins"), 21u);
}

TEST_F(OutboxTest, PauseBetweenReportsWaitsOnTheClock) {
  agent_->reporting.pause = std::chrono::milliseconds(500);
  Answer("checkins", {.status = 200});
  Place({Stored("checkins"), Stored("checkins")});
  // The pass runs on its own thread because it blocks on the simulated clock, which this thread
  // advances.
  std::thread pass([&] { Flush(); });
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(Sent("checkins"), 1u);
  clock_.Advance(std::chrono::milliseconds(500));
  // Waiting for the second request first makes sure that the sleeper counted next is the pause
  // after that report and not the one that has just ended.
  ASSERT_TRUE(platform_.WaitForRequests(2));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(Sent("checkins"), 2u);
  // The pass pauses after its last report too, so without this step `join` would not return.
  clock_.Advance(std::chrono::milliseconds(500));
  pass.join();
}

TEST_F(OutboxTest, ForeignOwnerStopsEveryPass) {
  Answer("checkins", {.status = 200});
  // The foreign report stands first and the active owner's behind it. Neither is sent or removed
  // in either pass: the queue stands still as a whole, and each pass logs the mismatch once.
  Place({Stored("checkins", "{}", std::string(kLegacyUnowned)), Stored("checkins")});
  for (int pass = 0; pass < 2; pass++) {
    Flush();
    EXPECT_EQ(Sent("checkins"), 0u);
    EXPECT_EQ(Live().outbox.size(), 2u);
    EXPECT_EQ(Live().reporting_error,
              "queued report belongs to another credential or policy scope; unregister "
              "explicitly to discard it");
  }
  EXPECT_EQ(log_->With("queued report owner does not match the active connection").size(), 2u);
}

TEST_F(OutboxTest, UnsupportedRouteIsRemovedAtTheStart) {
  Answer("checkins", {.status = 200});
  Place({Stored("agents/other"), Stored("checkins")});
  Flush();
  EXPECT_TRUE(Live().outbox.empty());
  EXPECT_EQ(Sent("checkins"), 1u);
  auto discarded = log_->With("unsupported queued report discarded");
  ASSERT_EQ(discarded.size(), 1u);
  EXPECT_EQ(discarded[0].attrs["reason"], "unsupported_route");
  // The accepted report does not clear the discard's text in the same pass.
  EXPECT_EQ(Live().reporting_error, "unsendable queued report discarded");
}

TEST_F(OutboxTest, ExhaustedReportsAreDiscarded) {
  Answer("checkins", {.status = 500});
  Report tried = Stored("checkins", R"({"renewal_id":"r23","task_name":"t"})");
  // One attempt below the limit of 24. The pass makes the last attempt and still keeps the report
  // with its count; removing it is left to discardExhaustedReports.
  tried.attempts = 23;
  Place({tried});
  Flush();
  EXPECT_EQ(Sent("checkins"), 1u);
  ASSERT_EQ(Live().outbox.size(), 1u);
  EXPECT_EQ(Live().outbox[0].attempts, 24);
  EXPECT_EQ(agent_->discardExhaustedReports(Owner()), true);
  EXPECT_TRUE(Live().outbox.empty());
  EXPECT_EQ(Live().reporting_error, "queued report discarded after repeated delivery failures");
  auto line = log_->With(
      "queued report discarded after repeated delivery failures; the platform did not receive it");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].attrs["renewal_id"], "r23");
  EXPECT_EQ(line[0].attrs["task_name"], "t");

  Report old = Stored("checkins");
  // One second over fourteen days is too old, while exactly fourteen days is not. A report without
  // a queueing time is not treated as infinitely old.
  old.queued_at = clock_.Now().Add(-kMaxReportAge - std::chrono::seconds(1));
  Report exact = Stored("checkins");
  exact.queued_at = clock_.Now().Add(-kMaxReportAge);
  Report undated = Stored("checkins");
  undated.queued_at = base::Time();
  Report foreign = Stored("checkins", "{}", std::string(kLegacyUnowned));
  // Well over the attempt limit, yet kept, because only reports of the owner passed in are
  // discarded.
  foreign.attempts = 30;
  Place({old, exact, undated, foreign});
  EXPECT_TRUE(agent_->discardExhaustedReports(Owner()));
  std::vector<Report> expected{exact, undated, foreign};
  EXPECT_EQ(Live().outbox, expected);
}

TEST_F(OutboxTest, FailedWritesPutEverythingBack) {
  // One answer for each way a pass changes the state: acceptance, final refusal, rejected key and
  // retry.
  const FakeAnswer answers[] = {{.status = 200}, {.status = 413}, {.status = 403}, {.status = 500}};
  for (const FakeAnswer& answer : answers) {
    SCOPED_TRACE(answer.status);
    Answer("checkins", answer);
    {
      std::lock_guard lock(agent_->mu);
      AgentTestAccess::state(*agent_).outbox.clear();
      AgentTestAccess::state(*agent_).reporting_error = "before";
      agent_->clearCredentialRejectionLocked();
    }
    Place({Stored("checkins")});
    const State before = Live();
    // Set only after Place, which needs its own write to succeed. From here each state write fails
    // until the hook is cleared, so the pass has to undo its change in memory; otherwise memory
    // would be ahead of the disk and a restart would bring back a different queue.
    agent_->stateWrite = [](std::string_view) { return base::Fail("disk full"); };
    Flush();
    agent_->stateWrite = nullptr;
    State after = Live();
    EXPECT_EQ(after.outbox, before.outbox);
    EXPECT_EQ(after.last_checkin, before.last_checkin);
    EXPECT_EQ(after.reporting_error, before.reporting_error);
    EXPECT_EQ(after.credential_rejected.has_value(), false);
    // The log is not emptied between rows, so the expected count is the row's index plus one. The
    // index comes from the element's address, which is why the loop has to take `answer` by
    // reference.
    EXPECT_EQ(log_->With("report acknowledgement persistence failed").size(),
              static_cast<size_t>(&answer - answers + 1));
  }
  // Queueing under a failing write keeps the outbox and the text as they were.
  agent_->stateWrite = [](std::string_view) { return base::Fail("disk full"); };
  Queue("checkins");
  agent_->stateWrite = nullptr;
  // The one report is the last row's, put back after its failed write; the new one was not added.
  EXPECT_EQ(Live().outbox.size(), 1u);
  EXPECT_EQ(log_->With("reporting persistence failed").size(), 1u);
}

TEST_F(OutboxTest, PendingDeliveryReportsArePromotedAndChecked) {
  Answer("renewals", {.status = 200});
  Delivery d;
  d.owner = Owner();
  d.pending_report = Stored("renewals", R"({"renewal_id":"c1"})", "");
  // Leaves the owner on the delivery alone. The report is still expected to be sent, so an empty
  // owner on a staged report does not hold it back.
  d.pending_report->owner.clear();
  Delivery bad;
  bad.owner = Owner();
  bad.pending_report = Stored("renewals", "[1]");
  {
    std::lock_guard lock(agent_->mu);
    AgentTestAccess::state(*agent_).deliveries["c1"] = d;
    AgentTestAccess::state(*agent_).deliveries["c2"] = bad;
  }
  Flush();
  State s = Live();
  EXPECT_FALSE(s.deliveries["c1"].pending_report.has_value());
  // A staged report that cannot be sent is taken off its delivery as well, so it is not examined
  // again in every pass.
  EXPECT_FALSE(s.deliveries["c2"].pending_report.has_value());
  EXPECT_EQ(Sent("renewals"), 1u);
  auto invalid = log_->With("invalid queued report discarded");
  ASSERT_EQ(invalid.size(), 1u);
  // The array payload holds no renewal id, so the name in the log is the delivery's key.
  EXPECT_EQ(invalid[0].attrs["renewal"], "c2");
  EXPECT_EQ(invalid[0].attrs["reason"], "invalid_shape");
}

TEST(StoredReportProblemTest, Reasons) {
  auto report = [](std::string route, std::string payload) {
    Report r;
    r.route = std::move(route);
    r.payload = *base::json::Parse(payload);
    return r;
  };
  std::string many = "{\"a\":[";
  // 50,001 elements, one over kMaxReportElements. The text is only 100,009 bytes long, so the byte
  // limit cannot be what refuses it.
  for (int i = 0; i < 50'001; i++) many += i == 0 ? "0" : ",0";
  many += "]}";
  struct Case {
    Report report;
    std::string reason;
  } cases[] = {
      {report("checkins", "{}"), ""},
      {report("agents/heartbeat", "{}"), "unsupported_route"},
      {report("checkins", PayloadOfSize(1'048'577)), "request_size_limit"},
      {report("checkins", PayloadOfSize(1'048'576)), ""},
      {report("checkins", "[]"), "invalid_shape"},
      {report("checkins", "null"), "invalid_shape"},
      {report("checkins", many), "invalid_persistent_shape"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    StoredReportProblem p = storedReportProblem(c.report);
    EXPECT_EQ(p.reason, c.reason);
    // The length is given for sendable reports and for each kind of problem, including a route
    // that is not supported.
    EXPECT_EQ(p.bytes, c.report.payload.size());
  }
}

TEST(MarshalReportTest, EncodingAndOmission) {
  EncodedReport ok = marshalReport("checkins", R"({"a":1})");
  ASSERT_TRUE(ok.status);
  EXPECT_EQ(ok.report.route, "checkins");
  EXPECT_EQ(ok.report.owner, "");
  EXPECT_EQ(ok.bytes, 7u);

  EncodedReport big = marshalReport("checkins", PayloadOfSize(1'048'577));
  ASSERT_FALSE(big.status);
  EXPECT_TRUE(big.status.error().Is(cloud::ErrRequestLimitExceeded));
  EXPECT_EQ(big.bytes, 1'048'577u);

  std::map<std::string, base::json::Value> payload{
      {"id", base::json::Value::String("x")},
      {"log", base::json::Value::String(std::string(60'000, 'l'))},
      {"notes", base::json::Value::String("short")},
  };
  // Brings the encoding to 1,260,205 bytes with 23 members, about 210,000 over the limit, so that
  // several of the long members have to go.
  for (int i = 0; i < 20; i++) {
    payload["z" + std::to_string(i)] = base::json::Value::String(std::string(60'000, 'z'));
  }
  OmittingReport omitted = marshalReportOmitting(
      "renewals", payload, {"missing", "notes", "z0", "z1", "z2", "z3", "z4"});
  ASSERT_TRUE(omitted.encoded.status) << omitted.encoded.status.error().message();
  // Dropping "notes" saves only 16 bytes. Each of z0 to z3 saves 60,008, which leads through
  // 1,080,165 after z2 to 1,020,157 after z3, and that fits, so z4 stays. "missing" is not a
  // member of the payload and so is not listed as omitted.
  EXPECT_EQ(omitted.omitted, (std::vector<std::string>{"notes", "z0", "z1", "z2", "z3"}));
  EXPECT_EQ(omitted.encoded.report.payload.value().Find("notes"), nullptr);
  EXPECT_NE(omitted.encoded.report.payload.value().Find("z4"), nullptr);
  // The caller's map is left as it was.
  EXPECT_EQ(payload.size(), 23u);

  // Without "notes" the encoding is still 1,260,189 bytes. The name is listed all the same, so a
  // caller has to look at the status and not at `omitted` to learn whether the report can be used.
  OmittingReport still = marshalReportOmitting("renewals", payload, {"notes"});
  EXPECT_FALSE(still.encoded.status);
  EXPECT_EQ(still.omitted, std::vector<std::string>{"notes"});
}

}  // namespace
}  // namespace corvane::agent
