/*
 * Pins the exact output of the quoting, escaping and hex helpers, plus the Noncharacter and
 * ValidUTF8 checks from base/utf8.h. The two large tests are tables of an input and its wanted
 * text, run through one loop each, so a new case is a new row. Non-ASCII input is spelled as byte
 * escapes, and wanted escapes mostly as raw strings, where a backslash stands for itself.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace corvane::base {
namespace {

// The row bad\xff yields \xff because the stray byte decodes as a replacement of length 1, while
// EF BF BD is a real U+FFFD of length 3 and is kept. F3 A0 80 81 is U+E0001, above U+FFFF, so its
// escape has eight digits.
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

TEST(VisibleTest, WhatATerminalWouldObeyShowsAsEscapes) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;                   // plain options
    std::string with_line_breaks = {};  // {.line_breaks = true}, when it differs
    std::string with_direction = {};    // {.direction = true}, when it differs
  } cases[] = {
      {"OSCWindowTitle", "CA \x1b]0;owned\x07 label", R"(CA \x1b]0;owned\a label)"},
      {"CSIClearScreen", "\x1b[2J\x1b[Hroot", R"(\x1b[2J\x1b[Hroot)"},
      {"C1CSI",
       "a\xc2\x9b"
       "31mred",
       R"(a\u009b31mred)"},
      {"C1NextLine", "one\xc2\x85two", R"(one\u0085two)"},
      {"Delete", "x\x7fy", R"(x\x7fy)"},
      {"CarriageReturn", "ok\rforged", R"(ok\rforged)"},
      {"Nul", std::string("a\0b", 3), R"(a\x00b)"},
      {"LineFeedAndTab", "a\nb\tc", R"(a\nb\tc)", "a\nb\tc"},
      {"NoncharacterFFFE", "file\xef\xbf\xbe.pem", R"(file\ufffe.pem)"},
      {"NoncharacterFFFF", "\xef\xbf\xbf", R"(\uffff)"},
      {"NoncharacterFDD0", "\xef\xb7\x90", R"(\ufdd0)"},
      {"NoncharacterFDEF", "\xef\xb7\xaf", R"(\ufdef)"},
      {"NoncharacterOfAPlane", "\xf0\x9f\xbf\xbe", R"(\U0001fffe)"},
      {"LastNoncharacter", "\xf4\x8f\xbf\xbf", R"(\U0010ffff)"},
      {"BesideTheNoncharacters", "\xef\xb7\x8f\xef\xb7\xb0\xef\xbf\xbd",
       "\xef\xb7\x8f\xef\xb7\xb0\xef\xbf\xbd"},
      {"RightToLeftOverride", "evil\xe2\x80\xaetxt.exe", "evil\xe2\x80\xaetxt.exe", "",
       R"(evil\u202etxt.exe)"},
      {"DirectionalIsolates", "\xe2\x81\xa6x\xe2\x81\xa9 \xe2\x80\xaa",
       "\xe2\x81\xa6x\xe2\x81\xa9 \xe2\x80\xaa", "", R"(\u2066x\u2069 \u202a)"},
      {"InvalidUTF8", "bad\xff\xc3", R"(bad\xff\xc3)"},
      {"Surrogate", "\xed\xa0\x80", R"(\xed\xa0\x80)"},
      {"Overlong", "\xc0\xaf", R"(\xc0\xaf)"},
      {"AccentsAndScripts", "caf\xc3\xa9 \xd0\x9a\xd0\xb8\xd1\x97\xd0\xb2 \xe6\x9d\xb1\xe4\xba\xac",
       "caf\xc3\xa9 \xd0\x9a\xd0\xb8\xd1\x97\xd0\xb2 \xe6\x9d\xb1\xe4\xba\xac"},
      {"Emoji", "lock \xf0\x9f\x94\x92", "lock \xf0\x9f\x94\x92"},
      {"BackslashesAndQuotes", R"(C:\ProgramData\"x")", R"(C:\ProgramData\"x")"},
      {"Empty", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Visible(c.in), c.want) << c.name;
    // An empty column means the option changes nothing; a row whose option should yield empty text
    // could not say so.
    const std::string& lines = c.with_line_breaks.empty() ? c.want : c.with_line_breaks;
    EXPECT_EQ(Visible(c.in, {.line_breaks = true}), lines) << c.name;
    const std::string& direction = c.with_direction.empty() ? c.want : c.with_direction;
    EXPECT_EQ(Visible(c.in, {.direction = true}), direction) << c.name;
    // Whatever came in, what goes out is printable ASCII or readable UTF-8.
    EXPECT_TRUE(ValidUTF8(Visible(c.in))) << c.name;
  }
}

TEST(VisibleTest, AppendsAfterWhatIsThere) {
  std::string out = "subject: ";
  AppendVisible(out, "\x1b[2J");
  EXPECT_EQ(out, R"(subject: \x1b[2J)");
}

TEST(NoncharacterTest, Bounds) {
  for (char32_t r : {0xFDD0u, 0xFDEFu, 0xFFFEu, 0xFFFFu, 0x1FFFEu, 0x10FFFEu, 0x10FFFFu}) {
    // The cast prints the number: C++20 deletes streaming of char32_t to a narrow stream.
    EXPECT_TRUE(Noncharacter(r)) << static_cast<uint32_t>(r);
  }
  // These sit just outside the ranges; 0x11FFFE ends in FFFE but lies beyond U+10FFFF, the last
  // code point.
  for (char32_t r : {0xFDCFu, 0xFDF0u, 0xFFFDu, 0x1FFFDu, 0x20000u, 0x110000u, 0x11FFFEu}) {
    EXPECT_FALSE(Noncharacter(r)) << static_cast<uint32_t>(r);
  }
}

TEST(HexTest, LowerAndUpper) {
  const uint8_t bytes[] = {0x00, 0xab, 0x7f};
  // The zero byte must keep both its digits.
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
