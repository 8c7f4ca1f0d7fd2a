#include "config/unicode_case.h"

#include <unicode/uchar.h>

#include "base/format.h"

namespace corvane::config {

std::string ToLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    size_t n = 0;
    const char32_t r = base::DecodeRune(s, n);
    if (r == 0xFFFD && n == 1) {
      out += s[0];
    } else {
      base::AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))));
    }
    s.remove_prefix(n);
  }
  return out;
}

}  // namespace corvane::config
