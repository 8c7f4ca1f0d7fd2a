// Dashboard assignments as the service's Assignments seam: the main loop's assignment step (the
// poll, the settling of applied assignments and the status reports), the issuance follow-up the
// job worker asks for, the record store with its files and binding, the lock reports of the
// configuration lock, the status view and the cache as platform provisioning reads it.
//
// Threading: as the seam (core/seams.h).
#pragma once

#include <memory>

#include "agent/core/seams.h"

namespace corvane::agent {

std::unique_ptr<Assignments> newAssignments();

}  // namespace corvane::agent
