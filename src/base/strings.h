// Small text helpers shared by the rules of every package. They follow the conventions the
// agent's rules are written in: "white space" is Unicode White_Space, and letter case is
// folded in ASCII only, because every text compared this way (store names, UUIDs, URL schemes,
// challenge types) is ASCII when valid.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::base {

// ASCII digits, for the fixed-form fields of the agent's texts (dates, clocks, numbers, digests,
// escapes). Never locale-dependent.
inline constexpr std::string_view kLowerHexDigits = "0123456789abcdef";
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsLowerHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); }
constexpr bool IsHexDigit(char c) { return IsLowerHexDigit(c) || (c >= 'A' && c <= 'F'); }
// The value of a hexadecimal digit of either case, or -1.
constexpr int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// True when every byte of `s` is a decimal digit (vacuously for an empty `s`).
constexpr bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// The shape of the agent's names and identifiers: one character that `first` admits, then
// characters that `middle` admits, of which the last (when there are at least two) must also
// be admitted by `last`; `max` characters at most. The same rule as the pattern
// ^F(?:M{0,max-2}L)?$ (or ^FM{0,max-1}$ when `last` equals `middle`), checked without compiling
// one: a bounded repetition makes a large regular-expression program, which each process that
// checks a name would compile first.
template <class First, class Middle, class Last>
constexpr bool NameShaped(std::string_view s, size_t max, First first, Middle middle, Last last) {
  if (s.empty() || s.size() > max || !first(s.front())) return false;
  for (size_t i = 1; i < s.size(); ++i) {
    if (!middle(s[i])) return false;
  }
  return s.size() == 1 || last(s.back());
}
constexpr bool IsASCIIAlnum(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// `s` without leading and trailing Unicode white space. Invalid UTF-8 is not white space.
std::string_view TrimSpace(std::string_view s);

// The parts of `s` between the bytes `sep`: n separators give n + 1 parts, empty ones included.
std::vector<std::string_view> Split(std::string_view s, char sep);

// The words of `s`: the non-empty runs between runs of Unicode white space, in order.
std::vector<std::string_view> Fields(std::string_view s);

// `s` with A-Z mapped to a-z; other bytes unchanged.
std::string ToLowerASCII(std::string_view s);

// `s` with a-z mapped to A-Z; other bytes unchanged.
std::string ToUpperASCII(std::string_view s);

// True when `a` and `b` are equal after mapping A-Z to a-z.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Letter case of arbitrary UTF-8 text, for rules that fold the case of what operators type (host
// names, CRL sources) and so must treat non-ASCII letters as a person would.
// Each character mapped to its simple Unicode lower case; bytes of invalid UTF-8 are kept as
// they are.
std::string ToLowerUnicode(std::string_view s);

}  // namespace corvane::base
