/*
 * Turns each service phase into a systemd notify message, made of newline-separated KEY=value
 * lines, and sends it with sd_notify. The report and the check for running as a service both
 * depend on NOTIFY_SOCKET, read from the environment at each call, so nothing is cached between
 * them.
 */
#include "platform/service_manager.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/format.h"

namespace corvane::platform {
namespace {

class NotifyServiceManager final : public ServiceManager {
 public:
  base::Status Report(const ServiceStatus& status) override {
    std::string message;
    switch (status.phase) {
      case ServicePhase::kStartPending:
        // systemd takes microseconds: a hint of 30'000'000'000 ns is sent as 30000000.
        message = fmt::format("EXTEND_TIMEOUT_USEC={}\nSTATUS=starting (check point {})",
                              status.wait_hint.Nanoseconds() / 1000, status.check_point);
        break;
      case ServicePhase::kRunning:
        message = "READY=1\nSTATUS=running";
        break;
      case ServicePhase::kStopPending:
        message = "STOPPING=1\nSTATUS=stopping";
        break;
      case ServicePhase::kStopped:
        message = fmt::format("STATUS=stopped (exit code {})", status.exit_code);
        break;
    }
    // Zero means no notify socket: nobody to report to, which is not a failure of the report.
    if (const int rc = sd_notify(0, message.c_str()); rc < 0) {
      // sd_notify returns the errno value negated, so the sign is flipped for strerror.
      return base::Fail(base::Errorf("report to the service manager: {}", std::strerror(-rc)));
    }
    return base::Ok();
  }
};

}  // namespace

base::Result<bool> RunningAsService() {
  // An empty value counts as unset.
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && socket[0] != '\0';
}

std::unique_ptr<ServiceManager> SystemServiceManager() {
  return std::make_unique<NotifyServiceManager>();
}

}  // namespace corvane::platform
