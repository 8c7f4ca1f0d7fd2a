// The installing part of a delivery pass: the passwords a certificate's deployment needs, created
// when missing, and the deployment of an issued generation through each installation plan of the
// certificate or through its workflow, all within one deadline. Every plan step and every workflow
// progress report becomes an activity event.
//
// Runs on the delivery pass's thread, under `work`; takes `mu` only through the Agent operations
// it calls (eventForJob, persistWorkflowRun), never itself.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "acmeengine/state.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "config/config.h"

namespace corvane::agent {

class Agent;

// How long everything after reading the chain and the key may take.
inline constexpr base::Duration kDeploymentDeadline = std::chrono::seconds(600);

// The configured plans the certificate names, in the order it names them (deployment_ids, or its
// single deployment_id); names without a plan are left out.
std::vector<const config::Deployment*> deliveryTargets(const config::Config& config,
                                                       const config::Certificate& certificate);

// Creates, for the certificate's workflow or plans, every password secret that is missing or
// empty: 32 random bytes as base64url without padding.
base::Status ensureDeploymentSecrets(Agent& agent, const config::Config& config,
                                     const config::Certificate& certificate);

// Installs the issued generation of `state` (which carries the issued facts) and returns the
// phase the delivery record takes: "issued" when there is nothing to install, the last plan's
// phase, or "installed" for a workflow. `deadline` bounds everything after reading the chain and
// the key (tests shorten it).
std::pair<std::string, base::Status> deploy(Agent& agent, const base::Context& ctx,
                                            const config::Config& config,
                                            const config::Certificate& certificate,
                                            const acmeengine::State& state,
                                            base::Duration deadline = kDeploymentDeadline);

}  // namespace corvane::agent
