// The assignment poll: the main loop's assignment step and the poll it runs (also run by the
// manual refresh command). A poll binds the record store to the current platform connection,
// publishes the capability report when the platform has not acknowledged it, fetches the
// assignment list with its entity tag, refreshes the private CA and organization account offers
// a new list needs, reconciles the list into the records, schedules the next poll and applies the
// proposals the local auto-apply policy covers.
//
// Threading: maybeAssignments runs on the main loop's thread and tries `work` (never waits);
// pollAssignments needs `work` held by its caller and `mu` not held. Both take `mu` only for short
// bookkeeping sections, never across a secret read, a platform request, a probe, an account sync,
// an event or an application.
#pragma once

#include <string_view>
#include <vector>

#include "agent/assignments/status_view.h"
#include "assignments/records.h"
#include "base/context.h"
#include "base/time.h"
#include "config/config.h"

namespace corvane::agent {

class Agent;

// The shortest and longest poll interval, the spread of a scheduled poll, the deadline of each
// platform request, the gate of manual refreshes and the wait after an unreadable key.
inline constexpr base::Duration kAssignmentsMinInterval = std::chrono::seconds(300);
inline constexpr base::Duration kAssignmentsMaxInterval = std::chrono::seconds(3600);
inline constexpr base::Duration kAssignmentsPollSpread = std::chrono::seconds(60);
inline constexpr base::Duration kAssignmentsRequestDeadline = std::chrono::seconds(30);
inline constexpr base::Duration kAssignmentsManualGate = std::chrono::seconds(5);
inline constexpr base::Duration kAssignmentsKeyRetryWait = std::chrono::minutes(5);
// How old a reading of the configuration lock the poll accepts.
inline constexpr base::Duration kAssignmentsLockReadingAge = std::chrono::seconds(60);

// What one poll answers: `wait` is non-zero only when a manual poll came too soon.
struct assignmentsPoll {
  base::Duration wait{};
  AssignmentsStatus view{};
};

// One assignment step of the main loop: when `work` is free, the poll when due, the organization
// account sync, the configuration lock's reports, the settling of applying records and the due
// status reports.
void maybeAssignments(Agent& agent, const base::Context& ctx);

// One poll; `manual` only for the refresh command. The caller holds `work`, not `mu`.
assignmentsPoll pollAssignments(Agent& agent, const base::Context& ctx, bool manual,
                                const config::Config& config);

// Whether the platform credential of `config` is gone for good: no API base, a removal or
// enrollment pending, or the key missing or empty (an unreadable key is not gone). Caller holds
// `mu`.
bool assignmentsCredentialGoneLocked(Agent& agent, const config::Config& config);

// Copies of the flagged records the auto-apply policy of `config` covers, in store order; every
// other flagged record loses its flag (the caller saves the store). Caller holds `mu`.
std::vector<assignments::AssignmentRecord> autoApplyCandidatesLocked(Agent& agent,
                                                                     const config::Config& config);

}  // namespace corvane::agent
