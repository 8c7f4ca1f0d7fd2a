#include "certificates/text.h"

#include "base/format.h"
#include "base/utf8.h"

namespace corvane::certificates {
namespace {

constexpr size_t kMaxCommonNameBytes = 64;

}  // namespace

std::string Bound(std::string_view s, int max) {
  const size_t limit = max < 0 ? 0 : static_cast<size_t>(max);
  // Fewer bytes than the limit means fewer characters: nothing to cut.
  if (s.size() <= limit) return std::string(s);
  std::string out;
  size_t count = 0;
  size_t pos = 0;
  while (pos < s.size()) {
    if (count == limit) return out;
    size_t size = 0;
    const char32_t r = base::DecodeRune(s.substr(pos), size);
    if (r == 0xFFFD && size == 1) {
      base::AppendRune(out, 0xFFFD);
    } else {
      out.append(s.substr(pos, size));
    }
    pos += size;
    count++;
  }
  // The whole text fits: return it as it was, invalid bytes included.
  return std::string(s);
}

std::string RequestCommonName(const std::vector<std::string>& domains, bool omit) {
  if (omit || domains.empty() || domains.front().size() > kMaxCommonNameBytes) return "";
  return domains.front();
}

}  // namespace corvane::certificates
