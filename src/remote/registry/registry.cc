/*
 * Maps a driver name to one shared driver object and lists the names. Names and Lookup pass the
 * list builtIn picks to NamesOf and LookupIn, so a list published by ScopedDriversForTesting
 * reaches both.
 */
#include "remote/registry/registry.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "remote/f5/f5.h"
#include "remote/fortigate/fortigate.h"
#include "remote/netscaler/netscaler.h"
#include "remote/panos/panos.h"
#include "remote/sonicwall/sonicwall.h"

namespace corvane::remote::registry {
namespace {

const std::vector<const Driver*>& Drivers() {
  // The vector holds the addresses of these statics, which live until the program exits, so the
  // pointers handed out need no owner.
  static const f5::Driver f5;
  static const fortigate::Driver fortigate;
  static const panos::Driver panos;
  static const netscaler::Driver netscaler;
  static const sonicwall::Driver sonicwall;
  static const std::vector<const Driver*> drivers = {&f5, &fortigate, &panos, &netscaler,
                                                     &sonicwall};
  return drivers;
}

// Set only by ScopedDriversForTesting, before any step looks a driver up.
std::atomic<const std::vector<const Driver*>*> test_drivers{nullptr};

}  // namespace

ScopedDriversForTesting::ScopedDriversForTesting(std::vector<const Driver*> drivers)
    : drivers_(std::move(drivers)) {
  // Points at the member and not at the argument, which has been moved from.
  test_drivers.store(&drivers_);
}

ScopedDriversForTesting::~ScopedDriversForTesting() { test_drivers.store(nullptr); }

std::span<const Driver* const> builtIn() {
  if (const auto* drivers = test_drivers.load()) return *drivers;
  return Drivers();
}

std::vector<std::string> NamesOf(std::span<const Driver* const> drivers) {
  std::vector<std::string> names;
  for (const Driver* d : drivers) names.emplace_back(d->Name());
  std::sort(names.begin(), names.end());
  // Added after the sort, so it stays behind "sonicwall", which byte order would put after it.
  names.emplace_back("script");
  return names;
}

const Driver* LookupIn(std::span<const Driver* const> drivers, std::string_view name) {
  for (const Driver* d : drivers) {
    if (d->Name() == name) return d;
  }
  return nullptr;
}

std::vector<std::string> Names() { return NamesOf(builtIn()); }

const Driver* Lookup(std::string_view name) { return LookupIn(builtIn(), name); }

}  // namespace corvane::remote::registry
