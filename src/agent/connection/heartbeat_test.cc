// The heartbeat against the fake platform over TLS on a simulated clock: the exact body, the
// managed-certificate block's resend rule, one row per outcome, the log-once rule, the answer's
// signals through seam fakes, and a real main loop that sends a heartbeat on its first turn.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent/commands/credential_test_util.h"
#include "agent/core/agent_test_access.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "configlock/writer.h"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;
using corvane::testing::FakeAnswer;
using testing::CredentialFixture;

constexpr std::string_view kHeartbeatPath = "/api/v1/agents/heartbeat";

// The record of "web" of the fixture configuration, never issued.
constexpr std::string_view kWebRecord =
    R"({"renewal_id":"web","fingerprint_sha256":"","not_after":null,"next_renewal_at":null,)"
    R"("renewal_basis":"lifetime","deployment":{"state":"pending"}})";

// Stands in for the provisioning neighbour. The tests set its public fields to choose what the
// heartbeat sees, and calls_ records what the heartbeat asked for in return. It holds a reference
// to calls_, which must outlive it.
class SignalProvisioning final : public testing::ProvisioningStub {
 public:
  explicit SignalProvisioning(testing::Calls& calls) : calls_(calls) {}
  void loadCaches(Agent&) override {}
  void maybeProbePrivateCA(Agent&, const base::Context&, const config::Config&) override {}
  void makeProbeDueLocked(Agent&) override { calls_.Add("makeProbeDue"); }
  PrivateCASummary privateCASummaryLocked(Agent&, const config::Config&) override {
    return summary;
  }
  // Gives no reason when the answer has no digest or the one already known, so a test triggers an
  // account sync by sending a digest other than accounts_digest.
  std::string platformAccountsSignalLocked(Agent&, const config::Config&,
                                           const cloud::HeartbeatResponse& answer) override {
    if (answer.ACMEAccountsSHA256.empty() || answer.ACMEAccountsSHA256 == accounts_digest) {
      return {};
    }
    return "the account digest changed";
  }
  void makeAccountSyncDueLocked(Agent&) override { calls_.Add("makeAccountSyncDue"); }
  PrivateCATrustForHeartbeat privateCATrustForHeartbeat(Agent&, const config::Config&,
                                                 base::Time) override {
    return trust;
  }
  // The digest becomes part of the recorded call, so a test can check which trust block was noted
  // as sent.
  void notePrivateCATrustSentLocked(Agent&, std::string_view digest, base::Time) override {
    calls_.Add("trustSent " + std::string(digest));
  }

  PrivateCASummary summary;
  std::string accounts_digest;
  PrivateCATrustForHeartbeat trust;

 private:
  testing::Calls& calls_;
};

// One `view` serves both ends of the heartbeat: its digest goes into the request, and its binding
// and organization are compared with the answer.
class SignalAssignments final : public testing::AssignmentsStub {
 public:
  explicit SignalAssignments(testing::Calls& calls) : calls_(calls) {}
  void loadCaches(Agent&) override {}
  void maybeAssignments(Agent&, const base::Context&) override {}
  bool assignmentJobCurrent(Agent&, const Job&, const config::Config&) override { return false; }
  void assignmentJobFinished(Agent&, std::string_view, const Job&) override {}
  void makePollDueLocked(Agent&) override { calls_.Add("makePollDue"); }
  AssignmentsView assignmentsViewLocked(Agent&, const config::Config&) override { return view; }
  void clearCapabilitiesAcknowledgedLocked(Agent&) override {
    calls_.Add("clearCapabilitiesAcknowledged");
  }

  AssignmentsView view;

 private:
  testing::Calls& calls_;
};

class SignalUpdates final : public testing::UpdatesStub {
 public:
  explicit SignalUpdates(testing::Calls& calls) : calls_(calls) {}
  base::Status Cleanup() override { return base::Ok(); }
  void maybeUpdate(Agent&, const base::Context&) override {}
  void maybeUpdateRequest(Agent&, const base::Context&) override {}
  void runUpdate(Agent&, const base::Context&, bool) override {}
  // Accepts any request that is present and returns true, which makes the heartbeat log and wake
  // the loop. It does not remember IDs, so the same request sent twice would be recorded twice.
  bool noteUpdateRequestLocked(Agent&,
                               const std::optional<cloud::UpdateRequest>& request) override {
    if (!request) return false;
    calls_.Add("updateRequest " + request->ID);
    return true;
  }

