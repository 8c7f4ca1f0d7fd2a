/*
 * Checks the renewal planner from pure rules up to recorded state. The table tests give one
 * configuration, certificate and state to the decision and due-time functions and compare the
 * result with fixed instants around kNow, so no clock is involved. The fixture tests drive an
 * Agent instead: they move a test clock, then look at the state, the log and the number of state
 * writes. Both halves depend on the target hash, because a delivery record whose hash no longer
 * matches the configuration makes installation due again.
 */
#include "agent/renewal/renewal_plan.h"

#include <gtest/gtest.h>

#include <functional>

#include "agent/core/agent_test_access.h"
#include "agent/renewal/renewal_info.h"
#include "agent/renewal/renewal_test_util.h"

namespace corvane::agent {
namespace {

using testing::Cert;
using testing::ConfigWith;
using testing::IssuedState;
using testing::RenewalFixture;
using testing::WindowFor;
using namespace std::chrono_literals;

// The weekday matters to the window cases: a Monday 09:00 to 11:00 window is open at this instant,
// while the next Saturday 22:00 window opens on 2026-03-07, more than five days later.
const base::Time kNow = base::Time::Date(2026, 3, 2, 10, 0, 0);  // a Monday

// Runs each case against a fresh enabled certificate whose renewal time has already passed, so a
// setup states only what differs from a plainly due renewal. Codes and sentences are compared in
// full; rewording a sentence in the planner means changing it here too.
TEST(RenewalDecisionTest, FirstMatchingRowWithItsSentence) {
  struct Case {
    std::string want_decision;
    std::string want_sentence;
    std::function<void(config::Config&, config::Certificate&, acmeengine::State&,
                       std::optional<acmeengine::RenewalInfo>&)>
        setup;
  };
  // The rows follow the order of precedence. The first one sets both the disabled flag and the
  // revoking phase, which shows that a pending revocation is reported before the disabled state.
  const std::vector<Case> cases = {
      {"revoking", "Revocation of Web Site is pending confirmation by the certificate authority.",
       [](auto&, auto& c, auto& s, auto&) { c.enabled = false, s.Phase = "revoking"; }},
      {"disabled", "Automatic renewal of Web Site is disabled.",
       [](auto&, auto& c, auto&, auto&) { c.enabled = false; }},
      {"attention",
       "Renewal of Web Site requires attention; review the certificate status (phase failed).",
       [](auto&, auto&, auto& s, auto&) { s.Phase = "failed"; }},
      {"attention",
       "Renewal of Web Site requires attention; review the certificate status (phase uncertain).",
       [](auto&, auto&, auto& s, auto&) { s.Phase = "uncertain"; }},
      {"retry", "Renewal of Web Site is waiting for the next retry at 2026-03-02 11:00 UTC.",
       [](auto&, auto&, auto& s, auto&) { s.NextAttempt = kNow.Add(1h); }},
      {"not-due",
       "Renewal of Web Site is not due until 2026-03-05 08:00 UTC, a random time inside the "
       "renewal window the certificate authority suggested (2026-03-04 00:00 UTC to 2026-03-06 "
       "00:00 UTC).",
       [](auto&, auto&, auto& s, auto& info) {
         // NextRenewal is also passed to WindowFor, so the stored time and the record agree: 03-05
         // 08:00 lies between 03-04 and 03-06. The sentence can then explain the time by the
         // suggested window; the next case has no record and gets the short sentence.
         s.NextRenewal = base::Time::Date(2026, 3, 5, 8, 0, 0);
         info = WindowFor(s, base::Time::Date(2026, 3, 4), base::Time::Date(2026, 3, 6),
                          s.NextRenewal);
       }},
      {"not-due", "Renewal of Web Site is not due until 2026-03-07 10:00 UTC.",
       [](auto&, auto&, auto& s, auto&) { s.NextRenewal = kNow.Add(120h); }},
      {"ari-urgent",
       "Renewal of Web Site is due now: the certificate authority asked for early renewal (ACME "
       "renewal information); starting the renewal and installation workflow, outside the "
       "allowed renewal windows if necessary.",
       [](auto& cfg, auto&, auto& s, auto& info) {
         // The only allowed window is on Saturday and kNow is a Monday, so a renewal bound by the
         // windows would wait. The urgent flag, the last argument of WindowFor below, is what lets
         // this one start.
         cfg.renewal_windows = {{"saturday", "22:00", "23:00"}};
         info = WindowFor(s, kNow.Add(-2h), kNow.Add(2h), kNow.Add(-1h), true);
       }},
      {"window", "Renewal of Web Site is due; waiting for an allowed renewal window.",
       [](auto& cfg, auto&, auto&, auto&) {
         // The same closed window as in the urgent case, but with no record: the renewal is due
         // and still has to wait.
         cfg.renewal_windows = {{"saturday", "22:00", "23:00"}};
       }},
      {"due", "Renewal of Web Site is due; starting the renewal and installation workflow.",
       [](auto& cfg, auto&, auto&, auto&) {
         // Monday 10:00 falls inside this window, so the decision is the same as with no windows
         // configured.
         cfg.renewal_windows = {{"monday", "09:00", "11:00"}};
       }},
      {"initial",
       "First issuance of Web Site is due; starting the issuance and installation workflow.",
       [](auto&, auto&, auto& s, auto&) { s = testing::StateIn("web", ""); }},
      {"resume", "Resuming the issuance and installation workflow for Web Site (phase validating).",
       [](auto&, auto&, auto& s, auto&) { s.Phase = "validating"; }},
  };
  // Configuration, certificate, state and record are rebuilt for every case, so no setup leaks
  // into the next one. An issue date 70 days back puts the renewal time in the past.
  for (const auto& tc : cases) {
    config::Config cfg = ConfigWith({});
    config::Certificate cert = Cert("web");
    cert.friendly_name = "Web Site";
    acmeengine::State state = IssuedState("web", kNow.Add(-24h * 70));
    std::optional<acmeengine::RenewalInfo> info;
    tc.setup(cfg, cert, state, info);
    RenewalDecision d = renewalDecisionWithARI(info, kNow, cfg, cert, state, nullptr);
    // The wanted sentence is printed on a mismatch because several cases share a code such as
    // "attention" or "not-due", and the code would not tell which case failed.
    EXPECT_EQ(d.decision, tc.want_decision) << tc.want_sentence;
    EXPECT_EQ(d.sentence, tc.want_sentence);
  }
}

// A name made only of a space and a tab counts as blank, so the sentence falls back to the
// certificate ID. The phase "configured" is also shown to lead to the first-issuance wording.
TEST(RenewalDecisionTest, BlankFriendlyNameShowsTheID) {
  config::Certificate cert = Cert("web");
  cert.friendly_name = " \t";
  acmeengine::State state = testing::StateIn("web", "configured");
  EXPECT_EQ(
      renewalDecisionWithARI(std::nullopt, kNow, ConfigWith({}), cert, state, nullptr).sentence,
      "First issuance of web is due; starting the issuance and installation workflow.");
}

// Fixes the exact bytes that go into the target hash: the SHA-256 of compact JSON holding ID and
// directory. Any change of field order or escaping would alter the hash of unchanged targets, and
// stored delivery records would then look stale and make installation due again.
TEST(DeliveryTargetHashTest, PinnedAgainstHandWrittenJSON) {
  config::Config cfg = ConfigWith({});
  config::Deployment one;
  one.id = "d<1";
  one.directory = "/srv/a&b\u2028x>";
  config::Deployment two;
  two.id = "two";
  two.directory = "/b";
  cfg.deployments = {one, two};

  config::Certificate single = Cert("web");
  single.deployment_id = "d<1";
  // printf '%s' '{"id":"d\u003c1","directory":"/srv/a\u0026b\u2028x\u003e"}' | sha256sum
  EXPECT_EQ(deliveryTargetHash(cfg, single),
            "36fd03fa0b0190389dc3669edcb804da338fda70dd12d3c8fc366367de2a4438");

  // When the list is set it alone decides the hash; the single ID is given a value that matches no
  // deployment so that any use of it would show.
  config::Certificate both = Cert("web");
  both.deployment_ids = {"d<1", "two"};
  both.deployment_id = "ignored-when-the-list-is-set";
  EXPECT_EQ(deliveryTargetHash(cfg, both),
            "0330ea02881f6d9a9b5624d294edd83a0f02b6b07721b930681f01551166e243");

  // With a workflow and no deployment the hash covers an empty ID and an empty directory, so it is
  // still a fixed value that later runs can compare.
  config::Certificate workflow_only = Cert("web");
  workflow_only.workflow_id = "wf";
  // printf '%s' '{"id":"","directory":""}' | sha256sum
  EXPECT_EQ(deliveryTargetHash(cfg, workflow_only),
            "38331ef3c95892635b102ae7ae0b3418587e7f21392a12bb7edd18a62fbb82ff");
  // An ID that matches no configured deployment hashes like having no deployment at all, and is
  // not an error.
  config::Certificate missing = Cert("web");
  missing.deployment_id = "not-configured";
  EXPECT_EQ(deliveryTargetHash(cfg, missing), deliveryTargetHash(cfg, workflow_only));
}

// Checks bounds and not exact instants, because the offset depends on the host name. The spread
// stays below an hour for the 12 h default and below 30 seconds for a 5 minute interval.
TEST(SafetyNetTest, IntervalAndWindows) {
  const config::Config none = ConfigWith({});
  base::Time net = safetyNetRenewalCheck("host-a", kNow, none, nullptr);
  EXPECT_GE(net, kNow.Add(12h));
  EXPECT_LT(net, kNow.Add(13h));
  EXPECT_EQ(net, safetyNetRenewalCheck("host-a", kNow, none, nullptr)) << "host-seeded";
  EXPECT_NE(net, safetyNetRenewalCheck("host-b", kNow, none, nullptr));

  config::Config five = ConfigWith({});
  five.renewal_check_interval_minutes = 5;
  net = safetyNetRenewalCheck("host-a", kNow, five, nullptr);
  EXPECT_GE(net, kNow.Add(5min));
  EXPECT_LT(net, kNow.Add(5min + 30s));

  // With a window configured, the check lands inside the window's next occurrence instead of after
  // the interval: Saturday between 22:00 and 23:00, although 12 h from kNow would be Monday
  // evening.
  config::Config windows = ConfigWith({});
  windows.renewal_windows = {{"saturday", "22:00", "23:00"}};
  net = safetyNetRenewalCheck("host-a", kNow, windows, nullptr);
  EXPECT_GE(net, base::Time::Date(2026, 3, 7, 22, 0, 0));
  EXPECT_LT(net, base::Time::Date(2026, 3, 7, 23, 0, 0));
}

// The planner's due-time rules, one certificate per case.
TEST(CertificateDueTest, Table) {
  // The delivery record is passed as an optional so that a setup can change it or remove it
  // altogether.
  struct Case {
    std::string name;
    std::function<void(config::Config&, config::Certificate&, acmeengine::State&,
                       std::optional<Delivery>&, std::optional<acmeengine::RenewalInfo>&)>
        setup;
    Due want;
  };
  // Doubles as a marker: a case that wants this instant accepts any time in the hour from 22:00 to
  // 23:00, since the host-dependent slot is not fixed here.
  const base::Time sat22 = base::Time::Date(2026, 3, 7, 22, 0, 0);
  const std::vector<Case> cases = {
      {"issued, delivered, renewal far: the renewal instant",
       [](auto&, auto&, auto& s, auto&, auto&) { s.NextRenewal = kNow.Add(48h); },
       {kNow.Add(48h), true}},
      {"issued without a delivery record and no windows: due now",
       [](auto&, auto&, auto& s, auto& d, auto&) {
         // The renewal is two days away, so the due time of now can come only from the missing
         // delivery record.
         s.NextRenewal = kNow.Add(48h);
         d.reset();
       },
       {kNow, true}},
      {"disabled and revoking: the revocation retry",
       [](auto&, auto& c, auto& s, auto&, auto&) {
         // Disabling a certificate stops renewals but not a revocation already under way, which
         // keeps its retry time.
         c.enabled = false;
         s.Phase = "revoking";
         s.NextAttempt = kNow.Add(3h);
       },
       {kNow.Add(3h), true}},
      {"disabled and issued: not due",
       [](auto&, auto& c, auto&, auto&, auto&) { c.enabled = false; }, Due{}},
      {"twelve attempts: held",
       [](auto&, auto&, auto& s, auto&, auto&) {
         // The twelfth attempt ends automatic work: the phase would otherwise be resumed, yet
         // nothing is due.
         s.Phase = "validating";
         s.Attempts = 12;
       },
       Due{}},
      {"policy refusal: held",
       [](auto&, auto&, auto& s, auto&, auto&) {
         // A refusal by policy is not retried. The next case has the same phase without this flag
         // and is due again at its next attempt.
         s.Phase = "failed";
         s.PolicyRejected = true;
       },
       Due{}},
      {"failed, retry later",
       [](auto&, auto&, auto& s, auto&, auto&) {
         s.Phase = "failed";
         s.NextAttempt = kNow.Add(2h);
       },
       {kNow.Add(2h), true}},
      {"HTTP-01 not yet issued: never",
       [](auto&, auto& c, auto& s, auto&, auto&) {
         // First issuance by HTTP-01 is not scheduled by the planner. The case after this one
         // shows that installation of an already issued certificate still is.
         c.challenge = testing::ChallengeOf("http-01");
         s.Phase = "configured";
       },
       Due{}},
      {"HTTP-01 issued with installation pending: due",
       [](auto&, auto& c, auto&, auto& d, auto&) {
         c.challenge = testing::ChallengeOf(" HTTP-01 ");
         d.reset();
       },
       {kNow, true}},
      {"renewal past, outside windows: the slot in the next window",
       [](auto& cfg, auto&, auto&, auto&, auto&) {
         cfg.renewal_windows = {{"saturday", "22:00", "23:00"}};
       },
       {sat22, true}},  // checked for the window, not the exact slot, below
      {"urgent record outside windows: now",
       [](auto& cfg, auto&, auto& s, auto&, auto& info) {
         cfg.renewal_windows = {{"saturday", "22:00", "23:00"}};
         s.NextRenewal = kNow.Add(-1h);
         info = WindowFor(s, kNow.Add(-2h), kNow.Add(2h), kNow.Add(-1h), true);
       },
       {kNow, true}},
      {"target list changed, deployment window: due now despite renewal windows",
       [](auto& cfg, auto& c, auto& s, auto& d, auto&) {
         // The two window kinds pull apart here: the renewal windows stay closed until Saturday,
         // while the deployment window covers all of Monday up to 23:59. Installation follows the
         // deployment window and is due at once.
         cfg.renewal_windows = {{"saturday", "22:00", "23:00"}};
         cfg.deployment_window = config::DeploymentWindow{{"monday"}, "00:00", "23:59", "UTC", 0};
         c.deployment_id = "other";
         s.NextRenewal = kNow.Add(48h);
         // The loop below fills in only an empty hash, so this value survives and differs from the
         // hash of the configured target.
         d->target_hash = "stale";
       },
       {kNow, true}},
      {"workflow without a window: installation held to the renewal windows",
       [](auto& cfg, auto& c, auto& s, auto& d, auto&) {
         // No deployment window governs this workflow, so the renewal windows hold its
         // installation back. The renewal is 200 hours away, on 03-10, which leaves installation
         // as the only work that can be due on Saturday.
         cfg.renewal_windows = {{"saturday", "22:00", "23:00"}};
         c.workflow_id = "wf";
         s.NextRenewal = kNow.Add(200h);
         d.reset();
       },
       {sat22, true}},
      {"failed installation retried at its next attempt",
       [](auto&, auto&, auto& s, auto& d, auto&) {
         // Installation has its own retry time, and the 30 minutes win over the renewal 48 hours
         // away.
         s.NextRenewal = kNow.Add(48h);
         d->phase = "failed";
         d->next_attempt = kNow.Add(30min);
       },
       {kNow.Add(30min), true}},
  };
  for (const auto& tc : cases) {
    config::Config cfg = ConfigWith({});
    config::Certificate cert = Cert("web");
    acmeengine::State state = IssuedState("web", kNow.Add(-24h * 70));
    std::optional<Delivery> delivery = testing::DeliveryOf(state.Generation, "", "delivered");
    std::optional<acmeengine::RenewalInfo> info;
    tc.setup(cfg, cert, state, delivery, info);
    // The hash is computed after the setup because a setup may change the targets; computed
    // earlier, it could be stale and make installation due in cases about something else.
    if (delivery && delivery->target_hash.empty()) {
      delivery->target_hash = deliveryTargetHash(cfg, cert);
    }
    // DueInputs keeps references and pointers to these locals, so they have to outlive it.
    const DueInputs in{cert, state, delivery ? &*delivery : nullptr, nullptr, info};
    Due got = certificateWorkDue(in, kNow, cfg, nullptr);
    EXPECT_EQ(got.found, tc.want.found) << tc.name;
    if (tc.want.at == sat22) {
      EXPECT_GE(got.at, sat22) << tc.name;
      EXPECT_LT(got.at, sat22.Add(1h)) << tc.name;
    } else if (tc.want.found) {
      EXPECT_EQ(got.at, tc.want.at) << tc.name;
    }
  }
}

// The suggested window lies 40 days ahead and installation is done, so the check of the renewal
// information after 6 hours is the earliest thing due. For a disabled certificate that check is
// not due at all, even with the record present.
TEST(CertificateDueTest, RenewalInformationCheckComesFirstWhenEarlier) {
  config::Config cfg = ConfigWith({});
  config::Certificate cert = Cert("web");
  acmeengine::State state = IssuedState("web", kNow.Add(-24h * 10));
  Delivery delivery =
      testing::DeliveryOf(state.Generation, deliveryTargetHash(cfg, cert), "delivered");
  std::optional<acmeengine::RenewalInfo> info =
      WindowFor(state, kNow.Add(24h * 40), kNow.Add(24h * 42), kNow.Add(24h * 41));
  info->NextCheckAt = kNow.Add(6h);
  const DueInputs in{cert, state, &delivery, nullptr, info};
  EXPECT_EQ(certificateDue(in, kNow, cfg, nullptr), (Due{kNow.Add(6h), true}));
  cert.enabled = false;
  EXPECT_EQ(ariCheckDue(info, kNow, cfg, cert, state), Due{});
}

class RenewalRecordTest : public RenewalFixture {};

// Follows one unchanged decision through its hour: written at 0 minutes, skipped at 59, written
// again at exactly 60. The log lines are counted along with the state, because a skipped write
// must not log either.
TEST_F(RenewalRecordTest, SameDecisionWithinTheHourWritesNothing) {
  config::Config cfg = ConfigWith({Cert("web")});
  acmeengine::State state = IssuedState("web", Now().Add(-24h * 10));
  agent_->recordRenewalCheckWithARI(std::nullopt, Now(), cfg, cfg.certificates[0], state);
  const auto first = Snapshot();
  ASSERT_EQ(AgentTestAccess::state(*agent_).renewal_checks.at("web").decision, "not-due");
  EXPECT_EQ(log_->With("Renewal of web is not due until 2026-04-21 10:00 UTC.").size(), 1u);

  clock_.Advance(59min);
  agent_->recordRenewalCheckWithARI(std::nullopt, Now(), cfg, cfg.certificates[0], state);
  EXPECT_EQ(Snapshot(), first);
  EXPECT_EQ(log_->With("Renewal of web is not due until 2026-04-21 10:00 UTC.").size(), 1u);

  clock_.Advance(1min);
  agent_->recordRenewalCheckWithARI(std::nullopt, Now(), cfg, cfg.certificates[0], state);
  EXPECT_NE(Snapshot(), first);
  EXPECT_EQ(AgentTestAccess::state(*agent_).renewal_checks.at("web").at, Now());
  auto logged = log_->With("Renewal of web is not due until 2026-04-21 10:00 UTC.");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1].attrs["event"], "renewal-check");
  EXPECT_EQ(logged[1].attrs["decision"], "not-due");
  EXPECT_EQ(logged[1].attrs["resource"], "web");

