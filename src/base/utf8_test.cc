#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::base {
namespace {

TEST(UTF8Test, RuneCount) {
  struct Case {
    std::string text;
    size_t want;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"abc", 3},
      {"caf\xC3\xA9", 4},           // é is two bytes, one character
      {"\xF0\x9F\x94\x92", 1},      // a four-byte character
      {"a\xFF\xFE", 3},             // each invalid byte counts once
      {"\xE2\x82", 2},              // a cut sequence: two invalid bytes
      {std::string("a\0b", 3), 3},  // NUL is a character
  };
  for (const Case& c : cases) EXPECT_EQ(RuneCount(c.text), c.want) << c.text;
}

TEST(UTF8Test, ToValidUTF8ReplacesEachInvalidRunOnce) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xA9" "abc", "\xEF\xBF\xBD" "abc"},          // a cut character at the start
      {"a\xFF\xFE\xFD" "b", "a\xEF\xBF\xBD" "b"},   // one run, one replacement
      {"a\xFF" "b\xFE", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToValidUTF8(c.text), c.want) << c.text;
}

TEST(UTF8Test, ControlRuneBounds) {
  for (char32_t r : {U'\0', U'\t', U'\x1f', U'\x7f', U'\x85', U'\x9f'})
    EXPECT_TRUE(ControlRune(r)) << static_cast<uint32_t>(r);
  for (char32_t r : {U' ', U'~', U'\xa0', U'\u2028', U'\ufffd'})
    EXPECT_FALSE(ControlRune(r)) << static_cast<uint32_t>(r);
}

}  // namespace
}  // namespace corvane::base
