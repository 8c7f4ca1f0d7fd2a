// Which registry a client of the local endpoint trusts to name the agent's process.
#include <systemd/sd-daemon.h>

#include <string>

#include "platform/access_list.h"
#include "platform/host_path.h"
#include "platform/identity.h"
#include "platform/local_socket.h"
#include "platform/service_registry.h"

namespace corvane::platform {
namespace {

constexpr std::string_view kRegistryDirectory = "services";

// Only root may have made the directory what it is: owner LocalSystem, and no writer but the
// accounts root trusts.
base::Status RootOnly(const PinnedDirectory& dir) {
  auto facts = dir.Stat();
  if (!facts) return base::Fail(facts.error());
  if (facts->owner != kSystemSID) {
    return base::Fail(base::Wrapf(kErrUntrustedOwner, "service registry {}", dir.path()));
  }
  auto list = ReadAccessList(dir);
  if (!list) return base::Fail(list.error());
  if (UntrustedWriter(*list, kSystemSID)) {
    return base::Fail(base::Wrapf(kErrUntrustedOwner, "service registry {}", dir.path()));
  }
  return base::Ok();
}

}  // namespace

bool SystemServiceManagerRuns() { return sd_booted() > 0; }

base::Result<std::unique_ptr<ServiceRegistry>> EndpointServiceRegistry(std::string_view endpoint) {
  if (SystemServiceManagerRuns()) return SystemServiceRegistry();
  auto socket = LocalEndpointPath(endpoint);
  if (!socket) return base::Fail(socket.error());
  auto parent = pinDirectories(PathDirName(*socket));
  if (!parent) return base::Fail(parent.error());
  if (auto ok = RootOnly(*parent); !ok) return base::Fail(ok.error());
  auto registry = PinChild(*parent, kRegistryDirectory);
  if (!registry) return base::Fail(registry.error());
  if (auto ok = RootOnly(*registry); !ok) return base::Fail(ok.error());
  return std::make_unique<FileServiceRegistry>(std::move(*registry));
}

}  // namespace corvane::platform
