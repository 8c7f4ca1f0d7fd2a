// The dashboard assignment record store: the cache of received assignment revisions
// ("assignments.json") and the list of assignments an administrator removed from the ordinary
// list ("assignments-dismissed.json"), both in the Agent's `dashboardAssignments`
// (core/components.h). The cache belongs to one platform connection (API base and reporting
// owner); an unbound cache counts as holding nothing.
//
// Threading: operations whose names end in Locked need the caller to hold `mu`; the two loads run
// in Open before the Agent is shared and take no lock. Files are written while `mu` is held.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace corvane::agent {

class Agent;

inline constexpr std::string_view kAssignmentsFile = "assignments.json";
inline constexpr std::string_view kAssignmentsDismissedFile = "assignments-dismissed.json";
inline constexpr size_t kMaxAssignmentsCacheBytes = 4'194'304;
inline constexpr size_t kMaxAssignmentsDismissedBytes = 65'536;
inline constexpr std::string_view kAssignmentsSizeLimit = "dashboard assignment cache size limit";
// What every caller of saveAssignmentsCacheLocked logs at warning level when it fails.
inline constexpr std::string_view kAssignmentsSaveFailed =
    "Dashboard assignment cache could not be saved";

// The store's statuses.
inline constexpr std::string_view kAssignmentsUnknown = "unknown";
inline constexpr std::string_view kAssignmentsAvailable = "available";
inline constexpr std::string_view kAssignmentsPending = "pending";
inline constexpr std::string_view kAssignmentsUnsupported = "unsupported";
inline constexpr std::string_view kAssignmentsError = "error";

// Restore the cache and the dismissed list at start, in this order. A missing file leaves them
// empty; an unreadable or invalid one does too, with a warning. The restored cache is polled at
// once (its next_poll is cleared).
void loadAssignmentsCache(Agent& agent);
void loadAssignmentsDismissed(Agent& agent);

// Trims and writes the cache. The caller keeps its in-memory change when this fails.
base::Status saveAssignmentsCacheLocked(Agent& agent);
// saveAssignmentsCacheLocked, with a failure logged (kAssignmentsSaveFailed) and the change kept
// in memory.
void saveAssignmentsCacheOrWarnLocked(Agent& agent);
// The cache's encoding within 4 MiB, dropping the oldest records that are not live (those
// without a pending report first) from memory until it fits; kAssignmentsSizeLimit when only
// live records are left and it still does not.
base::Result<std::string> fitAssignmentsCacheLocked(Agent& agent);
// Prunes the dismissed list to the IDs the cache still holds, then writes it, or removes the
// file when nothing is left.
base::Status saveAssignmentsDismissedLocked(Agent& agent);

// Forgets the cache, the dismissed list and the manual-refresh gate and removes both files
// (failures to remove are ignored).
void resetAssignmentsLocked(Agent& agent);

// Whether the cache belongs to `config`'s platform connection: the same API base byte for byte
// and the same reporting owner (which reads the API key).
bool assignmentsBoundLocked(Agent& agent, const config::Config& config);

// Records the activity event "assignment-policy-disabled" announcing that a new platform
// connection turned automatic application off, and persists the state; a failed write puts the
// event list back. Unlike Agent::eventForJob it does not take `mu` and does not mirror the event
// to the service log.
void assignmentPolicyNoticeLocked(Agent& agent, std::string_view reason);

}  // namespace corvane::agent
