/*
 * Summarises the cached dashboard assignments for one configuration. assignmentsStatusLocked
 * computes the owner of the connection and passes it to assignmentsStatusForLocked, which checks
 * that the cache belongs to that connection, copies its header values, then walks the records once
 * to count, select and copy them, and sorts the copies. The view holds copies, so shaping them
 * leaves the store as it is.
 */
#include "agent/assignments/status_view.h"

#include <algorithm>
#include <utility>

#include "agent/assignments/store.h"
#include "agent/core/agent.h"
#include "agent/provisioning/private_ca_cache.h"

namespace corvane::agent {

namespace json = base::json;
using json::Field;
using json::Optional;

// Entries are written in this order. Optional ones are left out when empty, so an unbound view
// still shows its counts as 0 and an empty list.
const json::Table<AssignmentsStatus>& AssignmentsStatus::JsonTable() {
  static const json::Table<AssignmentsStatus> table{
      Field("status", &AssignmentsStatus::status),
      Field("supported", &AssignmentsStatus::supported),
      Optional("detail", &AssignmentsStatus::detail),
      Optional("organization_id", &AssignmentsStatus::organization_id),
      Optional("policy", &AssignmentsStatus::policy),
      Optional("checked_at", &AssignmentsStatus::checked_at),
      Optional("next_poll", &AssignmentsStatus::next_poll),
      Field("live", &AssignmentsStatus::live),
      Field("awaiting_approval", &AssignmentsStatus::awaiting_approval),
      Field("pending_reports", &AssignmentsStatus::pending_reports),
      Field("assignments", &AssignmentsStatus::assignments),
  };
  return table;
}

AssignmentsStatus assignmentsStatusLocked(Agent& agent, bool all, const config::Config& config) {
  return assignmentsStatusForLocked(agent, all, privateCAOwnerLocked(agent, config), config);
}

AssignmentsStatus assignmentsStatusForLocked(Agent& agent, bool all,
                                             const base::Result<std::string>& owner,
                                             const config::Config& config) {
  AssignmentsStatus view;
  view.status = kAssignmentsUnknown;
  view.policy = config.dashboard_assignments;
  const AssignmentsMemory& memory = agent.dashboardAssignments;
  const assignmentsCache& cache = memory.cache;
  // An owner that could not be computed counts as a mismatch, and has to be ruled out before it is
  // dereferenced. On a mismatch only the policy is filled in.
  if (cache.api_base.empty() || cache.api_base != config.api_base || !owner ||
      *owner != cache.owner) {
    return view;
  }
  view.status = cache.status;
  view.supported = cache.status == kAssignmentsAvailable;
  view.detail = cache.detail;
  view.organization_id = cache.organization_id;
  view.checked_at = cache.checked_at;
  view.next_poll = cache.next_poll;

  for (const assignments::AssignmentRecord& record : cache.records) {
    const bool awaiting = record.state == assignments::kAwaitingApproval;
    // The counts cover the whole cache, including records the list below leaves out.
    view.live += record.Live() ? 1 : 0;
    view.awaiting_approval += awaiting ? 1 : 0;
    view.pending_reports += record.pending_report ? 1 : 0;

    bool shown = all || record.Live();
    if (!shown && (record.state == assignments::kApplied || record.state == assignments::kFailed)) {
      const auto dismissed = memory.dismissed.find(record.assignment.id);
      // A dismissal covers its own revision and earlier ones: dismissed at 3, revision 3 stays
      // hidden and revision 4 is listed again.
      shown = dismissed == memory.dismissed.end() || dismissed->second < record.assignment.revision;
    }
    if (!shown) continue;
    assignments::AssignmentRecord copy = record;
    copy.kept_dns_delegations.clear();
    // Worked out from the current configuration, not taken from the stored record.
    if (awaiting) copy.kept_dns_delegations = record.assignment.KeptDNSDelegations(config);
    view.assignments.push_back(std::move(copy));
  }
  std::stable_sort(
      view.assignments.begin(), view.assignments.end(),
      [](const assignments::AssignmentRecord& a, const assignments::AssignmentRecord& b) {
        return a.received_at.After(b.received_at);
      });
  return view;
}

}  // namespace corvane::agent
