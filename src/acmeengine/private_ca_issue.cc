// IssuePrivateCA: issuance from the platform's private CA through the agent's PrivateCAIssuer,
// on the same per-certificate state as the ACME path.
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "acmeengine/acceptance.h"
#include "acmeengine/engine.h"
#include "acmeengine/failure.h"
#include "acmeengine/issuance_common.h"
#include "acmeengine/keys.h"
#include "acmeengine/policy_hash.h"
#include "acmeengine/private_ca_issuer.h"
#include "base/format.h"
#include "base/strings.h"
#include "config/accessors.h"
#include "config/private_ca.h"
#include "privateca/key.h"
#include "privateca/renewal.h"
#include "privateca/request.h"

namespace corvane::acmeengine {

namespace {

// A refusal by a local check: "private CA request refused locally: " + text, matchable as
// errPrivateCALocal.
base::Error localRefusal(std::string_view text) {
  return base::Error(errPrivateCALocal.message() + ": " + std::string(text))
      .WithIdentity(errPrivateCALocal);
}

// The CA facts a new request and its issuance record.
PrivateCAState caState(const privateca::CA& ca) {
  // Covers the CA only; the fields about the issued certificate are filled in once an issuance has
  // succeeded.
  return PrivateCAState{
      .CAID = ca.ID, .CALabel = ca.DisplayName(), .CAFingerprint = ca.FingerprintSHA256};
}

}  // namespace

// Asks the issuer whether the move from the recorded CA to the configured one was accepted. The
// answer is false without asking when the issuer does not offer PrivateCARotations, nothing is
// recorded or the certificate has no private CA block.
bool rotationAccepted(PrivateCAIssuer& issuer, const config::Certificate& certificate,
                      const std::optional<PrivateCAState>& recorded) {
  auto* rotations = dynamic_cast<PrivateCARotations*>(&issuer);
  if (rotations == nullptr || !recorded.has_value() || !certificate.private_ca.has_value()) {
    return false;
  }
  const std::string& former = recorded->CAID;
  const std::string& configured = certificate.private_ca->ca_id;
  // IDs that differ only in ASCII case name the same CA, so "6F1C" against "6f1c" is no rotation.
  if (former.empty() || base::EqualFoldASCII(former, configured)) return false;
  return rotations->RotationAccepted(certificate.id, former, configured);
}

// Hashes the current settings with the former CA ID put back. If the result equals the stored
// hash, the CA ID is the only hashed setting that changed; with validity_days also moved from 90
// to 30 it would not match.
std::string RotatedPolicyHash(const config::Certificate& certificate, std::string_view formerCAID) {
  if (!certificate.private_ca.has_value()) return PrivateCAPolicyHash(certificate);
  config::Certificate former = certificate;
  former.private_ca->ca_id = std::string(formerCAID);
  return PrivateCAPolicyHash(former);
}

// Runs one issuance under the engine lock: admission, CA check, a saved request, the CA's answer,
// validation, and the issued state. Failures leave in one of two ways: refuse returns the state
// with the error, while recorded and refuseLocally pass the failure through the recording of
// failed attempts.
Outcome Engine::IssuePrivateCA(const base::Context& ctx, const config::Certificate& certificate,
                               PrivateCAIssuer& issuer, const IssueOptions& options) {
  Locked held = Lock();
  if (config::IssuerKind(certificate) != kIssuerPrivateCA || !certificate.private_ca.has_value()) {
    return {State{}, base::Fail("certificate does not use a Corvane Private CA")};
  }
  const config::PrivateCAIssuer& settings = *certificate.private_ca;
  base::Result<State> loaded = Load(certificate.id);
  if (!loaded) return {State{}, base::Fail(std::move(loaded.error()))};
  State state = std::move(*loaded);
  // Holds the state by reference and copies it when called, so the outcome shows the state as it
  // is at that moment.
  auto refuse = [&state](base::Error err) { return Outcome{state, base::Fail(std::move(err))}; };
  auto refuseLocally = [&](std::string_view text) {
    return recorded(held, state, localRefusal(text));
  };

  // Admission: refusals here leave the retry bookkeeping alone.
  if (state.Issuer.empty() && state.Phase != kPhaseConfigured) {
    return refuse(base::Error(
        "this certificate was issued through ACME; create a new certificate to move it to a "
        "Corvane Private CA"));
  }
  if (std::optional<base::Error> held_back = heldBack(state, options)) return refuse(*held_back);
  const std::string policyHash = PrivateCAPolicyHash(certificate);
  // The order of the conditions matters: rotationAccepted is true only when a CA is recorded,
  // which the dereference of state.PrivateCA after it relies on.
  if (!state.PolicyHash.empty() && state.PolicyHash != policyHash &&
      rotationAccepted(issuer, certificate, state.PrivateCA) &&
      RotatedPolicyHash(certificate, state.PrivateCA->CAID) == state.PolicyHash) {
    // The operator accepted the move to the configured CA: the issued certificate stays, later
    // issuances ask the new CA.
    state.PolicyHash = policyHash;
    if (base::Status s = save(held, state); !s) return refuse(s.error());
  }
  if (!state.PolicyHash.empty() && state.PolicyHash != policyHash) {
    // Only a request still waiting for its certificate may be dropped when the settings change. In
    // any other phase the change is refused and the state stays as it is.
    if (state.Phase != kPhaseRequesting) {
      return refuse(base::Error(
          "certificate policy changed; use a new certificate ID or explicit migration"));
    }
    // The stored request no longer fits the settings: it is abandoned with its key and the
    // issuance starts again from nothing issued. The superseded generation the state kept is
    // named nowhere any more, so its key and chain file go too.
    if (!state.KeyRef.starts_with(kJKSKeyPrefix) && !state.KeyRef.empty()) {
      (void)o_.Secrets->Remove(state.KeyRef);
    }
    if (state.Previous.has_value()) discardRecord(state.KeyRef, {}, *state.Previous);
    // The run identity and its prepared flag survive the reset; fields not named here, the retry
    // times among them, return to their defaults.
    state = State{.ID = state.ID,
                  .RunID = state.RunID,
                  .AttemptPrepared = state.AttemptPrepared,
                  .Phase = std::string(kPhaseConfigured),
                  .Issuer = std::string(kIssuerPrivateCA)};
  }
  // Comes after the reset above, so a restarted issuance is judged by its new state and not by the
  // retry times of the abandoned request.
  if (std::optional<Outcome> not_now =
          notNow(state, options, o_.Clock->Now(), "the Corvane", "Private CA retry is not due")) {
    return std::move(*not_now);
  }
  // Done before the CA is first contacted; if it fails, nothing is asked of the CA.
  if (base::Status s = prepareAttempt(held, state); !s) {
    return refuse(base::Error::Wrapping("renewal run identity could not be persisted", s.error()));
  }

  // One time limit spans both calls to the CA, the availability check and the issuance.
  auto [run, cancel] = base::WithTimeout(ctx, kPrivateCAIssueLimit);
  struct Cancel {
    base::CancelFunc f;
    // Releases the timed context on every return below.
    ~Cancel() { f(); }
  } cancelOnExit{cancel};

  sendProgress(options.Progress, kEventPrivateCAChecking,
               "Checking Corvane Private CA availability");
  base::Result<privateca::CA> ca = issuer.CA(run, certificate);
  if (!ca) return recorded(held, state, ca.error());
  if (base::Status s = privateca::CheckRequest(*ca, certificate, o_.Clock->Now()); !s) {
    return refuseLocally(s.error().message());
  }
  // A recorded fingerprint that differs from the CA's current one stops the issuance, unless the
  // renewal is forced or the rotation was accepted. With no fingerprint recorded there is nothing
  // to compare.
  if (state.PrivateCA.has_value() && !state.PrivateCA->CAFingerprint.empty() &&
      state.PrivateCA->CAFingerprint != ca->FingerprintSHA256 && !options.ForceRenew &&
      !rotationAccepted(issuer, certificate, state.PrivateCA)) {
    return refuseLocally("the CA " + base::Quote(ca->DisplayName()) +
                         " was replaced since this certificate was issued (fingerprint changed); "
                         "review the CA, then use Renew now to accept it");
  }
  const std::vector<std::string> dns = certificate.domains;
  base::Result<std::vector<config::IPAddress>> ips = privateca::ParseIPs(settings.ip_addresses);
  if (!ips) return refuseLocally(ips.error().message());

  // In the requesting phase a saved request already exists, so this block is skipped and the same
  // CSR and key are used again. Without the test, each retry would create another key.
  if (state.Phase != kPhaseRequesting) {
    // What the new request carries over from the state it replaces. Material the new state no
    // longer names is removed only once that state is saved.
    std::string previousThumbprint = state.PreviousThumbprint;
    std::optional<IssuedRecord> previous = state.Previous;
    std::optional<IssuedRecord> dropped;
    std::string abandonedKey;
    // Shifts the generations by one: with C issued and B kept as previous, the new request keeps C
    // as previous and B is dropped. B has to be moved out before previous is overwritten.
    if (state.Phase == kPhaseIssued && state.Facts.has_value()) {
      previousThumbprint = state.Facts->Thumbprint;
      dropped = std::move(previous);
      previous = issuedRecord(state);
    } else if (state.Phase == kPhaseRevoked && state.Facts.has_value()) {
      // A revoked certificate passes on its thumbprint but does not become the previous record.
      previousThumbprint = state.Facts->Thumbprint;
    } else if (state.Phase == kPhaseFailed || state.Phase == kPhaseUncertain ||
               state.Phase == kPhaseCreatingOrder) {
      // The key of an attempt that led to no certificate is noted for removal, while the previous
      // record is kept.
      abandonedKey = state.KeyRef;
    }

    sendProgress(options.Progress, kEventPrivateCARequestCreating,
                 "Creating key pair and certificate request");
    // Sixteen random bytes give a generation name of 32 hex digits, which goes into the key
    // reference and the certificate file name.
    std::array<uint8_t, 16> bytes{};
    if (base::Status s = o_.Random(bytes); !s) return refuse(s.error());
    const std::string generation = base::Hex(bytes);
    std::string keyRef;
    std::vector<uint8_t> csr;
    bool storedKey = false;
    // The engine makes its own key only when neither external part is supplied; one part alone is
    // refused below.
    if (options.CSR.empty() && options.ExternalKeyRef.empty()) {
      // The key's PEM is wiped when `made` goes out of scope, on every path.
      base::Result<generatedKey> made =
          newKeyAndRequest(certificate.key_type, dns, *ips, certificate.omit_common_name);
      if (!made) return refuse(made.error());
      keyRef = std::string(kCertificateKeyPrefix) + certificate.id + ":" + generation;
      // The key is stored before any state names it, so a saved state does not point to a key that
      // was never written.
      if (base::Status s = o_.Secrets->Put(keyRef, made->pem); !s) return refuse(s.error());
      storedKey = true;
      csr = std::move(made->csr);
    } else {
      if (options.CSR.empty() || !options.ExternalKeyRef.starts_with(kJKSKeyPrefix)) {
        return refuse(base::Error("external CSR and key reference must be supplied together"));
      }
      if (!validExternalRequest(options.CSR, dns, certificate.key_type, ips->size())) {
        return refuse(base::Error("external CSR is invalid or its names differ from policy"));
      }
      keyRef = options.ExternalKeyRef;
      csr = options.CSR;
    }

    // Fields not listed start from their defaults: the facts, certificate file, error and attempt
    // count of the old state do not carry over.
    State fresh{.ID = state.ID,
                .RunID = state.RunID,
                .AttemptPrepared = true,
                .Generation = generation,
                .PolicyHash = policyHash,
                .Phase = std::string(kPhaseRequesting),
                .Issuer = std::string(kIssuerPrivateCA),
                .PrivateCA = caState(*ca),
                .CSR = std::move(csr),
                .KeyRef = keyRef,
                .PreviousThumbprint = std::move(previousThumbprint),
                .Previous = std::move(previous)};
    if (base::Status s = save(held, fresh); !s) {
      // The old state stays on disk; a key nobody refers to is not left behind.
      if (storedKey) (void)o_.Secrets->Remove(keyRef);
      return refuse(s.error());
    }
    // state still holds the old key reference and certificate file here, so both removals have to
    // come before it is replaced.
    if (dropped.has_value()) discardRecord(state.KeyRef, state.CertificateFile, *dropped);
    if (!abandonedKey.empty()) removeAttemptKey(abandonedKey, fresh);
    state = std::move(fresh);
  }

  const std::string label = ca->DisplayName();
  sendProgress(options.Progress, kEventPrivateCARequesting,
               "Requesting certificate from Corvane Private CA " + label);
  const std::string profile = config::EffectiveProfile(settings);
  // The CSR comes from the state and the profile from the current settings. As the profile is not
  // part of the policy hash, a changed profile also applies to a request that is being resumed.
  cloud::PrivateCAIssueRequest request{.CSRPEM = privateca::CSRPEM(state.CSR),
                                       .Profile = profile,
                                       .SANs = privateca::SANs(dns, *ips),
                                       .ValidityDays = settings.validity_days};
  // The host name is optional: if it cannot be read, the request goes out without it.
  base::Result<std::string> host = o_.HostName ? o_.HostName() : platform::HostName();
  if (host) request.Hostname = std::move(*host);
  base::Result<privateca::Issued> issued = issuer.Issue(run, ca->ID, request);
  if (!issued) return recorded(held, state, issued.error());

  sendProgress(options.Progress, kEventDownloading, "Validating the issued certificate and chain");
  // The answer is checked against the saved CSR, the names and the CA before anything is written
  // to disk.
  base::Result<privateca::Result> result =
      privateca::ValidateIssued(*issued, *ca, state.CSR, dns, *ips, o_.Clock->Now());
  if (!result) return refuseLocally(result.error().message());
  if (base::Status s = privateca::CheckIssuedProfile(*issued, profile); !s) {
    return refuseLocally(s.error().message());
  }
  if (state.KeyRef.starts_with(kJKSKeyPrefix)) {
    base::Result<certificates::Facts> external =
        validateExternalCertificate(result->FullChainPEM, state.CSR, dns, o_.Clock->Now());
    // The external check knows DNS names only: for a certificate with IP addresses, the checks
    // of the issuance above stand alone.
    if (!external && ips->empty()) return refuseLocally(external.error().message());
  }

  const std::string file = certificateFile(state.ID, state.Generation);
  // The file is written before the state that names it is saved. If this or the renewal date
  // fails, the state remains in the requesting phase, and a later attempt can send the same CSR
  // again.
  if (base::Status s = o_.Files->Write(file, result->FullChainPEM); !s) return refuse(s.error());
  base::Result<base::Time> renewal =
      privateca::RenewalTime(state.Generation, result->Facts.NotBefore, result->Facts.NotAfter,
                             settings.renew_before_days);
  if (!renewal) return refuse(renewal.error());

  // Built anew from the CA that answered, so after an accepted rotation the record names the new
  // CA and its fingerprint.
  PrivateCAState recordedCA = caState(*ca);
  recordedCA.IssuedID = issued->ID;
  recordedCA.Serial = result->Serial;
  recordedCA.Fingerprint = result->Fingerprint;
  recordedCA.NotAfter = result->Facts.NotAfter;
  recordedCA.CRLURL = issued->CRLURL;
  state.CertificateFile = file;
  state.Facts = result->Facts;
  state.PrivateCA = std::move(recordedCA);
  state.Phase = std::string(kPhaseIssued);
  state.NextRenewal = *renewal;
  // Success clears what earlier failures left behind. With AttemptPrepared false, the next renewal
  // does not count as already prepared.
  state.NextAttempt = base::Time();
  state.Error.clear();
  state.Attempts = 0;
  state.PolicyRejected = false;
  state.AttemptPrepared = false;
  // The state in memory is already the issued one, so if saving fails the outcome carries it
  // together with the error.
  if (base::Status s = save(held, state); !s) return refuse(s.error());
  o_.Log.Info("Private CA certificate issued", {{"certificate", certificate.id},
                                                {"ca", ca->ID},
                                                {"serial", result->Serial},
                                                {"not_after", result->Facts.NotAfter}});
  return {state, base::Ok()};
}

}  // namespace corvane::acmeengine
