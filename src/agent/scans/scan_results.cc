// The agent's store of scan results: the inventory and the active scan job's history.
#include "agent/core/agent.h"
#include "agent/core/discovery_history.h"

namespace corvane::agent {

base::Result<size_t> Agent::persistScanResults(const std::vector<Observation>& rows,
                                               bool managed_only,
                                               const config::Config& configuration) {
  std::lock_guard lock(mu);
  base::Status written = changeStateLocked<&State::inventory, &State::jobs>([&](State& live) {
    if (managed_only) {
      live.inventory = mergeManagedInventory(live.inventory, rows, configuration.api_base);
      return;
    }
    std::vector<Job> jobs = live.jobs;
    if (!jobRun.activeJobID.empty()) {
      for (Job& job : jobs) {
        if (job.id != jobRun.activeJobID || job.command != "scan") continue;
        job.discoveries = discoveryRecords(rows);
        job.discovery_groups = discoveryGroups(job.discoveries, configuration);
        break;
      }
    }
    retainDiscoveryHistory(jobs);
    live.jobs = std::move(jobs);
    live.inventory = mergeInventory(live.inventory, rows, configuration.api_base);
  });
  if (!written) return base::Fail(written.error());
  return state.inventory.size();
}

}  // namespace corvane::agent
