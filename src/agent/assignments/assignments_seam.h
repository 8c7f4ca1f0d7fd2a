// Dashboard assignments as the service's Assignments seam: the record store with its files and
// binding, the status reports, the lock reports of the configuration lock, the status view and
// the cache as platform provisioning reads it. Polling the platform, reconciling proposals,
// applying them and following their issuance are not built yet: the step of the main loop only
// flushes the due status reports, and no job belongs to an assignment.
//
// Threading: as the seam (core/seams.h).
#pragma once

#include <memory>

#include "agent/core/seams.h"

namespace corvane::agent {

std::unique_ptr<Assignments> newAssignments();

}  // namespace corvane::agent
