/*
 * Decides how dashboard proposals that name a private CA stand against the CA offer known so far.
 * The need check filters a list through the resolution check and compares what remains with the
 * stored records, while the spacing check keeps its timestamp beside those records. Both lock `mu`
 * themselves, so they are called without it, unlike the transient check.
 */
#include "agent/assignments/readiness.h"

#include <algorithm>
#include <mutex>

#include "agent/core/agent.h"
#include "agent/provisioning/private_ca_cache.h"
#include "base/strings.h"

namespace corvane::agent {

bool privateCAProposalResolved(const std::vector<privateca::CA>& cas, bool available,
                               const assignments::Assignment& proposal) {
  if (proposal.issuer.kind != "private-ca") return true;
  if (!available) return false;
  return std::any_of(cas.begin(), cas.end(), [&](const privateca::CA& ca) {
    return ca.Status == "active" && base::EqualFoldASCII(ca.ID, proposal.issuer.ca_id);
  });
}

bool assignmentsNeedPrivateCA(Agent& agent, const std::vector<privateca::CA>& cas, bool available,
                              const std::vector<assignments::Assignment>& list) {
  std::lock_guard lock(agent.mu);
  const auto& records = agent.dashboardAssignments.cache.records;
  for (const assignments::Assignment& proposal : list) {
    if (privateCAProposalResolved(cas, available, proposal)) continue;
    // Several revisions of one ID may be stored and the highest counts: with 2 and 4 held, a
    // listed 3 asks for nothing and a listed 5 does.
    const assignments::AssignmentRecord* held = nullptr;
    for (const assignments::AssignmentRecord& r : records) {
      if (r.assignment.id != proposal.id) continue;
      if (held == nullptr || r.assignment.revision > held->assignment.revision) held = &r;
    }
    if (held == nullptr || held->assignment.revision < proposal.revision) return true;
  }
  return false;
}

bool assignmentsPrivateCAReprobeDue(Agent& agent, base::Time now) {
  std::lock_guard lock(agent.mu);
  base::Time& last = agent.dashboardAssignments.privateCAProbeAt;
  // After a clock set back from 12:00 to 11:50 the difference is minus 10 minutes, below the
  // spacing; without the last test, re-probes would stay blocked until 12:05.
  if (!last.IsZero() && now.Sub(last) < kAssignmentsReprobeSpacing && !now.Before(last)) {
    return false;
  }
  last = now;
  return true;
}

bool privateCATransientLocked(Agent& agent, const config::Config& config) {
  if (!privateCABoundLocked(agent, config)) return true;
  const privateCACache& cache = agent.privateCA.cache;
  const std::string& status = cache.Status;
  return status.empty() || status == kOfferError || status == kOfferPending ||
         status == kOfferUnknown || cache.Attempts > 0;
}

}  // namespace corvane::agent
