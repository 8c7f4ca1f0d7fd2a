// The agent's store of scan results: the inventory and the active scan job's history.
#include "agent/core/agent.h"
#include "agent/core/discovery_history.h"

namespace corvane::agent {

// Both kinds of pass end here: the new state is built and written under `mu`, and the lock is
// released before the cut is recorded.
base::Status Agent::persistScanResults(const std::vector<Observation>& rows, bool managed_only,
                                       const config::Config& configuration) {
  std::unique_lock lock(mu);
  InventoryCut cut;
  base::Status written = changeStateLocked<&State::inventory, &State::jobs>([&](State& live) {
    // A leased-only pass returns before the jobs are touched, so only a full scan fills the active
    // scan job's discoveries and groups.
    if (managed_only) {
      live.inventory = mergeManagedInventory(live.inventory, rows, configuration.api_base, &cut);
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
    live.inventory = mergeInventory(live.inventory, rows, configuration.api_base, &cut);
  });
  lock.unlock();
  // A failed write returns first, so no row is announced as dropped from an inventory that was not
  // replaced.
  if (!written) return written;
  recordInventoryCut(*this, cut);
  return base::Ok();
}

}  // namespace corvane::agent
