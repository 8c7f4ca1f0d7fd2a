/*
 * Looks at each pointer and callable that the agent needs from its features and gathers the names
 * of those not set. It goes on after the first gap, so one call reports them all, and it invokes
 * none of them, so a partly wired agent can be passed in.
 */
#include "agent/service/wiring.h"

#include "agent/core/agent.h"

namespace corvane::agent {

// The views point at string literals, so they stay valid after the agent is gone. A wire added to
// the agent needs its own line here, or its absence goes unreported.
std::vector<std::string_view> missingWires(const Agent& agent) {
  std::vector<std::string_view> missing;
  const auto need = [&](bool present, std::string_view name) {
    if (!present) missing.push_back(name);
  };
  const Neighbours& n = agent.neighbours;
  need(n.issuance != nullptr, "issuance");
  need(n.deployment != nullptr, "deployment");
  need(n.workflows != nullptr, "workflows");
  need(n.delivery != nullptr, "delivery");
  need(n.reporting != nullptr, "reporting");
  need(n.provisioning != nullptr, "provisioning");
  need(n.assignments != nullptr, "assignments");
  need(n.updates != nullptr, "updates");
  const WorkSteps& s = agent.steps;
  // The cast only asks whether a callable is set; it does not run the step.
  need(static_cast<bool>(s.certificate), "steps.certificate");
  need(static_cast<bool>(s.evaluateRenewals), "steps.evaluateRenewals");
  need(static_cast<bool>(s.planRenewalCheck), "steps.planRenewalCheck");
  need(static_cast<bool>(s.replanRenewalCheck), "steps.replanRenewalCheck");
  need(static_cast<bool>(s.scan), "steps.scan");
  need(static_cast<bool>(s.scanManaged), "steps.scanManaged");
  need(static_cast<bool>(s.managed), "steps.managed");
  need(static_cast<bool>(s.scanCrlMonitors), "steps.scanCrlMonitors");
  need(static_cast<bool>(s.runStorePurgeIfDue), "steps.runStorePurgeIfDue");
  need(static_cast<bool>(s.renewalJobFinished), "steps.renewalJobFinished");
  need(static_cast<bool>(s.cloudCheckFailed), "steps.cloudCheckFailed");
  // Three members have a hook called applyConfigLocked, so the owner's name is part of the
  // reported one.
  need(static_cast<bool>(agent.privateCA.applyConfigLocked), "privateCA.applyConfigLocked");
  need(static_cast<bool>(agent.platformAccounts.applyConfigLocked),
       "platformAccounts.applyConfigLocked");
  need(static_cast<bool>(agent.dashboardAssignments.applyConfigLocked),
       "dashboardAssignments.applyConfigLocked");
  need(static_cast<bool>(agent.dashboardAssignments.validateWorkflows),
       "dashboardAssignments.validateWorkflows");
  need(static_cast<bool>(agent.cleanupWindowsStore), "cleanupWindowsStore");
  return missing;
}

}  // namespace corvane::agent
