// The service registry and service control on systemd: a service is the unit "<name>.service", whose load and active
// states, main process, command line and account are read over the system bus.
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/build_settings.h"
#include "platform/service_control.h"
#include "platform/service_registry.h"

namespace corvane::platform {
namespace {

// Destination of the bus calls in both classes below. The object path and interface then choose
// what is asked: a unit's own object for its properties, the manager's object for starting and
// stopping.
constexpr const char* kManager = "org.freedesktop.systemd1";
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";
constexpr const char* kServiceInterface = "org.freedesktop.systemd1.Service";
// A command line longer than this is not one the agent's service was installed with.
constexpr size_t kMaxCommandLine = 32 * 1024;
constexpr const char* kUnitPathPrefix = "/org/freedesktop/systemd1/unit";

// Ends a connection when its BusPtr goes: queued messages are sent first, then the connection is
// closed and its reference dropped. A query or job opens its own connection, so none is shared
// between calls.
struct BusUnref {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
// Frees text that sd-bus hands over as malloc'ed memory, such as property values and encoded
// paths, which `delete` must not touch.
struct FreeText {
  void operator()(char* p) const { std::free(p); }
};
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;
using TextPtr = std::unique_ptr<char, FreeText>;

// Builds the one-line failure text, such as "service agent: ExecStart: <detail>". `rc` is the
// negative errno value that sd-bus returns, so it is negated for strerror: -2 gives the text of
// ENOENT. A message that came with the bus error is preferred to the errno text.
base::Error BusError(std::string_view name, std::string_view what, int rc,
                     const sd_bus_error* error = nullptr) {
  const char* detail =
      error != nullptr && error->message != nullptr ? error->message : std::strerror(-rc);
  return base::Errorf("service {}: {}: {}", name, what, detail);
}

// Reads one text property of the unit object `path`. Asking for a property loads a unit that is
// not loaded yet, so an installed but stopped unit is told apart from one that does not exist.
base::Result<std::string> UnitProperty(sd_bus* bus, const char* path, const char* property,
                                       std::string_view name,
                                       const char* interface = kUnitInterface) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  char* raw = nullptr;
  const int rc = sd_bus_get_property_string(bus, kManager, path, interface, property, &error, &raw);
  // Takes ownership before `rc` is looked at, so that each return path frees the text.
  TextPtr value(raw);
  if (rc < 0) {
    // The failure text is built before the bus error is freed, because the message it quotes
    // belongs to `error`.
    base::Error e = BusError(name, property, rc, &error);
    sd_bus_error_free(&error);
    return base::Fail(std::move(e));
  }
  return std::string(value ? value.get() : "");
}

struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// The program and arguments of the first ExecStart entry, as one command line: the program in
// double quotes when it holds a blank, then the arguments after argv[0], separated by blanks.
base::Result<std::string> ExecStartLine(sd_bus* bus, const char* path, std::string_view name) {
  // ExecStart is an array of structs, so it can't be read as a plain string property. The reply is
  // walked instead: into the array, into its first struct, then the program and its argument list.
  // The struct's remaining members are left unread.
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* raw = nullptr;
  int rc = sd_bus_get_property(bus, kManager, path, kServiceInterface, "ExecStart", &error, &raw,
                               "a(sasbttttuii)");
  MessagePtr reply(raw);
  if (rc < 0) {
    base::Error e = BusError(name, "ExecStart", rc, &error);
    sd_bus_error_free(&error);
    return base::Fail(std::move(e));
  }
  auto fail = [&](int code) { return base::Fail(BusError(name, "ExecStart", code)); };
  if ((rc = sd_bus_message_enter_container(raw, SD_BUS_TYPE_ARRAY, "(sasbttttuii)")) < 0) {
    return fail(rc);
  }
  // Zero means that the array holds no entry, which is a unit without a start command. It is told
  // apart from a negative code, a failed read.
  if ((rc = sd_bus_message_enter_container(raw, SD_BUS_TYPE_STRUCT, "sasbttttuii")) <= 0) {
    return rc < 0 ? fail(rc) : base::Fail(base::Errorf("service {}: no command line", name));
  }
  // Points into the reply message, which owns the text, so it is valid only while `reply` lives.
  // The argument list read next is the caller's to free instead.
  const char* program = nullptr;
  if ((rc = sd_bus_message_read(raw, "s", &program)) < 0) return fail(rc);
  char** raw_argv = nullptr;
  if ((rc = sd_bus_message_read_strv(raw, &raw_argv)) < 0) return fail(rc);
  // Frees the strings of the null-terminated list and then the list itself; a null list is left
  // alone.
  std::unique_ptr<char*, void (*)(char**)> argv(raw_argv, [](char** v) {
    for (char** p = v; p != nullptr && *p != nullptr; ++p) std::free(*p);
    std::free(v);
  });

  const std::string_view prog(program != nullptr ? program : "");
  // With program "/opt/my app/agent" and argv {"agent", "--run"} the line becomes "/opt/my
  // app/agent" in its double quotes, a blank and --run. Only a blank in the program brings the
  // quotes.
  std::string line = prog.find(' ') != std::string_view::npos ? "\"" + std::string(prog) + "\""
                                                              : std::string(prog);
  // An empty list must not reach the loop: starting at element 1 would step past the terminating
  // null.
  if (argv != nullptr && argv.get()[0] != nullptr) {
    for (char** arg = argv.get() + 1; *arg != nullptr; ++arg) {
      line += ' ';
      line += *arg;
      // Checked after each argument, so that an oversized list is given up early rather than
      // joined to its end.
      if (line.size() > kMaxCommandLine) {
        return base::Fail(base::Errorf("service {}: command line too long", name));
      }
    }
  }
  return line;
}

// The account name in the system's words.
std::string StartName(std::string_view user) {
  // An empty User property means that the unit names no account, and systemd then runs a system
  // service as root, so both cases get the same word.
  if (user.empty() || user == "root") return "LocalSystem";
  if (user == build::kAgentServiceAccount) return std::string(build::kAgentServiceStartName);
  return std::string(user);
}

// A connection to the service manager and the object path of the unit of service `name`.
struct Unit {
  BusPtr bus;
  TextPtr path;
};

// Opens a system bus connection and encodes the unit's object path, in which bytes other than
// letters and digits are escaped: "my-agent" becomes ".../unit/my_2dagent_2eservice". This doesn't
// show that the unit exists; callers learn that from LoadState.
base::Result<Unit> OpenUnit(std::string_view name) {
  sd_bus* raw_bus = nullptr;
  if (const int rc = sd_bus_open_system(&raw_bus); rc < 0) {
    return base::Fail(BusError(name, "connect to the service manager", rc));
  }
  Unit unit{.bus = BusPtr(raw_bus), .path = nullptr};
  const std::string unit_name = std::string(name) + ".service";
  char* raw_path = nullptr;
  if (const int rc = sd_bus_path_encode(kUnitPathPrefix, unit_name.c_str(), &raw_path); rc < 0) {
    return base::Fail(BusError(name, "unit path", rc));
  }
  unit.path.reset(raw_path);
  return unit;
}

// Names are passed on as C strings, so an embedded null would cut "agent\0x" down to "agent" and
// address another unit.
bool ValidName(std::string_view name) {
  return !name.empty() && name.find('\0') == std::string_view::npos;
}

// Read-only view of services. Both queries check the name, then that systemd is running, then open
// the unit. QueryState tells an absent service as a state, while QueryService fails for one,
// having no facts to give.
class SystemdServiceRegistry : public ServiceRegistry {
 public:
  base::Result<ServiceState> QueryState(std::string_view name) const override {
    if (!ValidName(name)) return base::Fail(base::Errorf("service {}: invalid service name", name));
    // Without systemd no service manager runs units, so no service of that name can be running.
    if (sd_booted() <= 0) return ServiceState::kAbsent;
    auto unit = OpenUnit(name);
    if (!unit) return base::Fail(unit.error());

    // Asked before LoadState, so that a unit that still runs counts as active whatever its load
    // state says.
    auto active = UnitProperty(unit->bus.get(), unit->path.get(), "ActiveState", name);
    if (!active) return base::Fail(active.error());
    // "activating", "deactivating", "reloading" and "active" all mean the service still runs.
    if (*active != "inactive" && *active != "failed") return ServiceState::kActive;
    auto load = UnitProperty(unit->bus.get(), unit->path.get(), "LoadState", name);
    if (!load) return base::Fail(load.error());
    return *load == "not-found" ? ServiceState::kAbsent : ServiceState::kStopped;
  }

