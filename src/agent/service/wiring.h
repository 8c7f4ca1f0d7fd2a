// The wires between the Agent's core and the features above it that Open lays: the neighbours,
// the work pass's steps and the hooks by which features below the local commands reach the
// configuration apply. Every one is required; Open refuses to start a service missing one, so a
// missing wire shows when the service is built rather than when a user first needs it.
#pragma once

#include <string_view>
#include <vector>

namespace corvane::agent {

class Agent;

// The names of the wires `agent` lacks, in a fixed order; empty when it has them all.
std::vector<std::string_view> missingWires(const Agent& agent);

}  // namespace corvane::agent