  // A changed time is recorded at once.
  clock_.Advance(1min);
  // A future attempt turns the decision from "not-due" into "retry", so it is written although the
  // last write is only a minute old.
  state.NextAttempt = Now().Add(1h);
  agent_->recordRenewalCheckWithARI(std::nullopt, Now(), cfg, cfg.certificates[0], state);
  EXPECT_EQ(AgentTestAccess::state(*agent_).renewal_checks.at("web").decision, "retry");
}

// Uses enough long identifiers to overflow the room the state file has for these records. The
// agent has to remember what it recorded apart from the state's map; if it looked only there, the
// records left out would be written again on every pass.
TEST_F(RenewalRecordTest, DecisionsLeftOutOfTheStateFileAreNotWrittenAgain) {
  std::vector<config::Certificate> certificates;
  for (int i = 0; i < 900; ++i) {
    certificates.push_back(Cert("certificate-with-a-rather-long-identifier-" + std::to_string(i)));
  }
  config::Config cfg = ConfigWith(certificates);
  int writes = 0;
  agent_->stateWrite = [&](std::string_view) {
    ++writes;
    return base::Ok();
  };
  // The states are built from the fixed kNow and not from the moving clock, so each certificate
  // gets the same decision in every pass and only the elapsed time can cause a write.
  const auto pass = [&] {
    for (const config::Certificate& c : cfg.certificates) {
      agent_->recordRenewalCheckWithARI(std::nullopt, Now(), cfg, c,
                                        IssuedState(c.id, kNow.Add(-24h * 10)));
    }
  };
  pass();
  EXPECT_EQ(writes, 900);
  // The state file's budget holds only part of the records.
  ASSERT_LT(AgentTestAccess::state(*agent_).renewal_checks.size(), 900u);

  clock_.Advance(59min);
  pass();
  EXPECT_EQ(writes, 900);

  // A certificate removed from the configuration and added again is recorded at once.
  config::Config without = cfg;
  // Removing the last certificate and adding it back goes through two configuration changes; the
  // first makes the agent forget its recorded decision, so the next check counts as new.
  without.certificates.pop_back();
  {
    std::lock_guard lock(agent_->mu);
    agent_->logWorkflowConfigurationLocked(cfg, without);
    agent_->logWorkflowConfigurationLocked(without, cfg);
  }
  agent_->recordRenewalCheckWithARI(std::nullopt, Now(), cfg, cfg.certificates.back(),
                                    IssuedState(cfg.certificates.back().id, kNow.Add(-24h * 10)));
  EXPECT_EQ(writes, 901);

  // An hour after the first pass every other decision is written again.
  clock_.Advance(1min);
  pass();
  // The certificate added again was written just a minute ago and is skipped, so 899 of the 900
  // are written.
  EXPECT_EQ(writes, 901 + 899);
}

