// The platform credential as the work pass and the commands see it, and the readiness check that
// the persistence latch answers.
#include <chrono>
#include <string>

#include "agent/core/agent.h"
#include "base/secret_buffer.h"

namespace corvane::agent {
namespace {

// How long the platform credential's re-check waits after a rejection.
constexpr base::Duration kCredentialRecheck = std::chrono::minutes(15);

std::string cloudRef(std::string_view api_base) { return "cloud:" + std::string(api_base); }

}  // namespace

// Asks the secret store on every call and caches nothing. A not-exist error means absent, any
// other error means unreadable, and a stored but empty secret counts as absent yet readable. The
// caller holds `mu`.
Agent::CredentialState Agent::credentialStateLocked(std::string_view api_base) {
  if (api_base.empty() || persistence.stateUncertain || state.pending_credential_removal ||
      state.pending_enrollment || !Secrets) {
    return {};
  }
  base::Result<base::SecretBuffer> key = Secrets->Get(cloudRef(api_base));
  if (!key) {
    if (key.error().Is(safeio::kErrNotExist)) return {};
    return {.present = false, .unreadable = true};
  }
  return {.present = !key->empty(), .unreadable = false};
}

bool Agent::credentialPresent(std::string_view api_base) {
  std::lock_guard lock(mu);
  // Drops the unreadable flag, so a key that could not be read answers false just like a missing
  // one.
  return credentialStateLocked(api_base).present;
}

bool Agent::credentialSuspended() {
  std::lock_guard lock(mu);
  return state.credential_rejected.has_value();
}

base::Status Agent::persistenceReady() {
  std::lock_guard lock(mu);
  return persistenceReadyLocked();
}

base::Status Agent::persistenceReadyLocked() {
  if (persistence.stateUncertain) return base::Fail(std::string(kErrNotReadyText));
  return base::Ok();
}

bool Agent::hasTenantBoundReportingStateLocked() const {
  if (state.legacy_unowned_reporting) return true;
  if (!state.outbox.empty()) return true;
  for (const auto& [id, delivery] : state.deliveries) {
    // A discarded delivery still counts while its report is pending.
    if (delivery.pending_report || !delivery.discarded) return true;
  }
  for (const auto& [id, run] : state.reporting_runs) {
    if (!run.discarded) return true;
  }
  return false;
}

void Agent::recordCredentialRejectionLocked(int64_t status, std::string_view route) {
  // The first rejection stands until clearCredentialRejectionLocked: a repeat neither changes the
  // time, status or route, nor pushes the re-check back, nor logs again.
  if (state.credential_rejected) return;
  const base::Time now = clock->Now();
  state.credential_rejected =
      CredentialRejection{.at = now, .status = status, .route = std::string(route)};
  credential.recheckNext = now.Add(kCredentialRecheck);
  Log.Error(
      "The platform rejected this agent's credential; cloud work is paused until the key "
      "validates again or is replaced",
      {{"status", status}, {"route", route}});
}

void Agent::clearCredentialRejectionLocked() {
  state.credential_rejected.reset();
  credential.recheckNext = base::Time();
}

}  // namespace corvane::agent
