// The configuration commands: config.get, config.validate and the checks and locking of
// config.apply.
#include <mutex>

#include "agent/commands/dispatch.h"
#include "agent/core/agent.h"
#include "agent/core/answers.h"
#include "config/challenge.h"
#include "config/validate.h"

namespace corvane::agent {

ipc::Response configGet(Agent& agent, const CommandCall&) { return good(agent.Config()); }

ipc::Response configValidate(Agent& agent, const CommandCall& call) {
  config::Config candidate;
  if (std::optional<ipc::Response> refused = decode(call, candidate)) return std::move(*refused);
  if (base::Status valid = config::Validate(candidate); !valid) {
    return bad("invalid", valid.error().message());
  }
  if (base::Status kept = config::CheckChallengeChanges(agent.Config(), candidate); !kept) {
    return bad("invalid", kept.error().message());
  }
  if (base::Status workflows = agent.validateWorkflows(candidate); !workflows) {
    return bad("invalid", workflows.error().message());
  }
  return good(std::string("Configuration is valid"));
}

ipc::Response configApply(Agent& agent, const CommandCall& call) {
  config::Config candidate;
  if (std::optional<ipc::Response> refused = decode(call, candidate)) return std::move(*refused);
  if (base::Status valid = config::Validate(candidate); !valid) {
    return bad("invalid", valid.error().message());
  }
  // Before the locks: it takes its own snapshot of the live configuration.
  if (base::Status workflows = agent.validateWorkflows(candidate); !workflows) {
    return bad("invalid", workflows.error().message());
  }

  // Long work holds `work` for its whole run; a configuration change never waits behind it.
  std::unique_lock work(agent.work, std::try_to_lock);
  if (!work.owns_lock()) return bad("busy", std::string(kBusyConfigText));
  const std::lock_guard mu(agent.mu);
  return agent.applyConfigLocked(std::move(candidate));
}

}  // namespace corvane::agent
