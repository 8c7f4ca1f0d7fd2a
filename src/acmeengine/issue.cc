// IssueWithOptions: admission of an ACME issuance, the new order with its generation's key and
// request, and the hand-over to the order loop (order.cc).
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <string>
#include <utility>

#include "acmeengine/engine.h"
#include "acmeengine/failure.h"
#include "acmeengine/issuance_common.h"
#include "acmeengine/keys.h"
#include "acmeengine/policy_hash.h"
#include "base/format.h"
#include "base/scope_guard.h"
#include "certificates/parse.h"
#include "config/challenge.h"
#include "config/identifiers.h"
#include "config/time_zone.h"
#include "schedule/renewal_window.h"

namespace corvane::acmeengine {

namespace {

// Largest replaced chain file read for its renewal-information identifier.
constexpr int64_t kMaxChainFileBytes = 1'048'576;

}  // namespace

// Records the failure first and copies the state afterwards, so the returned outcome carries the
// bookkeeping that recordFailure wrote into `state`. Callers set any new phase before calling.
Outcome Engine::recorded(const Locked& held, State& state, const base::Error& cause,
                         std::string_view phase) {
  base::Error recordedErr = recordFailure(held, state, cause, phase);
  return {state, base::Fail(std::move(recordedErr))};
}

// Runs in three stages: admission from the saved state, a new order when the phase calls for one,
// then resume for the rest. A failure returned through refuse is not counted as an attempt, while
// one returned through recorded is.
Outcome Engine::IssueWithOptions(const base::Context& ctx, const config::Certificate& certificate,
                                 const config::Account& account, const IssueOptions& options) {
  // Held until return. The save and failure helpers take it as an argument, so the state loaded
  // below stays the one being updated.
  Locked held = Lock();
  base::Result<State> loaded = Load(certificate.id);
  if (!loaded) return {State{}, base::Fail(std::move(loaded.error()))};
  State state = std::move(*loaded);
  // Captures by reference, so the outcome holds the state as it is when refuse is called,
  // including a fresh one assigned further down.
  auto refuse = [&state](base::Error err) { return Outcome{state, base::Fail(std::move(err))}; };

  // Admission: refusals here leave the retry bookkeeping alone.
  if (config::ChallengeUnsupported(certificate)) return refuse(config::kErrChallengeUnsupported);
  if (std::optional<base::Error> held_back = heldBack(state, options)) return refuse(*held_back);
  const std::string policyHash = PolicyHash(certificate, account);
  // An empty saved hash means no policy has been bound to this ID yet, so there is nothing to
  // compare.
  if (!state.PolicyHash.empty() && state.PolicyHash != policyHash) {
    return refuse(
        base::Error("certificate policy changed; use a new certificate ID or explicit "
                    "migration"));
  }
  // A value here is not necessarily a refusal: an issued certificate with no renewal asked for
  // ends the run at this point with success.
  if (std::optional<Outcome> not_now =
          notNow(state, options, o_.Clock->Now(), "the CA", "ACME retry is not due")) {
    return std::move(*not_now);
  }
  if (base::Status s = prepareAttempt(held, state); !s) {
    return refuse(base::Error::Wrapping("renewal run identity could not be persisted", s.error()));
  }

  // One time limit covers the account, the new order and resume together, since all of them take
  // `run`. The guard cancels it on every return path.
  auto [run, cancel] = base::WithTimeout(ctx, kIssueLimit);
  base::ScopeGuard cancelOnExit(cancel);

  base::Result<std::unique_ptr<acme::Client>> client = Engine::account(held, run, account);
  if (!client) return recorded(held, state, client.error());
  if (!certificate.profile.empty() &&
      !(*client)->directory().meta.profiles.contains(certificate.profile)) {
    return refuse(base::Error("requested ACME profile is not advertised by CA"));
  }

  // In other phases, such as order-known or validating, the state already names an order, and the
  // run goes straight to resume with its saved key and request.
  const bool newOrder = state.Phase == kPhaseConfigured || state.Phase == kPhaseIssued ||
                        state.Phase == kPhaseRevoked || state.Phase == kPhaseFailed ||
                        state.Phase == kPhaseCreatingOrder || state.Phase == kPhaseUncertain;
  if (newOrder) {
    // The replaced certificate's renewal-information identifier, sent only to a CA that offers
    // renewal information.
    std::string replaces;
    // After a failed renewal the state is no longer issued, but Previous still holds the
    // certificate in use, so the retry names that one. With neither, `replaces` stays empty.
    std::string replacedFile = state.Phase == kPhaseIssued  ? state.CertificateFile
                               : state.Previous.has_value() ? state.Previous->CertificateFile
                                                            : std::string();
    if (!replacedFile.empty()) {
      base::Result<std::string> chain = o_.Files->Read(replacedFile, kMaxChainFileBytes);
      // An unreadable chain stops the run only when it belongs to the current issued generation.
      // In other phases the order goes ahead without `replaces`, as it does when the chain does
      // not parse.
      if (!chain && state.Phase == kPhaseIssued) return refuse(chain.error());
      if (chain && !(*client)->directory().renewal_info.empty()) {
        if (auto certs = certificates::Parse(*chain)) {
          if (auto id = acme::RenewalInfoID(certs->front().DER())) replaces = std::move(*id);
        }
      }
    }

    sendProgress(options.Progress, kEventOrderCreating, "Creating certificate request");
    // In these two phases the CA may or may not have received the last order request, so the
    // attempt is repeated, not replaced.
    const bool retry = state.Phase == kPhaseCreatingOrder || state.Phase == kPhaseUncertain;
    // Reuse keeps generation, key and CSR the same across such a retry. It needs a saved CSR, a
    // key the engine stored itself and a valid generation; a request supplied by the caller rules
    // it out.
    const bool reuse = retry && options.CSR.empty() && options.ExternalKeyRef.empty() &&
                       !state.CSR.empty() && state.KeyRef.starts_with(kCertificateKeyPrefix) &&
                       config::ValidID(state.Generation);
    std::string generation = state.Generation;
    std::string keyRef = state.KeyRef;
    std::vector<uint8_t> csr = state.CSR;
    bool storedKey = false;
    if (!reuse) {
      // 16 random bytes become a 32-digit hexadecimal generation.
      std::array<uint8_t, 16> bytes{};
      if (base::Status s = o_.Random(bytes); !s) return refuse(s.error());
      generation = base::Hex(bytes);
      if (options.CSR.empty() && options.ExternalKeyRef.empty()) {
        base::Result<generatedKey> made = newKeyAndRequest(
            certificate.key_type, certificate.domains, {}, certificate.omit_common_name);
        if (!made) return refuse(made.error());
        // The generation is part of the reference, so a renewal's key gets its own entry and does
        // not overwrite the key of the certificate still in use.
        keyRef = std::string(kCertificateKeyPrefix) + certificate.id + ":" + generation;
        // Stored before the state is saved, so a saved state does not name a key that was never
        // written. storedKey marks it for removal if that save fails.
        if (base::Status s = o_.Secrets->Put(keyRef, made->pem); !s) return refuse(s.error());
        storedKey = true;
        csr = std::move(made->csr);
      } else {
        // Either half alone is refused, and so is a reference without the keystore prefix.
        if (options.CSR.empty() || !options.ExternalKeyRef.starts_with(kJKSKeyPrefix)) {
          return refuse(base::Error("external CSR and key reference must be supplied together"));
        }
        if (!validExternalRequest(options.CSR, certificate.domains, certificate.key_type)) {
          return refuse(base::Error("external CSR is invalid or its names differ from policy"));
        }
        keyRef = options.ExternalKeyRef;
        csr = options.CSR;
      }
    }

    // What the new order carries over from the state it replaces. Material the new state no
    // longer names is removed only once that state is saved: a failed save must leave the saved
    // state's key and chain file in place.
    std::string previousThumbprint = state.PreviousThumbprint;
    std::optional<IssuedRecord> previous = state.Previous;
    std::optional<IssuedRecord> dropped;
    std::string abandonedKey;
    // With A as Previous and B issued, ordering C makes B the new Previous and drops A. A must be
    // moved out before Previous is overwritten.
    if (state.Phase == kPhaseIssued) {
      previousThumbprint = state.Facts.has_value() ? state.Facts->Thumbprint : std::string();
      dropped = std::move(previous);
      previous = issuedRecord(state);
    } else if (state.Phase == kPhaseFailed) {
      // The failed attempt never became a certificate, so its key is given up while Previous stays
      // as it was.
      abandonedKey = state.KeyRef;
    } else if (state.Phase == kPhaseRevoked && state.Facts.has_value()) {
      previousThumbprint = state.Facts->Thumbprint;
    }

    // A failed series goes on counting unless an operator lifted a policy refusal: otherwise a
    // certificate whose validation keeps failing would start over at every new order and never
    // reach the longer back-off steps or the operator hold.
    const bool keepAttempts = retry || (state.Phase == kPhaseFailed && !state.PolicyRejected);
    // Fields not listed start from their defaults, so the old order URL, error, retry time and
    // certificate facts do not leak into the new attempt. keyRef is copied, not moved, because the
    // failed-save path below still needs it.
    State fresh{.ID = state.ID,
                .RunID = state.RunID,
                .AttemptPrepared = true,
                .Generation = generation,
                .PolicyHash = policyHash,
                .Phase = std::string(kPhaseCreatingOrder),
                .CSR = std::move(csr),
                .KeyRef = keyRef,
                .PreviousThumbprint = std::move(previousThumbprint),
                .Previous = std::move(previous),
                .Attempts = keepAttempts ? state.Attempts : 0};
    // Saved before the CA is asked: if the process stops during the request, the next run finds
    // creating-order and repeats it with the same key and CSR.
    if (base::Status s = save(held, fresh); !s) {
      // The old state stays on disk; a key nobody refers to is not left behind.
      if (storedKey) (void)o_.Secrets->Remove(keyRef);
      return refuse(s.error());
    }
    // Both removals must come before `state` is overwritten: discardRecord reads the old key
    // reference and chain file from it, and removeAttemptKey reads `fresh` before it is moved
    // away.
    if (dropped.has_value()) discardRecord(state.KeyRef, state.CertificateFile, *dropped);
    if (!abandonedKey.empty()) removeAttemptKey(abandonedKey, fresh);
    state = std::move(fresh);

    acme::NewOrderRequest request{.profile = certificate.profile, .replaces = replaces};
    for (const std::string& domain : certificate.domains) {
      request.identifiers.push_back({.type = "dns", .value = domain});
    }
    base::Result<acme::Order> order = (*client)->NewOrder(run, request);
    if (!order) {
      const acme::Problem* problem = order.error().As<acme::Problem>();
      // A failed reply can carry a Problem with an empty type, as a proxy's plain 502 does. That
      // proves nothing about the order, so it falls through to uncertain.
      if (problem != nullptr && !problem->type.empty()) {
        // The CA answered with a problem document: the request was refused, not lost.
        state.Phase = std::string(kPhaseFailed);
        // heldBack reads this flag to stop unattended retries, and keepAttempts reads it to
        // restart the count once an operator retries.
        state.PolicyRejected = policyRejection(problem->Kind());
        // The phase is passed explicitly because state.Phase already says failed, while the
        // message should name the step that failed.
        return recorded(held, state, order.error(), kPhaseCreatingOrder);
      }
      state.Phase = std::string(kPhaseUncertain);
      // The identity lets callers test for ErrUncertain, while the wrapped cause stays reachable.
      return recorded(held, state,
                      base::Error::Wrapping(ErrUncertain.message() + ": " + order.error().message(),
                                            order.error())
                          .WithIdentity(ErrUncertain));
    }
    // Without its URL the order cannot be followed up, so this counts as a lost answer although
    // the CA replied with success.
    if (order->url.empty()) {
      state.Phase = std::string(kPhaseUncertain);
      return recorded(held, state, ErrUncertain);
    }
    state.OrderURL = order->url;
    state.Phase = std::string(kPhaseOrderKnown);
    // From here a later run continues this order instead of creating another.
    if (base::Status s = save(held, state); !s) return refuse(s.error());
    sendProgress(options.Progress, kEventOrderCreated, "Certificate request created");
  }

  // resume fills this in with the phase it failed in, which can differ from state.Phase once that
  // has been set to failed.
  std::string failedIn;
  if (base::Status s = resume(held, run, **client, state, options.Progress, certificate, failedIn);
      !s) {
    return recorded(held, state, s.error(), failedIn);
  }
  return {state, base::Ok()};
}

}  // namespace corvane::acmeengine
