// The follow-up and the reports of dashboard renewal requests, against the fake platform over
// TLS on a simulated clock: job ends (with the re-queue after a revision drift), the start-up
// reconciliation after a restart, the report bodies, the back-off and the 24-hour limit.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/core/agent.h"
#include "agent/core/agent_test_access.h"
#include "agent/core/agent_test_util.h"
#include "agent/jobs/jobs.h"
#include "agent/renewal/renewal_requests.h"
#include "agent/renewal/renewal_test_util.h"
#include "assignments/list.h"
#include "platform/http_client.h"
#include "testing/fake_platform.h"

namespace corvane::agent {
namespace {

constexpr char kKey[] = "crv_0123456789.abcdefABCDEF";
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// In lower case, the form in which the record keeps IDs. The polling test sends the first one in
// upper case and still finds it under this spelling.
constexpr char kID1[] = "0a5b3c4d-1e2f-4a6b-8c7d-9e0f1a2b3c41";
constexpr char kID2[] = "0a5b3c4d-1e2f-4a6b-8c7d-9e0f1a2b3c42";
// Has to equal the text of errJobRevisionDrift: the code recognises a drift by comparing messages,
// so with another wording the drift cases would end as plain failures.
constexpr char kDrift[] = "configuration changed after job was queued; submit again";

// Six attempts would give 32 minutes and are cut to 30; 1000 shows that a large count does not
// overflow the shift.
TEST(RenewalReportDelayTest, DoublesFromOneMinuteUpToThirty) {
  const std::pair<int, int> cases[] = {{1, 1},  {2, 2},  {3, 4},  {4, 8},
                                       {5, 16}, {6, 30}, {7, 30}, {1000, 30}};
  for (const auto& [attempts, minutes] : cases) {
    EXPECT_EQ(renewalReportDelay(attempts), base::Duration(std::chrono::minutes(minutes)))
        << attempts;
  }
}

// Opens an agent with one enabled certificate, "web", a stored key and the fake's address. Helpers
// ending in work on the record take mu themselves, so a test must not hold it when calling them.
class RenewalReportsTest : public testing::AgentFixture {
 protected:
  void SetUp() override { Start(); }

  // Opens (or reopens, after Stop) the agent over the same data directory, talking to the fake.
  void Start() {
    OpenOptions options = Options();
    auto issuance = std::make_unique<testing::FakeIssuance>();
    // The agent takes ownership of the fake, so this pointer is good until Stop and is set anew by
    // the next Start.
    issuance_ = issuance.get();
    options.neighbours.issuance = std::move(issuance);
    auto opened = OpenAgent(std::move(options));
    ASSERT_TRUE(opened) << opened.error().message();
    agent_ = std::move(*opened);

    // Trusts the fake's own root and no other, so the TLS connection to it verifies without the
    // system's certificates.
    auto http =
        platform::NewHttpClient({.extra_roots_pem = platform_.RootPEM(), .only_extra_roots = true});
    ASSERT_TRUE(http) << http.error().message();
    agent_->Cloud.HTTP = std::shared_ptr<platform::HttpClient>(std::move(*http));
    agent_->Cloud.Version = kVersion;
    // The client shares the simulated clock, and its jitter is fixed at zero, so its timing does
    // not vary between runs.
    agent_->Cloud.clock = &clock_;
    agent_->Cloud.jitter = [](int64_t) { return int64_t{0}; };
    {
      // The configuration is changed in the open agent, under mu. This has to be repeated by each
      // Start, which is why it is not left to the tests.
      std::lock_guard lock(agent_->mu);
      config::Certificate web;
      web.id = "web";
      web.enabled = true;
      AgentTestAccess::config(*agent_).api_base = platform_.Origin();
      AgentTestAccess::config(*agent_).certificates = {web};
    }
    // Stored under the name the flush builds from api_base; under any other name no key would be
    // found and nothing sent.
    ASSERT_TRUE(agent_->Secrets->Put("cloud:" + platform_.Origin(), base::SecretBuffer(kKey)));

    WorkSteps& s = agent_->steps;
    // Reads certificate_result when the step runs, so a test can set the result of the next job
    // after the agent is open.
    s.certificate = [this](Agent&, const base::Context&, std::string_view, std::string_view, bool,
                           const config::Config&) { return certificate_result; };
    // The remaining steps do no work, and the next renewal check is planned six hours ahead, so a
    // pass is left with the jobs the requests queued.
    s.evaluateRenewals = [](Agent&, const base::Context&, const config::Config&) {};
    s.planRenewalCheck = [](Agent&, base::Time now, const config::Config&) {
      return now.Add(std::chrono::hours(6));
    };
    s.replanRenewalCheck = [](Agent&, const config::Config&) {};
    s.scan = [](Agent&, const base::Context&, const config::Config&) { return base::Ok(); };
    s.scanManaged = s.scan;
    s.runStorePurgeIfDue = [](Agent&, const base::Context&, base::Time, const config::Config&) {};
  }

