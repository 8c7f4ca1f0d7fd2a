
/*
 * Runs evaluateRenewals over small configurations and checks which operations, deliveries and
 * events come out of it. A test seeds issuance_->states, calls Pass one or more times, then reads
 * `ops`, delivery_->calls, Events and the recorded renewal checks. The agent lives through the
 * whole test, so a second Pass shows what is remembered between passes, such as a notice already
 * given. Time moves only where a test advances clock_.
 */
#include <gtest/gtest.h>

#include "agent/core/agent_test_access.h"
#include "agent/renewal/renewal_plan.h"
#include "agent/renewal/renewal_test_util.h"

namespace corvane::agent {
namespace {

using testing::Cert;
using testing::ConfigWith;
using testing::IssuedState;
using namespace std::chrono_literals;

class RenewalPassTest : public testing::RenewalFixture {
 protected:
  // Runs one pass with a certificate operation that records its calls.
  void Pass(const config::Config& cfg) {
    // Each call runs one whole pass synchronously, so the results can be read as soon as Pass
    // returns.
    agent_->evaluateRenewals(
        base::Context::Background(), cfg,
        [this](Agent&, const base::Context&, std::string_view id, std::string_view command,
               bool operator_run, const config::Config&) -> base::Status {
          // The suffix makes the flag visible: an expected "acme.renew due" without " operator"
          // also proves that the pass left the operator flag clear.
          ops.push_back(std::string(command) + " " + std::string(id) +
                        (operator_run ? " operator" : ""));
          // The call is recorded before the failure is returned, so `ops` lists failed operations
          // too.
          if (!op_error.empty()) return base::Fail(op_error);
          return base::Ok();
        });
  }
  // Installed at its current targets, so no installation is pending.
  void Delivered(const config::Config& cfg, const config::Certificate& c) {
    // Seed the certificate's state before calling this: the record copies its Generation, and
    // deliveryDue treats a record of another generation or target hash as an installation still to
    // do.
    AgentTestAccess::state(*agent_).deliveries[c.id] = testing::DeliveryOf(
        issuance_->states[c.id].Generation, deliveryTargetHash(cfg, c), "delivered");
  }
  // `age` is counted back from the fixture's present: the tests use 70 days for a certificate
  // whose renewal is overdue and one day for one that is not due.
  acmeengine::State Issued(std::string id, base::Duration age) {
    acmeengine::State s = IssuedState(id, Now().Add(-age));
    s.CertificateFile.clear();  // no renewal information, unless a test asks for it
    return s;
  }

  // Both members last for the whole test: calls add up over several passes, and an error once set
  // fails each later operation.
  std::vector<std::string> ops;
  std::string op_error;
};

// A disabled certificate is still revoked, because the pass looks at the revoking phase before it
// looks at `enabled`.
TEST_F(RenewalPassTest, DisabledRevocationIsRetriedAndItsFailureNoted) {
  config::Config cfg = ConfigWith({Cert("web", /*enabled=*/false)});
  acmeengine::State s = Issued("web", 24h * 10);
  s.Phase = "revoking";
  s.NextAttempt = Now().Add(1h);
  issuance_->states["web"] = s;
  Pass(cfg);
  EXPECT_TRUE(ops.empty()) << "retry not due";

  // This lands exactly on NextAttempt. The pass tests !(now < NextAttempt), so the equal instant
  // already counts as due.
  clock_.Advance(1h);
  op_error = "CA unreachable";
  Pass(cfg);
  EXPECT_EQ(ops, std::vector<std::string>{"acme.revoke web"});
  auto pending = Events("revocation-pending");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].message, "CA revocation confirmation pending");
  EXPECT_EQ(AgentTestAccess::state(*agent_).renewal_checks.at("web").decision, "revoking");
}

