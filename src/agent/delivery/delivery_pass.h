// Certificate delivery: the pass that takes the current issued generation of one certificate to
// its installation plans or its workflow, once per generation and target set, retried with
// back-off after a failure, and the record of each certificate's delivery in the service state.
//
// The pass runs on the work pass's or the job's thread with `work` held by its caller; it takes
// `mu` only to read the previous record and for each commit, never across a deployment.
#pragma once

#include <memory>

#include "agent/core/seams.h"

namespace corvane::agent {

std::unique_ptr<Deliveries> NewDelivery();

}  // namespace corvane::agent
