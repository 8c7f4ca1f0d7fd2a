// The workflow engine behind the agent's Workflows seam: one registry of the built-in action kinds
// and one engine, made when the service opens and shared by every command and run.
#pragma once

#include <memory>

#include "agent/core/seams.h"

namespace corvane::agent {

std::unique_ptr<Workflows> NewEngineWorkflows();

}  // namespace corvane::agent
