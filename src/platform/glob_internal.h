// The compiled form of one pattern element, shared by the matcher and the host's expansion.
// Internal to the platform layer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace corvane::platform::internal {

struct PatternToken {
  enum Kind { kLiteral, kAny, kStar, kClass } kind = kLiteral;
  uint32_t literal = 0;
  bool negated = false;
  std::vector<std::pair<uint32_t, uint32_t>> ranges{};
};

// kErrBadPattern for a malformed element.
base::Result<std::vector<PatternToken>> CompilePattern(std::string_view pattern);
bool MatchTokens(const std::vector<PatternToken>& tokens, std::string_view name);
// The element's text with its escapes removed, for an element without pattern characters.
std::string Unescape(std::string_view literal);

}  // namespace corvane::platform::internal