  // Afterwards agent_ is null and issuance_ points at a destroyed object; call Start before using
  // either.
  void Stop() {
    agent_->Close();
    agent_.reset();
  }

  // Goes through the agent's own save, so memory and file agree. An entry with an ID already in
  // the record replaces the old one.
  void Save(std::vector<renewalRequestRecord> entries) {
    std::lock_guard lock(agent_->mu);
    ASSERT_TRUE(agent_->saveRenewalRequestsLocked(std::move(entries)));
  }
  // The entry as held in memory. An unknown ID gives a default record, so a test fails on its
  // expectations instead of on an empty optional.
  renewalRequestRecord Stored(std::string_view id) {
    std::lock_guard lock(agent_->mu);
    return agent_->renewalRequestLocked(id).value_or(renewalRequestRecord{});
  }
  // The entry as the file holds it, read by a store of the test's own.
  renewalRequestRecord OnDisk(std::string_view id) {
    // A failed read, a refused document and an unknown ID all end in a default record, which then
    // fails the caller's comparison.
    auto data = agent_->Files->Read(kRenewalRequestsFile, kMaxRenewalRequestsBytes);
    if (!data) return {};
    auto record = DecodeRenewalRequests(*data);
    if (!record) return {};
    for (const renewalRequestRecord& e : record->Handled) {
      if (e.ID == id) return e;
    }
    return {};
  }
  // Returns a copy, so the result may be used after mu is released and does not follow later
  // changes.
  std::vector<Job> Jobs() {
    std::lock_guard lock(agent_->mu);
    return AgentTestAccess::state(*agent_).jobs;
  }
  // Joins type, job ID and message with spaces, so one string comparison covers all three.
  std::vector<std::string> Events(std::string_view prefix) {
    std::lock_guard lock(agent_->mu);
    std::vector<std::string> out;
    for (const Event& e : AgentTestAccess::state(*agent_).events) {
      if (e.type.starts_with(prefix)) out.push_back(e.type + " " + e.job_id + " " + e.message);
    }
    return out;
  }

  // At is the simulated present, from which the 24-hour limit counts. Reported keeps its default,
  // and the tests rely on such an entry being due for a report.
  renewalRequestRecord Entry(std::string id, std::string_view state) {
    renewalRequestRecord r;
    r.ID = std::move(id);
    r.CertificateID = "web";
    r.State = std::string(state);
    r.ReceivedAt = clock_.Now();
    r.At = clock_.Now();
    return r;
  }

  std::string StatusPath(std::string_view id) {
    return "/api/v1/agents/renewal-requests/" + std::string(id) + "/status";
  }
  // Holds every report since the test began, including those from before a restart. Loops over
  // cases therefore compare with an earlier count.
  std::vector<::corvane::testing::FakeRequest> Reports(std::string_view id) {
    return platform_.Requests("POST", StatusPath(id));
  }

