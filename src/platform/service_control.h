// Control of other services of this host: query their state, with the pending states, and send
// them the stop and start controls. The installation steps restart the services that serve a
// certificate through it.
//
// Implementations keep no state between calls beyond what their doc says and are safe to call
// from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::platform {

enum class ServiceControlState { kStopped, kStartPending, kStopPending, kRunning, kOther };

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // The current state of the service `name`; an error when it cannot be read (not installed).
  virtual base::Result<ServiceControlState> Query(std::string_view name) = 0;
  // Sends the stop control; the service may take time to reach the stopped state.
  virtual base::Status Stop(std::string_view name) = 0;
  // Starts the service without arguments; it may take time to reach the running state.
  virtual base::Status Start(std::string_view name) = 0;
};

// The one mapping of systemd's ActiveState to the states above: inactive and failed are stopped,
// activating start pending, deactivating stop pending, active running, anything else other.
ServiceControlState StateFromActiveState(std::string_view active_state);

// The host's service manager. On Linux: systemd over the system bus, the service `name` being the
// unit "<name>.service", stopped and started with StopUnit and StartUnit in mode "replace".
std::unique_ptr<ServiceControl> SystemServiceControl();

// Services kept in a directory, for tests and demonstrations: the service `name` is the regular
// file `name` whose content (white space trimmed) is "stopped", "start-pending", "stop-pending",
// "running" or anything else (other); a missing file is a service that cannot be opened. Stop
// writes the content of the file "<name>.on-stop" when present, else "stopped"; Start writes that
// of "<name>.on-start", else "running". Every control received is recorded.
class FileServiceControl : public ServiceControl {
 public:
  explicit FileServiceControl(std::string directory) : directory_(std::move(directory)) {}
  base::Result<ServiceControlState> Query(std::string_view name) override;
  base::Status Stop(std::string_view name) override;
  base::Status Start(std::string_view name) override;
  // "stop <name>" and "start <name>" in the order received.
  std::vector<std::string> Controls() const;

 private:
  base::Status Apply(std::string_view name, std::string_view control, std::string_view fallback);

  const std::string directory_;
  mutable std::mutex mu_;
  std::vector<std::string> controls_;  // guarded by mu_
};

}  // namespace corvane::platform