// The state in memory must not claim a decision that never reached the disk. After the failed
// write the map is as empty as before, and a single log entry reports the failure.
TEST_F(RenewalRecordTest, FailedPersistRestoresTheMap) {
  config::Config cfg = ConfigWith({Cert("web")});
  acmeengine::State state = IssuedState("web", Now().Add(-24h * 10));
  agent_->stateWrite = [](std::string_view) { return base::Status(base::Fail("disk full")); };
  agent_->recordRenewalCheckWithARI(std::nullopt, Now(), cfg, cfg.certificates[0], state);
  EXPECT_TRUE(AgentTestAccess::state(*agent_).renewal_checks.empty());
  EXPECT_EQ(log_->With("renewal check state persistence failed").size(), 1u);
}

// Covers the two limits on the stored check: a plan is at least a minute ahead even when work is
// due now, and replanning replaces a stored time only with an earlier one.
TEST_F(RenewalRecordTest, PlanNeverEarlierThanAMinuteAndReplanOnlyMovesEarlier) {
  config::Config cfg = ConfigWith({Cert("web")});
  // Never issued: due now, so the plan is now + 60 s.
  EXPECT_EQ(agent_->planRenewalCheck(Now(), cfg), Now().Add(1min));

  // An unset check stays unset.
  agent_->replanRenewalCheck(cfg);
  EXPECT_TRUE(AgentTestAccess::state(*agent_).next_renewal_check.IsZero());

  // A set check moves earlier, never later.
  AgentTestAccess::state(*agent_).next_renewal_check = Now().Add(3h);
  agent_->replanRenewalCheck(cfg);
  EXPECT_EQ(AgentTestAccess::state(*agent_).next_renewal_check, Now().Add(1min));
  // Issued, installed and without renewal information (no chain file): nothing due for weeks,
  // so the plan is the safety net, later than the stored check.
  issuance_->states["web"] = IssuedState("web", Now().Add(-24h));
  // Without a chain file there is no renewal information to ask for, so no early check hides the
  // safety net.
  issuance_->states["web"].CertificateFile.clear();
  AgentTestAccess::state(*agent_).deliveries["web"] =
      testing::DeliveryOf("gen-web", deliveryTargetHash(cfg, cfg.certificates[0]), "delivered");
  // Two hours is sooner than the safety net, which is at least 12 hours away by default, so
  // replanning has to leave it.
  AgentTestAccess::state(*agent_).next_renewal_check = Now().Add(2h);
  agent_->replanRenewalCheck(cfg);
  EXPECT_EQ(AgentTestAccess::state(*agent_).next_renewal_check, Now().Add(2h));
}

