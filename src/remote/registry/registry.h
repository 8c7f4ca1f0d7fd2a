// The built-in appliance drivers: the fixed, ordered list a `remote.deploy` step may name, built
// when the program starts and never changed. The local script driver is not in it; its name is
// only added to Names().
//
// Safe from any thread: the drivers are stateless.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "remote/driver.h"

namespace corvane::remote::registry {

// The names of the registry's drivers sorted in byte order, then "script". A new list each call.
std::vector<std::string> Names();

// The first registry driver whose Name() equals `name` exactly, or null.
const Driver* Lookup(std::string_view name);

// The registry in its fixed order.
std::span<const Driver* const> builtIn();

// Tests only: the same look-ups over another list, for the registry contract with test drivers.
std::vector<std::string> NamesOf(std::span<const Driver* const> drivers);
const Driver* LookupIn(std::span<const Driver* const> drivers, std::string_view name);

// Tests only: while one lives, Names, Lookup and builtIn answer from `drivers` (which the test
// keeps alive) instead of the built-in list, so that appliance steps reach a test driver through
// the same look-ups as the real ones. Made and destroyed by the test's main thread while no step
// runs; not nested.
class ScopedDriversForTesting {
 public:
  explicit ScopedDriversForTesting(std::vector<const Driver*> drivers);
  ~ScopedDriversForTesting();
  ScopedDriversForTesting(const ScopedDriversForTesting&) = delete;
  ScopedDriversForTesting& operator=(const ScopedDriversForTesting&) = delete;

 private:
  std::vector<const Driver*> drivers_;
};

}  // namespace corvane::remote::registry
