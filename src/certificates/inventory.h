// One row of the platform's certificate inventory.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/json/value.h"
#include "certificates/facts.h"

namespace corvane::certificates {

inline constexpr int kMaxInventoryName = 255;      // subject, issuer, computer name
inline constexpr int kMaxInventoryLocation = 400;  // store or file path

// The inventory row of `f`, whose location fields the caller has filled. `host` and `port` (the
// probed TLS endpoint) are used only when f.Source is "https"; texts are cut with Bound. Every key
// of the row is present, with explicit nulls; "discovery_kind" (and "template_name" for
// "adcs_template") only for rows not found over https. Written as JSON, the keys come out sorted.
std::map<std::string, base::json::Value> Inventory(const Facts& f, std::string_view computer,
                                                   std::string_view host, int port,
                                                   std::string_view notes);

}  // namespace corvane::certificates
