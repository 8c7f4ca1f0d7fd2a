// Text rules shared by the inventory, the agent's status and report builders, and every
// certificate request the agent makes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::certificates {

// `s` when it has at most `max` characters (Unicode code points), else its first `max`
// characters. Each byte of invalid UTF-8 counts as one character and becomes U+FFFD in a
// shortened text; a text that is not shortened is returned unchanged. A negative `max` counts as 0.
std::string Bound(std::string_view s, int max);

// A certificate request's common name: the first domain unchanged, or empty when `omit` is set,
// when there is no domain, or when the first domain is longer than the 64 bytes a common name may
// hold (the names then travel only as alternative names).
std::string RequestCommonName(const std::vector<std::string>& domains, bool omit);

}  // namespace corvane::certificates
