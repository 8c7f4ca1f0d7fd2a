// The service registry on systemd: a service is the unit "<name>.service", whose load and active
// states are read over the system bus.
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/service_registry.h"

namespace corvane::platform {
namespace {

constexpr const char* kManager = "org.freedesktop.systemd1";
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";
constexpr const char* kUnitPathPrefix = "/org/freedesktop/systemd1/unit";

struct BusUnref {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct FreeText {
  void operator()(char* p) const { std::free(p); }
};
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;
using TextPtr = std::unique_ptr<char, FreeText>;

base::Error BusError(std::string_view name, std::string_view what, int rc,
                     const sd_bus_error* error = nullptr) {
  const char* detail =
      error != nullptr && error->message != nullptr ? error->message : std::strerror(-rc);
  return base::Errorf("service {}: {}: {}", name, what, detail);
}

// Reads one text property of the unit object `path`. Asking for a property loads a unit that is
// not loaded yet, so an installed but stopped unit is told apart from one that does not exist.
base::Result<std::string> UnitProperty(sd_bus* bus, const char* path, const char* property,
                                       std::string_view name) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  char* raw = nullptr;
  const int rc =
      sd_bus_get_property_string(bus, kManager, path, kUnitInterface, property, &error, &raw);
  TextPtr value(raw);
  if (rc < 0) {
    base::Error e = BusError(name, property, rc, &error);
    sd_bus_error_free(&error);
    return base::Fail(std::move(e));
  }
  return std::string(value ? value.get() : "");
}

class SystemdServiceRegistry : public ServiceRegistry {
 public:
  base::Result<ServiceState> QueryState(std::string_view name) const override {
    if (name.empty() || name.find('\0') != std::string_view::npos) {
      return base::Fail(base::Errorf("service {}: invalid service name", name));
    }
    // Without systemd no service manager runs units, so no service of that name can be running.
    if (sd_booted() <= 0) return ServiceState::kAbsent;

    sd_bus* raw_bus = nullptr;
    if (const int rc = sd_bus_open_system(&raw_bus); rc < 0) {
      return base::Fail(BusError(name, "connect to the service manager", rc));
    }
    BusPtr bus(raw_bus);
    const std::string unit = std::string(name) + ".service";
    char* raw_path = nullptr;
    if (const int rc = sd_bus_path_encode(kUnitPathPrefix, unit.c_str(), &raw_path); rc < 0) {
      return base::Fail(BusError(name, "unit path", rc));
    }
    TextPtr path(raw_path);

    auto active = UnitProperty(bus.get(), path.get(), "ActiveState", name);
    if (!active) return base::Fail(active.error());
    // "activating", "deactivating", "reloading" and "active" all mean the service still runs.
    if (*active != "inactive" && *active != "failed") return ServiceState::kActive;
    auto load = UnitProperty(bus.get(), path.get(), "LoadState", name);
    if (!load) return base::Fail(load.error());
    return *load == "not-found" ? ServiceState::kAbsent : ServiceState::kStopped;
  }
};

}  // namespace

std::unique_ptr<ServiceRegistry> SystemServiceRegistry() {
  return std::make_unique<SystemdServiceRegistry>();
}

}  // namespace corvane::platform
