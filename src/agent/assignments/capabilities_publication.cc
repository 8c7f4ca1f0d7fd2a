/*
 * Supplies the poll with its capability report and turns the platform's answers into cache state.
 * The report's digest is compared with the acknowledged and the failed one to decide whether to
 * send it, and the outcome updates those fields. An error that ends the poll goes to
 * assignmentsFailure, which sets the status and the next poll; any other publication error goes to
 * capabilitiesFailed, which schedules only the report's retry. The shared state is
 * agent.dashboardAssignments, guarded by the agent's mu.
 */
#include "agent/assignments/capabilities_publication.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/assignments/store.h"
#include "agent/connection/credential_custody.h"
#include "agent/core/agent.h"
#include "agent/provisioning/sealing_key.h"
#include "cloud/errors.h"
#include "redact/text.h"
#include "schedule/window.h"

namespace corvane::agent {
namespace {

constexpr int kApprovalPendingStatus = 428;

// The platform's typed answer carried by `error`, or null for any other failure.
const cloud::HTTPError* platformAnswer(const base::Error& error) {
  // Null covers failures without an HTTP answer, such as a broken connection, so callers must test
  // it before they read Status or RetryAfter.
  return error.As<cloud::HTTPError>();
}

bool featureNotOffered(int status) { return status == 404 || status == 405 || status == 501; }

// `at`, or now + Retry-After when the platform asked for later.
base::Time honourRetryAfter(base::Time at, base::Time now, const cloud::HTTPError* answer) {
  // Retry-After can only move the instant later: with at one hour ahead, a value of 3 h gives now
  // + 3 h, while 30 s leaves at as it is.
  if (answer != nullptr && answer->RetryAfter > base::Duration{} &&
      now.Add(answer->RetryAfter).After(at)) {
    return now.Add(answer->RetryAfter);
  }
  return at;
}

// The back-off instant of `attempts` for `identity`, kept within [now + low, now + high].
base::Time boundedRetry(std::string_view identity, int64_t attempts, base::Time now,
                        base::Duration low, base::Duration high) {
  // With bounds of 1 and 5 minutes, a computed instant 20 s ahead becomes now + 1 min and one 40
  // min ahead becomes now + 5 min. low must not exceed high, or the second clamp undoes the first.
  base::Time at = schedule::Retry(identity, attempts, now, {});
  if (at.Before(now.Add(low))) at = now.Add(low);
  if (at.After(now.Add(high))) at = now.Add(high);
  return at;
}

}  // namespace

assignments::Capabilities buildCapabilities(Agent& agent, const base::Context& ctx,
                                            const config::Config& config) {
  std::vector<assignments::CapabilitySite> sites;
  base::Result<std::vector<IISSite>> listed =
      lookupIISSites(agent.localCommands.iisCache, agent.localCommands.listIISSites,
                     agent.clock->Now(), ctx);
  // A failed listing is not an error here; the report is then built with an empty site list.
  if (listed) {
    for (const IISSite& site : *listed) {
      sites.push_back({.id = std::to_string(site.id), .name = site.name});
    }
  }
  assignments::Capabilities report =
      assignments::BuildCapabilities(agent.Version, std::nullopt, sites, config);
  std::optional<assignments::CapabilitySealingKey> key = capabilitiesSealingKey(agent, config);
  // The key is attached only to a report that accepts remote credentials. If no key is available,
  // such a report goes out without one.
  if (report.remote_credentials == "accept" && key) report.sealing_key = std::move(*key);
  return report;
}

assignments::Capabilities capabilities(Agent& agent, const base::Context& ctx,
                                       const config::Config& config) {
  {
    // The lock covers only the lookup and is released before the build, because buildCapabilities
    // must run without mu. The result is returned as a copy, so a later forgetCapabilitiesLocked
    // does not affect the caller.
    std::lock_guard lock(agent.mu);
    const AssignmentsMemory& memory = agent.dashboardAssignments;
    if (memory.capabilities && memory.capabilitiesRevision == config.revision) {
      return *memory.capabilities;
    }
  }
  auto built =
      std::make_shared<const assignments::Capabilities>(buildCapabilities(agent, ctx, config));
  std::lock_guard lock(agent.mu);
  agent.dashboardAssignments.capabilities = built;
  agent.dashboardAssignments.capabilitiesRevision = config.revision;
  return *built;
}

void forgetCapabilitiesLocked(Agent& agent) {
  // The empty pointer alone forces a rebuild, because capabilities() tests it before it compares
  // revisions.
  agent.dashboardAssignments.capabilities.reset();
  agent.dashboardAssignments.capabilitiesRevision = 0;
}

bool capabilitiesDueLocked(const Agent& agent, std::string_view digest, base::Time now) {
  const assignmentsCache& cache = agent.dashboardAssignments.cache;
  // A report that failed at 12:00 with a retry at 18:00 is not due at 17:59 and is due from 18:00
  // on. A digest that differs from both the acknowledged and the failed one is due at once,
  // whatever the retry instant says.
  return digest != cache.capabilities_acknowledged &&
         (digest != cache.capabilities_failed || !now.Before(cache.capabilities_retry_at));
}

void capabilitiesPublished(Agent& agent, std::string_view digest,
                           const assignments::Capabilities& report) {
  {
    std::lock_guard lock(agent.mu);
    assignmentsCache& cache = agent.dashboardAssignments.cache;
    cache.capabilities_acknowledged = std::string(digest);
    // Clearing the failure fields makes a later failure of this same digest count as a first one
    // again, with attempts from 1 and a new warning. Only memory changes here; nothing is saved.
    cache.capabilities_failed.clear();
    cache.capabilities_retry_at = base::Time();
    cache.capabilities_attempts = 0;
    cache.capabilities_error.clear();
  }
  agent.Log.Info("Dashboard assignment capabilities reported to the platform",
                 {{"templates", report.templates.size()},
                  {"acme_accounts", report.acme_accounts.size()}});
}

bool capabilitiesFailureEndsPoll(const base::Error& error) {
  if (authRejection(error).rejected) return true;
  const cloud::HTTPError* answer = platformAnswer(error);
  // A failure without an HTTP answer, or with a status such as 500 or 422, gives false, so the
  // poll goes on to the assignment list.
  return answer != nullptr &&
         (answer->Status == kApprovalPendingStatus || featureNotOffered(answer->Status));
}

void capabilitiesFailed(Agent& agent, std::string_view digest, std::string_view host_name,
                        const base::Error& error) {
  const cloud::HTTPError* answer = platformAnswer(error);
  std::lock_guard lock(agent.mu);
  const base::Time now = agent.clock->Now();
  assignmentsCache& cache = agent.dashboardAssignments.cache;
  // Compared before capabilities_failed is overwritten below. Two failures of one digest count 1
  // and 2; a changed report then starts again at 1.
  const bool first = digest != cache.capabilities_failed;
  if (first) cache.capabilities_attempts = 0;
  cache.capabilities_failed = std::string(digest);
  cache.capabilities_attempts++;
  cache.capabilities_error = redact::Text(error.message());

  base::Time at;
  // A 4xx refusal concerns the report itself, so sending the same one again soon is of little use.
  // 408 and 429 are about timing and back off like server and transport errors.
  if (answer != nullptr && answer->Status >= 400 && answer->Status <= 499 &&
      answer->Status != 408 && answer->Status != 429) {
    at = now.Add(kCapabilitiesRefusedWait);
  } else {
    // The suffix gives the report a back-off identity of its own, apart from the list's on the
    // same host.
    at = boundedRetry(std::string(host_name) + "capabilities", cache.capabilities_attempts, now,
                      kCapabilitiesMinWait, kCapabilitiesMaxWait);
  }
  // Applied after the bounds, so that a Retry-After of 3 h holds even though the back-off is
  // capped at 1 h.
  at = honourRetryAfter(at, now, answer);
  cache.capabilities_retry_at = at;
  if (first) {
    agent.Log.Warn(
        "The dashboard assignment capabilities report was not accepted; assignments are still "
        "fetched and the report is retried later",
        {{"error", cache.capabilities_error}, {"retry_at", at.FormatSeconds()}});
  }
}

AssignmentsStatus assignmentsFailure(Agent& agent, std::string_view host_name,
                                     std::string_view route, const base::Error& error,
                                     const config::Config& config) {
  const cloud::HTTPError* answer = platformAnswer(error);
  AssignmentsStatus view;
  {
    std::lock_guard lock(agent.mu);
    const base::Time now = agent.clock->Now();
    assignmentsCache& cache = agent.dashboardAssignments.cache;
    // Kept so that the log below speaks only when the status changes, not on each failed poll.
    const std::string previous = cache.status;
    if (answer != nullptr && answer->Status == kApprovalPendingStatus) {
      cache.status = std::string(kAssignmentsPending);
      cache.detail =
          "Waiting for administrator approval in the Corvane dashboard (" + error.message() + ")";
      cache.next_poll = now.Add(kAssignmentsApprovalWait);
    } else if (answer != nullptr && featureNotOffered(answer->Status)) {
      cache.status = std::string(kAssignmentsUnsupported);
      cache.detail = "this Corvane platform does not offer dashboard-assigned workflows";
      cache.next_poll = now.Add(kAssignmentsUnsupportedWait);
      // Without the acknowledgement the report is due again, so it is sent anew once the platform
      // offers the feature.
      cache.capabilities_acknowledged.clear();
    } else {
      if (const AuthRejection rejection = authRejection(error); rejection.rejected) {
        // The rejection goes into the agent's persistent state under the route that was refused.
        // If that write fails, the error is logged and the poll's own bookkeeping still goes
        // ahead.
        if (base::Status s = agent.changeStateLocked<>([&](State&) {
              agent.recordCredentialRejectionLocked(rejection.status, route);
            });
            !s) {
          agent.Log.Error("credential rejection could not be persisted", {{"error", s.error()}});
        }
      }
      cache.status = std::string(kAssignmentsError);
      // Only this branch counts attempts; the pending and unsupported waits are fixed and leave
      // the counter alone.
      cache.attempts++;
      cache.detail = "the dashboard assignment list could not be read: " + error.message();
      cache.next_poll = honourRetryAfter(
          boundedRetry(std::string(host_name) + "assignments", cache.attempts, now,
                       kAssignmentsMinWait, kAssignmentsMaxWait),
          now, answer);
    }
    cache.checked_at = now;
    saveAssignmentsCacheOrWarnLocked(agent);
    if (cache.status != previous) {
      if (cache.status == kAssignmentsPending) {
        agent.Log.Info(
            "Dashboard-assigned workflows are unavailable until an administrator approves this "
            "agent");
      } else if (cache.status == kAssignmentsUnsupported) {
        // The text names the wait, so it must change together with kAssignmentsUnsupportedWait.
        agent.Log.Info(
            "This Corvane platform does not offer dashboard-assigned workflows; checking again in "
            "6 hours");
      } else {
        agent.Log.Warn("Dashboard assignments could not be fetched; retrying later",
                       {{"route", route}, {"error", error}});
      }
    }
    // Built under the same lock, so the view shows exactly the state recorded above.
    view = assignmentsStatusLocked(agent, false, config);
  }
  return view;
}

}  // namespace corvane::agent
