// The status reports of dashboard assignment records. A record's state change leaves its report
// pending on the record (assignments::queueAssignmentReport); the assignment step of the main loop
// and the manual refresh flush the due ones to the platform, one request each, and settle each
// outcome on the record: sent and refused reports are removed, other failures retried with
// spreading per host and assignment, at most 12 h apart, until seven days after queuing.
//
// Threading: the flush runs with `work` held by its caller, so flushes never overlap; it takes
// `mu` in short sections and never across the secret read or a send.
#pragma once

#include <chrono>
#include <string_view>

#include "base/context.h"
#include "base/time.h"
#include "config/config.h"

namespace corvane::agent {

class Agent;

// The deadline of one report.
inline constexpr base::Duration kAssignmentReportDeadline = std::chrono::seconds(20);
// How long after queuing a failing report is still retried.
inline constexpr base::Duration kAssignmentReportLifetime = std::chrono::hours(24 * 7);
// The wait after the platform answered that this agent still awaits approval.
inline constexpr base::Duration kAssignmentReportApprovalWait = std::chrono::minutes(15);
// The longest wait between two attempts, whatever the platform asks.
inline constexpr base::Duration kAssignmentReportMaxWait = std::chrono::hours(12);
// The route a key rejection of a report is recorded under.
inline constexpr std::string_view kAssignmentReportRoute = "agents/workflow-assignments/status";

// Sends every due report once, in record order, while the connection is usable: an API base, no
// persistence latch, no credential transition or rejection, the cache bound to `config` and not
// "unsupported", and a readable key. Stops early on the failures that would repeat for every
// report (key rejection, approval pending, a failure without a platform answer) and when `ctx`
// ends. Call with `work` held and without `mu`.
void flushAssignmentReports(Agent& agent, const base::Context& ctx, const config::Config& config);

}  // namespace corvane::agent
