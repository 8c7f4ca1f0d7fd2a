// Other services of this host as the service manager knows them. The agent asks only whether a
// service is installed and whether it is running (the legacy agent's service must be stopped
// before its data is taken over).
//
// Implementations keep no state between calls and are safe to call from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::platform {

enum class ServiceState {
  kAbsent,   // no service of that name is installed
  kStopped,  // installed and not running
  kActive,   // running, or starting, stopping or paused: anything but stopped
};

class ServiceRegistry {
 public:
  virtual ~ServiceRegistry() = default;
  // The state of the service `name` (the service name the system uses, such as "CorvaneAgentV2").
  virtual base::Result<ServiceState> QueryState(std::string_view name) const = 0;
};

// The host's service manager. On Linux: systemd, where the service `name` is the unit
// "<name>.service", asked over the system bus; a host that was not booted with systemd has no
// service manager to run the service, so every service is absent there.
std::unique_ptr<ServiceRegistry> SystemServiceRegistry();

// A registry kept in a directory, for tests and demonstrations: the service `name` is installed
// when the directory holds a regular file `name`, whose content (surrounding white space
// ignored) is "stopped" or "running". Any other content, or a name that is not a bare file name,
// is an error.
class FileServiceRegistry : public ServiceRegistry {
 public:
  explicit FileServiceRegistry(std::string directory) : directory_(std::move(directory)) {}
  base::Result<ServiceState> QueryState(std::string_view name) const override;

 private:
  const std::string directory_;
};

}  // namespace corvane::platform
