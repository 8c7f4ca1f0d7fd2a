// The machine's host name, which seeds the per-host spreading of periodic work and names the
// agent to the platform. Tests that need a fixed name inject a HostNameFunc instead of calling
// HostName. Safe from any thread.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace corvane::platform {

// The host name as the system reports it (without a domain the system does not report).
base::Result<std::string> HostName();

// Where a host name comes from: HostName in the service, a fixed text in tests.
using HostNameFunc = std::function<base::Result<std::string>()>;

}  // namespace corvane::platform
