// Letter case of arbitrary UTF-8 text, for rules that fold the case of what operators type (host
// names, CRL sources) and so must treat non-ASCII letters as a person would.
#pragma once

#include <string>
#include <string_view>

namespace corvane::config {

// Each character mapped to its simple Unicode lower case; bytes of invalid UTF-8 are kept as
// they are.
std::string ToLowerUnicode(std::string_view s);

}  // namespace corvane::config
