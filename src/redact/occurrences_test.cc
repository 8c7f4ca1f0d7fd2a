#include "redact/occurrences.h"

#include <gtest/gtest.h>

namespace corvane::redact {
namespace {

TEST(OccurrencesTest, SecretsEchoedWithMarkupEscaping) {
  const struct {
    std::string_view secret, text, want;
  } cases[] = {
      {"p<ss", "bad p<ss here", "bad [x] here"},  // literal
      {"p<ss", "bad p&lt;ss here", "bad [x] here"},
      {"p<ss", "p&LT;ss", "[x]"},  // names in any case
      {"p<ss", "p&#60;ss", "[x]"},
      {"p<ss", "p&#060;ss", "[x]"},  // leading zeros
      {"p<ss", "p&#x3c;ss", "[x]"},
      {"p<ss", "p&#X3C;ss", "[x]"},
      {"a>b&c", "a&gt;b&amp;c", "[x]"},
      {"say\"hi", "say&quot;hi", "[x]"},
      {"say\"hi", "say&#34;hi", "[x]"},
      {"it's!", "it&apos;s!", "[x]"},
      {"it's!", "it&#39;s!", "[x]"},
      {"it's!", "it&#x27;s!", "[x]"},
      {"<&\"'>", "&lt;&#38;&#x22;&apos;&GT;", "[x]"},  // styles mixed in one echo
      {"pass", "&#112;&#x61;ss", "[x]"},               // any character as a numeric reference
      {"p\xc3\xa9ss", "p&#233;ss", "[x]"},             // a non-ASCII character as its code point
      {"a&b&c", "a&b&c", "[x]"},                       // the secret's own "&" literally
      {"a&b&c", "a&amp;b&c", "[x]"},
      {"a&amp;", "a&amp;", "[x]"},  // a secret that itself looks escaped
      {"p<ss", "p<ss p&lt;ss", "[x] [x]"},
      // Not the secret: a broken or different reference, a missing ";", a wrong character.
      {"p<ss", "p&lt ss", "p&lt ss"},
      {"p<ss", "p&#x3d;ss", "p&#x3d;ss"},
      {"p<ss", "p&#60ss", "p&#60ss"},
      {"p<ss", "p&#xZZ;ss", "p&#xZZ;ss"},
      {"p<ss", "p&#99999999999;ss", "p&#99999999999;ss"},
      {"p<ss", "p&#xD800;ss", "p&#xD800;ss"},
      {"p<ss", "p&lt;s", "p&lt;s"},  // cut short at the end
      {"p<ss", "", ""},
      {"", "anything", "anything"},
  };
  for (const auto& c : cases) {
    std::string text(c.text);
    EXPECT_EQ(ReplaceOccurrences(text, c.secret, "[x]"), c.want != c.text) << c.text;
    EXPECT_EQ(text, c.want) << c.text;
  }
}

TEST(OccurrencesTest, MatchLengthCountsTheEscapedBytes) {
  EXPECT_EQ(MatchAt("xp&lt;ssy", 1, "p<ss"), 7u);
  EXPECT_EQ(MatchAt("xp&lt;ssy", 0, "p<ss"), std::nullopt);
  EXPECT_EQ(MatchAt("a&", 0, "a&"), 2u);
}

}  // namespace
}  // namespace corvane::redact
