// Other services of this host as the service manager knows them. The agent asks whether a service
// is installed and whether it is running (the legacy agent's service must be stopped before its
// data is taken over), and clients of the local command channel ask which process runs the agent's
// service, from which command line and as which account, to check the server they talk to.
//
// Implementations keep no state between calls and are safe to call from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "platform/directory.h"

namespace corvane::platform {

enum class ServiceState {
  kAbsent,   // no service of that name is installed
  kStopped,  // installed and not running
  kActive,   // running, or starting, stopping or paused: anything but stopped
};

// What the service manager holds about one installed service.
struct ServiceFacts {
  uint32_t pid = 0;         // the service's current process, 0 when it is not running
  std::string binary_path;  // its configured command line
  // The account it is configured to run as, in the system's names: "LocalSystem",
  // "NT SERVICE\<service>" for the agent's own service account, else the host's account name.
  std::string start_name;
  // What the manager does when the service fails, in systemd's words: the restart policy
  // ("no", "on-failure", "always", ...) and the delay before a restart.
  std::string restart;
  base::Duration restart_delay{};
};

class ServiceRegistry {
 public:
  virtual ~ServiceRegistry() = default;
  // The state of the service `name` (the service name the system uses, such as "CorvaneAgentV2").
  virtual base::Result<ServiceState> QueryState(std::string_view name) const = 0;
  // The facts of the installed service `name`; an error when it is not installed.
  virtual base::Result<ServiceFacts> QueryService(std::string_view name) const = 0;
};

// The host's service manager. On Linux: systemd, where the service `name` is the unit
// "<name>.service", asked over the system bus; a host that was not booted with systemd has no
// service manager to run the service, so every service is absent there. Its facts are the unit's
// MainPID, ExecStart (as one command line, the program quoted when it holds a blank) and User,
// where no user or "root" is "LocalSystem" and build::kAgentServiceAccount is
// "NT SERVICE\CorvaneAgent", Restart and RestartUSec.
std::unique_ptr<ServiceRegistry> SystemServiceRegistry();

// A registry kept in a directory, for tests and demonstrations: the service `name` is installed
// when the directory holds a regular file `name`, whose content (surrounding white space
// ignored) is "stopped" or "running". Any other content, or a name that is not a bare file name,
// is an error. The facts of a service are the JSON document "<name>.json" of that directory, with
// the keys "pid", "binary_path", "start_name", "restart" and "restart_sec" (whole seconds), each
// optional (at most 64 KiB, no other keys).
class FileServiceRegistry : public ServiceRegistry {
 public:
  explicit FileServiceRegistry(std::string directory) : directory_(std::move(directory)) {}
  // A registry in a directory the caller has pinned (and checked): its files are read through
  // that hold, never by looking the path up again.
  explicit FileServiceRegistry(PinnedDirectory directory);
  base::Result<ServiceState> QueryState(std::string_view name) const override;
  base::Result<ServiceFacts> QueryService(std::string_view name) const override;

 private:
  base::Result<ServiceState> QueryStateIn(const PinnedDirectory& dir, std::string_view name) const;
  base::Result<ServiceFacts> QueryServiceIn(const PinnedDirectory& dir,
                                            std::string_view name) const;

  const std::string directory_;
  const std::shared_ptr<const PinnedDirectory> pinned_;
};

// True when the host's service manager runs services (Linux: the host was booted with systemd).
bool SystemServiceManagerRuns();

// The registry a client of the local endpoint `endpoint` asks which process runs the agent's
// service. Where the host's service manager runs services it is SystemServiceRegistry. A host
// without one (a container, a build machine, a namespace of the demonstration) can run the agent
// only under a stand-in manager, which keeps a FileServiceRegistry in the directory "services"
// beside the endpoint's socket; that registry is trusted only when it and the socket's directory
// are owned by LocalSystem (root) and no account but LocalSystem and Administrators may write
// them, since whoever could plant the registry could plant the socket as well. A registry that
// fails this is an error (kErrUntrustedOwner, or the reason it cannot be examined).
base::Result<std::unique_ptr<ServiceRegistry>> EndpointServiceRegistry(std::string_view endpoint);

}  // namespace corvane::platform