 private:
  testing::Calls& calls_;
};

// Sends heartbeats one at a time by calling heartbeat() directly, with the time under the test's
// control. Tests read the sent body, the planned next time, the saved state, the log and the calls
// made on the fake neighbours.
class HeartbeatTest : public CredentialFixture {
 protected:
  void SetUp() override {
    CredentialFixture::SetUp();
    ConnectToPlatform();
    // An empty JSON object is an accepted answer without signals, so a test sets another answer
    // only where the answer matters.
    AnswerWith({.body = "{}"});
  }
  // Keeps plain pointers to two of the fakes before ownership moves to the agent's neighbours, so
  // that tests can still change their fields. The pointers are valid only as long as the
  // neighbours that own the fakes.
  void AddNeighbours(Neighbours& n) override {
    auto provisioning = std::make_unique<SignalProvisioning>(calls_);
    provisioning_ = provisioning.get();
    n.provisioning = std::move(provisioning);
    auto assignments = std::make_unique<SignalAssignments>(calls_);
    assignments_ = assignments.get();
    n.assignments = std::move(assignments);
    n.updates = std::make_unique<SignalUpdates>(calls_);
  }

  void AnswerWith(FakeAnswer answer) {
    platform_.Answer("POST", std::string(kHeartbeatPath), std::move(answer));
  }
  // Sends nothing when the heartbeat is not due, and gives no sign of it. Tests that need a second
  // heartbeat first move the clock far enough or call MakeDue.
  void Beat(const base::Context& ctx = base::Context::Background()) {
    agent_->heartbeat(ctx, agent_->Config());
  }
  size_t Sent() { return platform_.Requests("POST", std::string(kHeartbeatPath)).size(); }
  // The body of the last request that arrived, or an empty string when there was none. If the
  // latest Beat was skipped, this is still the body of an earlier one.
  std::string LastBody() {
    auto requests = platform_.Requests("POST", std::string(kHeartbeatPath));
    return requests.empty() ? std::string() : requests.back().body;
  }
  base::Time Next() {
    std::lock_guard lock(agent_->mu);
    return agent_->approval.heartbeatNext;
  }
  void SetNext(base::Time t) {
    std::lock_guard lock(agent_->mu);
    agent_->approval.heartbeatNext = t;
  }
  // Makes the heartbeat due without moving the clock.
  void MakeDue() { SetNext(base::Time()); }
  // A copy taken under `mu`, so the caller can go through its events after the lock is released.
  State Live() {
    std::lock_guard lock(agent_->mu);
    return AgentTestAccess::state(*agent_);
  }
  size_t Logged(std::string_view message) { return log_->With(message).size(); }
  std::vector<std::string> EventTypes() {
    std::vector<std::string> out;
    for (const Event& e : Live().events) out.push_back(e.type);
    return out;
  }

  SignalProvisioning* provisioning_ = nullptr;
  SignalAssignments* assignments_ = nullptr;
};

// Compares whole bodies, so an added, renamed or reordered field fails here. The first heartbeat
// has no capability digest and leaves that field out, but carries the certificate block, since
// nothing has been acknowledged yet.
TEST_F(HeartbeatTest, BodyIsExact) {
  Beat();
  EXPECT_EQ(LastBody(), R"({"computer_name":"host-a","locked":false,)"
                        R"("managed_certificates_complete":true,"managed_certificates":[)" +
                            std::string(kWebRecord) + "]}");
  EXPECT_TRUE(platform_.HeaderFaults().empty());

  // The capability digest and the trust block when there are; the managed block is not due.
  assignments_->view.capabilities_digest = std::string(64, 'c');
  // Only the CA's ID is set, so the expected body shows how unset fields are written: an empty
  // fingerprint, null stores and the zero time.
  provisioning_->trust = {.items = {cloud::PrivateCATrust{.CAID = "ca-1"}},
                          .complete = false,
                          .digest = "trust-digest",
                          .send = true};
  MakeDue();
  Beat();
  EXPECT_EQ(LastBody(),
            R"({"computer_name":"host-a","capabilities_sha256":")" + std::string(64, 'c') +
                R"(","locked":false,"private_ca_trust_complete":false,"private_ca_trust":[)"
                R"({"ca_id":"ca-1","root_fingerprint_sha256":"","stores":null,)"
                R"("checked_at":"0001-01-01T00:00:00Z"}]})");
  EXPECT_EQ(calls_.Count("trustSent trust-digest"), 1u);
}

