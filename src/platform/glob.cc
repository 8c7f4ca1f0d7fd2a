// The pattern matcher: a pattern element is compiled into tokens once, then matched by the
// classic single-backtrack algorithm for "*" (on a mismatch, the last star swallows one more
// character), which needs no recursion and is linear in practice.
#include "platform/glob.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "platform/glob_internal.h"

namespace corvane::platform {
namespace {

// Decodes one character at the front of `text`: a valid UTF-8 sequence as its code point, any
// other byte as itself (offset so it cannot equal a code point). Returns the character and its
// length in bytes.
std::pair<uint32_t, size_t> NextChar(std::string_view text) {
  const auto b0 = static_cast<uint8_t>(text[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t len = 0;
  uint32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  }
  // A stray byte 0xFF becomes 0x1100FF, above the last code point 0x10FFFF, so no class range
  // between two valid characters can take it in.
  const uint32_t invalid = 0x110000u + b0;
  // A lone continuation byte such as 0x80 leaves `len` at 0, and a sequence cut short by the end
  // of the text fails the size test. Only one byte is consumed either way, so decoding resumes at
  // the very next byte.
  if (len == 0 || text.size() < len) return {invalid, 1};
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<uint8_t>(text[i]);
    if ((b & 0xC0) != 0x80) return {invalid, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // The smallest code point each length may encode, indexed by `len`. It rejects overlong forms:
  // the bytes C0 AF decode to 0x2F, below 0x80, and so do not pass for "/".
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {invalid, 1};
  return {cp, len};
}

base::Error BadPattern(std::string_view pattern, std::string_view why) {
  return base::Errorf("invalid pattern \"{}\": {}", pattern, why).WithIdentity(kErrBadPattern);
}

// Range ends are inclusive, and a single class character is stored as a range whose ends are
// equal.
bool ClassMatches(const internal::PatternToken& token, uint32_t c) {
  bool in = false;
  for (const auto& [lo, hi] : token.ranges) {
    if (lo <= c && c <= hi) {
      in = true;
      break;
    }
  }
  return in != token.negated;
}

// A star yields false here because it has no fixed width; MatchTokens handles it before calling
// this.
bool TokenMatches(const internal::PatternToken& token, uint32_t c) {
  switch (token.kind) {
    case internal::PatternToken::kLiteral:
      return token.literal == c;
    case internal::PatternToken::kAny:
      return true;
    case internal::PatternToken::kClass:
      return ClassMatches(token, c);
    case internal::PatternToken::kStar:
      break;
  }
  return false;
}

}  // namespace

namespace internal {

base::Result<std::vector<PatternToken>> CompilePattern(std::string_view pattern) {
  std::vector<PatternToken> tokens;
  size_t i = 0;
  // Reads one possibly escaped character of a class.
  auto class_char = [&]() -> std::optional<uint32_t> {
    // Nothing is returned at the end of the pattern or on a bare "-" or "]", which is how "[a",
    // "[-a]" and "[a-]" become errors. On success `i`, shared with the main loop, has moved past
    // the character.
    if (i >= pattern.size()) return std::nullopt;
    if (pattern[i] == '\\') {
      ++i;
      if (i >= pattern.size()) return std::nullopt;
    } else if (pattern[i] == '-' || pattern[i] == ']') {
      return std::nullopt;
    }
    auto [c, len] = NextChar(pattern.substr(i));
    i += len;
    return c;
  };
  while (i < pattern.size()) {
    const char ch = pattern[i];
    if (ch == '*') {
      ++i;
      // A run such as "**" matches what "*" does, so it is kept as one token.
      if (tokens.empty() || tokens.back().kind != PatternToken::kStar) {
        tokens.push_back({.kind = PatternToken::kStar});
      }
    } else if (ch == '?') {
      ++i;
      tokens.push_back({.kind = PatternToken::kAny});
    } else if (ch == '[') {
      ++i;
      PatternToken token{.kind = PatternToken::kClass};
      if (i < pattern.size() && (pattern[i] == '^' || pattern[i] == '!')) {
        token.negated = true;
        ++i;
      }
      while (true) {
        // "]" closes the class only once it holds a range. In "[]a]" the first "]" goes on to
        // `class_char`, which refuses it, so an empty class is an error.
        if (i < pattern.size() && pattern[i] == ']' && !token.ranges.empty()) {
          ++i;
          break;
        }
        auto lo = class_char();
        if (!lo) return base::Fail(BadPattern(pattern, "malformed character class"));
        uint32_t hi = *lo;
        if (i < pattern.size() && pattern[i] == '-') {
          ++i;
          auto h = class_char();
          if (!h) return base::Fail(BadPattern(pattern, "malformed character range"));
          if (*h < *lo) return base::Fail(BadPattern(pattern, "character range runs backwards"));
          hi = *h;
        }
        token.ranges.emplace_back(*lo, hi);
      }
      tokens.push_back(std::move(token));
    } else {
      if (ch == '\\') {
        ++i;
        if (i >= pattern.size()) return base::Fail(BadPattern(pattern, "trailing escape"));
      }
      // Decoding after the escape is skipped keeps a multi-byte character whole: an escaped "é"
      // gives one literal token, not two.
      auto [c, len] = NextChar(pattern.substr(i));
      i += len;
      tokens.push_back({.kind = PatternToken::kLiteral, .literal = c});
    }
  }
  return tokens;
}

bool MatchTokens(const std::vector<PatternToken>& tokens, std::string_view name) {
  std::vector<uint32_t> chars;
  // Each character takes at least one byte, so the byte count is an upper bound.
  chars.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    auto [c, len] = NextChar(name.substr(i));
    chars.push_back(c);
    i += len;
  }
  size_t t = 0, n = 0;
  std::optional<size_t> star_token;
  size_t star_char = 0;
  while (n < chars.size()) {
    if (t < tokens.size() && tokens[t].kind == PatternToken::kStar) {
      // The star first takes an empty run; its position and the character after that run are kept
      // for a later retry.
      star_token = t++;
      star_char = n;
    } else if (t < tokens.size() && TokenMatches(tokens[t], chars[n])) {
      ++t;
      ++n;
    } else if (star_token) {
      // Retries from the latest star with one more character given to it. For "a*b*c" on "aXbYbZc"
      // the first star takes "X", then the second grows over "YbZ" until "c" fits. Earlier stars
      // need no retry, since whatever they could take the latest one can take as well.
      t = *star_token + 1;
      n = ++star_char;
    } else {
      return false;
    }
  }
  while (t < tokens.size() && tokens[t].kind == PatternToken::kStar) ++t;
  // Tokens left over other than stars mean the name ended too early.
  return t == tokens.size();
}

std::string Unescape(std::string_view literal) {
  std::string out;
  out.reserve(literal.size());
  for (size_t i = 0; i < literal.size(); ++i) {
    // A backslash at the very end escapes nothing and is copied as it is.
    if (literal[i] == '\\' && i + 1 < literal.size()) ++i;
    out.push_back(literal[i]);
  }
  return out;
}

}  // namespace internal

bool HasPatternMeta(std::string_view text) {
  // The backslash counts because an element holding one must be unescaped before it can serve as a
  // plain name. "]", "-", "^" and "!" are left out, as they mean something only after "[".
  return text.find_first_of("*?[\\") != std::string_view::npos;
}

base::Result<bool> MatchPattern(std::string_view pattern, std::string_view name) {
  // The whole pattern is compiled before any comparison, so "x[" is an error even for the name
  // "a", which fails at the first character.
  auto tokens = internal::CompilePattern(pattern);
  if (!tokens) return base::Fail(tokens.error());
  return internal::MatchTokens(*tokens, name);
}

}  // namespace corvane::platform
