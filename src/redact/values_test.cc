#include "redact/values.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "redact/encoded_forms_for_test.h"
#include "redact/work_bound_for_test.h"

namespace corvane::redact {
namespace {

std::vector<std::string> FormTexts(std::vector<std::string_view> values) {
  std::vector<std::string> out;
  for (const auto& form : Forms(values)) out.emplace_back(form.view());
  return out;
}

TEST(TailTest, Table) {
  struct Case {
    std::string text;
    size_t limit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"hello world", 11, "hello world"},  // exactly the limit
      {"hello", 11, "hello"},
      {"hello world", 5, "world"},
      {"ab\xe2\x82\xac"
       "cd",
       4, "cd"},  // starts inside "€": moves past it
      {"ab\xe2\x82\xac"
       "cd",
       5,
       "\xe2\x82\xac"
       "cd"},  // starts on the character
      {"abc", 0, ""},
      {"", 3, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Tail(c.text, c.limit), c.want) << c.text << " limit " << c.limit;
  }
}

TEST(FormsTest, Table) {
  struct Case {
    const char* name;
    std::vector<std::string_view> values;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"NoValues", {}, {}},
      {"OnlyEmpty", {"", ""}, {}},
      // Longest first. A length divisible by three has no padding: one base64 form. Hex digits
      // without letters have one case.
      {"NoPadding", {"secret"}, {"736563726574", "c2VjcmV0", "secret"}},
      {"PaddedAndUnpadded",
       {"12345678"},
       {"3132333435363738", "MTIzNDU2Nzg=", "MTIzNDU2Nzg", "12345678"}},
      // "\xfb\xff\xbf" encodes with "+" and "/", so the URL-safe form differs.
      {"URLSafeDiffers", {"\xfb\xff\xbf"}, {"fbffbf", "FBFFBF", "+/+/", "-_-_", "\xfb\xff\xbf"}},
      {"URLSafePadded", {"\xfb\xff"}, {"+/8=", "-_8=", "fbff", "FBFF", "+/8", "-_8", "\xfb\xff"}},
      // Duplicates are kept once; equal lengths keep the order they were found in.
      {"DuplicatesAndOrder",
       {"abc", "", "xyz", "abc"},
       {"616263", "78797a", "78797A", "YWJj", "eHl6", "abc", "xyz"}},
  };
  for (const auto& c : cases) EXPECT_EQ(FormTexts(c.values), c.want) << c.name;
}

TEST(ValuesTest, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string_view> values;
    std::string want;
    bool changed;
  };
  const std::vector<Case> cases = {
      {"NoValues", "pw hunter2", {}, "pw hunter2", false},
      {"OnlyEmptyValues", "pw hunter2", {"", ""}, "pw hunter2", false},
      {"NotPresent", "nothing here", {"hunter2"}, "nothing here", false},
      {"EveryOccurrence", "hunter2 and hunter2!", {"hunter2"}, "[redacted] and [redacted]!", true},
      {"Base64Form", "auth MTIzNDU2Nzg= sent", {"12345678"}, "auth [redacted] sent", true},
      {"UnpaddedBase64Form", "auth MTIzNDU2Nzg sent", {"12345678"}, "auth [redacted] sent", true},
      {"URLSafeForm", "q=-_8", {"\xfb\xff"}, "q=[redacted]", true},
      // A secret inside a longer one goes with it, whole.
      {"OneInsideAnother", "key abcdef end", {"abc", "abcdef"}, "key [redacted] end", true},
      // Two secrets that overlap in the text: every occurrence is found in the text as it came,
      // in either order of the values.
      {"Overlapping", "AAAABBBBCCCC", {"AAAABBBB", "BBBBCCCC"}, "[redacted]", true},
      {"OverlappingMirror", "AAAABBBBCCCC", {"BBBBCCCC", "AAAABBBB"}, "[redacted]", true},
      {"OverlappingForms", "x MTIzNDU2Nzg=:90 y", {"12345678", "Nzg=:90"}, "x [redacted] y", true},
      {"SeveralValues", "u=admin p=s3cret", {"admin", "s3cret"}, "u=[redacted] p=[redacted]", true},
  };
  for (const auto& c : cases) {
    Redacted got = Values(c.text, c.values);
    EXPECT_EQ(got.text, c.want) << c.name;
    EXPECT_EQ(got.changed, c.changed) << c.name;
    EXPECT_EQ(got.withheld, 0u) << c.name;
  }
}

TEST(ValuesTest, WhatTheBoundOnWorkWithheldIsCounted) {
  // Past the bound, the rest of the text from the start of the line it was reached in.
  const std::string value = testing::RepeatedLetterValue();
  const std::vector<std::string_view> values = {value};
  const std::string text =
      testing::RepeatedLetterLines(testing::kLinesPastTheBound, "ERROR: step deploy failed\n");
  const Redacted got = Values(text, values);
  ASSERT_TRUE(got.text.ends_with(kMarker));
  const size_t kept = got.text.size() - kMarker.size();
  EXPECT_EQ(got.text.substr(0, kept), text.substr(0, kept));
  EXPECT_EQ(kept % testing::kRepeatedLetterLineBytes, 0u);
  EXPECT_EQ(got.withheld, text.size() - kept);
  EXPECT_TRUE(got.changed);
}

TEST(ValuesTest, EveryEncodedFormInsideText) {
  for (const auto& c : testing::EncodedForms()) {
    const std::vector<std::string_view> values = {c.secret};
    Redacted got = Values("said <" + std::string(c.form) + "> then", values);
    EXPECT_EQ(got.text, "said <[redacted]> then") << c.name;
    EXPECT_TRUE(got.changed) << c.name;
  }
}

TEST(DropPartialPrefixTest, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string_view> values;
    std::string want;
    bool dropped;
  };
  // One 8-byte value: its longest form, hex, has 16 characters, each of which may be written in
  // 14 bytes (as long as a surrogate pair escaped twice): 223 bytes go.
  const std::vector<std::string_view> eight = {"12345678"};
  const std::string x222(222, 'x');
  const std::vector<Case> cases = {
      {"DropsTheLongestOccurrence", x222 + "xtail", eight, "tail", true},
      {"MovesToCharacterStart", x222 + "\xc3\xa9xyz", eight, "xyz", true},
      {"ShortTextBecomesEmpty", x222 + "x", eight, "", true},
      {"ShorterTextBecomesEmpty", "short", eight, "", true},
      // The end of a cut occurrence, percent-encoded, is among the bytes dropped.
      {"CutOccurrence", "%37%38" + std::string(217, 'x') + "rest", eight, "rest", true},
      {"EmptyText", "", eight, "", false},
      {"NoValues", "0123456789abcdef", {}, "0123456789abcdef", false},
      {"OnlyEmptyValues", "0123456789abcdef", {""}, "0123456789abcdef", false},
      // A one-byte value has a four-character form ("YQ=="): 55 bytes go.
      {"OneByteValue", std::string(55, 'x') + "def", {"a"}, "def", true},
      // A byte that is no character can only be percent-encoded: "\xff\xfe" spells in at most
      // 6 bytes, its base64 "//4=" and hex "fffe" in 56.
      {"BinaryValue", std::string(55, 'x') + "def", {"\xff\xfe"}, "def", true},
  };
  for (const auto& c : cases) {
    Dropped got = DropPartialPrefix(c.text, c.values);
    EXPECT_EQ(got.text, c.want) << c.name;
    EXPECT_EQ(got.dropped, c.dropped) << c.name;
  }
}

}  // namespace
}  // namespace corvane::redact