// Covers a lock with a known time and one whose file cannot be read. The second still counts as
// locked, so damaging the file does not report the configuration as unlocked.
TEST_F(HeartbeatTest, LockedSinceOnlyWhenLockedAndKnown) {
  const base::Time at = base::Time::Date(2026, 3, 2, 9, 0, 0);
  ASSERT_TRUE(configlock::writer::Lock(agent_->configLockCache.path, "freeze", at));
  Beat();
  EXPECT_NE(LastBody().find(R"("locked":true,"locked_since":"2026-03-02T09:00:00Z")"),
            std::string::npos)
      << LastBody();

  // An unreadable lock is on with no time: no locked_since.
  ASSERT_TRUE(platform::testing::WriteFile(agent_->configLockCache.path, "garbage"));
  // Two hours are past both the 60 seconds for which a lock state read earlier may be used and the
  // next regular heartbeat time.
  clock_.Advance(2h);
  Beat();
  EXPECT_NE(LastBody().find(R"("locked":true)"), std::string::npos) << LastBody();
  EXPECT_EQ(LastBody().find("locked_since"), std::string::npos) << LastBody();
}

// Follows the block through its cases in order: first send, unchanged, changed, failed and
// repeated, then unchanged for a day. Each part builds on the acknowledgement the part before it
// left.
TEST_F(HeartbeatTest, ManagedBlockIsSentWhenChangedOrDaily) {
  Beat();
  ASSERT_NE(LastBody().find("managed_certificates"), std::string::npos);

  // Two hours make the regular heartbeat due, which falls at most 65 minutes after the last, but
  // stay well below the 24 hours that would send the block again.
  clock_.Advance(2h);
  Beat();
  EXPECT_EQ(Sent(), 2u);
  EXPECT_EQ(LastBody().find("managed_certificates"), std::string::npos) << "unchanged";

  // A changed block is sent at once.
  Configure([&](config::Config& c) {
    c.certificates.push_back(config::fixtures::ACMECertificate("api", {"api.example.org"}));
  });
  clock_.Advance(2h);
  Beat();
  EXPECT_NE(LastBody().find(R"("renewal_id":"api")"), std::string::npos);

  // A failed heartbeat does not count as acceptance: the block that was due goes again.
  Configure([&](config::Config& c) { c.certificates.pop_back(); });
  // The certificate list has just changed, so the block is due. The 500 records no
  // acknowledgement, and the heartbeat two hours later must carry the block once more.
  AnswerWith({.status = 500, .body = "{}"});
  clock_.Advance(2h);
  Beat();
  EXPECT_NE(LastBody().find("managed_certificates"), std::string::npos);
  AnswerWith({.body = "{}"});
  clock_.Advance(2h);
  Beat();
  EXPECT_NE(LastBody().find("managed_certificates"), std::string::npos);

  // Unchanged for 24 hours after the acceptance: sent again.
  clock_.Advance(23h);
  MakeDue();
  Beat();
  EXPECT_EQ(LastBody().find("managed_certificates"), std::string::npos);
  // Reaches exactly 24 hours, which already counts as due. The heartbeat at hour 23 carried no
  // block and so must not have moved the time of the last send; otherwise only one hour would have
  // passed here.
  clock_.Advance(1h);
  MakeDue();
  Beat();
  EXPECT_NE(LastBody().find("managed_certificates"), std::string::npos);
}

// An answer with no body at all must count as accepted just like "{}": the check-in time is saved,
// no neighbour is called and the main loop is not woken.
TEST_F(HeartbeatTest, EmptyAnswerIsAcceptedWithoutSignals) {
  AnswerWith({.body = "", .content_type = ""});
  Beat();
  EXPECT_EQ(Live().last_checkin, clock_.Now());
  // The run began with nothing to report as changed: an acceptance is logged after errors only.
  EXPECT_EQ(Logged("Platform heartbeat accepted"), 0u);
  EXPECT_TRUE(calls_.All().empty());
  EXPECT_FALSE(agent_->signals.TakeWake());
  // The regular time may lie up to five minutes past the hour, so the test checks a range instead
  // of one value.
  const base::Time next = Next();
  EXPECT_GE(next, clock_.Now().Add(1h));
  EXPECT_LE(next, clock_.Now().Add(1h + 5min));
}

