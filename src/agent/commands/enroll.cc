// `enroll`: connects the agent to the platform with a one-time install token. The token is
// exchanged for an API key through persisted intents, so that a crash at any step either lets the
// next `enroll` finish without a second token or tells the operator what to review; no second
// token is ever spent while an earlier exchange may have succeeded.
//
// Threading: runs on a command thread. It tries `work`, then takes `mu` and holds both until it
// answers, across the exchange with the platform: the one command that keeps `mu` over a network
// call, so that no other operation sees the connection halfway.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/commands/dispatch.h"
#include "agent/connection/credential_custody.h"
#include "agent/core/agent.h"
#include "agent/core/connection.h"
#include "base/json/secret_text.h"
#include "cloud/enrollment.h"
#include "config/load.h"

namespace corvane::agent {
namespace {

// The token is held as SecretText and not std::string, and its buffer is passed straight to the
// exchange.
struct EnrollPayload {
  std::string api_base;
  base::json::SecretText install_token;

  static const base::json::Table<EnrollPayload>& JsonTable() {
    static const base::json::Table<EnrollPayload> table{
        base::json::Field("api_base", &EnrollPayload::api_base),
        base::json::Field("install_token", &EnrollPayload::install_token),
    };
    return table;
  }
};

constexpr std::string_view kRetainedText =
    "Existing connection retained; no install token was consumed";

// keyDigest of `key` equals `digest`, compared without an early exit.
bool digestMatches(const base::SecretBuffer& key, std::string_view digest) {
  // An intent saved before the exchange has key_hash "", which does not match a real digest, so an
  // enrollment interrupted at that stage cannot be resumed by mistake.
  return base::SecretBuffer(std::string_view(keyDigest(key.span()))) == base::SecretBuffer(digest);
}

}  // namespace

// There are three ways through: a stored key for the configured origin ends the call early, a
// pending intent whose digest matches the stored key resumes at the configuration save, and
// otherwise the token is exchanged. The last two share the code from the configuration save on.
// Saves run in the order intent, key, digest, configuration, cleanup, and the recovery after a
// crash depends on that order.
ipc::Response Agent::enroll(const base::Context& ctx, const ipc::Request& request) {
  EnrollPayload decoded;
  if (base::Status s = payload(request.payload.view(), decoded); !s) {
    return bad("invalid", s.error().message());
  }
  // Decoding and the origin check need no lock, so a malformed request is refused as "invalid"
  // even while a job runs. Later comparisons use this normalised origin and not the text as sent.
  base::Result<std::string> requested = cloud::Origin(decoded.api_base);
  if (!requested) return bad("invalid", requested.error().message());
  const std::string origin = std::move(*requested);

  // Trying instead of waiting keeps the command thread from blocking behind a long job. `work`
  // comes before `mu`, and both are released by scope on each return.
  std::unique_lock held(work, std::try_to_lock);
  if (!held.owns_lock()) {
    return bad("busy", "agent is working; retry enrollment when the current job finishes");
  }
  std::lock_guard lock(mu);
  if (base::Status ready = persistenceReadyLocked(); !ready) {
    return bad("storage", ready.error().message());
  }
  if (state.pending_credential_removal) {
    return bad("conflict", "credential removal is pending; retry unregister before enrollment");
  }

  // An existing connection is never replaced by enrollment.
  if (!cfg.api_base.empty()) {
    base::Result<base::SecretBuffer> existing = Secrets->Get(cloudCredentialRef(cfg.api_base));
    // Only "does not exist" lets the call go on, to a fresh or resumed enrollment. After another
    // read error a key may still be there, and going on could replace it.
    if (!existing && !existing.error().Is(safeio::kErrNotExist)) {
      return bad("storage",
                 "stored platform credential could not be read; unregister before "
                 "enrollment");
    }
    if (existing) {
      if (existing->empty()) {
        return bad("storage",
                   "stored platform credential is invalid; unregister before enrollment");
      }
      // A configured address that does not parse becomes "" here, which counts as a different
      // organization and ends in a conflict.
      if (origin != cloud::Origin(cfg.api_base).value_or("")) {
        return bad("conflict",
                   "an existing connection is configured; unregister explicitly before changing "
                   "organizations");
      }
      // This is the state after a stop between the configuration save and the cleanup: connected,
      // with the marker still set. If origin and digest both match, clearing the marker completes
      // the enrollment without using the token.
      if (state.pending_enrollment) {
        if (state.pending_enrollment->api_base != origin ||
            !digestMatches(*existing, state.pending_enrollment->key_hash)) {
          return bad("conflict",
                     "an incomplete enrollment belongs to another protected credential; "
                     "unregister and review the platform key before continuing");
        }
        if (base::Status s = changeStateLocked<&State::pending_enrollment>(
                [](State& live) { live.pending_enrollment.reset(); });
            !s) {
          return bad("storage",
                     "the completed enrollment marker could not be cleared; restart "
                     "and retry");
        }
      }
      return good(std::string(kRetainedText));
    }
  }

  if (hasTenantBoundReportingStateLocked()) {
    return bad("conflict",
               "certificate reporting state belongs to the current credential; unregister before "
               "changing organizations");
  }
  if (state.pending_enrollment && state.pending_enrollment->api_base != origin) {
    return bad("conflict",
               "an incomplete enrollment belongs to another API origin; finish it or unregister "
               "before starting a new enrollment");
  }
  const std::string reference = cloudCredentialRef(origin);
  // What this key means depends on the intent: with one pending it is the key to resume with,
  // without one it is an earlier key that the new one will replace.
  base::Result<base::SecretBuffer> stored = Secrets->Get(reference);
  if (!stored && !stored.error().Is(safeio::kErrNotExist)) {
    return bad("storage", "stored platform credential could not be read");
  }

  if (state.pending_enrollment) {
    // Resume only with the key this enrollment stored; anything else may mean a spent token.
    if (!stored || stored->empty() || !digestMatches(*stored, state.pending_enrollment->key_hash)) {
      return bad("conflict",
                 "the protected key for the incomplete enrollment is unavailable or changed; "
                 "unregister and review the platform key before retrying");
    }
  } else {
    // An empty stored value is treated like a missing one. The old key is kept at hand because
    // replaceCredentialVerified takes it along with the new one.
    base::SecretBuffer prior = stored ? std::move(*stored) : base::SecretBuffer();
    const bool prior_present = !prior.empty();
    // Checked before the intent is saved, so this failure leaves nothing behind.
    if (hostName.empty()) return bad("host", "computer hostname is unavailable");

    // The intent has to be saved before the token is sent. Otherwise a stop right after the
    // platform accepted it would leave no trace, and the next call would spend a second token.
    if (base::Status s = changeStateLocked<&State::pending_enrollment>([&](State& live) {
          live.pending_enrollment = EnrollmentIntent{.api_base = origin, .key_hash = ""};
        });
        !s) {
      return bad("storage",
                 "enrollment intent could not be saved; the install token was not "
                 "consumed");
    }
    // The hook may be unset. It is called after a step has been saved, with the names "intent",
    // "key", "digest" and "config" in that order.
    if (reporting.enrollStep) reporting.enrollStep("intent");

    base::Result<cloud::Enrollment> exchanged =
        cloud::Enroll(Cloud, ctx, origin, decoded.install_token.buffer(), hostName);
    // The intent stays in place on purpose: a failed exchange may still have spent the token, so
    // the next attempt meets the conflict above until the operator has reviewed it.
    if (!exchanged) return bad("enrollment", exchanged.error().message());
    const base::SecretBuffer& key = exchanged->APIKey;

    if (base::Status s = replaceCredentialVerified(reference, key, prior, prior_present); !s) {
      if (persistence.stateUncertain) return bad("storage", s.error().message());
      return bad("storage",
                 "platform created a key but local protection failed; review the hostname's "
                 "platform key, then unregister before retrying");
    }
    if (reporting.enrollStep) reporting.enrollStep("key");
    const std::string digest = keyDigest(key.span());
    // Saved after the key, so a non-empty key_hash implies that the key was stored first. The
    // dereference is valid because the intent was set above and `mu` has been held since.
    if (base::Status s = changeStateLocked<&State::pending_enrollment>(
            [&](State& live) { live.pending_enrollment->key_hash = digest; });
        !s) {
      return bad("storage",
                 "platform created a protected key but its digest could not be persisted; review "
                 "the hostname's platform key, then unregister before retrying");
    }
    if (reporting.enrollStep) reporting.enrollStep("digest");
    if (persistence.stateUncertain) {
      return bad("storage", "enrollment persistence is uncertain; restart required");
    }
    // Nothing learned under an earlier connection may outlive it.
    resetBrandingLocked();
    resetPrivateCALocked();
    resetPlatformAccountsLocked();
    clearCredentialRejectionLocked();
  }

  config::Config next = cfg;
  next.api_base = origin;
  // Runs after api_base is changed, so the policy is judged against the new connection. An empty
  // result means that nothing was turned off.
  const std::string policy_dropped = config::DisableStaleAssignmentPolicy(next);
  next.revision++;
  if (base::Status saved = replaceConfigLocked(std::move(next)); !saved) {
    // An uncertain save made the new configuration live already; a plain failure changed nothing.
    if (saved.error().Is(errConfigPersistenceUncertain)) {
      return bad("storage", saved.error().message());
    }
    // Key, digest and intent are all saved by now, so a retry takes the resume path and needs no
    // new exchange.
    return bad("storage",
               "enrollment key is protected locally; retry enrollment to finish saving the "
               "connection");
  }
  if (reporting.enrollStep) reporting.enrollStep("config");
  if (!policy_dropped.empty()) {
    Log.Warn(
        "Automatic application of dashboard-assigned workflows was turned off by the new platform "
        "connection",
        {{"reason", policy_dropped}});
    assignmentPolicyNoticeLocked(policy_dropped);
  }

  // renewalCheckSoonLocked writes the new time straight into the live state. The exchange below
  // takes that value out and puts the old one back, so if the time was T1 and the call made it T2,
  // `soon` is T2 and the state reads T1 again until changeStateLocked saves the change.
  const base::Time renewal_before = state.next_renewal_check;
  (void)renewalCheckSoonLocked(clock->Now());
  const base::Time soon = std::exchange(state.next_renewal_check, renewal_before);
  // The marker and the renewal time go in one save. If it fails, the connection is already
  // complete, and a later enroll for the same origin can clear the marker.
  if (base::Status s = changeStateLocked<&State::pending_enrollment, &State::next_renewal_check>(
          [&](State& live) {
            live.pending_enrollment.reset();
            live.next_renewal_check = soon;
          });
      !s) {
    return bad("storage", "connection was saved but enrollment cleanup requires restart");
  }
  if (persistence.stateUncertain) {
    return bad("storage", "connection persistence is uncertain; restart required");
  }
  Log.Info("Install-token enrollment completed; platform API key protected locally");
  return good(std::string("Connected to Corvane. The install token was not stored"));
}

}  // namespace corvane::agent
