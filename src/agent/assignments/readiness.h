// The private CA readiness of dashboard proposals: whether a proposal's private CA is among the
// offered active ones, whether a list calls for a fresh look at the platform's offer, whether such
// a re-probe may run now (at most one per 5 minutes), and whether the offer is still unsettled.
//
// Threading: privateCAProposalResolved is pure; assignmentsNeedPrivateCA and
// assignmentsPrivateCAReprobeDue take `mu` themselves; privateCATransientLocked needs it held.
#pragma once

#include <chrono>
#include <vector>

#include "assignments/records.h"
#include "base/time.h"
#include "config/config.h"
#include "privateca/ca.h"

namespace corvane::agent {

class Agent;

// The shortest spacing of two re-probes on behalf of assignments.
inline constexpr base::Duration kAssignmentsReprobeSpacing = std::chrono::minutes(5);

// A proposal not issued by a private CA is resolved; otherwise, with the offer available, when
// one of `cas` has its CA ID (letter case ignored) and the status "active".
bool privateCAProposalResolved(const std::vector<privateca::CA>& cas, bool available,
                               const assignments::Assignment& proposal);

// Whether an unresolved proposal of `list` is one the store does not hold yet at its revision or a
// later one. Takes `mu`.
bool assignmentsNeedPrivateCA(Agent& agent, const std::vector<privateca::CA>& cas, bool available,
                              const std::vector<assignments::Assignment>& list);

// Whether a re-probe may run at `now`; when it may, `now` is recorded as the last re-probe. A
// clock set back before the recorded time allows one at once. Takes `mu`.
bool assignmentsPrivateCAReprobeDue(Agent& agent, base::Time now);

// Whether the private CA offer is unsettled for `config`: its cache not bound, its status empty,
// "error", "pending" or "unknown", or a failed attempt counted. Caller holds `mu`.
bool privateCATransientLocked(Agent& agent, const config::Config& config);

}  // namespace corvane::agent