// Statuses 404, 405 and 501 mean that the platform has no heartbeat route and give six hours. For
// the others Retry-After counts only above 15 minutes: 7200 seconds become two hours and 1200
// become 20 minutes, but 60 seconds change nothing.
TEST_F(HeartbeatTest, OutcomeTable) {
  struct Case {
    int status;
    std::string retry_after;
    base::Duration next;
  };
  for (const Case& c :
       {Case{404, "", 6h}, Case{405, "", 6h}, Case{501, "", 6h}, Case{429, "7200", 2h},
        Case{429, "60", 15min}, Case{500, "", 15min}, Case{503, "1200", 20min}}) {
    AnswerWith({.status = c.status, .body = "{}", .retry_after = c.retry_after});
    MakeDue();
    Beat();
    EXPECT_EQ(Next(), clock_.Now().Add(c.next)) << c.status << " " << c.retry_after;
    // The clock stands still and no row is accepted, so a check-in time that is set would come
    // from a failed heartbeat.
    EXPECT_TRUE(Live().last_checkin.IsZero());
  }
  // None of the statuses in the table says anything about the key, so the credential must still be
  // in use after all of them.
  EXPECT_FALSE(agent_->credentialSuspended());
}

TEST_F(HeartbeatTest, RefusedKeyIsRecordedAndPausesHeartbeats) {
  AnswerWith({.status = 401, .body = "{}"});
  Beat();
  ASSERT_TRUE(Live().credential_rejected.has_value());
  EXPECT_EQ(Live().credential_rejected->status, 401);
  EXPECT_EQ(Live().credential_rejected->route, "agents/heartbeat");
  // Persisted: a fresh agent over the directory reads it back.
  Reopen();
  EXPECT_TRUE(agent_->credentialSuspended());
  // The new agent has no planned time that could hold this heartbeat back, so the saved refusal is
  // what must stop it.
  Beat();
  EXPECT_EQ(Sent(), 1u) << "paused while the key is refused";
}

// Goes through a whole approval: the first 428 starts the wait, a later one continues it, and an
// accepted heartbeat ends it.
TEST_F(HeartbeatTest, ApprovalRequiredTakesTheFastCadence) {
  AnswerWith({.status = 428, .body = "{}"});
  Beat();
  EXPECT_EQ(Live().approval_pending_since, clock_.Now());
  EXPECT_GE(Next(), clock_.Now().Add(60s));
  EXPECT_LE(Next(), clock_.Now().Add(75s));
  EXPECT_EQ(EventTypes(), (std::vector<std::string>{"approval-pending"}));
  EXPECT_EQ(Logged("Waiting for administrator approval in the Corvane dashboard; the heartbeat "
                   "keeps checking"),
            1u);

  // After the fast period, every 15 minutes while still pending.
  clock_.Advance(16min);
  Beat();
  // Checked as an exact value, unlike the fast cadence, which may fall anywhere from 60 to 75
  // seconds ahead.
  EXPECT_EQ(Next(), clock_.Now().Add(15min));
  EXPECT_EQ(EventTypes().size(), 1u) << "the wait started once";

  // Approval: the granted event and the fast cadence again.
  AnswerWith({.body = "{}"});
  clock_.Advance(15min);
  Beat();
  EXPECT_TRUE(Live().approval_pending_since.IsZero());
  EXPECT_EQ(EventTypes(), (std::vector<std::string>{"approval-pending", "approval-granted"}));
  // The answer was accepted, yet the next heartbeat comes after at most 75 seconds and not after
  // an hour.
  EXPECT_LE(Next(), clock_.Now().Add(75s));
  // The answer "{}" holds no assignment signal, so this poll was made due by the end of the wait
  // and not by assignmentSignalLocked.
  EXPECT_GE(calls_.Count("makePollDue"), 1u);
}

