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

}  // namespace
}  // namespace corvane::base
