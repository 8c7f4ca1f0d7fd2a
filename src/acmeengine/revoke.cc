// Revoke: asks the ACME CA to revoke a certificate's issued leaf.
#include <string>
#include <utility>

#include "acmeengine/engine.h"
#include "acmeengine/failure.h"
#include "acmeengine/policy_hash.h"
#include "certificates/parse.h"
#include "config/accessors.h"

namespace corvane::acmeengine {

namespace {

// Largest chain file read for revocation.
constexpr int64_t kMaxRevokedChainBytes = 1'048'576;

}  // namespace

// The engine lock is held for the whole call, the CA request included. Refusals before the first
// save leave the file as it was; later failures leave it in the revoking phase, from which a new
// call can resume.
Outcome Engine::Revoke(const base::Context& ctx, const config::Certificate& certificate,
                       const config::Account& account) {
  Locked held = Lock();
  base::Result<State> loaded = Load(certificate.id);
  if (!loaded) return {State{}, base::Fail(std::move(loaded.error()))};
  State state = std::move(*loaded);
  auto refuse = [&state](base::Error err) { return Outcome{state, base::Fail(std::move(err))}; };

  // Comes before the issuer and policy checks, so repeating a finished revocation succeeds even
  // after the configuration has changed.
  if (state.Phase == kPhaseRevoked) return {state, base::Ok()};
  if (state.Issuer == kIssuerPrivateCA || config::IssuerKind(certificate) == kIssuerPrivateCA) {
    return refuse(ErrPrivateCARevocation);
  }
  // Revoking is let in as well, so that an interrupted or failed revocation can be tried again.
  if (state.Phase != kPhaseIssued && state.Phase != kPhaseRevoking) {
    return refuse(base::Error("only issued certificates can be revoked"));
  }
  if (PolicyHash(certificate, account) != state.PolicyHash) {
    return refuse(base::Error("certificate policy differs from issuance"));
  }
  // The comparison is strict: at the instant NextAttempt itself the retry runs.
  if (o_.Clock->Now().Before(state.NextAttempt)) {
    return refuse(base::Error("revocation retry is not due"));
  }

  // From here on the state says that revocation was started: issuance holds the certificate and
  // a reset refuses it until a revocation succeeds.
  state.Phase = std::string(kPhaseRevoking);
  if (base::Status s = save(held, state); !s) return refuse(s.error());

  base::Result<std::unique_ptr<acme::Client>> client = Engine::account(held, ctx, account);
  if (!client) return recorded(held, state, client.error());
  base::Result<std::string> chain = o_.Files->Read(state.CertificateFile, kMaxRevokedChainBytes);
  // Chain file errors are returned without recorded(): no attempt is counted and no back-off set.
  if (!chain) return refuse(chain.error());
  base::Result<std::vector<certificates::Certificate>> certs = certificates::Parse(*chain);
  if (!certs) return refuse(certs.error());
  if (base::Status s = (*client)->Revoke(ctx, certs->front().DER()); !s) {
    const auto* problem = s.error().As<acme::Problem>();
    // alreadyRevoked falls through to the final save, which completes a run that ended between the
    // CA's acceptance and that save.
    if (problem == nullptr || !problem->Is("alreadyRevoked")) {
      return recorded(held, state, s.error());
    }
  }

  state.Phase = std::string(kPhaseRevoked);
  state.NextRenewal = base::Time();
  state.NextAttempt = base::Time();
  state.Attempts = 0;
  state.Error.clear();
  base::Status saved = save(held, state);
  return {state, std::move(saved)};
}

}  // namespace corvane::acmeengine
