// Where a certificate went, as short texts for the activity and service logs: the outputs of an
// installation plan (with the files it wrote, when known), the successful steps of a workflow run
// that placed the certificate somewhere, or every destination of a certificate. Callers join the
// texts with "; ". Pure functions of their arguments; deliveryDestinations reads the Agent's
// stored run under `mu`.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"
#include "deploy/result.h"
#include "workflow/result.h"

namespace corvane::agent {

// The destinations of `plan`; `result` is what applying it reported (null: nothing known).
std::vector<std::string> planDestinations(const config::Deployment& plan,
                                          const deploy::Result* result);

// The destinations named by the succeeded steps of a stored run, in step order.
std::vector<std::string> workflowDestinations(const workflow::Result& run);

class Agent;

// Every destination of `certificate`: those of its stored workflow run when it names a workflow
// (none when the run belongs to another workflow), else those of its plans in `config` as written
// without a result. Takes `mu` only to copy the run; the caller must not hold it.
std::vector<std::string> deliveryDestinations(Agent& agent, const config::Config& config,
                                              const config::Certificate& certificate);

}  // namespace corvane::agent
