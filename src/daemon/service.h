// The entry of the command line's `run` command: the agent as the host's service.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace corvane::daemon {

inline constexpr std::string_view kErrNotUnderManagerText =
    "the Windows agent daemon may run only under the Service Control Manager";

// Runs the service "CorvaneAgent" on the data directory `path` with the command channel at
// `endpoint` until it stops, reporting to the host's service manager; `ctx` ends on the
// process's stop signals, the manager's stop on this host. The exit code for the manager: 0, or
// 1 after a failure. The error kErrNotUnderManagerText when the process is not a service of the
// manager; nothing has been started then.
base::Result<int> Service(const base::Context& ctx, std::string_view path,
                          std::string_view endpoint, std::string_view version);

}  // namespace corvane::daemon
