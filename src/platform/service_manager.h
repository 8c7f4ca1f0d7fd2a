// The host's service manager as the running service sees it: whether this process was started
// by it, and the status reports it expects while the service starts, runs and stops. On Linux
// the manager is systemd and the reports travel over its notify protocol (NOTIFY_SOCKET).
//
// Thread safety: Report may be called from any thread; reports of one service should come from
// one task so that they arrive in order.
#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "base/time.h"

namespace corvane::platform {

enum class ServicePhase { kStartPending, kRunning, kStopPending, kStopped };

struct ServiceStatus {
  ServicePhase phase = ServicePhase::kStartPending;
  // Start-pending only: the counter that shows the start still advances, and how long the
  // manager should wait for the next report before it gives the start up.
  uint32_t check_point = 0;
  base::Duration wait_hint{};
  // Stopped only: 0, or the service's own failure code.
  uint32_t exit_code = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual base::Status Report(const ServiceStatus& status) = 0;
};

// Whether this process runs as a service of the host's service manager: on Linux, whether
// systemd gave it a notify socket. An error when that cannot be told.
base::Result<bool> RunningAsService();

// The reports over the notify protocol: start-pending extends the start time-out by the wait
// hint and names the check point in the status text, running is READY=1, stop-pending is
// STOPPING=1. Stopped sends only a status text: the manager learns the exit code from the
// process's exit, which the caller makes.
std::unique_ptr<ServiceManager> SystemServiceManager();

}  // namespace corvane::platform
