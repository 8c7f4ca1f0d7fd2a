// Readable access-list entries in test failure messages.
#pragma once

#include <fmt/format.h>

#include <ostream>

#include "platform/access_list.h"

namespace corvane::platform {

// Found by GoogleTest through argument-dependent lookup.
inline void PrintTo(const AccessEntry& e, std::ostream* os) {
  *os << fmt::format("{}:{}:{:#010x}", e.principal, e.type == AceType::kAllow ? "allow" : "deny",
                     e.mask);
}

}  // namespace corvane::platform