  // Sends due reports without deciding or reconciling anything, whereas Turn does all three.
  void Flush() { agent_->flushRenewalReports(ctx_, agent_->Config()); }
  void Turn() { agent_->maybeRenewalRequests(ctx_); }
  void Process() { agent_->process(ctx_); }

  // Declared first: destroyed after the agent, whose client keeps pooled connections to it.
  ::corvane::testing::FakePlatform platform_{{.api_key = kKey, .version = kVersion}};
  testing::FakeIssuance* issuance_ = nullptr;
  std::unique_ptr<Agent> agent_;
  base::Status certificate_result = base::Ok();
  base::Context ctx_ = base::Context::Background();
};

// --- reports ------------------------------------------------------------------------------------

TEST_F(RenewalReportsTest, TheReportBodyHoldsEveryKeyTheRedactedReasonAndTheSendingTime) {
  // Both 204 and 200 with a body count as delivered.
  platform_.Answer("POST", StatusPath(kID1), {.status = 204});
  platform_.Answer("POST", StatusPath(kID2), {.status = 200, .body = "{}"});
  renewalRequestRecord failed = Entry(kID1, kRequestFailed);
  // Saved directly, past the redaction done when a job fails, so the secret can only be removed by
  // the one done on sending.
  failed.Reason = "order failed: token: abc123";
  failed.JobID = "0123456789abcdef0123456789abcdef";
  renewalRequestRecord succeeded = Entry(kID2, kRequestSucceeded);
  succeeded.JobID = "fedcba9876543210fedcba9876543210";
  succeeded.FingerprintSHA256 = std::string(64, 'a');
  Save({failed, succeeded});
  // Separates the two times: the entries date from 10:00, and the body must carry 10:03, the time
  // of sending.
  clock_.Advance(std::chrono::minutes(3));

  Flush();
  ASSERT_EQ(Reports(kID1).size(), 1u);
  // Compares the whole text, so the order of the keys matters and empty values must be present as
  // empty strings.
  EXPECT_EQ(Reports(kID1)[0].body,
            R"({"state":"failed","reason_code":"","reason":"order failed: [redacted]",)"
            R"("certificate_id":"web","job_id":"0123456789abcdef0123456789abcdef",)"
            R"("fingerprint_sha256":"","reported_at":"2026-03-02T10:03:00Z"})");
  ASSERT_EQ(Reports(kID2).size(), 1u);
  EXPECT_EQ(Reports(kID2)[0].body,
            R"({"state":"succeeded","reason_code":"","reason":"","certificate_id":"web",)"
            R"("job_id":"fedcba9876543210fedcba9876543210","fingerprint_sha256":")" +
                std::string(64, 'a') + R"(","reported_at":"2026-03-02T10:03:00Z"})");
  EXPECT_TRUE(platform_.HeaderFaults().empty());
  EXPECT_TRUE(Stored(kID1).Reported);
  EXPECT_TRUE(OnDisk(kID2).Reported);

  // Reported entries are not sent again.
  Flush();
  EXPECT_EQ(platform_.Requests().size(), 2u);
}

