// The service's working life between start and stop: opens the agent, builds the service
// logging, opens the command channel, and runs the agent's main loop beside the command server
// until the context ends. The body of the start-up task of the service host.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "agent/core/agent.h"
#include "base/context.h"
#include "base/error.h"
#include "logging/json_handler.h"
#include "platform/adapter_dns.h"
#include "platform/event_log.h"

namespace corvane::daemon {

// Where run's outputs go; the defaults are the host's. Tests give their own.
struct RunOptions {
  std::string event_socket = std::string(platform::kSystemLogSocket);
  base::log::Sink out;  // standard output when unset
  std::string resolver_config = std::string(platform::kResolverConfigPath);
  // Builds the options of Open (a test's clock and machine key); defaults when unset.
  std::function<agent::OpenOptions()> open_options;
};

// "IPC and persistent data must use separate directories".
inline constexpr std::string_view kErrSeparateDirectoriesText =
    "IPC and persistent data must use separate directories";

// Whether the socket file `endpoint` maps to lies in the data directory `data` or below it (both
// cleaned). An endpoint that names no socket file is left for the listener to refuse.
bool endpointInsideData(std::string_view endpoint, std::string_view data);

// Calls `ready` once the command channel listens, then serves until `ctx` ends or the server or
// the main loop fails; the server's error first, else the main loop's. On every way out the
// listener is closed, the main loop stopped, the Event Log source and the agent closed.
base::Status run(const base::Context& ctx, std::string_view path, std::string_view endpoint,
                 std::string_view version, const std::function<void()>& ready,
                 const RunOptions& options = {});

}  // namespace corvane::daemon
