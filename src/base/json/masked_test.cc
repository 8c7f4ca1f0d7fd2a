/*
 * Checks that a masked tree carries no string value while member names and numbers survive, and
 * that the original text still yields the strings by offset. A second test feeds malformed inputs
 * that must be refused.
 */
#include "base/json/masked.h"

#include <gtest/gtest.h>

#include "base/json/writer.h"

namespace corvane::base::json {
namespace {

TEST(ParseMaskedTest, TreeHoldsNoStringValue) {
  const std::string text =
      R"({"id" : "a\u00e9b", "secret":"s3cr3t!", "n":5, "list":["one",true], "o":{"k":"v"}})";
  auto tree = ParseMasked(text);
  ASSERT_TRUE(tree.has_value()) << tree.error().message();
  // Writing the tree back out lets a plain search find a string value that was not masked.
  const std::string written = Write(*tree);
  EXPECT_EQ(written.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(written.find("one"), std::string::npos);
  EXPECT_NE(written.find("\"secret\""), std::string::npos) << "member names stay";

  EXPECT_EQ(LiteralAt(text, *tree->Find("secret")), "s3cr3t!");
  EXPECT_EQ(LiteralAt(text, *tree->Find("id")), R"(a\u00e9b)");
  // The escape decodes to the bytes C3 A9. The expected literal is split because a `b` straight
  // after `\xa9` would be read as part of that hex escape.
  EXPECT_EQ(StringAt(text, *tree->Find("id")).value(),
            "a\xc3\xa9"
            "b");
  EXPECT_EQ(StringAt(text, tree->Find("list")->items()[0]).value(), "one");
  EXPECT_EQ(StringAt(text, *tree->Find("o")->Find("k")).value(), "v");
  EXPECT_EQ(tree->Find("n")->text(), "5");
  EXPECT_FALSE(StringAt(text, *tree->Find("n")).has_value());
  EXPECT_EQ(LiteralAt(text, *tree->Find("n")), "");
}

TEST(ParseMaskedTest, RefusesWhatParseRefuses) {
  const char* bad[] = {
      "{\"a\":\"x\ty\"}",  // raw control character
      R"({"a":"x\qy"})",   // unknown escape
      R"({"a":"\u12"})",   // short \u escape
      R"({"a":"open)",     // cut short
      R"({"a":"x"} trailing)", R"({"a":})",
  };
  for (const char* text : bad) EXPECT_FALSE(ParseMasked(text).has_value()) << text;
  // An escaped quote must not end the literal, and an escaped backslash must not hide the quote
  // after it.
  EXPECT_TRUE(ParseMasked(R"(["a\"b", "\\"])").has_value());
}

}  // namespace
}  // namespace corvane::base::json
