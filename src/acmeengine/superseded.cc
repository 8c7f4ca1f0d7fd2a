// Ending and tidying generations without a CA: the reset of an abandoned order or request, the
// drop of a superseded generation after delivery, and the keys and files a state still owns.
#include <string>
#include <utility>

#include "acmeengine/engine.h"
#include "safeio/patterns.h"

namespace corvane::acmeengine {

Outcome Engine::ResetOrder(std::string_view id) {
  Locked held = Lock();
  base::Result<State> loaded = Load(id);
  if (!loaded) return {State{}, base::Fail(std::move(loaded.error()))};
  const State state = std::move(*loaded);
  if (state.Phase == kPhaseIssued || state.Phase == kPhaseRevoked ||
      state.Phase == kPhaseRevoking || state.Phase == kPhaseConfigured) {
    return {state,
            base::Fail("only an in-progress, uncertain or failed certificate order can be reset")};
  }

  std::string abandoned = state.KeyRef;
  State reset{.ID = state.ID, .RunID = state.RunID, .Issuer = state.Issuer};
  if (const std::optional<IssuedRecord>& r = state.Previous; r.has_value()) {
    reset.Generation = r->Generation;
    reset.PolicyHash = state.PolicyHash;
    reset.Phase = std::string(kPhaseIssued);
    reset.PrivateCA = r->PrivateCA;
    reset.OrderURL = r->OrderURL;
    reset.CSR = r->CSR;
    reset.KeyRef = r->KeyRef;
    reset.CertificateFile = r->CertificateFile;
    reset.Facts = r->Facts;
    reset.PreviousThumbprint = state.PreviousThumbprint;
    reset.NextRenewal = r->NextRenewal;
    // The restored generation keeps its key.
    if (abandoned == r->KeyRef) abandoned.clear();
  } else {
    reset.Phase = std::string(kPhaseConfigured);
  }
  if (base::Status s = save(held, reset); !s) return {state, std::move(s)};
  if (abandoned.starts_with(kCertificateKeyPrefix)) (void)o_.Secrets->Remove(abandoned);
  return {reset, base::Ok()};
}

base::Result<bool> Engine::DiscardSuperseded(std::string_view id) {
  Locked held = Lock();
  base::Result<State> loaded = Load(id);
  if (!loaded) return base::Fail(std::move(loaded.error()));
  State state = std::move(*loaded);
  if (state.Phase != kPhaseIssued || !state.Previous.has_value()) return false;
  const IssuedRecord superseded = std::move(*state.Previous);
  state.Previous.reset();
  // Saved before anything is removed: a crash in between leaves orphans, never a state that
  // names a removed key or file.
  if (base::Status s = save(held, state); !s) return base::Fail(std::move(s.error()));
  discardRecord(state.KeyRef, state.CertificateFile, superseded);
  return true;
}

OwnedFiles State::RetainedFiles() const {
  OwnedFiles out;
  if (KeyRef.starts_with(kCertificateKeyPrefix)) out.KeyRefs.push_back(KeyRef);
  if (!CertificateFile.empty()) out.Files.push_back(CertificateFile);
  if (Previous.has_value()) {
    if (Previous->KeyRef.starts_with(kCertificateKeyPrefix) && Previous->KeyRef != KeyRef) {
      out.KeyRefs.push_back(Previous->KeyRef);
    }
    if (!Previous->CertificateFile.empty() && Previous->CertificateFile != CertificateFile) {
      out.Files.push_back(Previous->CertificateFile);
    }
  }
  return out;
}

}  // namespace corvane::acmeengine
