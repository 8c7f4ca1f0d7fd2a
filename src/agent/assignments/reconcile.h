// Merging a decoded assignment list into the local assignment records: new revisions are judged
// (awaiting approval, refused or expired), older ones ignored, re-sent revisions of assignments
// that already changed the configuration refused, superseded and vanished awaiting records
// closed, and old settled records pruned.
//
// Threading: reconcileAssignmentsLocked needs `mu` held and does no file or network I/O; the
// caller saves the records and records the returned events after releasing `mu`.
// receiveAssignment and pruneAssignmentRecords are pure.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "agent/core/seams.h"
#include "assignments/records.h"
#include "assignments/validate.h"
#include "base/time.h"
#include "config/config.h"

namespace corvane::agent {

class Agent;

// The most records the store keeps after pruning.
inline constexpr size_t kMaxAssignmentRecords = 256;
// How long a settled record is kept after it completed.
inline constexpr base::Duration kAssignmentRecordRetention = std::chrono::hours(24 * 30);

// One activity event collected under `mu`, recorded by the caller afterwards without a job ID.
struct pendingEvent {
  std::string kind;
  std::string resource;  // the assignment ID
  std::string message;

  friend bool operator==(const pendingEvent&, const pendingEvent&) = default;
};

struct reconcileOutcome {
  std::vector<pendingEvent> events;
  bool heldBack = false;  // a proposal was not judged yet: the caller forgets the list's ETag
};

// Merges `list` (its assignments and the entries it refused) into the records. `snapshot` is the
// poll's copy of the configuration, `env` the validation environment the poll built. Caller
// holds `mu`.
reconcileOutcome reconcileAssignmentsLocked(Agent& agent, bool private_ca_transient,
                                            base::Time now, const config::Config& snapshot,
                                            const assignments::ListResponse& list,
                                            const std::vector<assignments::Invalid>& refused,
                                            const assignments::Environment& env);

// Judges one revision that has no local record yet.
struct receivedAssignment {
  assignments::AssignmentRecord record;
  pendingEvent event;
};
receivedAssignment receiveAssignment(base::Time now, const assignments::Assignment& proposal,
                                     const assignments::Environment& env);

// The records that remain after dropping old settled ones and keeping at most
// kMaxAssignmentRecords. `keep`, when set, keeps a record that would be dropped for its age.
std::vector<assignments::AssignmentRecord> pruneAssignmentRecords(
    std::vector<assignments::AssignmentRecord> records, base::Time now,
    const std::function<bool(const AssignmentOrigin&)>& keep);

}  // namespace corvane::agent
