// Small pieces shared by the configuration's validation rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::config {

// The failure of a broken rule, its message as written: `return Invalid("...");` from a function
// returning a Status or a Result.
inline std::unexpected<base::Error> Invalid(std::string_view message) {
  return base::Fail(std::string(message));
}

// True when low <= value <= high.
constexpr bool InRange(int64_t value, int64_t low, int64_t high) {
  return value >= low && value <= high;
}

// True when `s` holds a NUL byte; with a CR or an LF as well for hasLineBreakOrNul, which keeps
// one-line texts (names, aliases, arguments) on one line of a log or a command.
constexpr bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }
constexpr bool hasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}
constexpr bool hasLineBreakOrNul(std::string_view s) { return hasLineBreak(s) || hasNul(s); }

// Longest free-text notes of a monitor, a CRL monitor or a store's name note, in bytes.
inline constexpr size_t kMaxNotesBytes = 4096;

}  // namespace corvane::config
