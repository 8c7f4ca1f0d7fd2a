// The built-in kind hook.run: asks the root hook runner of a Linux host to run one
// administrator-approved post-renewal script, with the certificate's details and, optionally, a
// description of the files an earlier save step wrote. The agent never runs the script itself,
// and a script that ran cannot be undone, so the kind has no rollback. It is declared for Linux
// only; validation refuses it on the platform this agent is.
//
// Stateless; one kind serves every run at once. The runner functions must be safe to call from
// any thread.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "hooks/protocol.h"
#include "workflow/action.h"

namespace corvane::workflow {

// The root hook runner's socket.
inline constexpr std::string_view kHookSocket = "/run/corvane-agent-hooks.sock";

// The kind's access to the root hook runner.
struct hookRunner {
  // Sends one request and answers the runner's response (hooks::Call).
  std::function<base::Result<hooks::Response>(const base::Context&, const hooks::Request&)> call;
  // Whether the runner is ready for the script, for the dry run.
  std::function<base::Status(std::string_view script)> check;
};

// Calls hooks::Call on kHookSocket; its check answers hooks::ErrUnsupported where set, and
// otherwise whether a socket file is at kHookSocket.
hookRunner defaultHookRunner();

std::shared_ptr<const Action> hookAction(hookRunner runner);

// The kind's check of its stored inputs.
base::Status validateHook(const Map& inputs);

// Builds the request for execute from the resolved inputs and validates it. `request` is filled
// even when the answer is an error.
base::Status hookRequest(const base::Context& ctx, const ActionContext& actx, const Map& inputs,
                         hooks::Request& request);

}  // namespace corvane::workflow