// The call reports true only when it moves the check. Unset stays unset, 30 seconds is already
// sooner than a minute and is kept, and 5 hours is pulled in to one minute.
TEST_F(RenewalRecordTest, CheckingSoon) {
  EXPECT_FALSE(agent_->renewalCheckSoonLocked(Now())) << "unset stays unset";
  AgentTestAccess::state(*agent_).next_renewal_check = Now().Add(30s);
  EXPECT_FALSE(agent_->renewalCheckSoonLocked(Now()));
  EXPECT_EQ(AgentTestAccess::state(*agent_).next_renewal_check, Now().Add(30s));
  AgentTestAccess::state(*agent_).next_renewal_check = Now().Add(5h);
  EXPECT_TRUE(agent_->renewalCheckSoonLocked(Now()));
  EXPECT_EQ(AgentTestAccess::state(*agent_).next_renewal_check, Now().Add(1min));
}

TEST_F(RenewalRecordTest, WorkflowConfigurationLogAndForgetsRemovedCertificates) {
  config::Config before = ConfigWith({Cert("kept"), Cert("changed"), Cert("gone")});
  config::Config after = ConfigWith({Cert("kept"), Cert("changed"), Cert("new")});
  // One more domain is the only difference between the two versions of this certificate; "kept" is
  // identical in both and must not be logged.
  after.certificates[1].domains.push_back("api.example.com");
  // Both certificates start with a record, so the test can tell forgetting the removed one from
  // clearing the whole map.
  AgentTestAccess::state(*agent_).renewal_checks["gone"] = {Now(), "due", {}, {}};
  AgentTestAccess::state(*agent_).renewal_checks["kept"] = {Now(), "due", {}, {}};
  agent_->logWorkflowConfigurationLocked(before, after);
  auto updated = log_->With("Certificate workflow settings updated");
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].attrs["resource"], "changed");
  auto created = log_->With("Certificate workflow created");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].attrs["resource"], "new");
  EXPECT_FALSE(AgentTestAccess::state(*agent_).renewal_checks.contains("gone"));
  EXPECT_TRUE(AgentTestAccess::state(*agent_).renewal_checks.contains("kept"));
}

}  // namespace
}  // namespace corvane::agent
