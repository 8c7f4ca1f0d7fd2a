/*
 * Connects the agent to its dashboard-assignment code through the Assignments interface. The
 * single implementation has no fields: its overrides either forward to functions of the agent
 * namespace or work directly on agent.dashboardAssignments, the state they share. Methods ending
 * in Locked take no lock and expect the caller to hold agent.mu, whereas syncAssignmentLock takes
 * it itself. Changes to the cache reach storage only where a save is called explicitly.
 */
#include "agent/assignments/assignments_seam.h"

#include <mutex>

#include "agent/assignments/capabilities_publication.h"
#include "agent/assignments/commands.h"
#include "agent/assignments/follow_up.h"
#include "agent/assignments/poll.h"
#include "agent/assignments/reports.h"
#include "agent/assignments/status_view.h"
#include "agent/assignments/store.h"
#include "agent/core/agent.h"
#include "base/json/bind.h"

namespace corvane::agent {
namespace {

class dashboardAssignments final : public Assignments {
 public:
  void loadCaches(Agent& agent) override {
    loadAssignmentsCache(agent);
    loadAssignmentsDismissed(agent);
  }

  void maybeAssignments(Agent& agent, const base::Context& ctx) override {
    // The qualifier matters: without it the name would find this member and the call would recurse
    // endlessly. It still names the namespace although a parameter is called agent, because lookup
    // before :: ignores variables.
    agent::maybeAssignments(agent, ctx);
  }

  void makePollDueLocked(Agent& agent) override {
    // A default-constructed time replaces the scheduled one. Only memory changes; nothing is saved
    // here.
    agent.dashboardAssignments.cache.next_poll = base::Time();
  }

  bool assignmentJobCurrent(Agent& agent, const Job& job, const config::Config& config) override {
    return agent::assignmentJobCurrent(agent, job, config);
  }
  // The worker hands outcomes to assignmentJobOutcome; a bare text carries no drift sentinel.
  void assignmentJobFinished(Agent& agent, std::string_view failure, const Job& job) override {
    // An empty text stands for success and becomes Ok; other text becomes the message of a failed
    // status.
    agent::assignmentJobFinished(
        agent, failure.empty() ? base::Ok() : base::Status(base::Fail(std::string(failure))),
        job);
  }
  void assignmentJobOutcome(Agent& agent, const base::Status& outcome, const Job& job) override {
    agent::assignmentJobFinished(agent, outcome, job);
  }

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
    // Records are listed in cache order whatever their state. Each carries its own assignment's
    // organization, which can differ from the cache's above, so the reader of the view has to
    // compare them.
    for (const assignments::AssignmentRecord& r : memory.cache.records) {
      view.records.push_back({.assignment_id = r.assignment.id,
                              .revision = r.assignment.revision,
                              .organization_id = r.assignment.organization_id,
                              .state = r.state,
                              .workflow_id = r.workflow_id});
    }
    return view;
  }

  void forgetCapabilitiesLocked(Agent& agent) override { agent::forgetCapabilitiesLocked(agent); }

  void clearCapabilitiesAcknowledgedLocked(Agent& agent) override {
    std::string& acknowledged = agent.dashboardAssignments.cache.capabilities_acknowledged;
    // With nothing acknowledged there is nothing to clear, and returning here spares a save. The
    // reference points into the cache, so clearing it changes the cache itself.
    if (acknowledged.empty()) return;
    acknowledged.clear();
    saveAssignmentsCacheOrWarnLocked(agent);
  }

  // The command overrides from here to assignmentsDismiss take no lock and pass their arguments on
  // unchanged.
  ipc::Response assignmentsList(Agent& agent, const ipc::Request& request,
                                const config::Config& config) override {
    return agent::assignmentsList(agent, request, config);
  }
  ipc::Response assignmentsGet(Agent& agent, const ipc::Request& request) override {
    return agent::assignmentsGet(agent, request);
  }
  ipc::Response assignmentsRefresh(Agent& agent, const base::Context& ctx,
                                   const config::Config& config) override {
    return agent::assignmentsRefresh(agent, ctx, config);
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
    // The lock is held from the update through the save, so no other holder of mu can change the
    // records in between. The save happens only when the update returns true.
    std::lock_guard lock(agent.mu);
    if (agent.syncAssignmentLockReportsLocked(agent.dashboardAssignments.cache.records, locked,
                                              agent.clock->Now())) {
      saveAssignmentsCacheOrWarnLocked(agent);
    }
  }
};

}  // namespace

std::unique_ptr<Assignments> newAssignments() { return std::make_unique<dashboardAssignments>(); }

}  // namespace corvane::agent
