// The renewal pass: the agent's own decision, certificate by certificate, of what each configured
// certificate needs now (first issuance, renewal, a pending revocation, a pending installation,
// or nothing), and the two notices of certificates it leaves alone, given once rather than on
// every pass.
//
// Runs on the main loop's thread inside the work pass, which holds `work`; takes `mu` only in
// short sections through what it calls.

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <string>

#include "agent/core/agent.h"
#include "agent/core/engine_issuance.h"
#include "agent/renewal/renewal_info.h"
#include "agent/renewal/renewal_plan.h"
#include "config/challenge.h"
#include "schedule/renewal_window.h"

namespace corvane::agent {
namespace {

// `owner`: the reporting owner of `config`, read at the first delivery of an evaluation and
// handed to the later ones: reading the sealed key dominated a pass over certificates that were
// all delivered already, and the key cannot change while the evaluation holds `work`. Left empty
// when it cannot be read, so that each pass reads it and reports the failure itself.
void deliver(Agent& agent, const base::Context& ctx, const config::Config& config,
             const config::Certificate& certificate, const acmeengine::State& state,
             std::optional<std::string>& owner) {
  if (!owner) {
    base::Result<std::string> read = agent.reportingOwner(config);
    owner = read ? std::move(*read) : std::string();
  }
  base::Status s = agent.neighbours.delivery->deliverWith(
      agent, ctx, config, certificate, issuanceStateOf(state),
      DeliveryOptions{.operator_run = false, .reporting_owner = *owner});
  if (!s) agent.Log.Warn("issued artifact delivery pending", {{"certificate", certificate.id}});
}

base::Status operate(Agent& agent, const base::Context& ctx, const config::Config& config,
                     const CertificateOperation& op, std::string_view id,
                     std::string_view command) {
  return op(agent, ctx, id, command, false, config);
}

}  // namespace

void Agent::noteUnsupportedChallenges(const config::Config& config) {
  for (const auto& c : config.certificates) {
    if (!config::ChallengeUnsupported(c)) continue;
    bool first = false;
    {
      std::lock_guard lock(mu);
      first = !std::exchange(renewal.unsupportedChallenges[c.id], true);
    }
    if (first) {
      event("certificate-challenge-unsupported", c.id,
            "Certificate " + c.id +
                " is not issued or renewed: " + config::kErrChallengeUnsupported.message());
    }
  }
}

void Agent::noteOperatorHold(std::string_view certificate_id, const acmeengine::State& state) {
  const std::string key = fmt::format("{}|{}|{}|{}", state.Generation, state.Phase, state.Attempts,
                                      state.PolicyRejected);
  {
    std::lock_guard lock(mu);
    std::string& stored = renewal.operatorHolds[std::string(certificate_id)];
    if (stored == key) return;
    stored = key;
  }
  const std::string reason = state.PolicyRejected
                                 ? "the certificate authority refused the order for a policy reason"
                                 : "the automatic retry limit was reached";
  event("renewal-held", certificate_id,
        "Automatic renewal is paused: " + reason +
            ". Review the last error, then use Renew now (or acme.reset-order to return to "
            "the issued certificate). Last error: " +
            state.Error);
}

void Agent::evaluateRenewals(const base::Context& ctx, const config::Config& config,
                             const CertificateOperation& certificate_operation) {
  const config::TimeZone* zone = renewalZoneInUse();
  std::optional<std::string> owner;
  for (const auto& certificate : config.certificates) {
    if (ctx.Done() || !persistenceReady()) return;
    base::Result<acmeengine::State> loaded = neighbours.issuance->LoadFull(certificate.id);
    if (!loaded) {
      event("state-error", certificate.id, "Certificate state unreadable");
      continue;
    }
    if (config::ChallengeUnsupported(certificate) && loaded->Phase != acmeengine::kPhaseRevoking) {
      noteUnsupportedChallenges(config);
      const base::Time now = clock->Now();
      if (certificate.enabled && loaded->Phase == acmeengine::kPhaseIssued &&
          !(now < loaded->NextAttempt) && loaded->Attempts < acmeengine::kAttemptLimit) {
        deliver(*this, ctx, config, certificate, *loaded, owner);
      }
      continue;
    }

    RefreshedRenewalInfo refreshed = refreshRenewalInfo(ctx, config, certificate, *loaded);
    const acmeengine::State& state = refreshed.state;
    std::optional<acmeengine::RenewalInfo> info;
    if (acmeengine::ARIApplies(certificate, state)) {
      info = refreshed.info_read ? std::move(refreshed.info)
                                 : neighbours.issuance->CurrentRenewalInfo(state);
    }

    const base::Time now = clock->Now();
    recordRenewalCheckWithARI(info, now, config, certificate, state);
    if (!persistenceReady()) return;

    const std::string& phase = state.Phase;
    const bool issued = phase == acmeengine::kPhaseIssued;
    if (phase == acmeengine::kPhaseRevoking) {
      if (!(now < state.NextAttempt) &&
          !operate(*this, ctx, config, certificate_operation, certificate.id, "acme.revoke")) {
        event("revocation-pending", certificate.id, "CA revocation confirmation pending");
      }
    } else if (!certificate.enabled || phase == acmeengine::kPhaseRevoked ||
               now < state.NextAttempt) {
      // Nothing to do: disabled, revoked, or a retry that is not due.
    } else if (acmeengine::HeldForOperator(state)) {
      noteOperatorHold(certificate.id, state);
    } else if (issued && !schedule::InRenewalWindow(now, config.renewal_windows, zone) &&
               !acmeengine::RenewalInfoUrgent(state, info, now)) {
      if (deploymentWindowFor(config, certificate) != nullptr) {
        deliver(*this, ctx, config, certificate, state, owner);
      }
    } else if (issued && now < state.NextRenewal) {
      deliver(*this, ctx, config, certificate, state, owner);
    } else {
      base::Status s = operate(*this, ctx, config, certificate_operation, certificate.id,
                               issued ? "acme.renew" : "acme.issue");
      if (!s) event("acme-failed", certificate.id, s.error().message());
    }
  }
}

}  // namespace corvane::agent
