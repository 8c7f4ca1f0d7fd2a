/*
 * Converts between address text and a 16-byte form in which IPv4 is held as IPv4-mapped IPv6.
 * ParseIPLiteral picks the parser by the presence of a colon; the IPv4 path sets the mapped prefix
 * itself, while the IPv6 path fills bytes from the left and then shifts what followed "::" to the
 * end. String goes the other way and asks Is4 first, so a mapped address prints as a dotted quad
 * however it was written.
 */
#include "config/ip_literal.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace corvane::config {
namespace {

// Four decimal fields 0-255 without leading zeros, written into out[0..3].
bool ParseIPv4(std::string_view s, uint8_t* out) {
  int fields = 0;
  size_t i = 0;
  while (true) {
    const size_t start = i;
    int value = 0;
    while (i < s.size() && base::IsDigit(s[i])) {
      if (i > start && s[start] == '0') return false;  // leading zero
      value = value * 10 + (s[i] - '0');
      // Tested after each digit, so value never passes 2559 (255 * 10 + 9) and cannot overflow,
      // however long the field is.
      if (value > 255) return false;
      ++i;
    }
    if (i == start) return false;
    out[fields++] = static_cast<uint8_t>(value);
    if (fields == 4) return i == s.size();
    if (i == s.size() || s[i] != '.') return false;
    ++i;
  }
}

// `ip` must come in zeroed, because a bare "::" returns without writing to it. After a failure it
// may be partly filled.
bool ParseIPv6(std::string_view s, std::array<uint8_t, 16>& ip) {
  int ellipsis = -1;  // byte position of "::", if any
  size_t i = 0;       // bytes filled so far
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return true;
  }
  while (i < 16) {
    size_t off = 0;
    int value = 0;
    while (off < s.size()) {
      const int h = base::HexValue(s[off]);
      if (h < 0) break;
      if (off == 4) return false;  // more than four hex digits
      value = value * 16 + h;
      ++off;
    }
    if (off == 0) return false;
    if (off < s.size() && s[off] == '.') {
      // An embedded IPv4 address takes the last four bytes.
      if (ellipsis < 0 && i != 12) return false;
      if (i + 4 > 16) return false;
      // The prefix has not been removed yet, so s still starts at the first decimal digit; the
      // value read as hex is dropped.
      if (!ParseIPv4(s, &ip[i])) return false;
      i += 4;
      s = {};
      break;
    }
    ip[i] = static_cast<uint8_t>(value >> 8);
    ip[i + 1] = static_cast<uint8_t>(value);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return false;  // a second "::"
      ellipsis = static_cast<int>(i);
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return false;
  if (i < 16) {
    if (ellipsis < 0) return false;
    const size_t n = 16 - i;
    // Copies from the end because the ranges can overlap. For "1::2:3", i is 6, ellipsis 2 and n
    // 10: bytes 5 to 2 move to 15 to 12, then bytes 2 to 11 are zeroed.
    for (int j = static_cast<int>(i) - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    for (size_t j = static_cast<size_t>(ellipsis); j < static_cast<size_t>(ellipsis) + n; ++j) {
      ip[j] = 0;
    }
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one field
  }
  return true;
}

}  // namespace

bool IPAddress::Is4() const {
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

std::string IPAddress::String() const {
  if (Is4()) return fmt::format("{}.{}.{}.{}", bytes[12], bytes[13], bytes[14], bytes[15]);
  uint16_t fields[8];
  for (int i = 0; i < 8; ++i)
    fields[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // The longest run of two or more zero fields, the first one on a tie, becomes "::".
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (fields[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && fields[j] == 0) ++j;
    if (j - i >= 2 && j - i > best_len) best_start = i, best_len = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // The loop's own ++i takes the last step past the run.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", fields[i]);
  }
  return out;
}

std::optional<IPAddress> ParseIPLiteral(std::string_view text) {
  IPAddress addr;
  if (text.find(':') == std::string_view::npos) {
    addr.bytes[10] = addr.bytes[11] = 0xff;
    if (!ParseIPv4(text, &addr.bytes[12])) return std::nullopt;
    return addr;
  }
  if (!ParseIPv6(text, addr.bytes)) return std::nullopt;
  return addr;
}

}  // namespace corvane::config
