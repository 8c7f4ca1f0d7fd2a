#include "redact/values.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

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
      // Longest first. A length divisible by three has no padding: one base64 form.
      {"NoPadding", {"secret"}, {"c2VjcmV0", "secret"}},
      {"PaddedAndUnpadded", {"12345678"}, {"MTIzNDU2Nzg=", "MTIzNDU2Nzg", "12345678"}},
      // "\xfb\xff\xbf" encodes with "+" and "/", so the URL-safe form differs.
      {"URLSafeDiffers", {"\xfb\xff\xbf"}, {"+/+/", "-_-_", "\xfb\xff\xbf"}},
      {"URLSafePadded", {"\xfb\xff"}, {"+/8=", "-_8=", "+/8", "-_8", "\xfb\xff"}},
      // Duplicates are kept once; equal lengths keep the order they were found in.
      {"DuplicatesAndOrder", {"abc", "", "xyz", "abc"}, {"YWJj", "eHl6", "abc", "xyz"}},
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
      // The longer secret goes first, so it is replaced whole.
      {"LongestFirst", "key abcdef end", {"abc", "abcdef"}, "key [redacted] end", true},
      {"SeveralValues", "u=admin p=s3cret", {"admin", "s3cret"}, "u=[redacted] p=[redacted]", true},
  };
  for (const auto& c : cases) {
    Redacted got = Values(c.text, c.values);
    EXPECT_EQ(got.text, c.want) << c.name;
    EXPECT_EQ(got.changed, c.changed) << c.name;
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
  // One 8-byte value: its longest form, padded base64, has 12 characters, so 11 bytes go.
  const std::vector<std::string_view> eight = {"12345678"};
  const std::vector<Case> cases = {
      {"DropsElevenBytes", "0123456789abcdef", eight, "bcdef", true},
      {"MovesToCharacterStart", "0123456789\xc3\xa9xyz", eight, "xyz", true},
      {"ShortTextBecomesEmpty", "0123456789a", eight, "", true},
      {"ShorterTextBecomesEmpty", "short", eight, "", true},
      {"EmptyText", "", eight, "", false},
      {"NoValues", "0123456789abcdef", {}, "0123456789abcdef", false},
      {"OnlyEmptyValues", "0123456789abcdef", {""}, "0123456789abcdef", false},
      // A one-byte value has a four-character form ("YQ=="): three bytes go.
      {"OneByteValue", "abcdef", {"a"}, "def", true},
  };
  for (const auto& c : cases) {
    Dropped got = DropPartialPrefix(c.text, c.values);
    EXPECT_EQ(got.text, c.want) << c.name;
    EXPECT_EQ(got.dropped, c.dropped) << c.name;
  }
}

}  // namespace
}  // namespace corvane::redact
