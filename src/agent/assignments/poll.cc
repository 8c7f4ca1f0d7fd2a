/*
 * Asks the platform for assignments and folds the answer into the agent's cached records.
 * maybeAssignments decides under `mu` whether a poll is due, runs pollAssignments when it is, and
 * does its follow-up work either way. Both work on `dashboardAssignments`, which `mu` guards:
 * pollAssignments copies out what a request needs, sends it with `mu` released, and takes `mu`
 * again to store the result. The order matters: the cache is bound to the connection before its
 * entity tag is read, and saved after reconciling and picking candidates.
 */
#include "agent/assignments/poll.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/assignments/apply.h"
#include "agent/assignments/capabilities_publication.h"
#include "agent/assignments/follow_up.h"
#include "agent/assignments/readiness.h"
#include "agent/assignments/reconcile.h"
#include "agent/assignments/reports.h"
#include "agent/assignments/store.h"
#include "agent/connection/credential_custody.h"
#include "agent/core/agent.h"
#include "agent/provisioning/private_ca_cache.h"
#include "cloud/assignments_api.h"
#include "config/assignment_policy.h"
#include "safeio/store.h"
#include "schedule/window.h"

namespace corvane::agent {
namespace {

// Whether the connection lets the poll reach the platform at all. Caller holds `mu`.
bool connectionBlockedLocked(Agent& agent, const config::Config& config) {
  const State& state = agent.stateLocked();
  // Broader than assignmentsCredentialGoneLocked: an uncertain state or a rejected credential also
  // stops requests, but neither means that the key is gone, so on their own they leave the cached
  // assignments in place.
  return config.api_base.empty() || agent.persistence.stateUncertain ||
         state.pending_credential_removal || state.pending_enrollment ||
         state.credential_rejected.has_value();
}

// The status view of `config` (not `all`), taking `mu`.
assignmentsPoll viewOnly(Agent& agent, const config::Config& config) {
  std::lock_guard lock(agent.mu);
  return {.wait = {}, .view = assignmentsStatusLocked(agent, false, config)};
}

// The interval the list asks for, within [300 s, 3600 s]; 300 s when it asks for none.
base::Duration pollInterval(int64_t seconds) {
  if (seconds <= 0) return kAssignmentsMinInterval;
  // For example 120 becomes 300, 900 stays 900 and 7200 becomes 3600.
  return std::clamp<base::Duration>(std::chrono::seconds(seconds), kAssignmentsMinInterval,
                                    kAssignmentsMaxInterval);
}

// One platform request under the poll's deadline, derived from the caller's context.
template <class F>
auto withDeadline(const base::Context& ctx, F request) {
  // The timeout sits on the derived context, so a request that runs out of its 30 s does not mark
  // `ctx` itself done, and the caller can tell a slow platform from a stopping agent.
  auto [call, cancel] = base::WithTimeout(ctx, kAssignmentsRequestDeadline);
  auto answer = request(call);
  cancel();
  return answer;
}

}  // namespace

bool assignmentsCredentialGoneLocked(Agent& agent, const config::Config& config) {
  const State& state = agent.stateLocked();
  if (config.api_base.empty() || state.pending_credential_removal || state.pending_enrollment) {
    return true;
  }
  if (!agent.Secrets) return false;
  // The key is wiped when it goes out of scope.
  base::Result<base::SecretBuffer> key = agent.Secrets->Get(cloudCredentialRef(config.api_base));
  // A read that fails for another reason, such as a damaged blob, answers false, which keeps the
  // caller from resetting the store.
  if (!key) return key.error().Is(safeio::kErrNotExist);
  return key->empty();
}

std::vector<assignments::AssignmentRecord> autoApplyCandidatesLocked(Agent& agent,
                                                                     const config::Config& config) {
  // Copies, because the caller applies them after releasing `mu`, when the cached records may
  // change.
  std::vector<assignments::AssignmentRecord> candidates;
  assignmentsCache& cache = agent.dashboardAssignments.cache;
  for (assignments::AssignmentRecord& record : cache.records) {
    if (!record.auto_apply_pending) continue;
    // The policy must cover the record's organization, and that organization must also be the one
    // the platform last reported. A record left from a former organization therefore fails even if
    // the policy still names it.
    const bool qualifies =
        record.state == assignments::kAwaitingApproval &&
        config::AutoApplies(config.dashboard_assignments, record.assignment.organization_id,
                            config.api_base) &&
        record.assignment.organization_id == cache.organization_id;
    if (qualifies) {
      candidates.push_back(record);
    } else {
      record.auto_apply_pending = false;
    }
  }
  return candidates;
}

void maybeAssignments(Agent& agent, const base::Context& ctx) {
  // Held until the function returns, which gives pollAssignments the `work` it needs. When `work`
  // is taken, the whole step is skipped, follow-up work included.
  std::unique_lock work(agent.work, std::try_to_lock);
  if (!work.owns_lock()) return;
  const config::Config config = agent.Config();
  const base::Time now = agent.clock->Now();
  bool due = false;
  {
    std::lock_guard lock(agent.mu);
    const AssignmentsMemory& memory = agent.dashboardAssignments;
    // An unbound store is polled whatever next_poll says; a bound one waits for it. keyRetry
    // applies to both and, being the zero time after a readable key, then holds nothing back.
    due = !connectionBlockedLocked(agent, config) && !now.Before(memory.keyRetry) &&
          (!assignmentsBoundLocked(agent, config) || !now.Before(memory.cache.next_poll));
  }
  if (due) pollAssignments(agent, ctx, false, config);

  // The configuration is read afresh because the poll may have synced accounts or applied
  // assignments since `config` was taken.
  agent.neighbours.provisioning->maybeSyncPlatformAccounts(agent, ctx, agent.Config());
  const bool locked = agent.configLockState(kAssignmentsLockReadingAge).locked;
  agent.neighbours.assignments->syncAssignmentLock(agent, locked);
  // Settling comes before flushing so that a record settled here can have its report sent in the
  // same step.
  settleApplyingAssignments(agent);
  flushAssignmentReports(agent, ctx, config);
}

assignmentsPoll pollAssignments(Agent& agent, const base::Context& ctx, bool manual,
                                const config::Config& config) {
  const base::Time now = agent.clock->Now();
  // 1. A manual refresh too soon after the last poll only reports.
  {
    std::lock_guard lock(agent.mu);
    const base::Time next = agent.dashboardAssignments.manualNext;
    // The gate concerns manual polls alone. A poll at 12:00:00 sets manualNext to 12:00:05, so a
    // refresh at 12:00:02 gets a wait of 3 s and one at 12:00:05 goes through. The early return
    // leaves manualNext as it is, so repeated refreshes do not push it back.
    if (manual && now.Before(next)) {
      return {.wait = next.Sub(now), .view = assignmentsStatusLocked(agent, false, config)};
    }
    // 2. A blocked connection: no request; a credential that is gone takes the store with it.
    if (connectionBlockedLocked(agent, config)) {
      if (assignmentsCredentialGoneLocked(agent, config)) agent::resetAssignmentsLocked(agent);
      return {.wait = {}, .view = assignmentsStatusLocked(agent, false, config)};
    }
  }

  // 3. The key, wiped when the poll returns.
  if (!agent.Secrets) return viewOnly(agent, config);
  base::Result<base::SecretBuffer> key = agent.Secrets->Get(cloudCredentialRef(config.api_base));
  if (!key || key->empty()) {
    std::lock_guard lock(agent.mu);
    AssignmentsMemory& memory = agent.dashboardAssignments;
    // A key that was read successfully can be here only because it is empty, and that counts as
    // missing.
    if (key || key.error().Is(safeio::kErrNotExist)) {
      agent::resetAssignmentsLocked(agent);
    } else {
      if (!memory.keyUnreadable) {
        agent.Log.Warn(
            "Dashboard assignments were not checked: the platform credential could not be read; "
            "the cached assignments are kept",
            {{"error", key.error()}});
      }
      memory.keyUnreadable = true;
      // maybeAssignments honours this wait, while a manual refresh tries the key again.
      memory.keyRetry = now.Add(kAssignmentsKeyRetryWait);
    }
    return {.wait = {}, .view = assignmentsStatusLocked(agent, false, config)};
  }

  // 4. Who asks, and what the agent offers.
  const std::string owner = reportingOwner(*key, config);
  const std::string host = agent.hostName;
  const assignments::Capabilities report = capabilities(agent, ctx, config);
  const std::string digest = assignments::Digest(report);

  // 5. Bind the store to this connection and decide on the publication.
  bool publish = false;
  std::string etag;
  {
    std::lock_guard lock(agent.mu);
    AssignmentsMemory& memory = agent.dashboardAssignments;
    memory.keyUnreadable = false;
    memory.keyRetry = base::Time();
    // Set before the requests, and by automatic polls too, so a poll that then fails still holds
    // off a refresh for 5 s.
    memory.manualNext = now.Add(kAssignmentsManualGate);
    // A new address or owner starts a new cache. The entity tag and acknowledged digest must not
    // carry over: an old tag could bring a 304 for a list this store does not hold.
    if (memory.cache.api_base != config.api_base || memory.cache.owner != owner) {
      memory.cache = assignmentsCache{.api_base = config.api_base,
                                      .owner = owner,
                                      .status = std::string(kAssignmentsUnknown)};
    }
    memory.capabilitiesDigest = digest;
    publish = capabilitiesDueLocked(agent, digest, now);
    etag = memory.cache.etag;
  }

  // 6. The capability report.
  if (publish) {
    base::Status published = withDeadline(ctx, [&](const base::Context& call) {
      return cloud::PutCapabilities(agent.Cloud, call, config.api_base, *key, report);
    });
    // A stopped caller is not a platform failure, so the poll ends without recording one.
    if (ctx.Done()) return viewOnly(agent, config);
    if (published) {
      capabilitiesPublished(agent, digest, report);
    } else if (capabilitiesFailureEndsPoll(published.error())) {
      return {.wait = {},
              .view = assignmentsFailure(agent, host, kCapabilitiesRoute, published.error(),
                                         config)};
    } else {
      capabilitiesFailed(agent, digest, host, published.error());
    }
  }

  // 7. The list.
  base::Result<cloud::AssignmentList> list = withDeadline(ctx, [&](const base::Context& call) {
    return cloud::WorkflowAssignments(agent.Cloud, call, config.api_base, *key, etag);
  });
  if (ctx.Done()) return viewOnly(agent, config);
  if (!list) {
    return {.wait = {},
            .view = assignmentsFailure(agent, host, kAssignmentsListRoute, list.error(), config)};
  }
  const bool full = !list->NotModified;

  // 8. The private CA offer a new proposal needs.
  std::optional<std::vector<privateca::CA>> cas = privateCAAvailableCAs(agent, config);
  // `cas` without a value means the offer is unknown, which differs from a known offer of no CAs,
  // so both facts are passed on.
  if (full &&
      assignmentsNeedPrivateCA(agent, cas.value_or(std::vector<privateca::CA>{}), cas.has_value(),
                               list->Assignments) &&
      assignmentsPrivateCAReprobeDue(agent, agent.clock->Now())) {
    probePrivateCA(agent, ctx, config, false);
    cas = privateCAAvailableCAs(agent, config);
  }

  // 9. The organization ACME accounts a new proposal names.
  config::Config current = config;
  Provisioning& provisioning = *agent.neighbours.provisioning;
  if (full && provisioning.assignmentsNeedPlatformAccounts(agent, agent.clock->Now(), config,
                                                           list->Assignments)) {
    if (manual) {
      (void)provisioning.fetchPlatformAccounts(agent, ctx, config);
    } else {
      provisioning.syncPlatformAccounts(agent, ctx, config);
      // Reloaded so that the later steps see the configuration as the sync left it. After a manual
      // fetch they keep the one the caller passed in.
      current = agent.Config();
    }
  }

  // 10. The configuration lock.
  const bool locked = agent.configLockState(kAssignmentsLockReadingAge).locked;

  // 11. The bookkeeping of the answer.
  const base::Time now2 = agent.clock->Now();
  std::vector<pendingEvent> events;
  std::vector<assignments::AssignmentRecord> candidates;
  {
    std::lock_guard lock(agent.mu);
    assignmentsCache& cache = agent.dashboardAssignments.cache;
    const std::string previous = cache.status;
    cache.status = std::string(kAssignmentsAvailable);
    cache.detail.clear();
    cache.attempts = 0;
    cache.checked_at = now2;
    // An unchanged list passes 0 and so gets 300 s, even when the last full list asked for longer.
    const base::Duration interval = pollInterval(full ? list->PollIntervalSeconds : 0);
    cache.poll_interval_seconds = interval.Seconds();
    const base::Time earliest = now2.Add(interval);
    // The host name goes into the key, so hosts spread over the minute after `earliest`; with an
    // interval of 600 s the poll falls 600 to 660 s from now.
    cache.next_poll = schedule::Window(host + "assignments", earliest,
                                       earliest.Add(kAssignmentsPollSpread))
                          .value_or(earliest);
    if (full) {
      cache.etag = list->ETag;
      const std::string& listed_org = list->OrganizationID;
      // An empty side leaves nothing to compare, as on the first list after binding, so it does
      // not count as a change.
      if (!listed_org.empty() && !cache.organization_id.empty() &&
          listed_org != cache.organization_id) {
        events.push_back(
            {.kind = "assignment-organization-changed",
             .resource = "",
             .message = "The platform now reports organization " + listed_org +
                        " for this agent's key instead of " + cache.organization_id +
                        "; cached dashboard assignments were discarded and auto-apply no longer "
                        "matches until an administrator confirms the policy again"});
        // Applying records stay so that settleApplyingAssignments can still bring them to an end.
        std::erase_if(cache.records, [](const assignments::AssignmentRecord& r) {
          return r.state != assignments::kApplying;
        });
      }
      cache.organization_id = listed_org;
      agent.noteRenewalRequestsLocked(list->RenewalRequests, list->SkippedRenewalRequests);
      const assignments::Environment env{
          .Config = provisioning.platformAccountsViewLocked(agent, current),
          .OrganizationID = listed_org,
          .PrivateCAs = cas,
          .PrivateCAStatus = privateCAStatusLocked(agent, current).Status,
          .Templates = std::nullopt,
          .TargetOS = "",
          .Now = now2};
      const bool transient = privateCATransientLocked(agent, current);
      reconcileOutcome outcome = reconcileAssignmentsLocked(agent, transient, now2, current, *list,
                                                            list->Invalid, env);
      std::move(outcome.events.begin(), outcome.events.end(), std::back_inserter(events));
      // Without a tag the next request is unconditional. With it, an unchanged list would come
      // back as 304 and the held-back proposal would not be looked at again.
      if (outcome.heldBack) cache.etag.clear();
      cache.listed = true;
    }
    agent.syncAssignmentLockReportsLocked(cache.records, locked, now2);
    // A manual poll skips this call, which leaves the flags it finds for a later automatic poll.
    // The call can clear flags, so it has to come before the save below.
    if (!manual && !locked) candidates = autoApplyCandidatesLocked(agent, current);
    if (previous != kAssignmentsAvailable) {
      const auto live = std::count_if(cache.records.begin(), cache.records.end(),
                                      [](const assignments::AssignmentRecord& r) { return r.Live(); });
      agent.Log.Info("Dashboard-assigned workflows are available from the platform",
                     {{"live", static_cast<int64_t>(live)}});
    }
    saveAssignmentsCacheOrWarnLocked(agent);
  }

  // 12, 13. Events, after `mu` is released.
  for (const pendingEvent& e : events) agent.eventForJob(e.kind, e.resource, "", e.message);

  // 14. The proposals the local policy applies without an administrator.
  for (const assignments::AssignmentRecord& candidate : candidates) {
    if (ctx.Done()) break;
    // The configuration is read again for each candidate, since applying the one before may have
    // changed it.
    const appliedAssignment applied =
        applyAssignment(agent, ctx, candidate.assignment.id, candidate.assignment.revision,
                        "policy", agent.Config(), "auto-apply policy");
    if (!applied.status) {
      agent.Log.Warn("Dashboard assignment could not be applied automatically",
                     {{"assignment", candidate.assignment.id}, {"error", applied.status.error()}});
    }
  }

  // 15.
  return viewOnly(agent, config);
}

}  // namespace corvane::agent
