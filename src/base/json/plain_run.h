// Internal to the JSON reader and writer: the scan over the bytes of a string that need no
// escaping, shared so that both find the same bytes plain.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace corvane::base::json::internal {

// Printable ASCII other than the quote, the backslash and each of `Extra`.
template <char... Extra>
constexpr std::array<bool, 256> kPlainBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && ((c != Extra) && ...);
  return t;
}();

// The end of the run of kPlainBytes<Extra...> that begins at `i`. Long runs go sixteen bytes at
// a time with the compiler's vector operations; the block holding the first byte that is not
// plain is left to the exact scan after it. That one tests eight bytes at a time: a byte is
// flagged when it is a quote, a backslash, one of `Extra`, below 0x20 or above 0x7F; a borrow
// can only flag bytes above a truly flagged one, so the lowest flag is exact.
template <char... Extra>
size_t PlainRun(std::string_view s, size_t i) {
  const size_t n = s.size();
  using Block = unsigned char __attribute__((vector_size(16)));
  while (i + sizeof(Block) <= n) {
    Block b;
    std::memcpy(&b, s.data() + i, sizeof b);
    auto flagged = (b == '"') | (b == '\\') | (b < 0x20) | (b > 0x7F);
    ((flagged |= (b == static_cast<unsigned char>(Extra))), ...);
    std::array<uint64_t, 2> lanes{};
    static_assert(sizeof lanes == sizeof flagged);
    std::memcpy(lanes.data(), &flagged, sizeof lanes);
    if ((lanes[0] | lanes[1]) != 0) break;
    i += sizeof(Block);
  }
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kOnes = 0x0101010101010101;
    constexpr uint64_t kHigh = 0x8080808080808080;
    auto zero_bytes = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    while (i + 8 <= n) {
      uint64_t w = 0;
      std::memcpy(&w, s.data() + i, sizeof w);
      const uint64_t flagged = zero_bytes(w ^ (kOnes * '"')) | zero_bytes(w ^ (kOnes * '\\')) |
                               (zero_bytes(w ^ (kOnes * static_cast<unsigned char>(Extra))) | ... |
                                0) |
                               ((w - kOnes * 0x20) & ~w & kHigh) | (w & kHigh);
      if (flagged != 0) return i + (static_cast<size_t>(std::countr_zero(flagged)) >> 3);
      i += 8;
    }
  }
  while (i < n && kPlainBytes<Extra...>[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

}  // namespace corvane::base::json::internal
