/*
 * Turns decimal text into a signed 64-bit integer by gathering the magnitude unsigned and applying
 * the sign last.
 */
#include "cloud/decimal.h"

namespace corvane::cloud {

std::optional<int64_t> ParseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Checked before multiplying, so value cannot overflow: for "9223372036854775808",
    // 922337203685477580 exceeds (limit - 8) / 10 = 922337203685477579.
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (!negative) return static_cast<int64_t>(value);
  return value == uint64_t{1} << 63 ? INT64_MIN : -static_cast<int64_t>(value);
}

}  // namespace corvane::cloud