// The counts in a step are totals since the start. The repeated 500 leaves one failure line, the
// 409 with another detail adds a second, and of the two successes that follow only the first is
// logged, because it ends a failure.
TEST_F(HeartbeatTest, OutcomesAreLoggedOnce) {
  const std::string failed = "Platform heartbeat failed; retrying later";
  struct Step {
    int status;
    std::string detail;
    size_t failures_logged;
    size_t accepted_logged;
  };
  for (const Step& s : {Step{200, "", 0, 0}, Step{500, "a", 1, 0}, Step{500, "a", 1, 0},
                        Step{409, "b", 2, 0}, Step{200, "", 2, 1}, Step{200, "", 2, 1}}) {
    AnswerWith({.status = s.status,
                .body = s.status == 200 ? "{}" : R"({"detail":")" + s.detail + R"("})"});
    MakeDue();
    Beat();
    EXPECT_EQ(Logged(failed), s.failures_logged) << s.status << s.detail;
    EXPECT_EQ(Logged("Platform heartbeat accepted"), s.accepted_logged) << s.status << s.detail;
  }
  // An unsupported route has its own message and follows the same rule: two 404 answers give one
  // line.
  AnswerWith({.status = 404, .body = "{}"});
  MakeDue();
  Beat();
  MakeDue();
  Beat();
  EXPECT_EQ(Logged("The platform does not offer agent heartbeats yet; this agent is shown as "
                   "active only when it reports"),
            1u);
}

// Each row sets up one reason not to send and expects no request and an unchanged next time. A
// skipped heartbeat therefore goes out as soon as the reason is gone instead of waiting for a new
// interval.
TEST_F(HeartbeatTest, SkippedWhenNotAllowed) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"not due", [&] { SetNext(clock_.Now().Add(1s)); }},
      {"no API base", [&] { Configure([](config::Config& c) { c.api_base.clear(); }); }},
      {"no key", [&] { ASSERT_TRUE(agent_->Secrets->Remove("cloud:" + platform_.Origin())); }},
      {"persistence uncertain", [&] { agent_->persistence.stateUncertain = true; }},
      {"enrollment pending",
       [&] {
         std::lock_guard lock(agent_->mu);
         AgentTestAccess::state(*agent_).pending_enrollment =
             testing::Enrollment(platform_.Origin());
       }},
      {"removal pending",
       [&] {
         std::lock_guard lock(agent_->mu);
         AgentTestAccess::state(*agent_).pending_credential_removal = CredentialRemovalIntent{};
       }},
  };
  for (const Case& c : cases) {
    // A new directory and a new agent for each row, so that what one row arranged, such as a
    // pending enrollment or the latch, cannot be what stops the next.
    NextDir();
    Reopen(config::fixtures::ValidConfig());
    ConnectToPlatform();
    c.arrange();
    // Read after arrange(), because the "not due" row sets this time itself.
    const base::Time before = Next();
    Beat();
    EXPECT_EQ(Sent(), 0u) << c.name;
    EXPECT_EQ(Next(), before) << c.name;
  }
}

