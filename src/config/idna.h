// Domain names to their ASCII lookup form (UTS #46 ToASCII, nontransitional, STD3 character
// rules, CheckBidi and CheckContextJ).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::config {

// Longest input accepted; domain names are far shorter, this only bounds the work.
inline constexpr size_t kMaxIDNAInputBytes = 64 * 1024;

// The ASCII form of `name` (UTF-8): mapped (lower-cased, normalised) and with non-ASCII labels
// written as "xn--" Punycode; existing "xn--" labels are checked. Nothing when a character is
// disallowed, a Punycode label is malformed, or the bidirectional or joiner rules fail.
//
// Label length, empty labels, the total length and hyphens at the start or end of a label are
// not judged here: callers apply their own rules for those to the returned form.
std::optional<std::string> ToASCIILookup(std::string_view name);

}  // namespace corvane::config