// A final answer marks the entry reported and leaves no back-off; any other leaves it unreported
// with both an attempt count and a retry time.
TEST_F(RenewalReportsTest, AnswersThatCountAsReported) {
  struct Case {
    int status;
    bool reported;
  } cases[] = {{200, true}, {404, true}, {409, true}, {400, false}, {422, false}, {500, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    platform_.Answer("POST", StatusPath(kID1), {.status = c.status, .body = "{}"});
    {
      // The clock stands still here, so the retry time left by a failing case would keep the next
      // case's report from being due.
      std::lock_guard lock(agent_->mu);
      agent_->renewals.retryAt.clear();
      agent_->renewals.attempts.clear();
    }
    // Replaces the entry of the previous case with an unreported one.
    Save({Entry(kID1, kRequestRefused)});
    const size_t before = Reports(kID1).size();
    Flush();
    EXPECT_EQ(Reports(kID1).size(), before + 1);
    EXPECT_EQ(OnDisk(kID1).Reported, c.reported);
    // Taken after the flush, which locks mu itself, and held until the end of this case.
    std::lock_guard lock(agent_->mu);
    EXPECT_EQ(agent_->renewals.attempts.contains(kID1), !c.reported);
    EXPECT_EQ(agent_->renewals.retryAt.contains(kID1), !c.reported);
  }
}

// Status 428 is an error to retry as far as the request is concerned, and it also opens the
// agent's wait for approval. The same report, accepted later, closes that wait.
TEST_F(RenewalReportsTest, ARefusedReportStartsTheWaitForApprovalAndItsAcceptedRetryEndsIt) {
  const auto waiting = [&] {
    std::lock_guard lock(agent_->mu);
    return !AgentTestAccess::state(*agent_).approval_pending_since.IsZero();
  };
  platform_.Answer("POST", StatusPath(kID1), {.status = 428, .body = "{}"});
  Save({Entry(kID1, kRequestRefused)});
  Flush();
  EXPECT_TRUE(waiting());
  EXPECT_FALSE(OnDisk(kID1).Reported);
  // The event names the route with a placeholder where the request ID stood.
  EXPECT_THAT(
      Events("approval-"),
      ElementsAre(HasSubstr("(Corvane HTTP 428 from agents/renewal-requests/<id>/status)")));

  platform_.Answer("POST", StatusPath(kID1), {.status = 204});
  // Exactly the wait after one failed attempt. The retry time equals the present, which already
  // counts as due.
  clock_.Advance(std::chrono::minutes(1));
  Flush();
  EXPECT_TRUE(OnDisk(kID1).Reported);
  EXPECT_FALSE(waiting());
  // Lists the events of the whole test: one for the start of the wait and one for its end.
  EXPECT_THAT(Events("approval-"),
              ElementsAre(HasSubstr("approval-pending"), HasSubstr("approval-granted")));
}

TEST_F(RenewalReportsTest, AnUnreachablePlatformIsRetriedWithBackOffAndGivenUpAfter24Hours) {
  platform_.Answer("POST", StatusPath(kID1), {.status = 503});
  const base::Time decided = clock_.Now();
  Save({Entry(kID1, kRequestRefused)});

  // One flush a minute for a little over a day; note the minute of every attempt.
  std::vector<int> minutes;
  // Runs to minute 1445, five past the limit, so that giving up happens inside the loop.
  for (int minute = 0; minute <= 24 * 60 + 5; ++minute) {
    const size_t before = Reports(kID1).size();
    Flush();
    if (Reports(kID1).size() > before) minutes.push_back(minute);
    clock_.Advance(std::chrono::minutes(1));
  }
  ASSERT_GE(minutes.size(), 8u);
  const std::vector<int> first(minutes.begin(), minutes.begin() + 8);
  // The waits of 1, 2, 4, 8 and 16 minutes lead to minute 31; after that each step adds 30, giving
  // 61 and 91.
  EXPECT_EQ(first, (std::vector<int>{0, 1, 3, 7, 15, 31, 61, 91}));
  // Index 6 is minute 61, the first attempt that follows a full 30-minute wait.
  for (size_t i = 6; i < minutes.size(); ++i) EXPECT_EQ(minutes[i] - minutes[i - 1], 30) << i;
  // Attempts at minute 31 and every 30 after it reach 1411. The next would fall at 1441, past the
  // 1440 of the limit, where the entry is given up instead.
  EXPECT_LE(minutes.back(), 24 * 60);
  EXPECT_GT(minutes.back(), 24 * 60 - 30);

  const renewalRequestRecord given_up = OnDisk(kID1);
  EXPECT_TRUE(given_up.Reported);
  EXPECT_EQ(given_up.State, "refused");
  EXPECT_EQ(given_up.At, decided);  // giving up is no new state

  auto warnings = log_->With("Renewal request status could not be reported; it is retried");
  // One warning for each attempt; giving up adds none of these.
  ASSERT_EQ(warnings.size(), minutes.size());
  // The first, third and sixth failures give 1, 4 and 30 minutes. Indexes count from 0, so index 2
  // is the third attempt.
  EXPECT_EQ(warnings[0].attrs["retry_in"], "1m0s");
  EXPECT_EQ(warnings[2].attrs["retry_in"], "4m0s");
  EXPECT_EQ(warnings[5].attrs["retry_in"], "30m0s");
  EXPECT_EQ(warnings[0].attrs["request"], kID1);
  EXPECT_EQ(warnings[0].attrs["state"], "refused");
  EXPECT_EQ(warnings[0].attrs["error"], "Corvane HTTP 503");
}

// The base address and the suspension are checked before the record is touched, the key after old
// entries are given up. The cases tell these two points apart.
TEST_F(RenewalReportsTest, NothingIsSentOrMarkedWithoutABaseAKeyOrWithASuspendedCredential) {
  platform_.Answer("POST", StatusPath(kID1), {.status = 204});
  struct Case {
    const char* name;
    std::function<void(Agent&)> change;
  } cases[] = {
      {"no base", [](Agent& a) { AgentTestAccess::config(a).api_base.clear(); }},
      {"suspended",
       [](Agent& a) {
         AgentTestAccess::state(a).credential_rejected =
             CredentialRejection{.at = a.clock->Now(), .status = 401, .route = ""};
       }},
      {"no key",
       [](Agent& a) {
         ASSERT_TRUE(a.Secrets->Remove("cloud:" + AgentTestAccess::config(a).api_base));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a fresh directory the entries of the previous case would still be in the record.
    NextDir();
    Start();
    // Old enough to be given up: not even that happens without a base or with a suspension.
    Save({Entry(kID1, kRequestRefused)});
    // Puts the first entry past the 24-hour limit. The second is saved after this step, so it is
    // fresh and should stay unreported in all cases.
    clock_.Advance(std::chrono::hours(25));
    {
      std::lock_guard lock(agent_->mu);
      // The changes write to state and configuration directly, so they run with mu held.
      c.change(*agent_);
    }
    Save({Entry(kID2, kRequestRefused)});
    Flush();
    EXPECT_TRUE(platform_.Requests().empty());
    EXPECT_FALSE(OnDisk(kID2).Reported);
    // With no key the flush has already given up the old entry before it looks the key up; in the
    // other cases it returned earlier.
    EXPECT_EQ(OnDisk(kID1).Reported, std::string_view(c.name) == "no key");
    Stop();
  }
}

// The context is tested before each report, so one that has ended leaves the entry unreported for
// a later flush.
TEST_F(RenewalReportsTest, AnEndedContextSendsNothing) {
  Save({Entry(kID1, kRequestRefused)});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  agent_->flushRenewalReports(ctx, agent_->Config());
  EXPECT_TRUE(platform_.Requests().empty());
  EXPECT_FALSE(OnDisk(kID1).Reported);
}

// --- the periodic turn --------------------------------------------------------------------------

TEST_F(RenewalReportsTest, APolledRequestIsDecidedReportedAndReportedAgainWhenRepeated) {
  // The acceptance itself is an outcome to report, before the job has run.
  platform_.Answer("POST", StatusPath(kID1), {.status = 204});
  const std::string body =
      R"({"organization_id":"6f1c2b1e-0d43-4e1a-9a57-2c0f7b3e9d10","poll_interval_seconds":90,)"
      R"("assignments":[],"renewal_requests":[{"id":"0A5B3C4D-1E2F-4A6B-8C7D-9E0F1A2B3C41",)"
      R"("certificate_id":"web"},{"id":"x","certificate_id":"web"}]})";
  // The malformed ID "x" does not fail the whole list. It ends up among the skipped requests, and
  // noting those logs the single warning expected below.
  auto list = assignments::DecodeList(body);
  ASSERT_TRUE(list) << list.error().message();
  auto poll = [&] {
    std::lock_guard lock(agent_->mu);
    agent_->noteRenewalRequestsLocked(list->list.RenewalRequests,
                                      list->list.SkippedRenewalRequests);
  };
  poll();
  EXPECT_EQ(log_->With("A renewal request from the platform was ignored").size(), 1u);
  // One turn takes the noted request, queues its job and sends the acceptance.
  Turn();

  const std::vector<Job> jobs = Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].command, "acme.force-renew");
  ASSERT_EQ(Reports(kID1).size(), 1u);
  EXPECT_EQ(Reports(kID1)[0].body,
            R"({"state":"accepted","reason_code":"","reason":"","certificate_id":"web",)"
            R"("job_id":")" +
                jobs[0].id + R"(","fingerprint_sha256":"","reported_at":"2026-03-02T10:00:00Z"})");
  EXPECT_TRUE(OnDisk(kID1).Reported);

  // Nothing pending, reconciled, all reported: the turn does nothing.
  Turn();
  EXPECT_EQ(platform_.Requests().size(), 1u);

  // The platform repeats the request: no second job, the outcome is reported once more.
  poll();
  // The stored outcome is made due again by the repeat, so the second report comes without a
  // second job.
  Turn();
  EXPECT_EQ(Jobs().size(), 1u);
  EXPECT_EQ(Reports(kID1).size(), 2u);
}

