// Attempt bookkeeping (run identifiers, prepared attempts) and the clean-up of superseded and
// abandoned key material.
#include <string_view>
#include <utility>

#include "acmeengine/engine.h"
#include "safeio/patterns.h"

namespace corvane::acmeengine {

namespace {

// No issuance in flight: a new attempt on such a state draws a new run identifier.
bool idle(std::string_view phase) {
  return phase == kPhaseConfigured || phase == kPhaseIssued || phase == kPhaseRevoked;
}

}  // namespace

Engine::Engine(EngineOptions options) : o_(std::move(options)) {}

Engine::Locked Engine::Lock() { return Locked(std::unique_lock(mu_)); }

std::optional<Engine::Locked> Engine::TryLock() {
  // try_to_lock never waits: if another holder has the mutex, the result is an empty optional
  // instead of a blocked caller.
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return Locked(std::move(lock));
}

// The lock is held from load to save, so no other holder can change the state in between. A failed
// load returns an empty State with the error; a failed preparation returns the loaded state with
// it.
Outcome Engine::BeginAttempt(std::string_view id) {
  Locked held = Lock();
  base::Result<State> loaded = Load(id);
  if (!loaded) return {State{}, base::Fail(std::move(loaded.error()))};
  Outcome out{std::move(*loaded), base::Ok()};
  out.status = prepareAttempt(held, out.state);
  return out;
}

base::Status Engine::prepareAttempt(const Locked& held, State& state) {
  // A valid identifier is kept while an attempt is prepared or in flight, so repeated calls write
  // nothing. With AttemptPrepared false, "validating" returns here, but "issued" goes on to draw a
  // new identifier.
  if (validRunID(state.RunID) && (state.AttemptPrepared || !idle(state.Phase))) return base::Ok();
  if (base::Status s = assignRunID(state, o_.Random); !s) return s;
  // Set before the save so that the stored state carries the flag and the next call returns early.
  state.AttemptPrepared = true;
  return save(held, state);
}

Outcome Engine::EnsureRunID(std::string_view id) {
  Locked held = Lock();
  base::Result<State> loaded = Load(id);
  if (!loaded) return {State{}, base::Fail(std::move(loaded.error()))};
  Outcome out{std::move(*loaded), base::Ok()};
  if (validRunID(out.state.RunID)) return out;
  if (base::Status s = assignRunID(out.state, o_.Random); !s) {
    out.status = std::move(s);
    return out;
  }
  // An identifier given to an idle state does not count as a prepared attempt, so prepareAttempt
  // will replace it later: "issued" stores false, "validating" stores true.
  out.state.AttemptPrepared = !idle(out.state.Phase);
  out.status = save(held, out.state);
  return out;
}

void Engine::discardRecord(std::string_view currentKeyRef, std::string_view currentFile,
                           const IssuedRecord& record) const {
  // Key and file are judged separately, so one can go while the other stays. A reference without
  // the certificate prefix, such as "jks:other", is left alone.
  if (record.KeyRef != currentKeyRef && record.KeyRef.starts_with(kCertificateKeyPrefix)) {
    (void)o_.Secrets->Remove(record.KeyRef);
  }
  if (!record.CertificateFile.empty() && record.CertificateFile != currentFile &&
      safeio::ValidName(record.CertificateFile)) {
    (void)o_.Files->Remove(record.CertificateFile);
  }
}

void Engine::removeAttemptKey(std::string_view ref, const State& state) const {
  if (!ref.starts_with(kCertificateKeyPrefix)) return;
  // The superseded record still refers to this key, so removing it would leave Previous pointing
  // at nothing.
  if (state.Previous.has_value() && state.Previous->KeyRef == ref) return;
  (void)o_.Secrets->Remove(ref);
}

}  // namespace corvane::acmeengine
