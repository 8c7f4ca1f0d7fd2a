// The agent's store of scan results: the inventory and the active scan job's history.
#include "agent/core/agent.h"
#include "agent/core/discovery_history.h"

namespace corvane::agent {

base::Status Agent::persistScanResults(const std::vector<Observation>& rows, bool managed_only,
                                       const config::Config& configuration) {
  std::lock_guard lock(mu);
  std::vector<Observation> previous_inventory = state.inventory;
  std::vector<Job> previous_jobs = state.jobs;
  if (managed_only) {
    state.inventory = mergeManagedInventory(state.inventory, rows, configuration.api_base);
  } else {
    std::vector<Job> jobs = state.jobs;
    if (!activeJobID.empty()) {
      for (Job& job : jobs) {
        if (job.id != activeJobID || job.command != "scan") continue;
        job.discoveries = discoveryRecords(rows);
        job.discovery_groups = discoveryGroups(job.discoveries, configuration);
        break;
      }
    }
    retainDiscoveryHistory(jobs);
    state.jobs = std::move(jobs);
    state.inventory = mergeInventory(state.inventory, rows, configuration.api_base);
  }
  if (base::Status written = persistLocked(); !written) {
    state.inventory = std::move(previous_inventory);
    state.jobs = std::move(previous_jobs);
    return written;
  }
  return base::Ok();
}

}  // namespace corvane::agent