// --- job ends -----------------------------------------------------------------------------------

TEST_F(RenewalReportsTest, ARevisionDriftPointsTheRequestsAtANewJobWhichThenClosesThem) {
  platform_.Answer("POST", StatusPath(kID1), {.status = 204});
  platform_.Answer("POST", StatusPath(kID2), {.status = 204});
  // Both requests ask for the same certificate and are served by one job, so its end has to move
  // and later close both entries.
  agent_->handleRenewalRequest(kID1, "web", agent_->Config());
  agent_->handleRenewalRequest(kID2, "web", agent_->Config());
  const std::string first = Stored(kID1).JobID;
  ASSERT_FALSE(first.empty());
  {
    std::lock_guard lock(agent_->mu);
    // The queued job was made for the earlier revision, so the next pass fails it with the drift
    // message.
    ++AgentTestAccess::config(*agent_).revision;
  }

  Process();
  // The drifted job and its replacement. The entries now name the second and are still accepted,
  // as it has not run yet.
  ASSERT_EQ(Jobs().size(), 2u);
  EXPECT_EQ(Jobs()[0].error, kDrift);
  const std::string second = Jobs()[1].id;
  for (const char* id : {kID1, kID2}) {
    EXPECT_EQ(OnDisk(id).State, "accepted");
    EXPECT_EQ(OnDisk(id).JobID, second);
  }

  acmeengine::State issued;
  issued.ID = "web";
  issued.Phase = "issued";
  issued.Facts = certificates::Facts{};
  // Upper case on purpose: the record must hold the fingerprint in lower case.
  issued.Facts->SHA256 = std::string(64, 'C');
  issuance_->states["web"] = issued;
  // Moves the clock on, so the check of At below can tell the time of closing from the time of
  // acceptance.
  clock_.Advance(std::chrono::minutes(2));
  Process();
  const renewalRequestRecord done = OnDisk(kID1);
  EXPECT_EQ(done.State, "succeeded");
  EXPECT_EQ(done.FingerprintSHA256, std::string(64, 'c'));
  EXPECT_EQ(done.At, clock_.Now());
  EXPECT_EQ(OnDisk(kID2).State, "succeeded");
  // One event per request, so a job that served two requests appears twice.
  EXPECT_EQ(
      Events("renewal-request-succeeded"),
      (std::vector<std::string>{
          "renewal-request-succeeded " + second + " Dashboard renewal request: web renewed",
          "renewal-request-succeeded " + second + " Dashboard renewal request: web renewed"}));

  // The next request within the hour is refused.
  agent_->handleRenewalRequest("0a5b3c4d-1e2f-4a6b-8c7d-9e0f1a2b3c43", "web", agent_->Config());
  EXPECT_EQ(Stored("0a5b3c4d-1e2f-4a6b-8c7d-9e0f1a2b3c43").ReasonCode, "rate-limited");
}

