/*
 * Implements trimming, splitting and case mapping over byte strings. White space and Unicode case
 * are decided one decoded character at a time, with ICU's properties, while the ASCII helpers work
 * on single bytes. The functions that return string_view hand out views into the caller's text,
 * which must outlive them.
 */
#include "base/strings.h"

#include <unicode/uchar.h>

#include "base/format.h"
#include "base/utf8.h"

namespace corvane::base {
namespace {

// The size of the white-space character that starts `s`, or 0.
size_t LeadingSpace(std::string_view s) {
  size_t n = 0;
  const char32_t r = DecodeRune(s, n);
  // A size of 1 marks an invalid byte; a genuine U+FFFD in the text takes three bytes and passes
  // this test.
  if (n == 0 || (r == 0xFFFD && n == 1)) return 0;
  return u_isUWhiteSpace(static_cast<UChar32>(r)) ? n : 0;
}

// The size of the white-space character that ends `s`, or 0.
size_t TrailingSpace(std::string_view s) {
  // A UTF-8 sequence is at most four bytes; find where the last one starts.
  for (size_t len = 1; len <= 4 && len <= s.size(); ++len) {
    const auto b = static_cast<unsigned char>(s[s.size() - len]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte: the start is further back
    const std::string_view tail = s.substr(s.size() - len);
    size_t n = 0;
    const char32_t r = DecodeRune(tail, n);
    // The decoded character must fill the tail exactly. For the no-break space C2 A0, len 1 is
    // skipped as a continuation byte and len 2 decodes to size 2; a stray A0 after a letter gives
    // size 1 and is not trimmed.
    if (n != len || (r == 0xFFFD && n == 1)) return 0;
    return u_isUWhiteSpace(static_cast<UChar32>(r)) ? n : 0;
  }
  // Reached when `s` is empty or its last bytes, up to four, are all continuation bytes.
  return 0;
}

char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = LeadingSpace(s)) s.remove_prefix(n);
  while (size_t n = TrailingSpace(s)) s.remove_suffix(n);
  return s;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  // For "a,,b" this yields "a" and "", and the rest "b" is added after the loop. Empty input gives
  // one empty part.
  for (size_t at = s.find(sep); at != std::string_view::npos; at = s.find(sep)) {
    parts.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  parts.push_back(s);
  return parts;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> words;
  size_t start = 0;
  size_t at = 0;
  while (at < s.size()) {
    if (size_t n = LeadingSpace(s.substr(at))) {
      // start equals at when white space leads the text or follows other white space, so no empty
      // word is added.
      if (at > start) words.push_back(s.substr(start, at - start));
      at += n;
      start = at;
    } else {
      size_t size = 0;
      // Steps over a whole character, so the white-space test is not applied in the middle of a
      // sequence.
      DecodeRune(s.substr(at), size);
      at += size;
    }
  }
  // The last word has no white space after it to close it.
  if (at > start) words.push_back(s.substr(start, at - start));
  return words;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

std::string ToLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    size_t n = 0;
    const char32_t r = DecodeRune(s, n);
    if (r == 0xFFFD && n == 1) {
      // Copies the invalid byte itself; appending the decoded rune would replace it with the three
      // bytes of U+FFFD.
      out += s[0];
    } else {
      // The lower-case form may take a different number of bytes, so the reserved size is only an
      // estimate.
      AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))));
    }
    s.remove_prefix(n);
  }
  return out;
}

}  // namespace corvane::base
