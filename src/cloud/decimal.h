// Decimal integers as the platform writes them in headers and queries.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::cloud {

// An optional sign and one or more decimal digits ("+5", "-12", "007") within 64 bits; nullopt for
// anything else.
std::optional<int64_t> ParseDecimal(std::string_view text);

}  // namespace corvane::cloud
