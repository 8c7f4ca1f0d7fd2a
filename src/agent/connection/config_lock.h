// The configuration lock's report for dashboard assignments it blocks. The Agent's operations
// (configLockState, syncAssignmentLockReportsLocked) are declared in agent.h.
#pragma once

#include <string_view>

#include "assignments/records.h"
#include "base/time.h"

namespace corvane::agent {

// The reason of the report of an assignment blocked by the configuration lock.
inline constexpr std::string_view kLockedAssignmentReason =
    "Configuration lock is on; platform changes are blocked on this agent.";

// Sets the record's pending report to the "awaiting_approval" report of an assignment blocked by
// the lock, queued at `now` with no attempt made.
void queueLockedAssignmentReport(assignments::AssignmentRecord& record, base::Time now);

}  // namespace corvane::agent
