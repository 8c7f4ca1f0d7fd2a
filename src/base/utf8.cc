/*
 * Decodes and encodes UTF-8 one code point at a time, and builds counting, validation, cutting and
 * repair on top. The loops over text rest on DecodeRune's contract: it consumes at least one byte
 * of non-empty input, and reports an invalid sequence as a replacement rune of size 1. A genuine
 * U+FFFD has size 3, so callers must look at the size as well as the rune to tell them apart.
 */
#include "base/utf8.h"

#include <algorithm>

namespace corvane::base {

char32_t DecodeRune(std::string_view s, size_t& size) {
  if (s.empty()) {
    size = 0;
    return kReplacementRune;
  }
  size = 1;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return c0;
  // The index is checked before the byte is read, so a sequence cut off by the end of the text
  // counts as invalid.
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  // C0 and C1 are left out because they could only start overlong forms of ASCII; they fall
  // through to the final return.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return kReplacementRune;
    size = 2;
    return (char32_t(c0 & 0x1F) << 6) | (b(1) & 0x3F);
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    // E0 needs A0..BF (no overlong forms); ED needs 80..9F (no surrogates).
    unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return kReplacementRune;
    size = 3;
    return (char32_t(c0 & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    // F0 needs 90..BF (no overlong forms); F4 needs 80..8F (nothing above U+10FFFF).
    unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return kReplacementRune;
    size = 4;
    return (char32_t(c0 & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
           (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
  return kReplacementRune;
}

void AppendRune(std::string& out, char32_t r) {
  char bytes[4];
  // Both arguments are evaluated before append runs, so the bytes are filled in by the time they
  // are copied.
  out.append(bytes, EncodeRune(r, bytes));
}

size_t EncodeRune(char32_t r, std::span<char, 4> out) {
  // Surrogates and values above U+10FFFF have no valid encoding and are written as U+FFFD.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kReplacementRune;
  if (r < 0x80) {
    out[0] = static_cast<char>(r);
    return 1;
  }
  if (r < 0x800) {
    // U+00E9 becomes C3 A9: its top bits 3 go into C0, its low six bits 29 into 80.
    out[0] = static_cast<char>(0xC0 | (r >> 6));
    out[1] = static_cast<char>(0x80 | (r & 0x3F));
    return 2;
  }
  if (r < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (r >> 12));
    out[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (r & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (r >> 18));
  out[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (r & 0x3F));
  return 4;
}

// Each invalid byte counts as one character.
size_t RuneCount(std::string_view s) {
  size_t count = 0;
  while (!s.empty()) {
    size_t n;
    DecodeRune(s, n);
    s.remove_prefix(n);
    ++count;
  }
  return count;
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    size_t n;
    if (DecodeRune(s, n) == kReplacementRune && n == 1) return false;
    s.remove_prefix(n);
  }
  return true;
}

std::string BoundedUTF8(std::string_view text, size_t limit) {
  // Most texts are valid already: cut them at a character start without decoding.
  if (ValidUTF8(text)) {
    if (text.size() <= limit) return std::string(text);
    // The text is longer than limit, so text[cut] exists. With limit 2, "a" followed by a two-byte
    // character steps back from the continuation byte and keeps only "a".
    size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut));
  }
  std::string out;
  out.reserve(std::min(text.size(), limit));
  while (!text.empty()) {
    size_t size = 0;
    const char32_t r = DecodeRune(text, size);
    // A replacement rune of one byte is an invalid sequence; a real U+FFFD takes three.
    if (r != kReplacementRune || size != 1) {
      // Stops at the first character that does not fit, even if a shorter one follows, so the
      // result has no gap there.
      if (out.size() + size > limit) break;
      out.append(text.substr(0, size));
    }
    text.remove_prefix(size);
  }
  return out;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_invalid_run = false;
  while (!s.empty()) {
    size_t size = 0;
    const char32_t r = DecodeRune(s, size);
    const bool invalid = r == kReplacementRune && size == 1;
    if (invalid) {
      // A run of invalid bytes yields a single U+FFFD; the flag is cleared by the next valid
      // character.
      if (!in_invalid_run) AppendRune(out, kReplacementRune);
    } else {
      out.append(s.substr(0, size));
    }
    in_invalid_run = invalid;
    s.remove_prefix(size);
  }
  return out;
}

bool ControlRune(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

bool Noncharacter(char32_t r) {
  // The mask ignores the lowest bit and the plane, so it matches the last two code points of each
  // plane, such as U+1FFFE and U+1FFFF.
  return (r >= 0xFDD0 && r <= 0xFDEF) || ((r & 0xFFFE) == 0xFFFE && r <= 0x10FFFF);
}

// Cuts only between decoded characters; invalid bytes count as one each and are copied unchanged.
std::string FirstCharacters(std::string_view s, size_t n) {
  size_t pos = 0;
  for (size_t count = 0; pos < s.size() && count < n; count++) {
    size_t size = 0;
    DecodeRune(s.substr(pos), size);
    pos += size;
  }
  return std::string(s.substr(0, pos));
}

}  // namespace corvane::base
