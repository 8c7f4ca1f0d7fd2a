// The capability report of dashboard assignments as the poll publishes it, and the bookkeeping of
// the poll's platform failures. The report is built at most once per configuration revision (and
// again after the sealing key or the organization account offer changed), published until the
// platform acknowledges its digest, and a failed publication waits for its retry instant unless
// the report changes. A failure that ends the poll (a pending approval, a platform without the
// feature, a rejected key, a failed list request) sets the store's status, detail and next poll.
//
// Threading: capabilities and buildCapabilities run without `mu` (building may list IIS sites and
// create the sealing key) and take it only to read and store the cached report. The publication
// bookkeeping, capabilitiesFailed and assignmentsFailure take `mu` themselves. Only the poll, which
// runs with `work` held, calls them, so they never overlap.
#pragma once

#include <chrono>
#include <string_view>

#include "agent/assignments/status_view.h"
#include "assignments/capabilities.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "config/config.h"

namespace corvane::agent {

class Agent;

// The routes the failures are recorded under.
inline constexpr std::string_view kCapabilitiesRoute = "agents/capabilities";
inline constexpr std::string_view kAssignmentsListRoute = "agents/workflow-assignments";

// The waits of the failure schedule.
inline constexpr base::Duration kCapabilitiesRefusedWait = std::chrono::hours(6);
inline constexpr base::Duration kCapabilitiesMinWait = std::chrono::minutes(1);
inline constexpr base::Duration kCapabilitiesMaxWait = std::chrono::hours(1);
inline constexpr base::Duration kAssignmentsApprovalWait = std::chrono::minutes(15);
inline constexpr base::Duration kAssignmentsUnsupportedWait = std::chrono::hours(6);
inline constexpr base::Duration kAssignmentsMinWait = std::chrono::minutes(1);
inline constexpr base::Duration kAssignmentsMaxWait = std::chrono::minutes(5);

// The report for `config`: the cached one when it was built from the same configuration revision,
// else built now and cached. Takes `mu` only around the cache.
assignments::Capabilities capabilities(Agent& agent, const base::Context& ctx,
                                       const config::Config& config);
// A fresh report: the machine's IIS sites (none when they cannot be listed), the agent's version,
// the built-in catalogue, `config`, and the sealing key when the report accepts platform
// credentials and a key is available. Call without `mu`.
assignments::Capabilities buildCapabilities(Agent& agent, const base::Context& ctx,
                                            const config::Config& config);
// Drops the cached report, so that the next poll builds it again. Caller holds `mu`.
void forgetCapabilitiesLocked(Agent& agent);

// Whether the report with `digest` is to be published at `now`: not acknowledged, and not a report
// that failed before its retry instant. Caller holds `mu`.
bool capabilitiesDueLocked(const Agent& agent, std::string_view digest, base::Time now);

// Records the platform's acknowledgement of the report with `digest` and logs it. Takes `mu`.
void capabilitiesPublished(Agent& agent, std::string_view digest,
                           const assignments::Capabilities& report);

// Whether a failed publication ends the poll: a rejected key (401, 403), a pending approval (428)
// or a platform without the feature (404, 405, 501).
bool capabilitiesFailureEndsPoll(const base::Error& error);

// Records a failed publication that does not end the poll: attempts counted per digest, the error
// redacted, and the retry instant (6 h for a refusal with a 4xx status other than 408 and 429,
// otherwise the per-host back-off within [1 min, 1 h]; a later Retry-After wins). Warns on the
// first failure of a digest only. The poll saves the store later. Takes `mu`.
void capabilitiesFailed(Agent& agent, std::string_view digest, std::string_view host_name,
                        const base::Error& error);

// Records a failure of `route` that ends the poll, saves the store, logs a change of status and
// emits the approval events; answers the status view (not `all`). Takes `mu`.
AssignmentsStatus assignmentsFailure(Agent& agent, std::string_view host_name,
                                     std::string_view route, const base::Error& error,
                                     const config::Config& config);

}  // namespace corvane::agent
