// The work pass's steps as the service wires them: each step of WorkSteps calls the feature
// that provides it (certificate operations, the renewal pass and planning, the scans, the store
// purge, the renewal requests' follow-up, approval tracking).
#pragma once

#include "agent/core/work_steps.h"

namespace corvane::agent {

// The steps of the service, one feature behind each.
WorkSteps defaultWorkSteps();

}  // namespace corvane::agent
