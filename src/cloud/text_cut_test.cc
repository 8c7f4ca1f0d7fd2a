/*
 * Pins how both cuts treat broken UTF-8 and short input.
 */
#include "cloud/text_cut.h"

#include <gtest/gtest.h>

namespace corvane::cloud {
namespace {

TEST(TextCutTest, FirstCharacters) {
  EXPECT_EQ(FirstCharacters("h\xc3\xa9llo", 2), "h\xc3\xa9");
  EXPECT_EQ(FirstCharacters("ab", 5), "ab");
  // The split literal keeps the hex escape from taking in the letter a.
  EXPECT_EQ(FirstCharacters("\xff\xfe"
                            "a",
                            2),
            "\xff\xfe");
}

TEST(TextCutTest, DropInvalidUTF8) {
  // A lead byte without its continuation is dropped at the end too.
  EXPECT_EQ(DropInvalidUTF8("ok\xc3"), "ok");
  EXPECT_EQ(DropInvalidUTF8("a\xff"
                            "b\xef\xbf\xbd"),
            "ab\xef\xbf\xbd")
      << "U+FFFD itself stays";
}

}  // namespace
}  // namespace corvane::cloud