  base::Result<ServiceFacts> QueryService(std::string_view name) const override {
    if (!ValidName(name)) return base::Fail(base::Errorf("service {}: invalid service name", name));
    if (sd_booted() <= 0) return base::Fail(base::Errorf("service {}: not installed", name));
    auto unit = OpenUnit(name);
    if (!unit) return base::Fail(unit.error());
    sd_bus* bus = unit->bus.get();
    const char* path = unit->path.get();
    // Checked before the other properties, so that a missing unit fails as "not installed" rather
    // than yielding facts built from default values.
    auto load = UnitProperty(bus, path, "LoadState", name);
    if (!load) return base::Fail(load.error());
    if (*load == "not-found") return base::Fail(base::Errorf("service {}: not installed", name));

    ServiceFacts facts;
    // Shared by the two numeric reads below. The first leaves it empty on success, and its failure
    // path frees it and returns.
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (const int rc = sd_bus_get_property_trivial(bus, kManager, path, kServiceInterface,
                                                   "MainPID", &error, 'u', &facts.pid);
        rc < 0) {
      base::Error e = BusError(name, "MainPID", rc, &error);
      sd_bus_error_free(&error);
      return base::Fail(std::move(e));
    }
    auto line = ExecStartLine(bus, path, name);
    if (!line) return base::Fail(line.error());
    facts.binary_path = std::move(*line);
    auto user = UnitProperty(bus, path, "User", name, kServiceInterface);
    if (!user) return base::Fail(user.error());
    facts.start_name = StartName(*user);
    auto restart = UnitProperty(bus, path, "Restart", name, kServiceInterface);
    if (!restart) return base::Fail(restart.error());
    facts.restart = std::move(*restart);
    uint64_t restart_usec = 0;
    if (const int rc = sd_bus_get_property_trivial(bus, kManager, path, kServiceInterface,
                                                   "RestartUSec", &error, 't', &restart_usec);
        rc < 0) {
      base::Error e = BusError(name, "RestartUSec", rc, &error);
      sd_bus_error_free(&error);
      return base::Fail(std::move(e));
    }
    // Microseconds become nanoseconds: 100000 (100 ms) gives 100000000. The value is capped at
    // INT64_MAX / 1000 before the multiplication, so that even the largest uint64_t, systemd's
    // "infinity", ends as 9223372036854775000 instead of overflowing.
    facts.restart_delay = base::Duration(
        static_cast<int64_t>(std::min<uint64_t>(restart_usec, uint64_t{INT64_MAX} / 1000) * 1000));
    return facts;
  }
};

}  // namespace

std::unique_ptr<ServiceRegistry> SystemServiceRegistry() {
  return std::make_unique<SystemdServiceRegistry>();
}

namespace {

constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";

// Control by unit name. Query reads the unit's own object as the registry does, but checks
// LoadState first and fails for a missing unit. Stop and Start share Call, which asks the manager
// object and so needs no encoded path.
class SystemdServiceControl : public ServiceControl {
 public:
  base::Result<ServiceControlState> Query(std::string_view name) override {
    if (!ValidName(name)) return base::Fail(base::Errorf("service {}: invalid service name", name));
    if (sd_booted() <= 0) return base::Fail(base::Errorf("service {}: no service manager", name));
    auto unit = OpenUnit(name);
    if (!unit) return base::Fail(unit.error());
    auto load = UnitProperty(unit->bus.get(), unit->path.get(), "LoadState", name);
    if (!load) return base::Fail(load.error());
    if (*load == "not-found") return base::Fail(base::Errorf("service {}: not installed", name));
    auto active = UnitProperty(unit->bus.get(), unit->path.get(), "ActiveState", name);
    if (!active) return base::Fail(active.error());
    return StateFromActiveState(*active);
  }

