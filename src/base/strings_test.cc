#include "base/strings.h"

#include <gtest/gtest.h>

namespace corvane::base {
namespace {

TEST(TextUtilTest, TrimSpace) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r a \r\n", "a"},
      {"\xc2\xa0"
       "a"
       "\xe3\x80\x80",
       "a"},  // no-break space, ideographic space
      {"\xe2\x80\xa8"
       "a"
       "\xc2\x85",
       "a"},  // line separator, next line
      {"\xe2\x80\x8b"
       "a",
       "\xe2\x80\x8b"
       "a"},                           // zero width space is not white space
      {"\xff a \xff", "\xff a \xff"},  // invalid UTF-8 stops trimming
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(TextUtilTest, Fields) {
  using Parts = std::vector<std::string_view>;
  EXPECT_EQ(Fields(""), Parts{});
  EXPECT_EQ(Fields(" \t\n "), Parts{});
  EXPECT_EQ(Fields("one"), Parts{"one"});
  EXPECT_EQ(Fields("  a\r\n\tbb  c "), (Parts{"a", "bb", "c"}));
  // No-break space and ideographic space separate words; invalid bytes are part of a word.
  EXPECT_EQ(Fields("x\u00a0y\u3000\xffz"), (Parts{"x", "y", "\xffz"}));
}

TEST(TextUtilTest, Split) {
  using Parts = std::vector<std::string_view>;
  EXPECT_EQ(Split("", '.'), Parts{""});
  EXPECT_EQ(Split("state.events", '.'), (Parts{"state", "events"}));
  EXPECT_EQ(Split(".a..", '.'), (Parts{"", "a", "", ""}));
}

TEST(TextUtilTest, ASCIICase) {
  EXPECT_EQ(ToLowerASCII("MiXeD-\xc3\x89"), "mixed-\xc3\x89");
  EXPECT_EQ(ToUpperASCII("MiXeD-\xc3\xa9"), "MIXED-\xc3\xa9");
  EXPECT_TRUE(EqualFoldASCII("WebHosting", "WEBHOSTING"));
  EXPECT_FALSE(EqualFoldASCII("WebHo\xc5\xbfting", "WebHosting"));  // long s is not "s"
  EXPECT_FALSE(EqualFoldASCII("My", "My "));
}

}  // namespace
}  // namespace corvane::base
