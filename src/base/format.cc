/*
 * Turns arbitrary bytes into text that can be shown or logged. Quote and AppendVisible both decode
 * one character at a time from the front of the view, keep it or escape it, then drop the bytes it
 * took; they share AppendEscape and AppendByteEscape, so an escaped character looks the same from
 * either. They differ in what they keep: Quote escapes whatever IsPrint rejects, while
 * AppendVisible escapes controls, noncharacters and, on request, direction controls. The hex
 * functions work on raw bytes without decoding.
 */
#include "base/format.h"

#include <unicode/uchar.h>

#include "base/strings.h"
#include "base/utf8.h"

namespace corvane::base {

namespace {

// Printable in the sense of Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols
// and the ASCII space.
bool IsPrint(char32_t r) {
  // U+0020 is a space separator, a category the switch leaves out, so it needs this exception;
  // other spaces such as U+00A0 are rejected.
  if (r == ' ') return true;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

}  // namespace

void AppendByteEscape(std::string& out, unsigned char b) {
  out += "\\x";
  out.push_back(kLowerHexDigits[b >> 4]);
  out.push_back(kLowerHexDigits[b & 0xF]);
}

void AppendEscape(std::string& out, char32_t r) {
  // The controls with a letter of their own: \a \b \f \n \r \t \v.
  constexpr std::string_view kNamed = "\a\b\f\n\r\t\v", kLetters = "abfnrtv";
  // The bound comes before the cast: U+010A cut to a char would be 0x0A and come out as \n. NUL is
  // not in kNamed, so it falls through to \x00.
  if (const size_t named = r < 0x80 ? kNamed.find(static_cast<char>(r)) : kNamed.npos;
      named != kNamed.npos) {
    out.push_back('\\');
    out.push_back(kLetters[named]);
    return;
  }
  if (r < 0x20 || r == 0x7F) {
    AppendByteEscape(out, static_cast<unsigned char>(r));
    return;
  }
  const int digits = r < 0x10000 ? 4 : 8;
  out += digits == 4 ? "\\u" : "\\U";
  // The highest digit goes first, with zero padding: U+200B shifts by 12, 8, 4 and 0, giving 200b.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kLowerHexDigits[(r >> shift) & 0xF]);
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    size_t n;
    const char32_t r = DecodeRune(s, n);
    if (r == kReplacementRune && n == 1) {  // an invalid byte, not a real U+FFFD
      AppendByteEscape(out, static_cast<unsigned char>(s[0]));
    } else if (r == '\\' || r == '"') {
      // Both characters are printable, so they must be caught before the IsPrint branch or they
      // would go out bare.
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out.append(s.substr(0, n));
    } else {
      AppendEscape(out, r);
    }
    s.remove_prefix(n);
  }
  out.push_back('"');
  return out;
}

void AppendVisible(std::string& out, std::string_view s, VisibleOptions options) {
  // s must not view out's own buffer, since growing out can move it.
  out.reserve(out.size() + s.size());
  while (!s.empty()) {
    // Printable ASCII, by far the most of every text, goes a run at a time.
    size_t plain = 0;
    while (plain < s.size()) {
      const auto c = static_cast<unsigned char>(s[plain]);
      // With line_breaks set, line feed and tab join the plain run here and so never reach the
      // ControlRune test below.
      if ((c < 0x20 || c >= 0x7F) && !(options.line_breaks && (c == '\n' || c == '\t'))) break;
      ++plain;
    }
    out.append(s.substr(0, plain));
    s.remove_prefix(plain);
    if (s.empty()) break;
    size_t n;
    const char32_t r = DecodeRune(s, n);
    if (r == kReplacementRune && n == 1) {  // an invalid byte, not a real U+FFFD
      AppendByteEscape(out, static_cast<unsigned char>(s[0]));
    } else if (ControlRune(r) || Noncharacter(r) ||
               (options.direction &&
                ((r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069)))) {
      AppendEscape(out, r);
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
}

std::string Visible(std::string_view s, VisibleOptions options) {
  std::string out;
  AppendVisible(out, s, options);
  return out;
}

std::string Hex(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kLowerHexDigits[b >> 4]);
    out.push_back(kLowerHexDigits[b & 0xF]);
  }
  return out;
}

std::string Hex(std::string_view bytes) {
  // Unsigned bytes keep b >> 4 within 0 to 15; a negative char would index before the digit table.
  return Hex(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::string HexUpper(std::span<const uint8_t> bytes) {
  std::string out = Hex(bytes);
  for (char& c : out) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace corvane::base