  base::Status Stop(std::string_view name) override { return Call(name, "StopUnit"); }
  base::Status Start(std::string_view name) override { return Call(name, "StartUnit"); }

 private:
  // Queues the job `method` ("StopUnit", "StartUnit") for the unit in mode "replace"; the state
  // changes later, as the caller's polls see.
  static base::Status Call(std::string_view name, const char* method) {
    if (!ValidName(name)) return base::Fail(base::Errorf("service {}: invalid service name", name));
    if (sd_booted() <= 0) return base::Fail(base::Errorf("service {}: no service manager", name));
    sd_bus* raw_bus = nullptr;
    if (const int rc = sd_bus_open_system(&raw_bus); rc < 0) {
      return base::Fail(BusError(name, "connect to the service manager", rc));
    }
    BusPtr bus(raw_bus);
    const std::string unit_name = std::string(name) + ".service";
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // "ss" announces two strings, the unit name and the job mode. The reply carries the queued
    // job's path, which isn't used; it is held only to be released.
    const int rc = sd_bus_call_method(bus.get(), kManager, kManagerPath, kManagerInterface, method,
                                      &error, &reply, "ss", unit_name.c_str(), "replace");
    MessagePtr owned(reply);
    if (rc < 0) {
      base::Error e = BusError(name, method, rc, &error);
      sd_bus_error_free(&error);
      return base::Fail(std::move(e));
    }
    return base::Ok();
  }
};

}  // namespace

std::unique_ptr<ServiceControl> SystemServiceControl() {
  return std::make_unique<SystemdServiceControl>();
}

}  // namespace corvane::platform
