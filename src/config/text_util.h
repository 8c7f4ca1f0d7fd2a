// Small text helpers shared by the name rules of this package. They follow the conventions the
// configuration rules are written in: "white space" is Unicode White_Space, and letter case is
// folded in ASCII only, because every text compared this way (store names, UUIDs, URL schemes,
// challenge types) is ASCII when valid.
#pragma once

#include <string>
#include <string_view>

namespace corvane::config {

// `s` without leading and trailing Unicode white space. Invalid UTF-8 is not white space.
std::string_view TrimSpace(std::string_view s);

// `s` with A-Z mapped to a-z; other bytes unchanged.
std::string ToLowerASCII(std::string_view s);

// True when `a` and `b` are equal after mapping A-Z to a-z.
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace corvane::config
