#include "agent/assignments/assignments_seam.h"

#include <mutex>

#include "agent/assignments/commands.h"
#include "agent/assignments/reports.h"
#include "agent/assignments/status_view.h"
#include "agent/assignments/store.h"
#include "agent/core/agent.h"
#include "base/json/bind.h"

namespace corvane::agent {
namespace {

// Saves the cache after a change; a failure is logged and the change stays in memory. Caller
// holds `mu`.
void saveOrWarnLocked(Agent& agent) {
  if (base::Status s = saveAssignmentsCacheLocked(agent); !s) {
    agent.Log.Warn(kAssignmentsSaveFailed, {{"error", s.error()}});
  }
}

class dashboardAssignments final : public Assignments {
 public:
  void loadCaches(Agent& agent) override {
    loadAssignmentsCache(agent);
    loadAssignmentsDismissed(agent);
  }

  void maybeAssignments(Agent& agent, const base::Context& ctx) override {
    std::unique_lock work(agent.work, std::try_to_lock);
    if (!work.owns_lock()) return;
    const config::Config config = agent.Config();
    flushAssignmentReports(agent, ctx, config);
    // The cycle's turn of the organization ACME accounts, run when due.
    agent.neighbours.provisioning->maybeSyncPlatformAccounts(agent, ctx, config);
  }

  void makePollDueLocked(Agent& agent) override {
    agent.dashboardAssignments.cache.next_poll = base::Time();
  }

  bool assignmentJobCurrent(Agent&, const Job&, const config::Config&) override { return false; }
  void assignmentJobFinished(Agent&, std::string_view, const Job&) override {}

  void resetAssignmentsLocked(Agent& agent) override { agent::resetAssignmentsLocked(agent); }

  void assignmentPolicyNoticeLocked(Agent& agent, std::string_view reason) override {
    agent::assignmentPolicyNoticeLocked(agent, reason);
  }

  base::json::Value assignmentsStatusLocked(Agent& agent, bool list_all) override {
    return base::json::ToValue(
        agent::assignmentsStatusLocked(agent, list_all, agent.configLocked()));
  }

  AssignmentsView assignmentsViewLocked(Agent& agent, const config::Config& config) override {
    const AssignmentsMemory& memory = agent.dashboardAssignments;
    AssignmentsView view{.bound = assignmentsBoundLocked(agent, config),
                         .organization_id = memory.cache.organization_id,
                         .capabilities_digest = memory.capabilitiesDigest,
                         .records = {}};
    for (const assignments::AssignmentRecord& r : memory.cache.records) {
      view.records.push_back({.assignment_id = r.assignment.id,
                              .revision = r.assignment.revision,
                              .organization_id = r.assignment.organization_id,
                              .state = r.state,
                              .workflow_id = r.workflow_id});
    }
    return view;
  }

  void clearCapabilitiesAcknowledgedLocked(Agent& agent) override {
    std::string& acknowledged = agent.dashboardAssignments.cache.capabilities_acknowledged;
    if (acknowledged.empty()) return;
    acknowledged.clear();
    saveOrWarnLocked(agent);
  }

  ipc::Response assignmentsList(Agent& agent, const ipc::Request& request,
                                const config::Config& config) override {
    return agent::assignmentsList(agent, request, config);
  }
  ipc::Response assignmentsGet(Agent& agent, const ipc::Request& request) override {
    return agent::assignmentsGet(agent, request);
  }
  ipc::Response assignmentsApprove(Agent& agent, const base::Context& ctx,
                                   const ipc::Request& request,
                                   const config::Config& config) override {
    return agent::assignmentsApprove(agent, ctx, request, config);
  }
  ipc::Response assignmentsReject(Agent& agent, const base::Context& ctx,
                                  const ipc::Request& request) override {
    return agent::assignmentsReject(agent, ctx, request);
  }
  ipc::Response assignmentsDismiss(Agent& agent, const base::Context& ctx,
                                   const ipc::Request& request) override {
    return agent::assignmentsDismiss(agent, ctx, request);
  }

  void syncAssignmentLock(Agent& agent, bool locked) override {
    std::lock_guard lock(agent.mu);
    if (agent.syncAssignmentLockReportsLocked(agent.dashboardAssignments.cache.records, locked,
                                              agent.clock->Now())) {
      saveOrWarnLocked(agent);
    }
  }
};

}  // namespace

std::unique_ptr<Assignments> newAssignments() { return std::make_unique<dashboardAssignments>(); }

}  // namespace corvane::agent