// Covers the drift whose replacement is refused: the request is closed with a reason that joins
// the drift and the queueing error.
TEST_F(RenewalReportsTest, ARevisionDriftThatCannotQueueAgainFailsTheRequest) {
  agent_->handleRenewalRequest(kID1, "web", agent_->Config());
  {
    std::lock_guard lock(agent_->mu);
    ++AgentTestAccess::config(*agent_).revision;
  }
  const Job job = Jobs()[0];
  Job failed = job;
  failed.phase = "failed";
  failed.error = kDrift;
  {
    std::lock_guard lock(agent_->mu);
    // With the certificate gone from the configuration, queueing another job for it fails, and
    // that error text becomes the end of the reason.
    AgentTestAccess::config(*agent_).certificates.clear();
  }
  // Called directly with a job built by hand, so the certificate can vanish between the queueing
  // and the end of the job.
  agent_->renewalJobFinished(kDrift, failed);
  const renewalRequestRecord closed = OnDisk(kID1);
  EXPECT_EQ(closed.State, "failed");
  EXPECT_EQ(closed.Reason,
            "The configuration changed before the renewal ran, and it could not be queued again: "
            "unknown certificate ID");
  // The entry still names the drifted job, since no other took its place.
  EXPECT_EQ(closed.JobID, job.id);
  EXPECT_FALSE(closed.Reported);
}

