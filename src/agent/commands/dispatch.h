// The local command table: every command the service answers, how its payload is read, and the
// handler that answers it. Handle of Agent (dispatch.cc) selects a row by the command's exact
// name and runs its handler; the names are those of the command role table of ipc.
//
// The table is immutable; everything here is safe to call from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/core/answers.h"
#include "base/context.h"
#include "base/secret_buffer.h"
#include "ipc/message.h"

namespace corvane::agent {

class Agent;

// How a command's payload is read.
enum class PayloadRule {
  kNotRead,      // any payload is accepted and ignored
  kEmptyOrNull,  // empty or exactly `null` leaves every field zero; anything else is strict
  kStrict,       // strict (`payload`); empty is "invalid", `null` leaves every field zero
  kByHandler,    // left to the operation the command is forwarded to, which decodes it strictly
};

// One request as a handler sees it. The payload stays owned by Handle, which wipes it.
struct CommandCall {
  const base::Context& ctx;
  const ipc::Request& request;
  PayloadRule rule;
};

using CommandHandler = ipc::Response (*)(Agent& agent, const CommandCall& call);

struct Command {
  std::string_view name;
  PayloadRule payload;
  CommandHandler handle;
};

// The commands this build answers, in the role table's order.
std::span<const Command> builtCommands();
// The commands whose owners are not part of this build yet: each answers "unavailable" (after
// decoding its payload where the dispatcher owns the decoding). Rows leave this list for the one
// above as their operations land.
std::span<const Command> notBuiltCommands();
// The row named exactly `name`; nullptr for an unknown name.
const Command* findCommand(std::string_view name);

// Decodes the call's payload into `dest` by the row's rule. Nothing on success; otherwise the
// "invalid" answer with the decoder's message.
template <class T>
std::optional<ipc::Response> decode(const CommandCall& call, T& dest) {
  const std::string_view raw = call.request.payload.view();
  if (call.rule == PayloadRule::kEmptyOrNull && (raw.empty() || raw == "null")) return std::nullopt;
  if (base::Status s = payload(raw, dest); !s) return bad("invalid", s.error().message());
  return std::nullopt;
}

// Handlers of the commands the dispatcher answers itself (commands_config.cc).
ipc::Response configGet(Agent& agent, const CommandCall& call);
ipc::Response configValidate(Agent& agent, const CommandCall& call);
ipc::Response configApply(Agent& agent, const CommandCall& call);
// The six job commands (commands_jobs.cc).
ipc::Response jobCommand(Agent& agent, const CommandCall& call);

// The text config.apply answers while long work holds `work`.
inline constexpr std::string_view kBusyConfigText =
    "wait for active work before changing configuration";

}  // namespace corvane::agent
