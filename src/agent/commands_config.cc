// The configuration commands: config.get, config.validate and the checks and locking of
// config.apply.
#include <mutex>

#include "agent/agent.h"
#include "agent/dispatch.h"
#include "config/challenge.h"
#include "config/validate.h"

namespace corvane::agent {
namespace {

// The workflow check of a candidate (every workflow through the workflow engine, against the live
// ones) comes with configuration apply. Until then a candidate without workflows passes it, as it
// trivially would, and one with workflows cannot be vouched for: its command is unavailable.
bool workflowsUnchecked(const config::Config& candidate) { return !candidate.workflows.empty(); }

}  // namespace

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
  if (workflowsUnchecked(candidate)) return unavailable(call.request.command);
  return good(std::string("Configuration is valid"));
}

ipc::Response configApply(Agent& agent, const CommandCall& call) {
  config::Config candidate;
  if (std::optional<ipc::Response> refused = decode(call, candidate)) return std::move(*refused);
  if (base::Status valid = config::Validate(candidate); !valid) {
    return bad("invalid", valid.error().message());
  }
  if (workflowsUnchecked(candidate)) return unavailable(call.request.command);

  // Long work holds `work` for its whole run; a configuration change never waits behind it.
  std::unique_lock work(agent.work, std::try_to_lock);
  if (!work.owns_lock()) return bad("busy", std::string(kBusyConfigText));
  const std::lock_guard mu(agent.mu);
  // applyConfigLocked, which turns the candidate into the next revision, comes with
  // configuration apply.
  return unavailable(call.request.command);
}

}  // namespace corvane::agent
