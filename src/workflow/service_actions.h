// The built-in kinds that read, start, stop, restart or reload a named service of this host
// through the platform's service control. One stateless kind per operation serves every run.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/service_control.h"
#include "workflow/action.h"

namespace corvane::workflow {

// How often a wait for a service state looks again.
inline constexpr base::Duration kServicePoll{300 * base::kMillisecond.Nanoseconds()};

// `operation` is "status", "start", "stop", "restart" or "reload". `services` (null: the host's
// service manager) and `clock`, which paces the polls, must outlive the kind.
std::shared_ptr<const Action> serviceAction(
    std::string_view operation, std::shared_ptr<platform::ServiceControl> services = nullptr,
    base::Clock& clock = base::SystemClock());

// Performs `operation` on the service `name` and answers its state word afterwards ("stopped",
// "starting", "stopping", "running" or "other"). Stop sends at most one stop control and start
// at most one start request; reload is a stop followed by a start. Waits for each state poll by
// poll until `ctx` ends.
base::Result<std::string> manageService(const base::Context& ctx,
                                        platform::ServiceControl& services, base::Clock& clock,
                                        std::string_view name, std::string_view operation);

}  // namespace corvane::workflow
