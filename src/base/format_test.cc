#include "base/format.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace corvane::base {
namespace {

TEST(QuoteTest, GoStyleEscapes) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"web", R"("web")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\ttab\r", R"("line\nnext\ttab\r")"},
      {std::string("\x00\x07\x7f", 3), R"("\x00\a\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\xff")"},
      {"real\xef\xbf\xbd", "\"real\xef\xbf\xbd\""},
      {"next line\xc2\x85", R"("next line\u0085")"},
      {"nbsp\xc2\xa0", R"("nbsp\u00a0")"},
      {"zw\xe2\x80\x8b", R"("zw\u200b")"},
      {"emoji\xf0\x9f\x94\x92", "\"emoji\xf0\x9f\x94\x92\""},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(HexTest, LowerAndUpper) {
  const uint8_t bytes[] = {0x00, 0xab, 0x7f};
  EXPECT_EQ(Hex(bytes), "00ab7f");
  EXPECT_EQ(HexUpper(bytes), "00AB7F");
}

TEST(Utf8Test, Validity) {
  EXPECT_TRUE(ValidUTF8("plain \xc3\xa9"));
  EXPECT_FALSE(ValidUTF8("\xc0\xaf"));      // overlong
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(ValidUTF8("\xe2\x82"));      // cut
  EXPECT_TRUE(ValidUTF8("\xef\xbf\xbd"));   // a real U+FFFD
}

}  // namespace
}  // namespace corvane::base