TEST_F(RenewalReportsTest, AFailedJobFailsItsRequestsWithARedactedBoundedReason) {
  agent_->handleRenewalRequest(kID1, "web", agent_->Config());
  const std::string job = Stored(kID1).JobID;
  // The next pass runs the queued job and gets this failure, with a secret in its text.
  certificate_result = base::Fail("order failed: token: abc123");
  Process();
  const renewalRequestRecord closed = OnDisk(kID1);
  EXPECT_EQ(closed.State, "failed");
  EXPECT_EQ(closed.Reason, "order failed: [redacted]");
  // The event is built from the stored reason, so it carries the redacted text too.
  EXPECT_EQ(Events("renewal-request-failed"),
            std::vector<std::string>{"renewal-request-failed " + job +
                                     " Dashboard renewal request: renewing web failed: order "
                                     "failed: [redacted]"});

  // Jobs of no request are left alone; a long failure is kept short enough for the file to hold
  // a full list of them.
  Job other;
  // No accepted entry names this job, so the call returns before changing the record.
  other.id = "other";
  other.certificate_id = "web";
  agent_->renewalJobFinished("x", other);
  EXPECT_EQ(OnDisk(kID1).Reason, "order failed: [redacted]");
  std::vector<renewalRequestRecord> many;
  // Fills the record to its limit of 128 entries on one job, which pushes out the earlier request.
  // The last ID ends in 127.
  for (size_t i = 0; i < kMaxHandledRenewalRequests; ++i) {
    renewalRequestRecord e = Entry(fmt::format("0a5b3c4d-1e2f-4a6b-8c7d-{:012d}", i), "accepted");
    e.JobID = "0123456789abcdef0123456789abcdef";
    many.push_back(e);
  }
  Save(many);
  std::string long_failure;
  // Twelve bytes 4000 times make 48,000 bytes. Kept whole in 128 entries, that would be about 6
  // MB, far above the file's 512 KiB; cut to 1024 bytes each, the reasons take 128 KiB.
  for (int i = 0; i < 4000; ++i) long_failure += "step failed ";
  agent_->closeRenewalRequests("0123456789abcdef0123456789abcdef", "web", long_failure);
  EXPECT_EQ(OnDisk("0a5b3c4d-1e2f-4a6b-8c7d-000000000000").State, "failed");
  // The text is plain ASCII, so the cut falls exactly on the limit. Reading the entry back also
  // shows that the file stayed under its read cap.
  EXPECT_EQ(OnDisk("0a5b3c4d-1e2f-4a6b-8c7d-000000000127").Reason.size(),
            kMaxRenewalRequestReasonBytes);
}

