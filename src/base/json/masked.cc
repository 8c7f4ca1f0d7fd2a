/*
 * Parses JSON without letting string values reach the parser: the inside of each one is
 * overwritten in a copy before Parse sees it, and lengths stay the same so that value offsets
 * still index the caller's text. The two accessors go back to that text by a value's offset and
 * scan the literal again, so they need the very text the tree was parsed from.
 */
#include "base/json/masked.h"

#include "base/json/reader.h"
#include "base/secret_buffer.h"

namespace corvane::base::json {
namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The offset of the closing quote of the string literal that opens at `open`; npos when the
// literal is cut short or holds a raw control character or a malformed escape.
size_t LiteralEnd(std::string_view text, size_t open) {
  for (size_t i = open + 1; i < text.size(); i++) {
    const char c = text[i];
    if (c == '"') return i;
    if (static_cast<unsigned char>(c) < 0x20) return std::string_view::npos;
    if (c != '\\') continue;
    // Steps onto the escaped character, so that an escaped quote does not end the literal.
    if (++i >= text.size()) return std::string_view::npos;
    switch (text[i]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u':
        // Here `i` is at the u, so the fourth digit is at i + 4, which must still lie inside the
        // text.
        if (i + 4 >= text.size()) return std::string_view::npos;
        for (size_t k = 1; k <= 4; k++) {
          if (!IsHex(text[i + k])) return std::string_view::npos;
        }
        i += 4;
        break;
      default:
        return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

}  // namespace

Result<Value> ParseMasked(std::string_view text) {
  // The copy holds secrets until they are masked, so it lives in a wiping buffer.
  SecretBuffer masked(text);
  char* out = reinterpret_cast<char*>(masked.data());
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] != '"') continue;
    const size_t end = LiteralEnd(text, i);
    if (end == std::string_view::npos) return Fail("malformed JSON: invalid string literal");
    // Only the colon after it, with white space allowed between, tells a member name from a value.
    size_t next = end + 1;
    while (next < text.size() && IsSpace(text[next])) next++;
    const bool member_name = next < text.size() && text[next] == ':';
    if (!member_name) {
      for (size_t k = i + 1; k < end; k++) out[k] = 'x';
    }
    // Resumes after the closing quote, which would otherwise be taken for an opening one.
    i = end;
  }
  return Parse(masked.view());
}

std::string_view LiteralAt(std::string_view text, const Value& v) {
  const size_t open = v.offset();
  if (!v.is_string() || open >= text.size() || text[open] != '"') return {};
  const size_t end = LiteralEnd(text, open);
  if (end == std::string_view::npos) return {};
  return text.substr(open + 1, end - open - 1);
}

Result<std::string> StringAt(std::string_view text, const Value& v) {
  const size_t open = v.offset();
  if (!v.is_string() || open >= text.size() || text[open] != '"') {
    return Fail("not a string value of this text");
  }
  const size_t end = LiteralEnd(text, open);
  if (end == std::string_view::npos) return Fail("malformed JSON: invalid string literal");
  // Both quotes go along, so the literal is a complete document and Parse does the decoding.
  Result<Value> literal = Parse(text.substr(open, end - open + 1));
  if (!literal) return Fail(literal.error());
  return literal->text();
}

}  // namespace corvane::base::json
