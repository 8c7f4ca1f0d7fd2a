// Reading, checking and writing the state file "order-<id>.json".
#include <array>
#include <string>
#include <string_view>

#include "acmeengine/engine.h"
#include "base/json/bind.h"
#include "config/identifiers.h"
#include "safeio/patterns.h"

namespace corvane::acmeengine {

namespace {

constexpr std::array<std::string_view, 11> kPhases = {
    kPhaseConfigured, kPhaseCreatingOrder, kPhaseOrderKnown, kPhaseValidating,
    kPhaseFinalizing, kPhaseRequesting,    kPhaseUncertain,  kPhaseFailed,
    kPhaseIssued,     kPhaseRevoking,      kPhaseRevoked};

bool knownPhase(std::string_view phase) {
  for (std::string_view p : kPhases) {
    if (p == phase) return true;
  }
  return false;
}

// Phases in which an order or request exists: its generation, key and request are known.
bool orderPhase(std::string_view phase) {
  return phase == kPhaseOrderKnown || phase == kPhaseValidating || phase == kPhaseFinalizing ||
         phase == kPhaseFailed || phase == kPhaseIssued || phase == kPhaseRevoking ||
         phase == kPhaseRevoked;
}

// Phases in which a certificate was issued and its chain is stored.
bool issuedPhase(std::string_view phase) {
  return phase == kPhaseIssued || phase == kPhaseRevoking || phase == kPhaseRevoked;
}

bool certificateKey(std::string_view ref) {
  return ref.starts_with(kCertificateKeyPrefix) || ref.starts_with(kJKSKeyPrefix);
}

bool generationKnown(const State& s) {
  return !s.CSR.empty() && !s.KeyRef.empty() && config::ValidID(s.Generation) &&
         s.PolicyHash.size() == 64;
}

constexpr std::string_view kIncompleteOrder = "incomplete persisted order state";
constexpr std::string_view kNotCertificateKey =
    "persisted order state names a key reference that is not a certificate key";

// The consistency checks of a decoded state, in order; the first failure wins.
base::Status checkState(const State& s, std::string_view id) {
  if (s.ID != id) return base::Fail("order state identity mismatch");
  if (!s.RunID.empty() && !validRunID(s.RunID)) {
    return base::Fail("invalid persisted renewal run identity");
  }
  if (!s.Issuer.empty() && s.Issuer != kIssuerPrivateCA) {
    return base::Fail("unknown persisted certificate issuer");
  }
  if (!knownPhase(s.Phase)) return base::Fail("unknown persisted order phase");
  const bool privateCA = s.Issuer == kIssuerPrivateCA;
  if (orderPhase(s.Phase)) {
    if (!generationKnown(s)) return base::Fail(std::string(kIncompleteOrder));
    if (!certificateKey(s.KeyRef)) return base::Fail(std::string(kNotCertificateKey));
    // A new-order request that the CA refused with a problem document fails without an order,
    // so a failed ACME state may have no order URL.
    const bool refusedOrder = s.Phase == kPhaseFailed && s.OrderURL.empty();
    if (!privateCA && !refusedOrder && !config::HTTPS(s.OrderURL)) {
      return base::Fail(std::string(kIncompleteOrder));
    }
    if (privateCA && (!s.PrivateCA.has_value() || !config::ValidUUID(s.PrivateCA->CAID) ||
                      !s.OrderURL.empty())) {
      return base::Fail("incomplete persisted Private CA certificate state");
    }
  }
  if (s.Phase == kPhaseRequesting && (!privateCA || !generationKnown(s))) {
    return base::Fail("incomplete persisted certificate request state");
  }
  if (issuedPhase(s.Phase) && (!safeio::ValidName(s.CertificateFile) || !s.Facts.has_value() ||
                               (s.Phase == kPhaseIssued && s.NextRenewal.IsZero()))) {
    return base::Fail("incomplete persisted certificate state");
  }
  if (!s.KeyRef.empty() && !certificateKey(s.KeyRef)) {
    return base::Fail(std::string(kNotCertificateKey));
  }
  if (s.Previous.has_value()) {
    const IssuedRecord& r = *s.Previous;
    if (!config::ValidID(r.Generation) || !certificateKey(r.KeyRef) ||
        !safeio::ValidName(r.CertificateFile) || !r.Facts.has_value() || r.NextRenewal.IsZero()) {
      return base::Fail("incomplete persisted previous certificate state");
    }
  }
  return base::Ok();
}

}  // namespace

base::Result<State> Engine::Load(std::string_view id) const {
  base::Result<std::shared_ptr<const State>> shared = LoadShared(id);
  if (!shared) return base::Fail(std::move(shared.error()));
  return **shared;
}

base::Result<std::shared_ptr<const State>> Engine::LoadShared(std::string_view id) const {
  if (!config::ValidID(id)) return base::Fail("invalid certificate ID");
  base::Result<std::shared_ptr<const State>> loaded = states_.Share(
      *o_.Files, orderFile(id), kMaxStateBytes,
      [id](const std::string& data) -> base::Result<State> {
        State state;
        if (base::Status s = base::json::Strict(data, state, kMaxStateBytes); !s) {
          return base::Fail(std::move(s.error()));
        }
        if (base::Status s = checkState(state, id); !s) return base::Fail(std::move(s.error()));
        return state;
      });
  if (!loaded && loaded.error().Is(safeio::kErrNotExist)) {
    return std::make_shared<const State>(
        State{.ID = std::string(id), .Phase = std::string(kPhaseConfigured)});
  }
  return loaded;
}

base::Status Engine::save(const Locked& /*held*/, State& state) {
  state.UpdatedAt = o_.Clock->Now();
  // Only loaded states are saved, and Load refuses such ids; this keeps a caller's mistake from
  // writing a file under a name that Load can never read back.
  if (!config::ValidID(state.ID)) return base::Fail("invalid certificate ID");
  const std::string name = orderFile(state.ID);
  base::Status written = o_.Files->Write(name, EncodeState(state));
  states_.Forget(name);
  return written;
}

}  // namespace corvane::acmeengine
