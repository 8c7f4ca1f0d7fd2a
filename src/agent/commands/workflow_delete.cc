// workflow.delete: removes one certificate lifecycle (the certificate with the workflow,
// deployment plans, ACME account and DNS-01 delegations that only it uses) and every piece of
// agent-owned data that belongs to it: its state records and jobs, the secrets of what was
// removed and its issuance files.
//
// The configuration is written first; nothing else is touched unless that write succeeded, so a
// failed deletion leaves everything as it was (apart from an uncertain write, which latches).
// `work` and `mu` are held for the whole command, secret and file removals included.
#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "acmeengine/acceptance.h"
#include "acmeengine/account.h"
#include "acmeengine/state.h"
#include "agent/commands/dispatch.h"
#include "agent/commands/payloads.h"
#include "agent/core/agent.h"
#include "config/accessors.h"
#include "config/eab.h"
#include "config/secret_refs.h"
#include "config/validate.h"
#include "dns01/provider.h"

namespace corvane::agent {
namespace {

// A certificate name with a leading "*." removed: a wildcard and its base name are one name.
std::string nameForm(std::string_view name) {
  if (name.starts_with("*.")) name.remove_prefix(2);
  return std::string(name);
}

// What the certificates left after the deletion still use.
struct StillUsed {
  std::set<std::string> accounts;
  std::set<std::string> workflows;
  std::set<std::string> plans;
  std::set<std::string> names;
};

StillUsed stillUsed(const std::vector<config::Certificate>& certificates) {
  StillUsed used;
  for (const config::Certificate& c : certificates) {
    used.accounts.insert(c.account_id);
    used.workflows.insert(c.workflow_id);
    for (std::string& plan : config::PlanIDs(c)) used.plans.insert(std::move(plan));
    for (const std::string& name : c.domains) used.names.insert(nameForm(name));
  }
  return used;
}

// Moves the entries of `entries` for which `removed` holds into the returned list, keeping the
// order of both.
template <class T, class Pred>
std::vector<T> splitOff(std::vector<T>& entries, Pred removed) {
  std::vector<T> kept;
  std::vector<T> gone;
  for (T& entry : entries) (removed(entry) ? gone : kept).push_back(std::move(entry));
  entries = std::move(kept);
  return gone;
}

int64_t asCount(size_t n) { return static_cast<int64_t>(n); }

// The keys and chain files that the issuance state of certificate `id` lists and that are named
// the way the engine names its own ("certificate:<id>:<generation>", "cert-<id>-<generation>.pem"
// for the state's current and previous generation). A damaged or altered state file must not make
// the deletion remove another certificate's key or any other file of the data directory.
acmeengine::OwnedFiles ownIssuanceFiles(const acmeengine::State& state, std::string_view id) {
  std::set<std::string> keys;
  std::set<std::string> files;
  auto allow = [&](std::string_view generation) {
    if (generation.empty()) return;
    keys.insert(std::string(acmeengine::kCertificateKeyPrefix) + std::string(id) + ":" +
                std::string(generation));
    files.insert(acmeengine::certificateFile(id, generation));
  };
  allow(state.Generation);
  if (state.Previous) allow(state.Previous->Generation);
  acmeengine::OwnedFiles owned = state.RetainedFiles();
  std::erase_if(owned.KeyRefs, [&](const std::string& ref) { return !keys.contains(ref); });
  std::erase_if(owned.Files, [&](const std::string& file) { return !files.contains(file); });
  return owned;
}

}  // namespace

ipc::Response Agent::deleteWorkflow(const CommandCall& call) {
  IDPayload target;
  if (std::optional<ipc::Response> refused = decode(call, target)) return std::move(*refused);
  const std::unique_lock pass(work, std::try_to_lock);
  if (!pass.owns_lock()) {
    return bad("busy", "wait for active work before deleting the certificate lifecycle");
  }
  const std::lock_guard lock(mu);
  if (base::Status ready = persistenceReadyLocked(); !ready) {
    return bad("storage", ready.error().message());
  }

  auto deleted_it = std::find_if(cfg.certificates.begin(), cfg.certificates.end(),
                                 [&](const config::Certificate& c) { return c.id == target.id; });
  if (deleted_it == cfg.certificates.end()) {
    return bad("not-found", "certificate lifecycle unavailable");
  }
  const config::Certificate deleted = *deleted_it;
  config::Config next = cfg;
  next.certificates.erase(next.certificates.begin() + (deleted_it - cfg.certificates.begin()));

  const std::vector<std::string> deleted_plans = config::PlanIDs(deleted);
  std::set<std::string> deleted_names;
  for (const std::string& name : deleted.domains) deleted_names.insert(nameForm(name));
  const StillUsed used = stillUsed(next.certificates);

  const std::vector<config::Deployment> plans =
      splitOff(next.deployments, [&](const config::Deployment& plan) {
        return std::find(deleted_plans.begin(), deleted_plans.end(), plan.id) !=
                   deleted_plans.end() &&
               !used.plans.contains(plan.id);
      });
  const std::vector<config::Workflow> workflows =
      splitOff(next.workflows, [&](const config::Workflow& workflow) {
        return workflow.id == deleted.workflow_id && !used.workflows.contains(workflow.id);
      });
  const std::vector<config::Account> accounts =
      splitOff(next.accounts, [&](const config::Account& account) {
        return account.id == deleted.account_id && !used.accounts.contains(account.id);
      });
  const std::vector<config::Delegation> delegations =
      splitOff(next.delegations, [&](const config::Delegation& delegation) {
        return deleted_names.contains(delegation.domain) && !used.names.contains(delegation.domain);
      });

  if (base::Status free = neighbours.issuance->CheckDelegationRemoval(delegations); !free) {
    return bad("conflict", free.error().message());
  }
  next.revision = cfg.revision + 1;
  if (base::Status valid = config::Validate(next); !valid) {
    return bad("invalid", valid.error().message());
  }
  if (base::Status saved = replaceConfigLocked(std::move(next)); !saved) {
    if (saved.error().Is(errConfigPersistenceUncertain)) {
      return bad("storage", saved.error().message());
    }
    return bad("storage", "workflow could not be deleted");
  }
  neighbours.issuance->SetDelegations(cfg.delegations);

  // The certificate's records go from memory whatever becomes of the write: the next successful
  // write stores the removal.
  if (base::Status persisted = changeStateLocked([&](State& live) {
        live.deliveries.erase(deleted.id);
        live.workflow_runs.erase(deleted.id);
        live.renewal_checks.erase(deleted.id);
        live.reporting_runs.erase(deleted.id);
        std::erase_if(live.jobs, [&](const Job& job) { return job.certificate_id == deleted.id; });
      });
      !persisted) {
    Log.Warn("state after the deletion of a certificate lifecycle could not be persisted",
             {{"certificate", deleted.id}, {"error", persisted.error().message()}});
  }

  // Secrets and files of what was removed; a removal that fails leaves an orphan behind.
  for (const config::Deployment& plan : plans) {
    for (const config::Output& output : plan.outputs) {
      (void)Secrets->Remove(config::OutputSecretRef(plan.id, output.id));
    }
  }
  for (const config::Workflow& workflow : workflows) {
    for (const std::string& name : workflow.secret_refs) {
      (void)Secrets->Remove(config::WorkflowSecretRef(workflow.id, name));
    }
  }
  // Delegations of one platform user share its credential: it goes with the last of them.
  std::set<std::string> kept_credentials;
  for (const config::Delegation& delegation : cfg.delegations) {
    kept_credentials.insert(dns01::SecretRef(delegation));
  }
  for (const config::Delegation& delegation : delegations) {
    const std::string reference = dns01::SecretRef(delegation);
    if (!kept_credentials.contains(reference)) (void)Secrets->Remove(reference);
  }
  for (const config::Account& account : accounts) {
    if (base::Result<std::string> eab = config::EABSecretRef(account); eab) {
      (void)Secrets->Remove(*eab);
    }
    (void)Secrets->Remove("eab:" + account.id);
    (void)Secrets->Remove(acmeengine::accountKeyRef(account.id, account.directory));
    (void)Files->Remove(acmeengine::accountFile(account.id));
  }

  // The issuance artifacts: what an unreadable state names stays behind, its file does not.
  if (base::Result<acmeengine::State> issued = neighbours.issuance->LoadFull(deleted.id); issued) {
    const acmeengine::OwnedFiles owned = ownIssuanceFiles(*issued, deleted.id);
    for (const std::string& ref : owned.KeyRefs) (void)Secrets->Remove(ref);
    for (const std::string& file : owned.Files) (void)Files->Remove(file);
  }
  (void)Files->Remove(acmeengine::orderFile(deleted.id));
  neighbours.issuance->ForgetRenewalInfo(deleted.id);

  base::json::Object counts;
  counts.Set("plans", base::json::Value::Int(asCount(plans.size())));
  counts.Set("modular_workflows", base::json::Value::Int(asCount(workflows.size())));
  counts.Set("accounts", base::json::Value::Int(asCount(accounts.size())));
  counts.Set("delegations", base::json::Value::Int(asCount(delegations.size())));
  return good(base::json::Value::MakeObject(std::move(counts)));
}

}  // namespace corvane::agent
