// The agent's local deployment neighbour: the Deployment seam carried out by the deploy package
// (the pipeline, Java keystores, the deployment worker).
#pragma once

#include <memory>

#include "agent/core/seams.h"

namespace corvane::agent {

std::unique_ptr<Deployment> NewLocalDeployment();

}  // namespace corvane::agent
