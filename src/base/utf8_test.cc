/*
 * Table-driven checks of the UTF-8 helpers: character counting, repair of invalid bytes, the
 * bounds of the control ranges, and encoding. The helpers share no state, so the tests can run in
 * any order. A failing row prints its text or code point, which identifies it without a row
 * number.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <array>

#include <string>
#include <vector>

#include "base/format.h"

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
  // Some literals are split in two because a hex escape takes every hex digit that follows it: an
  // unsplit "\xA9abc" would be read as one oversized escape instead of byte A9 and then "abc".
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

// The rows sit on both sides of each length change: 7F takes one byte and 80 two, 7FF two and 800
// three, FFFF three and 10000 four.
TEST(UTF8Test, EncodeRuneWritesUTF8AndSurrogatesAsReplacement) {
  struct Case {
    char32_t r;
    std::string hex;
  } cases[] = {{0x41, "41"},         {0x7F, "7f"},         {0x80, "c280"},
               {0x7FF, "dfbf"},      {0x800, "e0a080"},    {0xD800, "efbfbd"},
               {0xDFFF, "efbfbd"},   {0xFFFF, "efbfbf"},   {0x10000, "f0908080"},
               {0x1F600, "f09f9880"}, {0x110000, "efbfbd"}};
  for (const Case& c : cases) {
    std::array<char, 4> buf{};
    // Only the first n bytes belong to the result, so the view is cut to n and leaves out the
    // zeros the buffer started with.
    const size_t n = EncodeRune(c.r, buf);
    EXPECT_EQ(Hex(std::string_view(buf.data(), n)), c.hex) << static_cast<uint32_t>(c.r);
  }
}

}  // namespace
}  // namespace corvane::base