// --- restart ------------------------------------------------------------------------------------

TEST_F(RenewalReportsTest, ARestartSettlesAcceptedRequestsByWhatBecameOfTheirJobs) {
  // Pairs what a restart finds of a job with what the first turn should make of its request.
  // Queued and running jobs leave the request accepted, as does a drift, which gets a new job.
  struct Case {
    const char* name;
    const char* phase;  // of the stored job; nullptr: no such job
    std::string error;
    std::string state;   // of the request after the first turn
    std::string reason;  // of the request after the first turn
  } cases[] = {
      {"gone", nullptr, "", "failed",
       "The renewal job is no longer known to this agent; request the renewal again."},
      {"failed", "failed", "order failed", "failed", "order failed"},
      {"failed silently", "failed", "", "failed", "The renewal job failed."},
      {"completed", "completed", "", "succeeded", ""},
      {"queued", "queued", "", "accepted", ""},
      {"running", "running", "", "accepted", ""},
      {"drift", "failed", kDrift, "accepted", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stop();
    NextDir();
    Start();
    platform_.Answer("POST", StatusPath(kID1), {.status = 204});
    // Lets the agent accept the request, so that entry and job belong together before the job is
    // altered.
    agent_->handleRenewalRequest(kID1, "web", agent_->Config());
    const std::string job = Stored(kID1).JobID;
    {
      // Rewrites the job as the last run might have left it and persists it, because the next
      // Start reads the state from the directory.
      std::lock_guard lock(agent_->mu);
      if (c.phase == nullptr) {
        AgentTestAccess::state(*agent_).jobs.clear();
      } else {
        AgentTestAccess::state(*agent_).jobs[0].phase = c.phase;
        AgentTestAccess::state(*agent_).jobs[0].error = c.error;
      }
      ASSERT_TRUE(agent_->persistLocked());
    }
    Stop();

    Start();
    // The earlier cases already reported under the same ID, so the count is taken before the turn.
    const size_t reports = Reports(kID1).size();
    Turn();
    const renewalRequestRecord after = OnDisk(kID1);
    EXPECT_EQ(after.State, c.state);
    EXPECT_EQ(after.Reason, c.reason);
    // The outcome pending at the restart is reported at once.
    EXPECT_EQ(Reports(kID1).size(), reports + 1);
    // This holds for requests that are still accepted as well: their acceptance had not been sent
    // before the stop.
    EXPECT_TRUE(after.Reported);
    // The drifted job was replaced during the reconciliation, so the entry names the new job; in
    // the other cases it keeps the one it had.
    if (std::string_view(c.name) == "drift") {
      ASSERT_EQ(Jobs().size(), 2u);
      EXPECT_EQ(after.JobID, Jobs()[1].id);
    } else {
      EXPECT_EQ(after.JobID, job);
    }
    // Only the first turn of a run reconciles.
    Turn();
    EXPECT_EQ(OnDisk(kID1).State, c.state);
  }
}

}  // namespace
}  // namespace corvane::agent
