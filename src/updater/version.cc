/*
 * Parses strict versions digit by digit and compares them as number triples; in IsNewer a text
 * that breaks the form gives an error, not a false answer.
 */
#include "updater/version.h"

#include <array>
#include <cstdint>
#include <optional>

namespace corvane::updater {
namespace {

constexpr uint32_t kMaxPart = 65'535;

// The three numbers of a strict version, or nothing.
std::optional<std::array<uint32_t, 3>> parseVersion(std::string_view text) {
  std::array<uint32_t, 3> parts{};
  size_t pos = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const size_t start = pos;
    uint32_t value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + static_cast<uint32_t>(text[pos] - '0');
      // Checking after each digit keeps value at most 65,535 * 10 + 9 = 655,359, so uint32_t
      // cannot overflow however long the text.
      if (value > kMaxPart) return std::nullopt;
      ++pos;
    }
    const size_t digits = pos - start;
    // A lone "0" passes; "01" and an empty part do not.
    if (digits == 0 || (digits > 1 && text[start] == '0')) return std::nullopt;
    parts[i] = value;
  }
  if (pos != text.size()) return std::nullopt;
  return parts;
}

}  // namespace

base::Result<bool> IsNewer(std::string_view candidate, std::string_view current) {
  const auto next = parseVersion(candidate);
  if (!next) return base::Fail("release version is not strict semantic versioning");
  const auto running = parseVersion(current);
  if (!running) return base::Fail("running version is not strict semantic versioning");
  // Arrays compare element by element, so 1.10.0 is newer than 1.9.9, and equal versions give
  // false.
  return *next > *running;
}

bool validSemver(std::string_view text) {
  return IsNewer(text, "0.0.0").has_value() && !text.contains('-') && !text.contains('+');
}

}  // namespace corvane::updater
