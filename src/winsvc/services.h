// The fixed table of the Microsoft server products a certificate can be bound to, and the option
// inputs a binding step may give for them. Everything here is fixed when the program is built;
// every call answers copies or references to immutable data, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace corvane::winsvc {

// One row of the service table.
struct Service {
  std::string ID;       // the step input `service` and the record's "service"
  std::string Name;     // display name
  std::string Script;   // file name of the service script in the embedded set
  base::Duration Timeout;  // the limit on one run of the binding script
  std::vector<std::string> Options;  // the option inputs this service accepts, in table order
  bool RestartDefault = false;  // `restart` when the service accepts it and the step gave none
  bool Rollback = false;        // the previous certificate can be bound again
  bool Deprecated = false;      // informational only
};

// One option input.
struct Input {
  std::string Name;
  std::string Type;  // "boolean", "string", "string[]" or "integer"
  std::string Description;
};

// A new copy of the 18 option inputs, in table order; callers may change it.
std::vector<Input> Inputs();

// The service with exactly this ID (case-sensitive), or nothing.
std::optional<Service> Lookup(std::string_view id);

// The 14 service IDs in table order.
std::vector<std::string> ServiceIDs();

}  // namespace corvane::winsvc
