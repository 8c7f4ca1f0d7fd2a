// Recording a failed issuance or revocation step in the certificate's state.
#include <string>

#include "acmeengine/engine.h"
#include "acmeengine/failure.h"
#include "acmeengine/private_ca_errors.h"
#include "cloud/private_ca.h"
#include "schedule/window.h"

namespace corvane::acmeengine {

namespace {

// The earliest retry a CA or the platform asked for: the Retry-After of an ACME rate limit, or
// the retry-after of a private CA issuance refusal, which wins when both are present.
base::Duration retryAfter(const base::Error& cause) {
  base::Duration after{};
  if (const auto* p = cause.As<acme::Problem>(); p != nullptr && p->Is("rateLimited")) {
    after = p->retry_after;
  }
  if (const auto* refused = cause.As<cloud::PrivateCAIssueError>();
      refused != nullptr && refused->RetryAfter > base::Duration()) {
    after = refused->RetryAfter;
  }
  return after;
}

}  // namespace

base::Error Engine::recordFailure(const Locked& held, State& state, const base::Error& cause,
                                  std::string_view phase) {
  if (phase.empty()) phase = state.Phase;
  state.Attempts++;
  state.Error = failureMessage(phase, cause);
  o_.Log.Debug(
      "ACME operation failed",
      {{"certificate", state.ID}, {"phase", phase}, {"summary", state.Error}, {"cause", cause}});
  if (const auto* f = cause.As<orderFailure>()) state.PolicyRejected = f->policy;
  const base::Time now = o_.Clock->Now();
  state.NextAttempt = schedule::Retry(state.ID, state.Attempts, now, retryAfter(cause));
  if (const auto* u = cause.As<PrivateCAUnavailableError>();
      u != nullptr && u->RetryAt.After(state.NextAttempt)) {
    state.NextAttempt = u->RetryAt;
  }
  std::string text = state.Error;
  if (base::Status saved = save(held, state); !saved) {
    text += "\n" + saved.error().message();
  }
  return base::Error::Wrapping(std::move(text), cause);
}

}  // namespace corvane::acmeengine
