// Test access to the Agent's private configuration and state, for fixtures that set them up or
// inspect them directly. Tests only: the service changes the state through changeStateLocked and
// the configuration through applyConfigLocked, and reads them through the const views.
#pragma once

#include "agent/core/agent.h"

namespace corvane::agent {

class AgentTestAccess {
 public:
  static State& state(Agent& agent) { return agent.state; }
  static config::Config& config(Agent& agent) { return agent.cfg; }
};

}  // namespace corvane::agent
