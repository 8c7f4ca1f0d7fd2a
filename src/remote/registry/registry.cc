#include "remote/registry/registry.h"

#include <algorithm>

namespace corvane::remote::registry {
namespace {

// Empty until the built-in drivers are listed here, in their fixed order.
const std::vector<const Driver*>& Drivers() {
  static const std::vector<const Driver*> drivers;
  return drivers;
}

}  // namespace

std::span<const Driver* const> builtIn() { return Drivers(); }

std::vector<std::string> NamesOf(std::span<const Driver* const> drivers) {
  std::vector<std::string> names;
  for (const Driver* d : drivers) names.emplace_back(d->Name());
  std::sort(names.begin(), names.end());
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