// The held 500 would normally plan a retry and replace the remembered outcome. With the context
// cancelled during the exchange, neither may happen.
TEST_F(HeartbeatTest, StoppingDuringTheExchangeChangesNothing) {
  AnswerWith({.status = 500, .body = "{}", .held = true});
  {
    std::lock_guard lock(agent_->mu);
    // A marker that differs from any outcome of this exchange, so that an overwrite would show.
    agent_->heartbeatMemory.problem = "earlier";
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread beat([&, c = ctx] { Beat(c); });
  // Waits until the request has arrived, so that the cancellation falls into the exchange and not
  // before it. The context is then cancelled before the answer is released, which keeps the answer
  // from being recorded first.
  ASSERT_TRUE(platform_.WaitForRequests(1));
  cancel();
  platform_.Release();
  beat.join();
  EXPECT_TRUE(Next().IsZero());
  std::lock_guard lock(agent_->mu);
  EXPECT_EQ(agent_->heartbeatMemory.problem, "earlier");
  EXPECT_TRUE(agent_->heartbeatMemory.certificatesAcknowledged.empty());
}

// Pairs an answer with a cached status. No issuance field gives no signal, and neither does a
// refusal when nothing is cached as available. In the last row the platform sends no count, so the
// three cached CAs have nothing to disagree with.
TEST_F(HeartbeatTest, PrivateCASignals) {
  struct Case {
    std::string answer;
    std::string cached;
    int64_t cached_active;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"{}", "available", 1, ""},
      {R"({"private_ca_issuance_enabled":false})", "available", 1,
       "the platform no longer allows Private CA issuance but the cached status is available"},
      {R"({"private_ca_issuance_enabled":false})", "unknown", 0, ""},
      {R"({"private_ca_issuance_enabled":true})", "unknown", 0,
       "the platform allows Private CA issuance but the cached status is unknown"},
      {R"({"private_ca_issuance_enabled":true})", "not-enabled", 0,
       "the platform allows Private CA issuance but the cached status is not-enabled"},
      {R"({"private_ca_issuance_enabled":true,"private_cas_active":2})", "available", 1,
       "the platform reports 2 active CA(s) but 1 are cached"},
      {R"({"private_ca_issuance_enabled":true,"private_cas_active":1})", "available", 1, ""},
      {R"({"private_ca_issuance_enabled":true})", "available", 3, ""},
  };
  const std::string message =
      "The platform's heartbeat reports a changed Private CA permission; probing availability now";
  // A running total, since calls_ keeps the calls of all rows; a row with a reason raises it by
  // one, the others must leave it.
  size_t probes = 0;
  for (const Case& c : cases) {
    provisioning_->summary = {.status = c.cached, .active = c.cached_active};
    AnswerWith({.body = c.answer});
    MakeDue();
    (void)agent_->signals.TakeWake();
    Beat();
    const auto logged = log_->With(message);
    if (c.reason.empty()) {
      EXPECT_EQ(calls_.Count("makeProbeDue"), probes) << c.answer << " " << c.cached;
      // Taking the wake-up also clears it. It was taken once before the heartbeat, so a wake-up
      // seen here would come from this row.
      EXPECT_FALSE(agent_->signals.TakeWake()) << c.answer;
    } else {
      ASSERT_FALSE(logged.empty()) << c.answer;
      // The log also holds the lines of earlier rows, so the newest one is compared.
      EXPECT_EQ(logged.back().attrs.at("reason"), c.reason);
      EXPECT_EQ(calls_.Count("makeProbeDue"), ++probes);
      EXPECT_TRUE(agent_->signals.TakeWake());
    }
  }
}

TEST_F(HeartbeatTest, AccountAndUpdateSignals) {
  // The digest the agent already holds. The same value in the answer must start nothing, and "d2"
  // must make exactly one sync due.
  provisioning_->accounts_digest = "d1";
  AnswerWith({.body = R"({"acme_accounts_sha256":"d1"})"});
  Beat();
  EXPECT_EQ(calls_.Count("makeAccountSyncDue"), 0u);

  AnswerWith({.body = R"({"acme_accounts_sha256":"d2"})"});
  MakeDue();
  Beat();
  EXPECT_EQ(calls_.Count("makeAccountSyncDue"), 1u);
  EXPECT_EQ(Logged("The platform's heartbeat reports changed organization ACME accounts; syncing "
                   "now"),
            1u);
  EXPECT_TRUE(agent_->signals.TakeWake());

  // This answer has no account digest, and the wake-up of the sync was taken above, so the one
  // checked at the end can come only from the update request.
  AnswerWith({.body = R"({"update_request":{"id":"5c1e0e1a-1111-4a4a-8b8b-0123456789ab",)"
                      R"("target_version":"1.5.0"}})"});
  MakeDue();
  Beat();
  EXPECT_EQ(calls_.Count("updateRequest 5c1e0e1a-1111-4a4a-8b8b-0123456789ab"), 1u);
  const auto logged =
      log_->With("The platform's heartbeat carries an update request; the agent decides on it now");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].attrs.at("target_version"), "1.5.0");
  EXPECT_TRUE(agent_->signals.TakeWake());
}

