// The local commands of dashboard assignments: the administrator's list, detail, approval,
// rejection and removal of proposals, and the label that names the deciding caller in a record.
//
// Threading: the handlers run on the pipe server's threads, concurrently with the main loop.
// list, get, reject and dismiss take `mu` for their lookups and changes and release it before
// recording events; approve tries `work` and holds it for the whole application, without `mu`.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "config/config.h"
#include "ipc/message.h"

namespace corvane::agent {

class Agent;

// Texts of the commands' refusals that callers and tests match.
inline constexpr std::string_view kSelectAssignment = "select a dashboard assignment by its id";
inline constexpr std::string_view kUnknownAssignment =
    "no dashboard assignment with that id is known to this agent";
inline constexpr std::string_view kUnknownAssignmentRevision =
    "no dashboard assignment with that id and revision is known to this agent";
inline constexpr std::string_view kApproveBusy =
    "wait for active work before approving a dashboard assignment";
inline constexpr std::string_view kRefreshBusy =
    "wait for active work before refreshing dashboard assignments";
inline constexpr std::string_view kDefaultRejectReason = "declined by a local administrator";
// The longest rejection reason kept, in characters.
inline constexpr size_t kMaxRejectReasonCharacters = 500;

// "local" without a caller on `ctx`; otherwise the role word, then " " + the user SID when known,
// then " via " + the executable's file name when known.
std::string callerLabel(const base::Context& ctx);

// "assignments.list": an absent or null payload, or {"all": boolean}. `config` is a fresh copy.
ipc::Response assignmentsList(Agent& agent, const ipc::Request& request,
                              const config::Config& config);
// "assignments.get": {"id"}; the newest revision of that id.
ipc::Response assignmentsGet(Agent& agent, const ipc::Request& request);
// "assignments.refresh": a manual poll and the due status reports; the payload is ignored.
// Tries `work` and holds it for the whole run, without `mu`.
ipc::Response assignmentsRefresh(Agent& agent, const base::Context& ctx,
                                 const config::Config& config);
// "assignments.approve": {"id", "revision"}; applies the awaiting revision (any when 0).
ipc::Response assignmentsApprove(Agent& agent, const base::Context& ctx,
                                 const ipc::Request& request, const config::Config& config);
// "assignments.reject": {"id", "reason"}; the newest revision, which must await approval.
ipc::Response assignmentsReject(Agent& agent, const base::Context& ctx,
                                const ipc::Request& request);
// "assignments.dismiss": {"id", "revision"}; hides a settled revision (the newest when 0) from
// the ordinary list.
ipc::Response assignmentsDismiss(Agent& agent, const base::Context& ctx,
                                 const ipc::Request& request);

}  // namespace corvane::agent
