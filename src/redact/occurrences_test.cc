#include "redact/occurrences.h"

#include <gtest/gtest.h>

#include <random>
#include <span>
#include <string>
#include <vector>

#include "base/strings.h"
#include "redact/values.h"
#include "redact/work_bound_for_test.h"

namespace corvane::redact {
namespace {

struct EscapeCase {
  std::string_view secret, text, want;
};

// Each text with the secret replaced by "[x]" wherever it occurs.
void ExpectReplaced(std::span<const EscapeCase> cases) {
  for (const auto& c : cases) {
    std::string text(c.text);
    EXPECT_EQ(ReplaceOccurrences(text, c.secret, "[x]").found, c.want != c.text) << c.text;
    EXPECT_EQ(text, c.want) << c.text;
  }
}

TEST(OccurrencesTest, SecretsEchoedWithMarkupEscaping) {
  const EscapeCase cases[] = {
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
  ExpectReplaced(cases);
}

TEST(OccurrencesTest, SecretsEchoedWithJSONOrURLEscaping) {
  const EscapeCase cases[] = {
      {"a\"b\\c/d", R"(x a\"b\\c\/d y)", "x [x] y"},
      {"tab\there", R"(tab\there)", "[x]"},
      {"l\nf\rb\bf\f", R"(l\nf\rb\bf\f)", "[x]"},
      {"p\xc3\xa9ss", R"(p\u00E9ss)", "[x]"},
      {"a b+c", "a+b%2Bc", "[x]"},  // "+" for a space, the secret's own "+" escaped
      {"a b+c", "a%20b+c", "[x]"},
      {"a+b c", "a+b c", "[x]"},                // the secret's "+" literally
      {"x<y\"z", R"(x\u003cy&quot;z)", "[x]"},  // JSON and markup escaping in one echo
      {"\\\\\\x", "\\\\\\\\\\\\x", "[x]"},      // a backslash literally and escaped
      {"50%off", "50%off 50%25off", "[x] [x]"},
      // JSON quoted in a JSON string: each escape escaped once more, or a character escaped once.
      {"s3cr\"et\\v\xc3\xa9l", R"(s3cr\\\"et\\\\v\\u00e9l)", "[x]"},
      {"s3cr\"et\\v\xc3\xa9l", "s3cr\\\\\\\"et\\\\\\\\v\xc3\xa9l", "[x]"},
      {"s3cr\"et\\v\xc3\xa9l", R"(s3cr\\\"et\\\\v\u00e9l)", "[x]"},
      {"s3cr\"et\\v\xc3\xa9l", R"({"error":"{\"password\":\"s3cr\\\"et\\\\v\\u00E9l\"}"})",
       R"({"error":"{\"password\":\"[x]\"}"})"},
      {"a/b\xf0\x9f\x98\x80", R"(a\\\/b\\ud83d\\ude00)", "[x]"},
      {"a\tb", R"(a\\tb)", "[x]"},
      // Not the secret: a broken escape, an unknown name, a name in the wrong case, a lone
      // surrogate, a "+" where the secret has none.
      {"a b", "a%2 b", "a%2 b"},
      {"a<b", "a%3Gb", "a%3Gb"},
      {"a<b", R"(a\u003b)", R"(a\u003b)"},
      {"a<b", R"(a\u03cb)", R"(a\u03cb)"},
      {"a<b", R"(a\x3cb)", R"(a\x3cb)"},
      {"a<b", "a&less;b", "a&less;b"},
      {"p\xc3\xa4ss", "p&Auml;ss", "p&Auml;ss"},
      {"p\xf0\x9f\x98\x80", R"(p\ud83d)", R"(p\ud83d)"},
      {"p\xf0\x9f\x98\x80", R"(p\ud83d\u0041)", R"(p\ud83d\u0041)"},
      {"p\xef\xbf\xbd", R"(p\ude00)", R"(p\ude00)"},
      {"ab", "a+b", "a+b"},
      {"a<b", R"(a\\u003db)", R"(a\\u003db)"},
      {"a\"b", R"(a\\\\"b)", R"(a\\\\"b)"},
  };
  ExpectReplaced(cases);
}

TEST(OccurrencesTest, ASecretOfEscapeCharactersStaysCheapToSearch) {
  // Every backslash of the text can be read alone or with the next one: each such choice is
  // worked out once, not once for every way of reaching it.
  const std::string secret = std::string(40, '\\') + "x";
  std::string text = std::string(4000, '\\') + "y";
  const std::string before = text;
  EXPECT_FALSE(ReplaceOccurrences(text, secret, "[x]").found);
  EXPECT_EQ(text, before);
}

TEST(OccurrencesTest, ALongSecretOfEscapeCharactersIsRedactedWithinBounds) {
  // Each backslash of the text stands at as many places of such a secret as it has backslashes
  // before it: past the pass's bound on work, the rest of the text from the earliest place still
  // open is redacted, and no run of the secret's backslashes is left.
  const std::string secret(100000, '\\');
  for (const std::string& printed :
       {std::string(200000, '\\'), "before " + secret + " after"}) {
    std::string text = printed;
    EXPECT_TRUE(ReplaceOccurrences(text, secret, "[x]").found);
    EXPECT_EQ(text.find(std::string(1000, '\\')), std::string::npos);
  }
}

// `count` secrets of 24 letters and digits, the same for every run.
std::vector<std::string> RandomSecrets(size_t count) {
  constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::mt19937 random(7);
  std::vector<std::string> secrets(count);
  for (std::string& s : secrets) {
    while (s.size() < 24) s += kAlphabet[random() % kAlphabet.size()];
  }
  return secrets;
}

// About `size` bytes of random bytes written as lines of 60 hexadecimal digits.
std::string HexDump(size_t size) {
  std::mt19937 random(11);
  std::string text;
  while (text.size() < size) {
    for (int i = 0; i < 60; ++i) text += base::kLowerHexDigits[random() % 16];
    text += '\n';
  }
  return text;
}

TEST(OccurrencesTest, TheBoundOnWorkSaysHowManyBytesItWithheld) {
  // Texts that keep many places of the secrets' forms open at every byte, each ending with an
  // error line that holds no secret; the forms are searched as a redaction of these values
  // searches them. Each small version stays below the bound.
  constexpr std::string_view kError = "ERROR: step deploy failed: permission denied\n";
  struct Case {
    const char* name;
    std::vector<std::string> secrets;
    std::string text;
    size_t line = 0;  // the text's lines are this long, so the earliest open start begins one
    bool reaches = true;
  };
  const std::vector<std::string> run = {testing::RepeatedLetterValue()};
  const std::vector<std::string> many = RandomSecrets(150);
  const std::vector<std::string> more = RandomSecrets(500);
  const std::string error(kError);
  const Case cases[] = {
      {"a run of the secret's one character", run,
       testing::RepeatedLetterLines(testing::kLinesPastTheBound, error),
       testing::kRepeatedLetterLineBytes},
      {"the first hex digit of many forms", many,
       "step output follows\n" + std::string(65536, '6') + "\n" + error},
      {"a hex dump against many forms", more, HexDump(65536) + error},
      {"few such lines", run, testing::RepeatedLetterLines(testing::kLinesBelowTheBound, error), 0,
       false},
      {"few such digits", many, "step output follows\n" + std::string(1024, '6') + "\n" + error, 0,
       false},
      {"a short hex dump", more, HexDump(1024) + error, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string_view> values(c.secrets.begin(), c.secrets.end());
    const std::vector<base::SecretBuffer> forms = Forms(values);
    std::vector<std::string_view> secrets;
    for (const base::SecretBuffer& form : forms) secrets.push_back(form.view());

    const Found found = Occurrences(c.text, secrets);
    std::string replaced = c.text;
    const Replaced r = ReplaceOccurrences(replaced, secrets, "[x]");
    EXPECT_EQ(r.withheld, found.withheld);
    if (!c.reaches) {
      EXPECT_EQ(found.withheld, 0u);
      EXPECT_EQ(replaced, c.text);
      continue;
    }
    // No occurrence comes before, so the last stretch is what was withheld: from the earliest
    // open start to the end, the error line with it.
    ASSERT_EQ(found.spans.size(), 1u);
    const Span withheld = found.spans[0];
    EXPECT_EQ(withheld.end, c.text.size());
    EXPECT_EQ(found.withheld, c.text.size() - withheld.begin);
    EXPECT_GT(found.withheld, kError.size());
    if (c.line != 0) {
      EXPECT_EQ(withheld.begin % c.line, 0u);
    }
    EXPECT_TRUE(r.found);
    EXPECT_EQ(replaced, c.text.substr(0, withheld.begin) + "[x]");
  }
}

TEST(OccurrencesTest, TextsOfEscapeStartsAreReadInOnePass) {
  // A megabyte of the bytes that start an escape, each with a secret that holds the character it
  // escapes: every escape is read once, from a bounded number of bytes (a reference's ";" looked
  // for across the rest of the text made this take seconds).
  const std::string_view secret = "Qv\"8\\wR/ 5<m>&amp;%41";
  for (std::string_view unit : {"&", "&#", "&amp", "&#x", "\\", "\\u", "\\\\u", "%", "+"}) {
    std::string text;
    while (text.size() < (1u << 20)) text += unit;
    EXPECT_EQ(Occurrences(text, std::span(&secret, 1)).spans, std::vector<Span>{}) << unit;
  }
}

TEST(OccurrencesTest, SecretsThatOverlapInTheTextGoAsOneStretch) {
  struct Case {
    std::vector<std::string_view> secrets;
    std::string_view text, want;
  };
  const Case cases[] = {
      {{"AAAABBBB", "BBBBCCCC"}, "AAAABBBBCCCC", "[x]"},
      {{"BBBBCCCC", "AAAABBBB"}, "AAAABBBBCCCC", "[x]"},  // the mirror: list order does not matter
      {{"AAAABBBB", "BBBBCCCC"}, "xAAAABBBB BBBBCCCCx", "x[x] [x]x"},
      {{"AAAABBBB", "BBBB"}, "AAAABBBBCC", "[x]CC"},  // one inside another
      {{"AAAA&B", "&BCC"}, "AAAA&amp;BCC", "[x]"},    // overlapping in an escape
      {{"abab"}, "abababab", "[x]"},                  // a secret overlapping itself
      {{"abab"}, "ababxabab", "[x]x[x]"},
      {{"ab", "cd"}, "abcd", "[x][x]"},  // occurrences that only touch stay apart
  };
  for (const auto& c : cases) {
    std::string text(c.text);
    EXPECT_TRUE(ReplaceOccurrences(text, c.secrets, "[x]").found) << c.text;
    EXPECT_EQ(text, c.want) << c.text;
  }
}

TEST(OccurrencesTest, OccurrencesCoverTheEscapedBytes) {
  const std::string_view p = "p<ss";
  EXPECT_EQ(Occurrences("xp&lt;ssy", std::span(&p, 1)).spans, (std::vector<Span>{{1, 8}}));
  const std::string_view amp = "a&";
  EXPECT_EQ(Occurrences("a&", std::span(&amp, 1)).spans, (std::vector<Span>{{0, 2}}));
  const std::string_view wide = "\xf0\x9f\x98\x80";
  EXPECT_EQ(Occurrences(R"(\ud83d\ude00!)", std::span(&wide, 1)).spans,
            (std::vector<Span>{{0, 12}}));
  EXPECT_EQ(Occurrences(R"(\\ud83d\\ude00!)", std::span(&wide, 1)).spans,
            (std::vector<Span>{{0, 14}}));
  const std::vector<std::string_view> none = {"", ""};
  EXPECT_EQ(Occurrences("anything", none).spans, std::vector<Span>{});
}

TEST(OccurrencesTest, LongestOccurrenceSpellsEachCharacterAsItsLongestEscape) {
  EXPECT_EQ(LongestOccurrence(""), 0u);
  EXPECT_EQ(LongestOccurrence("ab"), 28u);                // each as long as "\\uD83D\\uDE00"
  EXPECT_EQ(LongestOccurrence("\xf0\x9f\x98\x80"), 14u);  // one character, four bytes
  EXPECT_EQ(LongestOccurrence("\xff\xfe"), 6u);           // no character: "%FF%FE"
}

}  // namespace
}  // namespace corvane::redact
