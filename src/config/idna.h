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
// Who judges hyphens: a label that starts or ends with one, or has "--" in its third and fourth
// places without being a valid "xn--" label.
enum class Hyphens {
  kLeftToCaller,  // the caller applies its own rule, with its own message, to the result
  kChecked,       // part of the conversion: such a label gives nothing
};

// Label length, empty labels and the total length are not judged here: callers apply their own
// rules for those to the returned form.
std::optional<std::string> ToASCIILookup(std::string_view name,
                                         Hyphens hyphens = Hyphens::kLeftToCaller);

}  // namespace corvane::config