TEST_F(RenewalPassTest, OutsideTheWindowsNotRenewedButInstalledUnderADeploymentWindow) {
  config::Config cfg = ConfigWith({Cert("web")});
  // The renewal is overdue, so the window alone holds it back here.
  cfg.renewal_windows = {{"saturday", "22:00", "23:00"}};  // now is a Monday morning
  issuance_->states["web"] = Issued("web", 24h * 70);      // renewal due since ten days
  Delivered(cfg, cfg.certificates[0]);
  Pass(cfg);
  EXPECT_TRUE(ops.empty());
  EXPECT_TRUE(delivery_->calls.empty());
  EXPECT_EQ(AgentTestAccess::state(*agent_).renewal_checks.at("web").decision, "window");

  // With a deployment window the pass delivers even outside the renewal windows; without one it
  // leaves the installation for later.
  cfg.certificates[0].deployment_id = "site";
  cfg.deployment_window = config::DeploymentWindow{{"monday"}, "00:00", "23:00", "UTC", 0};
  // A failed delivery ends as one warning in the log and does not stop the pass.
  delivery_->fail = true;
  Pass(cfg);
  EXPECT_TRUE(ops.empty());
  EXPECT_EQ(delivery_->calls, std::vector<std::string>{"web"}) << "operator flag clear";
  EXPECT_EQ(log_->With("issued artifact delivery pending").size(), 1u);
}

TEST_F(RenewalPassTest, RenewsIssuesAndInstallsByTheRules) {
  config::Config cfg =
      ConfigWith({Cert("due"), Cert("fresh"), Cert("failed"), Cert("current"), Cert("retry")});
  // This window covers the fixture's present, so "due" may renew at once.
  cfg.renewal_windows = {{"monday", "09:00", "11:00"}};
  issuance_->states["due"] = Issued("due", 24h * 70);
  issuance_->states["failed"] = testing::StateIn("failed", "failed");
  // Three attempts stay below the limit that holds a certificate for the operator, so the failed
  // issuance is tried again.
  issuance_->states["failed"].Attempts = 3;
  issuance_->states["current"] = Issued("current", 24h);
  issuance_->states["current"].Facts->Thumbprint = "0A1B2C3D4E5F60718293A4B5C6D7E8F901234567";
  issuance_->states["retry"] = testing::StateIn("retry", "failed");
  // The retry is five minutes away, so "retry" must appear neither among the operations nor among
  // the deliveries.
  issuance_->states["retry"].NextAttempt = Now().Add(5min);
  Pass(cfg);
  EXPECT_EQ(ops,
            (std::vector<std::string>{"acme.renew due", "acme.issue fresh", "acme.issue failed"}));
  EXPECT_EQ(delivery_->calls, std::vector<std::string>{"current"}) << "not yet installed";
  // Delivery is told about the leaf it installs.
  ASSERT_EQ(delivery_->states.size(), 1u);
  EXPECT_TRUE(delivery_->states[0].facts);
  EXPECT_EQ(delivery_->states[0].thumbprint, "0A1B2C3D4E5F60718293A4B5C6D7E8F901234567");
  EXPECT_EQ(delivery_->states[0].leaf, issuance_->states["current"].Facts);
}

TEST_F(RenewalPassTest, OperationFailuresAreRecorded) {
  // No state is seeded, so the pass takes the first-issuance path and the operation's error text
  // becomes the event's message.
  config::Config cfg = ConfigWith({Cert("web")});
  op_error = "the CA refused the order";
  Pass(cfg);
  auto failed = Events("acme-failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].resource, "web");
  EXPECT_EQ(failed[0].message, "the CA refused the order");
}

TEST_F(RenewalPassTest, TwelveAttemptsGiveOneHeldNoticeUntilTheStateChanges) {
  config::Config cfg = ConfigWith({Cert("web")});
  acmeengine::State s = testing::StateIn("web", "validating");
  // Twelve attempts reach the limit. The second pass builds the same key from generation, phase,
  // attempts and policy flag, and so adds no event.
  s.Attempts = 12;
  s.Error = "rate limited";
  issuance_->states["web"] = s;
  Pass(cfg);
  Pass(cfg);
  auto held = Events("renewal-held");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].message,
            "Automatic renewal is paused: the automatic retry limit was reached. Review the last "
            "error, then use Renew now (or acme.reset-order to return to the issued certificate). "
            "Last error: rate limited");
  EXPECT_TRUE(ops.empty());

  // The attempt count is part of the key, so 13 in place of 12 gives a new notice.
  issuance_->states["web"].Attempts = 13;
  Pass(cfg);
  EXPECT_EQ(Events("renewal-held").size(), 2u);

  issuance_->states["web"] = testing::StateIn("web", "failed");
  // The policy flag changes the key once more and selects the other reason sentence.
  issuance_->states["web"].PolicyRejected = true;
  Pass(cfg);
  held = Events("renewal-held");
  ASSERT_EQ(held.size(), 3u);
  EXPECT_NE(held[2].message.find("refused the order for a policy reason"), std::string::npos);
}

