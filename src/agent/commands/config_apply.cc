// Configuration apply: the one path by which a validated candidate becomes the next revision of
// the live configuration, with the identity checks that keep a started certificate's issuance,
// the platform endpoint and the tenant of the reporting state from changing behind their backs.
#include "agent/commands/config_apply.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "acmeengine/policy_hash.h"
#include "acmeengine/private_ca_issuer.h"
#include "agent/core/agent.h"
#include "agent/core/answers.h"
#include "agent/renewal/renewal_plan.h"
#include "base/format.h"
#include "base/json/bind.h"
#include "base/strings.h"
#include "config/accessors.h"
#include "config/challenge.h"
#include "config/secret_refs.h"
#include "platform/host_path.h"

namespace corvane::agent {
namespace {

// Deep equality of two configuration records: every field, nested values included.
template <class T>
bool sameRecord(const T& a, const T& b) {
  // Comparing the serialised form covers nested records without a hand-written comparison that
  // would need an update for each new field.
  return base::json::Marshal(a) == base::json::Marshal(b);
}

// Keys and values point into the given vector, which must outlive the map and stay unmodified. If
// an ID occurs twice, the first record wins.
template <class T>
std::map<std::string_view, const T*> byID(const std::vector<T>& items) {
  std::map<std::string_view, const T*> out;
  for (const T& item : items) out.emplace(item.id, &item);
  return out;
}

// All three conditions must hold: a state in the configured phase that already has a run or a
// generation counts as started.
bool freshState(const acmeengine::State& state) {
  return state.RunID.empty() && state.Generation.empty() &&
         state.Phase == acmeengine::kPhaseConfigured;
}

}  // namespace

// Looks only at the last path component, split at either kind of slash, and ignores case:
// "C:\certs\Site.PFX" is protected, while "store.jks.bak" and "/x.pfx/readme" are not.
bool protectedFileMonitor(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string extension = base::ToLowerASCII(name.substr(dot));
  return extension == ".pfx" || extension == ".p12" || extension == ".jks";
}

// Identifies the keystore by the first jks output found, in the order of the certificate's plan
// IDs and then of the plan's outputs. Plan, output, path and alias all enter the string, so
// changing one of them counts as a move. Plan IDs without a deployment are passed over, and the
// result is empty when there is no jks output.
std::string jksKeyLocation(const config::Config& config, const config::Certificate& certificate) {
  for (const std::string& plan_id : config::PlanIDs(certificate)) {
    for (const config::Deployment& plan : config.deployments) {
      if (plan.id != plan_id) continue;
      for (const config::Output& output : plan.outputs) {
        if (output.kind != "jks") continue;
        const std::string path = platform::PathKey(
            platform::CleanPath(platform::JoinPath(output.directory, output.name + ".jks")));
        return plan.id + ":" + output.id + ":" + path + ":" + output.alias;
      }
    }
  }
  return {};
}

// A secret is dropped when its monitor is gone or now watches an unprotected file, such as after a
// change from a.pfx to a.pem. Only the new path is tested, so a monitor that stays on a.pem is
// listed as well, whether or not a secret was ever stored for it.
std::vector<std::string> removedFileMonitorSecrets(const config::Config& previous,
                                                   const config::Config& next) {
  const auto kept = byID(next.file_monitors);
  std::vector<std::string> dropped;
  for (const config::FileMonitor& monitor : previous.file_monitors) {
    const auto it = kept.find(monitor.id);
    if (it == kept.end() || !protectedFileMonitor(it->second->path)) {
      dropped.push_back(config::FileMonitorSecretRef(monitor.id));
    }
  }
  return dropped;
}

// Works per name: a workflow going from secrets {a, b} to {b} loses only a, and a removed workflow
// loses both. A workflow saved under a new ID counts as removed under the old one.
std::vector<std::string> removedWorkflowSecrets(const config::Config& previous,
                                                const config::Config& next) {
  const auto kept = byID(next.workflows);
  std::vector<std::string> dropped;
  for (const config::Workflow& workflow : previous.workflows) {
    const auto it = kept.find(workflow.id);
    for (const std::string& name : workflow.secret_refs) {
      const bool listed = it != kept.end() && std::ranges::find(it->second->secret_refs, name) !=
                                                  it->second->secret_refs.end();
      if (!listed) dropped.push_back(config::WorkflowSecretRef(workflow.id, name));
    }
  }
  return dropped;
}

base::Status Agent::validateWorkflows(const config::Config& candidate) {
  // The copy needs a name of its own, because the map below points into it until the loop ends.
  const config::Config live = Config();
  const auto stored = byID(live.workflows);
  for (const config::Workflow& workflow : candidate.workflows) {
    const auto it = stored.find(workflow.id);
    // A workflow stored unchanged was accepted when it was saved: it is checked again without
    // resolving its variable references, so an edit elsewhere never strands it.
    const bool unchanged = it != stored.end() && sameRecord(*it->second, workflow);
    base::Status valid = unchanged ? neighbours.workflows->Validate(workflow)
                                   : neighbours.workflows->ValidateForSave(workflow);
    if (!valid)
      return base::Fail(base::Wrapf(valid.error(), "workflow {}", base::Quote(workflow.id)));
  }
  return base::Ok();
}

// Allows a private CA certificate to change its CA, provided the IDs differ by more than case and
// provisioning has accepted this very move for this certificate. Anything else is left to the
// ordinary identity check.
bool Agent::rotationIdentityAllowedLocked(const config::Certificate& previous,
                                          const config::Certificate& next,
                                          const acmeengine::State& issued) {
  if (!previous.private_ca || !next.private_ca) return false;
  const std::string& from = previous.private_ca->ca_id;
  const std::string& to = next.private_ca->ca_id;
  if (base::EqualFoldASCII(from, to)) return false;
  if (!neighbours.provisioning->rotationAcceptedLocked(*this, next.id, from, to)) return false;
  // Hashes the proposed certificate as if it were still under the old CA. A match with the
  // previous or the issued policy shows that the CA is the only identity change; a move combined
  // with another change to the hashed policy matches neither and is refused.
  const std::string before_move = acmeengine::RotatedPolicyHash(next, from);
  return before_move == acmeengine::PrivateCAPolicyHash(previous) ||
         before_move == issued.PolicyHash;
}

// Compares the candidate with cfg and the stored issuance states, and returns the first refusal
// without changing anything. It reads cfg and state directly, so the caller must hold mu.
base::Status Agent::validateIssuanceIdentity(const config::Config& next) {
  const auto current_accounts = byID(cfg.accounts);
  const auto next_accounts = byID(next.accounts);
  const auto next_certificates = byID(next.certificates);
  const auto current_certificates = byID(cfg.certificates);

  // Pass A: an ID new to the configuration must not inherit issuance state it does not own.
  for (const config::Certificate& certificate : next.certificates) {
    if (current_certificates.contains(certificate.id) ||
        state.reporting_runs.contains(certificate.id)) {
      continue;
    }
    base::Result<acmeengine::State> stored = neighbours.issuance->LoadFull(certificate.id);
    // A state that cannot be read cannot be shown to be fresh, so the new ID is refused.
    if (!stored) return base::Fail(std::string(kNewIDUnreadableText));
    if (!freshState(*stored)) return base::Fail(std::string(kNewIDUnownedStateText));
  }

  // Pass B: a started certificate keeps its issuer, its identity and its keystore, and leaves only
  // through workflow deletion.
  for (const config::Certificate& current : cfg.certificates) {
    base::Result<acmeengine::State> stored = neighbours.issuance->LoadFull(current.id);
    const bool has_run = state.reporting_runs.contains(current.id);
    const auto kept = next_certificates.find(current.id);
    if (kept == next_certificates.end()) {
      // Removal needs proof that nothing has started: a readable, fresh state and no reporting
      // run.
      if (!stored || has_run || !freshState(*stored)) {
        return base::Fail(std::string(kStartedRemovalText));
      }
      continue;
    }
    if (!stored || stored->PolicyHash.empty()) continue;  // nothing issued yet
    const config::Certificate& proposed = *kept->second;
    if (config::IssuerKind(current) != config::IssuerKind(proposed)) {
      return base::Fail(std::string(kIssuerChangeText));
    }
    if (config::IssuerKind(current) == config::kIssuerPrivateCA) {
      if (stored->Phase == acmeengine::kPhaseRequesting) continue;
      // The proposed policy may equal the live one, return to the issued one, or be an accepted
      // rotation. With H1 issued and H2 live, H1 and H2 pass, while H3 passes only as a rotation.
      const std::string next_hash = acmeengine::PrivateCAPolicyHash(proposed);
      if (next_hash != acmeengine::PrivateCAPolicyHash(current) &&
          next_hash != stored->PolicyHash &&
          !rotationIdentityAllowedLocked(current, proposed, *stored)) {
        return base::Fail(std::string(kPrivateCAIdentityText));
      }
      continue;
    }
    // Each certificate is paired with the account from its own configuration, so an account edited
    // under the same ID is hashed with its new content.
    const auto current_account = current_accounts.find(current.account_id);
    const auto next_account = next_accounts.find(proposed.account_id);
    if (current_account == current_accounts.end() || next_account == next_accounts.end()) {
      return base::Fail(std::string(kACMEIdentityUnavailableText));
    }
    const std::string next_hash = acmeengine::PolicyHash(proposed, *next_account->second);
    if (next_hash != acmeengine::PolicyHash(current, *current_account->second) &&
        next_hash != stored->PolicyHash) {
      return base::Fail(std::string(kACMEIdentityText));
    }
    // The second condition covers what the comparison misses: when neither configuration has a jks
    // output the locations are equal, yet a key reference starting with "jks:" still needs a
    // keystore.
    const std::string next_location = jksKeyLocation(next, proposed);
    if (jksKeyLocation(cfg, current) != next_location ||
        (stored->KeyRef.starts_with("jks:") && next_location.empty())) {
      return base::Fail(std::string(kJKSLocationText));
    }
  }
  return base::Ok();
}

// Runs with mu held, and configApply also holds work. Every check comes before the replacement, so
// a refused candidate leaves the live configuration and its secrets as they were.
ipc::Response Agent::applyConfigLocked(config::Config next) {
  if (base::Status ready = persistenceReadyLocked(); !ready) {
    return bad("storage", ready.error().message());
  }
  // The candidate must build on the live revision. If two editors both start from 7, the first
  // save makes it 8 and the second is refused instead of overwriting the first.
  if (next.revision != cfg.revision) return bad("conflict", std::string(kStaleRevisionText));
  if (base::Status kept = config::CheckChallengeChanges(cfg, next); !kept) {
    return bad("invalid", kept.error().message());
  }
  if (next.api_base != cfg.api_base) return bad("conflict", std::string(kAPIBaseChangeText));
  if (next.policy_organization_id != cfg.policy_organization_id &&
      hasTenantBoundReportingStateLocked()) {
    return bad("conflict", std::string(kTenantChangeText));
  }
  if (base::Status identity = validateIssuanceIdentity(next); !identity) {
    return bad("conflict", identity.error().message());
  }
  // Both lists must be computed here, while cfg is still the old configuration and next has not
  // been moved away.
  const std::vector<std::string> monitor_secrets = removedFileMonitorSecrets(cfg, next);
  const std::vector<std::string> workflow_secrets = removedWorkflowSecrets(cfg, next);
  next.revision = cfg.revision + 1;

  base::Status saved = replaceConfigLocked(
      std::move(next), [&](const config::Config& live, const config::Config& adopted) {
        logWorkflowConfigurationLocked(live, adopted);
        rescheduleLocked(live, adopted);
      });
  if (!saved) {
    // An uncertain write made the new document live; the latch now stops all work until a
    // restart, which reads whichever the file holds.
    if (saved.error().Is(errConfigPersistenceUncertain)) {
      // Returns before any secret is removed, since a restart may bring back the old document,
      // which still refers to them.
      return bad("storage", saved.error().message());
    }
    Log.Error("configuration save failed", {{"error", saved.error().message()}});
    return bad("storage", std::string(kConfigNotSavedText));
  }

  // Secrets go only after a successful save; removing them earlier would leave the old
  // configuration without them if the save failed.
  for (const auto* references : {&monitor_secrets, &workflow_secrets}) {
    for (const std::string& reference : *references) {
      if (!Secrets) break;
      // A secret left behind is unreachable without its configuration entry; the change stands.
      if (base::Status removed = Secrets->Remove(reference); !removed) {
        Log.Warn("secret removal after configuration change failed",
                 {{"reference", reference}, {"error", removed.error().message()}});
      }
    }
  }
  // From here on cfg is the adopted configuration, so issuance and the journal receive the new
  // values.
  neighbours.issuance->SetDelegations(cfg.delegations);
  if (Journal) Journal->Retention(cfg.normal_log_days, cfg.debug_log_days);
  Log.Info("Configuration saved",
           {{"normal_log_days", cfg.normal_log_days}, {"debug_log_days", cfg.debug_log_days}});
  // The answer carries the raised revision, which the client must send with its next change.
  return good(cfg);
}

}  // namespace corvane::agent
