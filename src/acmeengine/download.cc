// Acceptance of an issued ACME chain: download, preferred chain, checks against the key and
// names, the chain file, the renewal instant, and the state recorded as issued.
#include <string>

#include "acmeengine/acceptance.h"
#include "acmeengine/engine.h"
#include "base/strings.h"
#include "certificates/facts.h"
#include "certificates/parse.h"
#include "certificates/validate.h"
#include "schedule/window.h"

namespace corvane::acmeengine {

// Works on a copy and assigns `state` only after the save succeeds, so on any error the caller
// still holds the state it passed in. Errors are returned unrecorded; the retry bookkeeping is
// left to the caller.
base::Status Engine::download(const Locked& held, const base::Context& ctx, acme::Client& client,
                              State& state, std::string_view certificateURL,
                              const config::Certificate& certificate) {
  base::Result<acme::CertificateChain> fetched = client.GetCertificate(ctx, certificateURL);
  if (!fetched) return base::Fail(std::move(fetched.error()));
  std::string chain = std::move(fetched->pem);
  // Without a preference the chain fetched first stands; with one, it is used only if it turns up
  // among the offered chains and matches.
  if (!certificate.preferred_chain.empty()) {
    base::Result<std::vector<acme::CertificateChain>> all =
        client.GetCertificateChains(ctx, certificateURL);
    if (!all) return base::Fail(std::move(all.error()));
    bool found = false;
    for (acme::CertificateChain& candidate : *all) {
      base::Result<std::vector<certificates::Certificate>> certs =
          certificates::Parse(candidate.pem);
      // An offered chain that does not parse is passed over, so it cannot spoil a later match.
      if (!certs) continue;
      // Compares the issuer of the chain's last certificate: for leaf, intermediate A, that is the
      // issuer named in A, not A itself. The text must match exactly, and the first match wins.
      if (certificates::From(certs->back()).Issuer == certificate.preferred_chain) {
        chain = std::move(candidate.pem);
        found = true;
        break;
      }
    }
    if (!found) return base::Fail("preferred chain unavailable");
  }

  const base::Time now = o_.Clock->Now();
  base::Result<certificates::Facts> facts = [&]() -> base::Result<certificates::Facts> {
    // A Java keystore key is held outside the engine, so the chain is checked against the saved
    // request instead of a private key.
    if (state.KeyRef.starts_with(kJKSKeyPrefix)) {
      return validateExternalCertificate(chain, state.CSR, certificate.domains, now);
    }
    // Wiped when it goes out of scope, on every path.
    base::Result<base::SecretBuffer> key = o_.Secrets->Get(state.KeyRef);
    if (!key) return base::Fail(std::move(key.error()));
    return certificates::Validate(chain, key->view(), certificate.domains, now);
  }();
  if (!facts) return base::Fail(std::move(facts.error()));

  const std::string file = certificateFile(state.ID, state.Generation);
  // Written before the state is saved, so a saved issued state never names a chain file that was
  // not written.
  if (base::Status s = o_.Files->Write(file, chain); !s) return s;
  base::Result<base::Time> lifetime =
      schedule::Renewal(state.Generation, facts->NotBefore, facts->NotAfter);
  if (!lifetime) return base::Fail(std::move(lifetime.error()));

  base::Result<std::vector<certificates::Certificate>> certs = certificates::Parse(chain);
  if (!certs) return base::Fail(std::move(certs.error()));
  RenewalInfo record;
  {
    // The query gets its own deadline within `ctx`. Its failures end up in the record, so they do
    // not stop the issuance.
    auto [query, cancel] = base::WithTimeout(ctx, kRenewalInfoLimit);
    record = checkRenewalInfo(query, &client, base::Ok(), certs->front(), state.ID,
                              base::ToLowerASCII(facts->SHA256), std::nullopt, now);
    cancel();
  }

  State issued = state;
  issued.CertificateFile = file;
  // Moves the facts out; the fingerprint and validity dates were read from them above.
  issued.Facts = std::move(*facts);
  issued.Phase = std::string(kPhaseIssued);
  // The CA's renewal information decides when it yields an instant, otherwise the lifetime-based
  // one does.
  issued.NextRenewal = RenewalAt(record, issued).value_or(*lifetime);
  issued.NextAttempt = base::Time();
  issued.Error.clear();
  issued.Attempts = 0;
  issued.PolicyRejected = false;
  issued.AttemptPrepared = false;
  if (base::Status s = save(held, issued); !s) return s;
  state = std::move(issued);

  // The issuance is already saved and `NextRenewal` set, so a failure here is logged, not
  // returned.
  if (base::Status s = saveRenewalInfo(held, state.ID, record); !s) {
    o_.Log.Warn("ACME renewal information could not be recorded; the renewal pass asks again",
                {{"certificate", state.ID}, {"error", s.error()}});
  }
  return base::Ok();
}

}  // namespace corvane::acmeengine