TEST_F(RenewalPassTest, HTTP01IsNeverIssuedButInstalledAndNoticedOncePerRun) {
  config::Config cfg = ConfigWith({Cert("old"), Cert("new")});
  for (auto& c : cfg.certificates) c.challenge = testing::ChallengeOf("http-01");
  // "old" is long overdue yet only installed; "new" has no issued certificate, so nothing is run
  // or delivered for it.
  issuance_->states["old"] = Issued("old", 24h * 70);
  Pass(cfg);
  Pass(cfg);
  EXPECT_TRUE(ops.empty());
  EXPECT_EQ(delivery_->calls, (std::vector<std::string>{"old", "old"}));
  auto noted = Events("certificate-challenge-unsupported");
  // Two notices are one for each certificate, although two passes ran.
  ASSERT_EQ(noted.size(), 2u);
  EXPECT_EQ(noted[0].message,
            "Certificate old is not issued or renewed: HTTP-01 is no longer supported (removed in "
            "Agent 1.5.0); delegate DNS-01 for these names and remove the challenge setting");
  // The pass moves on to the next certificate before it refreshes renewal information or records a
  // check.
  EXPECT_TRUE(AgentTestAccess::state(*agent_).renewal_checks.empty()) << "no check recorded";
  EXPECT_TRUE(issuance_->refreshes.empty());
}

TEST_F(RenewalPassTest, OneUnreadableStateDoesNotStopTheNext) {
  // The unreadable one comes first, so the operation on "web" proves that the loop went on.
  config::Config cfg = ConfigWith({Cert("broken"), Cert("web")});
  issuance_->unreadable.insert("broken");
  Pass(cfg);
  auto errors = Events("state-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].resource, "broken");
  EXPECT_EQ(errors[0].message, "Certificate state unreadable");
  EXPECT_EQ(ops, std::vector<std::string>{"acme.issue web"});
}

TEST_F(RenewalPassTest, StopsWhenPersistenceBecomesUncertainOrTheContextEnds) {
  config::Config cfg = ConfigWith({Cert("a"), Cert("b")});
  agent_->persistence.stateUncertain = true;
  Pass(cfg);
  EXPECT_TRUE(ops.empty());
  // Cleared again so that the cancelled context is the only thing left to stop the second pass.
  agent_->persistence.stateUncertain = false;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  agent_->evaluateRenewals(ctx, cfg, agent_->steps.certificate);
  // Zero covers both passes: the two conditions are tested before a state is loaded.
  EXPECT_EQ(issuance_->loads, 0);
}

TEST_F(RenewalPassTest, OneLoadAndAtMostOneRecordReadPerCertificateAndNothingWrittenWhenQuiet) {
  std::vector<config::Certificate> certs;
  for (int i = 0; i < 5; ++i) certs.push_back(Cert("c" + std::to_string(i)));
  config::Config cfg = ConfigWith(certs);
  for (const auto& c : cfg.certificates) {
    // IssuedState is used directly, because Issued clears the certificate file and no renewal
    // information would then be read.
    issuance_->states[c.id] = IssuedState(c.id, Now().Add(-24h));
    auto info = testing::WindowFor(issuance_->states[c.id], Now().Add(24h * 40),
                                   Now().Add(24h * 42), Now().Add(24h * 41));
    // Six hours ahead, so no refresh falls due in either pass.
    info.NextCheckAt = Now().Add(6h);
    issuance_->infos[c.id] = info;
    Delivered(cfg, c);
  }
  Pass(cfg);
  EXPECT_EQ(issuance_->loads, 5);
  EXPECT_EQ(issuance_->info_reads, 5);
  EXPECT_TRUE(issuance_->refreshes.empty()) << "no check due";
  const auto files = Snapshot();
  // Half an hour is less than the hour after which an unchanged decision is recorded again, so the
  // second pass must leave the files alone.
  clock_.Advance(30min);
  Pass(cfg);
  EXPECT_EQ(Snapshot(), files);
  EXPECT_TRUE(ops.empty());
  // Delivery itself decides whether an installation is due (rule 7).
  EXPECT_EQ(delivery_->calls.size(), 10u);
}

}  // namespace
}  // namespace corvane::agent