// Each row names the one reason that must win, and some rows would fit a later one too. The third
// reports both a missing capabilities report and 3 waiting assignments: the missing report wins,
// and only there is the acknowledgement cleared.
TEST_F(HeartbeatTest, AssignmentSignalsFirstMatchWins) {
  struct Case {
    std::string answer;
    bool bound;
    std::string organization;
    std::string digest;
    std::string reason;
    bool clears_acknowledged;
  };
  const std::string org = "0f1e2d3c-4b5a-4968-8778-695a4b3c2d1e";
  // The first row has an organization but neither of the two fields that open the check, so even
  // the unbound cache gives no reason. Rows with an empty digest skip the capabilities test, since
  // nothing was reported. The last row has no cached organization, so the differing one in the
  // answer is not held against it.
  const std::vector<Case> cases = {
      {R"({"organization_id":"other"})", false, org, "", "", false},
      {R"({"capabilities_known":true})", false, org, "",
       "the dashboard assignment cache is not bound to the current credential", false},
      {R"({"capabilities_known":false,"workflow_assignments_pending":3})", true, org, "dig",
       "the platform does not hold this agent's capabilities report", true},
      {R"({"capabilities_known":false})", true, org, "", "", false},
      {R"({"capabilities_known":false,"workflow_assignments_pending":3})", true, org, "",
       "3 assignment(s) await this agent", false},
      {R"({"workflow_assignments_pending":0,"organization_id":"0F1E2D3C-4B5A-4968-8778-695A4B3C2D1E"})",
       true, org, "dig", "", false},
      {R"({"workflow_assignments_pending":0,"organization_id":"7a3c1e52-4f0b-4d8e-9a61-2b5d0c8e4f17"})",
       true, org, "dig", "the platform reports a different organization for this agent's key",
       false},
      {R"({"workflow_assignments_pending":0,"organization_id":"7a3c1e52-4f0b-4d8e-9a61-2b5d0c8e4f17"})",
       true, "", "dig", "", false},
  };
  const std::string message =
      "The platform's heartbeat asks for a dashboard assignment check; polling now";
  // Both totals run across the rows, as the recorded calls are not cleared in between.
  size_t polls = 0;
  size_t clears = 0;
  for (const Case& c : cases) {
    assignments_->view = {.bound = c.bound,
                          .organization_id = c.organization,
                          .capabilities_digest = c.digest,
                          .records = {}};
    AnswerWith({.body = c.answer});
    MakeDue();
    (void)agent_->signals.TakeWake();
    // Taken just before the heartbeat, so the checks below count the lines of this row alone.
    const size_t logged_before = Logged(message);
    Beat();
    if (c.clears_acknowledged) ++clears;
    EXPECT_EQ(calls_.Count("clearCapabilitiesAcknowledged"), clears) << c.answer;
    if (c.reason.empty()) {
      EXPECT_EQ(Logged(message), logged_before) << c.answer;
      EXPECT_FALSE(agent_->signals.TakeWake()) << c.answer;
    } else {
      ASSERT_EQ(Logged(message), logged_before + 1) << c.answer;
      EXPECT_EQ(log_->With(message).back().attrs.at("reason"), c.reason);
      EXPECT_EQ(calls_.Count("makePollDue"), ++polls);
      EXPECT_TRUE(agent_->signals.TakeWake());
    }
  }
}

TEST_F(HeartbeatTest, MainLoopSendsAHeartbeatOnItsFirstTurn) {
  // The timers live in memory: a restarted service sends at once, whatever the last run planned.
  Beat();
  ASSERT_EQ(Sent(), 1u);
  // The planned time lies ahead and the clock does not move again, so without the restart below no
  // second heartbeat would be due.
  ASSERT_GT(Next(), clock_.Now());
  Reopen();
  // Replaces the fixed answer with a handler that records the request in calls_, which lets this
  // thread wait for it while the loop runs in another.
  platform_.Handle("POST", std::string(kHeartbeatPath), [&](const corvane::testing::FakeRequest&) {
    calls_.Add("heartbeat received");
    return FakeAnswer{.body = "{}"};
  });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread loop([&, c = ctx] { (void)agent_->Run(c); });
  // The result is kept and checked after the join, so that the loop is stopped and its thread
  // ended whether or not a heartbeat arrived.
  const bool sent = calls_.WaitFor("heartbeat received", 1);
  cancel();
  loop.join();
  EXPECT_TRUE(sent);
}

}  // namespace
}  // namespace corvane::agent
