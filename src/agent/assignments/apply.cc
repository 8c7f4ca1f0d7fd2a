/*
 * Turns a dashboard assignment that awaits approval into configuration: the record is checked, its
 * proposal validated, and the resulting certificate and workflow, with any account and delegations
 * they lack, are appended to a copy of the caller's snapshot that the agent then applies. The
 * agent's mutex guards the record cache and the live configuration, and is released while the
 * proposal is probed, validated and provisioned. The configuration revision, the auto-apply policy
 * and the record's state are therefore checked again under the mutex just before applying. Record
 * pointers do not outlive a release, so each locked section looks its record up anew.
 */
#include "agent/assignments/apply.h"

#include <fmt/format.h>

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "agent/assignments/readiness.h"
#include "agent/assignments/store.h"
#include "agent/core/agent.h"
#include "agent/provisioning/private_ca_cache.h"
#include "assignments/validate.h"
#include "base/json/bind.h"
#include "base/json/writer.h"
#include "base/scope_guard.h"
#include "base/sha256.h"
#include "config/assignment_policy.h"
#include "config/validate.h"

namespace corvane::agent {
namespace {

using assignments::AssignmentRecord;

base::Status refusal(std::string code, std::string message) {
  // The text is built first because both strings are moved into the payload below and are unusable
  // afterwards.
  std::string text = code + ": " + message;
  return base::Fail(base::Error::WithPayload(
      std::move(text), assignmentApplyError{std::move(code), std::move(message)}));
}

// The record of `id` with the highest revision (first among equals); with `revision` set, only a
// record of that revision.
AssignmentRecord* findRecord(Agent& agent, std::string_view id, int64_t revision = 0) {
  // The result points into the cache's own vector, so it may be used only while mu stays held and
  // the records are not changed. Null means no match.
  AssignmentRecord* best = nullptr;
  for (AssignmentRecord& r : agent.dashboardAssignments.cache.records) {
    if (r.assignment.id != id) continue;
    if (revision != 0 && r.assignment.revision != revision) continue;
    // The strict comparison keeps the first of equal revisions: for revisions 3, 5, 5 it returns
    // the first 5.
    if (best == nullptr || r.assignment.revision > best->assignment.revision) best = &r;
  }
  return best;
}

template <class T>
const T* lastWithID(const std::vector<T>& items, std::string_view id) {
  // The scan does not stop at a match, so a later duplicate replaces an earlier one. The pointer
  // is valid as long as the vector is left alone.
  const T* found = nullptr;
  for (const T& item : items)
    if (item.id == id) found = &item;
  return found;
}

}  // namespace

std::string assignmentTargetDigest(std::string_view certificate_id, std::string_view workflow_id,
                                   const config::Config& config) {
  const config::Certificate* certificate = lastWithID(config.certificates, certificate_id);
  if (certificate == nullptr) return {};
  const config::Workflow* workflow = nullptr;
  // An empty workflow ID leaves the workflow out of the digest, while an ID that is given but not
  // found makes the whole digest empty.
  if (!workflow_id.empty()) {
    workflow = lastWithID(config.workflows, workflow_id);
    if (workflow == nullptr) return {};
  }
  // A missing account is no error: its key is simply left out, so the digest also changes when the
  // account appears, disappears or is edited.
  const config::Account* account = lastWithID(config.accounts, certificate->account_id);
  base::json::Writer w;
  w.BeginObject();
  w.Key("certificate");
  base::json::Encode(*certificate, w);
  if (workflow != nullptr) {
    w.Key("workflow");
    base::json::Encode(*workflow, w);
  }
  if (account != nullptr) {
    w.Key("account");
    base::json::Encode(*account, w);
  }
  w.EndObject();
  return base::SHA256Hex(w.Take());
}

appliedAssignment applyAssignment(Agent& agent, const base::Context& ctx, std::string_view id_view,
                                  int64_t revision, std::string_view decided_by,
                                  const config::Config& snapshot, std::string_view caller) {
  // An owned copy, because the ID is used long after mu is released and the caller's view could
  // refer to text in a record that has changed by then.
  const std::string id(id_view);
  const configlock::State lock_state = agent.configLockState(base::Duration{});
  const base::Time now = agent.clock->Now();
  appliedAssignment out;

  std::unique_lock lock(agent.mu);
  AssignmentRecord* found = findRecord(agent, id);
  if (found == nullptr) {
    out.status = refusal("not-found", "no dashboard assignment with that id is known to this agent");
    return out;
  }
  // Copied before the remaining checks, so that each later refusal still hands the caller the
  // record. Only the not-found case returns an empty one.
  out.record = *found;
  if (lock_state.locked) {
    out.status = refusal("locked",
                         "Configuration lock is on; platform changes are blocked on this agent. "
                         "Turn the configuration lock off first (corvane unlock as an "
                         "administrator or root).");
    return out;
  }
  if (found->state != assignments::kAwaitingApproval) {
    out.status = refusal("conflict", fmt::format("dashboard assignment {} is {}, not awaiting approval",
                                                 id, found->state));
    return out;
  }
  // The revision found here is the one this call stands for. Later lookups compare against it, so
  // a newer revision that arrives meanwhile is never approved or failed by mistake.
  const int64_t pinned = found->assignment.revision;
  if (revision != 0 && revision != pinned) {
    out.status = refusal(
        "conflict", fmt::format("revision {} was reviewed but revision {} of dashboard assignment "
                                "{} now awaits approval; review it again",
                                revision, pinned, id));
    return out;
  }
  // Copied out because it is needed again after mu is released, for the validation environment and
  // the event text.
  const std::string store_org = agent.dashboardAssignments.cache.organization_id;
  // Two separate conditions: the cache has to be bound to the connection in the snapshot, and the
  // proposal has to name the organization the cache belongs to.
  if (!assignmentsBoundLocked(agent, snapshot) || found->assignment.organization_id != store_org) {
    out.status = refusal("conflict",
                         "the assignment belongs to a different platform connection or "
                         "organization than the current one");
    return out;
  }
  if (!agent.persistenceReadyLocked()) {
    out.status = refusal("storage", std::string(kErrNotReadyText));
    return out;
  }
  const assignments::Assignment proposal = found->assignment;
  const std::string summary = proposal.Summary();
  // A zero expiry means the proposal never expires. The bound is exclusive: with an expiry of
  // 10:00:00, an approval at exactly 10:00:00 is already too late.
  if (!proposal.expires_at.IsZero() && !now.Before(proposal.expires_at)) {
    found->state = std::string(assignments::kExpired);
    found->completed_at = now;
    // An expired record keeps no queued report and no pending automatic approval, so neither is
    // acted on after the state has become final.
    found->pending_report.reset();
    found->auto_apply_pending = false;
    out.record = *found;
    saveAssignmentsCacheOrWarnLocked(agent);
    lock.unlock();
    agent.event("assignment-expired", id,
                "Dashboard assignment " + id + " expired before it was approved (" + summary + ")");
    out.status = refusal("conflict", fmt::format("dashboard assignment {} expired at {} before it "
                                                 "was approved",
                                                 id, proposal.expires_at.FormatSeconds()));
    return out;
  }
  // From here on `found` must not be used, since the cache may change while mu is free. The copies
  // in `proposal`, `summary` and `pinned` take its place.
  lock.unlock();

  // Marks the record failed for a lasting reason (when it still awaits approval).
  auto fail = [&](const std::string& reason) {
    {
      const base::Time at = agent.clock->Now();
      std::lock_guard relock(agent.mu);
      // The record is touched only if this same revision still awaits approval. One that was
      // replaced or decided meanwhile keeps its state, although the caller still gets the
      // "invalid" refusal.
      if (AssignmentRecord* r = findRecord(agent, id, pinned);
          r != nullptr && r->state == assignments::kAwaitingApproval) {
        r->state = std::string(assignments::kFailed);
        r->decided_by = std::string(decided_by);
        r->caller = std::string(caller);
        r->decided_at = at;
        r->completed_at = at;
        r->reason = reason;
        r->auto_apply_pending = false;
        assignments::queueAssignmentReport(*r, at);
        out.record = *r;
      }
      saveAssignmentsCacheOrWarnLocked(agent);
    }
    agent.event("assignment-failed", id,
                "Dashboard assignment " + id + " (" + summary + ") could not be applied: " + reason);
    agent.wake();
    out.status = refusal("invalid", reason);
    return out;
  };

  // Private CA freshness.
  std::optional<std::vector<privateca::CA>> cas = privateCAAvailableCAs(agent, snapshot);
  // The availability of the private CA matters only to proposals that name it as issuer, so others
  // never cause a probe.
  if (proposal.issuer.kind == "private-ca") {
    bool bound = false;
    {
      std::lock_guard relock(agent.mu);
      bound = privateCABoundLocked(agent, snapshot);
    }
    // Without a binding to this connection the probe always runs. With one, it runs only if the
    // known CAs do not settle the proposal and the next probe is due, which keeps repeated
    // approvals from probing each time.
    const bool probe =
        !bound || (!privateCAProposalResolved(cas.value_or(std::vector<privateca::CA>{}),
                                              cas.has_value(), proposal) &&
                   assignmentsPrivateCAReprobeDue(agent, agent.clock->Now()));
    if (probe) {
      probePrivateCA(agent, ctx, snapshot, false);
      // Read again because the probe may have changed the list, and the copy taken before it would
      // make validation judge old data.
      cas = privateCAAvailableCAs(agent, snapshot);
    }
  }

  assignments::Environment env;
  bool ca_transient = false;
  {
    std::lock_guard relock(agent.mu);
    // Validation sees the configuration through the platform accounts view, whereas the
    // configuration to be saved is built from the plain snapshot further down.
    env.Config = agent.neighbours.provisioning->platformAccountsViewLocked(agent, snapshot);
    env.PrivateCAStatus = privateCAStatusLocked(agent, snapshot).Status;
    ca_transient = privateCATransientLocked(agent, snapshot);
  }
  env.OrganizationID = store_org;
  // Passed on as an optional, so that an unknown list of CAs stays distinct from a known but empty
  // one.
  env.PrivateCAs = cas;
  env.Now = now;

  auto validated = assignments::Validate(proposal, env);
  if (!validated.has_value()) {
    // A proposal that fails while the CA state is transient and its CA unresolved may be valid
    // later, so the record is left awaiting. Any other validation error is lasting and fails it.
    if (ca_transient && !privateCAProposalResolved(cas.value_or(std::vector<privateca::CA>{}),
                                                   cas.has_value(), proposal)) {
      const std::string status = env.PrivateCAStatus.empty() ? "unknown" : env.PrivateCAStatus;
      out.status = refusal(
          "unavailable",
          fmt::format("the Corvane Private CA availability could not be confirmed (status {}); "
                      "dashboard assignment {} still awaits approval, retry in a few minutes",
                      status, id));
      return out;
    }
    return fail(validated.error().message());
  }

  // The additions go onto a copy of the snapshot. This is sound only while the live configuration
  // is still at the snapshot's revision, which is checked before applying.
  config::Config merged = snapshot;
  merged.certificates.push_back(validated->Certificate);
  merged.workflows.push_back(validated->Workflow);

  Provisioning& provisioning = *agent.neighbours.provisioning;
  // A passing failure of the platform leaves the record awaiting; any other fails it.
  auto provisioningFailed = [&](const base::Status& status, bool unavailable) {
    const std::string text = status.error().message();
    if (!unavailable) return fail(text);
    out.status = refusal("unavailable", text + "; dashboard assignment " + id +
                                            " still awaits approval, retry in a few minutes");
    return out;
  };
  std::optional<config::Account> added_account;
  // An empty ID means that no platform account has to be added.
  if (const std::string account_id = missingPlatformAccount(proposal, snapshot);
      !account_id.empty()) {
    Provisioning::AccountForApproval got =
        provisioning.platformAccountForApproval(agent, ctx, snapshot, account_id);
    if (!got.status) return provisioningFailed(got.status, got.unavailable);
    merged.accounts.push_back(got.account);
    added_account = got.account;
  }

  // Declared before the guard, and so destroyed after it: the cleanup captures this vector by
  // reference and reads it when the guard runs.
  std::vector<platformDelegation> added_delegations;
  // Until the configuration is saved, the secrets stored for the added delegations are removed
  // again on every way out.
  std::function<void()> cleanup;
  const base::ScopeGuard forget([&] {
    if (cleanup) cleanup();
  });
  if (!validated->DNSDelegations.empty()) {
    Provisioning::DelegationsForApproval got = provisioning.platformDelegationsForApproval(
        agent, ctx, snapshot, proposal, validated->DNSDelegations);
    if (!got.status) return provisioningFailed(got.status, got.unavailable);
    added_delegations = std::move(got.added);
    // Armed as soon as the delegations are taken over, so a refusal in validation, in the checks
    // under mu or in applying removes their stored secrets.
    cleanup = [&] { provisioning.forgetUnsavedDelegationSecrets(agent, added_delegations); };
    for (const platformDelegation& d : added_delegations) merged.delegations.push_back(d.Delegation);
  }

  // The proposal was validated by itself. This checks the whole result, which can also fail
  // because of entries that came with the snapshot.
  if (base::Status valid = config::Validate(merged); !valid) {
    return fail("the resulting configuration is invalid: " + valid.error().message());
  }
  if (base::Status valid = agent.dashboardAssignments.validateWorkflows(merged); !valid) {
    return fail(valid.error().message());
  }

  uint64_t applied_revision = 0;
  std::string certificate_id = validated->Certificate.id;
  std::string workflow_id = validated->Workflow.id;
  lock.lock();
  // If the snapshot is at revision 7 and the live configuration at 8, applying the merged copy
  // would silently drop the change made in 8. The record keeps awaiting approval.
  if (snapshot.revision != agent.configLocked().revision) {
    // Each refusal below releases mu before returning, because the cleanup guard runs ahead of the
    // destructor of `lock` and would otherwise work with mu held.
    lock.unlock();
    out.status = refusal("conflict",
                         "the configuration changed while the assignment was being applied; "
                         "approve it again");
    return out;
  }
  if (decided_by == "policy" &&
      !config::AutoApplies(agent.configLocked().dashboard_assignments,
                           proposal.organization_id, agent.configLocked().api_base)) {
    lock.unlock();
    out.status = refusal("conflict",
                         "the auto-apply policy no longer covers this assignment; it awaits a "
                         "local approval");
    return out;
  }
  // Looked up without a revision on purpose: the newest revision must still be the pinned one, so
  // a newer proposal stops this approval too.
  if (AssignmentRecord* r = findRecord(agent, id);
      r == nullptr || r->state != assignments::kAwaitingApproval ||
      r->assignment.revision != pinned) {
    lock.unlock();
    out.status = refusal("conflict", "the dashboard assignment is no longer awaiting approval");
    return out;
  }
  ipc::Response applied = agent.dashboardAssignments.applyConfigLocked(std::move(merged));
  if (!applied.ok) {
    lock.unlock();
    // These three codes describe the moment and not the proposal, so they are passed through and
    // the record stays awaiting. Any other code fails it.
    if (applied.code == "storage" || applied.code == "busy" || applied.code == "conflict") {
      out.status = refusal(applied.code, applied.message);
      return out;
    }
    // `fail` takes mu itself, which is why the lock has to be released before this point.
    return fail(applied.code + ": " + applied.message);
  }
  // The saved configuration now refers to the stored delegation secrets, so the guard must no
  // longer remove them.
  cleanup = nullptr;
  {
    const config::Config& live = agent.configLocked();
    applied_revision = live.revision;
    if (AssignmentRecord* r = findRecord(agent, id, pinned); r != nullptr) {
      // Saved before the job is queued. If the process dies in between, the record is found
      // applying without a job, and a second approval is refused instead of adding everything
      // twice.
      r->state = std::string(assignments::kApplying);
      r->decided_by = std::string(decided_by);
      r->caller = std::string(caller);
      r->decided_at = now;
      r->certificate_id = certificate_id;
      r->workflow_id = workflow_id;
      r->config_revision = applied_revision;
      // Computed from the live configuration and not from the merged copy, which has been moved
      // from.
      r->target_digest = assignmentTargetDigest(certificate_id, workflow_id, live);
      r->auto_apply_pending = false;
      out.record = *r;
    }
    saveAssignmentsCacheOrWarnLocked(agent);
  }
  lock.unlock();

  const std::string party = decided_by == "policy"
                                ? "the local auto-apply policy for organization " + store_org
                                : "a local administrator (" + std::string(caller) + ")";
  if (added_account) {
    std::string name = added_account->id;
    // The name is added only if it says more than the ID: account org-7 named Org Seven reads
    // "org-7 (Org Seven)".
    if (!added_account->name.empty() && added_account->name != added_account->id) {
      name += " (" + added_account->name + ")";
    }
    agent.event("platform-acme-account", added_account->id,
                "Platform ACME account " + name + " added for dashboard assignment " + id);
  }
  for (const platformDelegation& d : added_delegations) {
    provisioning.platformDelegationEvent(agent, id, d);
  }
  agent.event("assignment-approved", id,
              "Dashboard assignment " + id + " (" + summary + ") approved by " + party +
                  "; certificate " + certificate_id + " and workflow " + workflow_id +
                  " were added at configuration revision " + std::to_string(applied_revision));

  // Three outcomes: empty when the proposal asks for no issuance, an error when queueing failed,
  // otherwise the job.
  std::optional<base::Result<Job>> queued;
  if (proposal.issue_now) queued = agent.enqueue("acme.issue", certificate_id);

  std::string job_id;
  std::string failure;
  {
    const base::Time at = agent.clock->Now();
    std::lock_guard relock(agent.mu);
    AssignmentRecord* r = findRecord(agent, id, pinned);
    if (queued && !queued->has_value()) {
      failure = "the certificate and workflow were saved, but issuance could not be queued: " +
                queued->error().message();
    } else if (queued) {
      job_id = (*queued)->id;
    }
    // The record may have left the cache since mu was released. Then `out.record` keeps the copy
    // taken when the configuration was applied.
    if (r != nullptr) {
      if (!failure.empty()) {
        // Only the record fails here. The certificate and workflow stay in the saved
        // configuration.
        r->state = std::string(assignments::kFailed);
        r->completed_at = at;
        r->reason = failure;
      } else if (queued) {
        // The state remains applying, since the outcome now depends on the job. Without a job
        // there is nothing to wait for, and the record becomes applied at once.
        r->job_id = job_id;
      } else {
        r->state = std::string(assignments::kApplied);
        r->completed_at = at;
      }
      assignments::queueAssignmentReport(*r, at);
      out.record = *r;
    }
    saveAssignmentsCacheOrWarnLocked(agent);
  }
  if (!failure.empty()) {
    agent.event("assignment-failed", id, "Dashboard assignment " + id + ": " + failure);
  } else if (queued) {
    agent.eventForJob("assignment-applying", id, job_id,
                      "Dashboard assignment " + id + ": issuance of certificate " +
                          certificate_id + " queued as job " + job_id);
  } else {
    agent.event("assignment-applied", id,
                "Dashboard assignment " + id + " applied: certificate " + certificate_id +
                    " and workflow " + workflow_id +
                    " are configured; issuance follows the renewal schedule");
  }
  agent.wake();
  return out;
}

}  // namespace corvane::agent
