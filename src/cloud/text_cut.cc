/*
 * Decodes text rune by rune and copies the original bytes of the good ones.
 */
#include "cloud/text_cut.h"

#include "base/utf8.h"

namespace corvane::cloud {

std::string DropInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t pos = 0; pos < s.size();) {
    size_t size = 0;
    const char32_t r = base::DecodeRune(s.substr(pos), size);
    // A stray byte decodes with size 1; a real U+FFFD has size 3 and stays.
    if (r != base::kReplacementRune || size != 1) out.append(s.substr(pos, size));
    pos += size;
  }
  return out;
}

}  // namespace corvane::cloud
