// `register`: connects the agent to the platform with an API key an administrator holds. The key
// is proved against the platform first, then stored with the origin in the configuration as one
// transition that is rolled back when either half fails.
//
// The proof is made with a candidate key, not yet the agent's credential, so it goes through
// Cloud.unobserved(): a refused registration leaves the wait for approval as it was. Once the key
// is kept, its proof is the first answer about the agent's new credential and counts as one.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/commands/dispatch.h"
#include "agent/connection/credential_custody.h"
#include "agent/core/agent.h"
#include "agent/renewal/renewal_plan.h"
#include "base/build_settings.h"
#include "base/json/secret_text.h"
#include "cloud/endpoints.h"
#include "cloud/enrollment.h"
#include "config/load.h"

namespace corvane::agent {
namespace {

struct RegisterPayload {
  std::string api_base;
  base::json::SecretText credential;

  static const base::json::Table<RegisterPayload>& JsonTable() {
    static const base::json::Table<RegisterPayload> table{
        base::json::Field("api_base", &RegisterPayload::api_base),
        base::json::Field("credential", &RegisterPayload::credential),
    };
    return table;
  }
};

bool keyCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The platform's prefix, then a non-empty run of key characters, a dot and another non-empty run.
bool apiKeyForm(std::string_view key) {
  if (!key.starts_with(build::kAPIKeyPrefix)) return false;
  key.remove_prefix(build::kAPIKeyPrefix.size());
  const size_t dot = key.find('.');
  if (dot == 0 || dot == std::string_view::npos || dot + 1 == key.size()) return false;
  for (size_t i = 0; i < key.size(); i++) {
    if (i != dot && !keyCharacter(key[i])) return false;
  }
  return true;
}

// The refusals of the state, checked under `mu`: the latch, a pending credential removal or
// enrollment, and, when the key would replace the stored one, reporting state that belongs to it.
std::optional<ipc::Response> registrationBlockedLocked(Agent& agent, bool replaces_credential) {
  if (!agent.persistenceReadyLocked()) return bad("storage", std::string(kErrNotReadyText));
  if (agent.stateLocked().pending_credential_removal) {
    return bad("conflict", "credential removal is pending; retry unregister before registering");
  }
  if (agent.stateLocked().pending_enrollment) {
    return bad("conflict",
               "an install-token enrollment is incomplete; finish it or unregister before "
               "registering another credential");
  }
  if (replaces_credential && agent.hasTenantBoundReportingStateLocked()) {
    return bad("conflict",
               "certificate reporting state belongs to the current credential; unregister before "
               "replacing it");
  }
  return std::nullopt;
}

}  // namespace

ipc::Response Agent::registerAgent(const base::Context& ctx, const ipc::Request& request) {
  RegisterPayload decoded;
  if (base::Status s = payload(request.payload.view(), decoded); !s) {
    return bad("invalid", s.error().message());
  }
  const base::SecretBuffer& key = decoded.credential.buffer();
  if (!apiKeyForm(key.view())) return bad("invalid", "expected a Corvane API key");
  base::Result<std::string> requested = cloud::Origin(decoded.api_base);
  if (!requested) return bad("invalid", requested.error().message());
  const std::string origin = std::move(*requested);

  std::unique_lock held(work, std::try_to_lock);
  if (!held.owns_lock()) return bad("busy", "agent is working");

  const config::Config before = Config();
  const std::string current_origin = cloud::Origin(before.api_base).value_or("");

  base::Result<base::SecretBuffer> existing = Secrets->Get(cloudCredentialRef(before.api_base));
  if (!existing && !existing.error().Is(safeio::kErrNotExist)) {
    return bad("storage", "stored platform credential could not be read");
  }
  if (existing && existing->empty()) {
    return bad("storage", "stored platform credential is invalid; unregister before registering");
  }
  if (existing && origin != current_origin) {
    return bad("conflict", "disconnect explicitly before changing API origin");
  }
  const bool replaces_credential = !(existing && origin == current_origin && *existing == key);
  if (existing) existing->Clear();

  {
    const std::lock_guard lock(mu);
    if (std::optional<ipc::Response> blocked =
            registrationBlockedLocked(*this, replaces_credential)) {
      return std::move(*blocked);
    }
  }

  if (base::Status proved = cloud::Validate(Cloud.unobserved(), ctx, origin, key); !proved) {
    return bad("auth", proved.error().message());
  }

  // The state may have changed while the platform was asked: the checks hold again from here.
  std::unique_lock lock(mu);
  if (std::optional<ipc::Response> blocked =
          registrationBlockedLocked(*this, replaces_credential)) {
    return std::move(*blocked);
  }

  config::Config next = cfg;
  next.api_base = origin;
  const std::string policy_dropped = config::DisableStaleAssignmentPolicy(next);
  next.revision++;

  const std::string reference = cloudCredentialRef(origin);
  base::Result<base::SecretBuffer> read_prior = Secrets->Get(reference);
  if (!read_prior && !read_prior.error().Is(safeio::kErrNotExist)) {
    return bad("storage", "target credential storage could not be read");
  }
  base::SecretBuffer prior = read_prior ? std::move(*read_prior) : base::SecretBuffer();
  const bool prior_present = !prior.empty();
  const bool credential_changed = !(prior_present && prior == key);

  if (credential_changed) {
    if (base::Status stored = replaceCredentialVerified(reference, key, prior, prior_present);
        !stored) {
      if (persistence.stateUncertain) return bad("storage", stored.error().message());
      return bad("storage", "credential protection failed; prior credential was retained");
    }
  }

  if (base::Status saved = replaceConfigLocked(std::move(next)); !saved) {
    const bool uncertain = saved.error().Is(errConfigPersistenceUncertain);
    // On an uncertain save to a new base the new key stays with the configuration the rule made
    // live; everywhere else the prior key goes back.
    if (credential_changed && (!uncertain || origin == before.api_base)) {
      if (base::Status restored = restoreCredentialVerified(reference, prior, prior_present);
          !restored) {
        return bad("storage", restored.error().message());
      }
    }
    return bad("storage", saved.error().message());
  }

  resetBrandingLocked();
  resetPrivateCALocked();
  resetPlatformAccountsLocked();
  resetAssignmentsLocked();
  clearCredentialRejectionLocked();
  if (!policy_dropped.empty()) {
    Log.Warn(
        "Automatic application of dashboard-assigned workflows was turned off by the new platform "
        "connection",
        {{"reason", policy_dropped}});
    assignmentPolicyNoticeLocked(policy_dropped);
  }
  const base::Time renewal_before = state.next_renewal_check;
  if (renewalCheckSoonLocked(clock->Now())) {
    // Moved forward in memory by renewalCheckSoonLocked; put back by the rule when not written.
    const base::Time soon = std::exchange(state.next_renewal_check, renewal_before);
    if (base::Status s = changeStateLocked<&State::next_renewal_check>(
            [&](State& live) { live.next_renewal_check = soon; });
        !s) {
      Log.Warn(
          "renewal check schedule persistence failed; installed certificates are reported at the "
          "next scheduled pass",
          {{"error", s.error()}});
    }
  }
  // The platform accepted the key now kept: an approval it waited for has come.
  const std::string_view route = cloud::kValidateEndpoint.route;
  const bool approved = noteApprovedLocked(route);
  if (approved) persistApprovalLocked();
  lock.unlock();
  if (approved) {
    wake();
    approvalEvents(false, true, route);
  }
  return good(std::string("API key validated and saved"));
}

}  // namespace corvane::agent
