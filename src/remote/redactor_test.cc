#include "remote/redactor.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "redact/encoded_forms_for_test.h"
#include "redact/work_bound_for_test.h"
#include "remote/answer.h"

namespace corvane::remote {
namespace {

std::string B64(std::string_view s) {
  return base::EncodeBase64(Bytes(s), base::Base64Alphabet::kStandard, base::Base64Padding::kPadded);
}

TEST(RedactorTest, Table) {
  struct Case {
    std::string secret;
    std::string text;
    std::string want;
  } cases[] = {
      {"abc", "abc", "abc"},  // under 4 bytes: ignored
      {"abcd", "x abcd y", "x [redacted] y"},
      {"s3cr\"t!", R"({"error":"bad s3cr\"t!"})", R"({"error":"bad [redacted]"})"},
      {"a&b<c>d", R"({"m":"a\u0026b\u003cc\u003ed"})", R"({"m":"[redacted]"})"},
      {"pass word+", "q=pass+word%2B&x=1", "q=[redacted]&x=1"},
      {"hunter22", "b64 " + B64("hunter22"), "b64 [redacted]"},
      {"\xff\xfe\xfd\xfc", "bin \xff\xfe\xfd\xfc", "bin [redacted]"},
      {"nothing", "no secret here", "no secret here"},
      // Echoed inside XML or HTML: every character reference form of the special characters.
      {"p<w&d\"q'", "<msg>p&lt;w&amp;d&quot;q&apos;</msg>", "<msg>[redacted]</msg>"},
      {"p<w&d\"q'", "p&#60;w&#38;d&#34;q&#39;", "[redacted]"},
      {"p<w&d\"q'", "p&#x3c;w&#x26;d&#x22;q&#x27;", "[redacted]"},
      {"p<w&d\"q'", "p&#X3C;w&#X26;d&#X22;q&#X27;", "[redacted]"},
      {"p<w&d\"q'", "p&lt;w&#38;d&#x22;q'", "[redacted]"},
      // JSON quoted in a JSON string: every escape escaped once more.
      {"s3cr\"et\\v\xc3\xa9l", R"({"error":"{\"pw\":\"s3cr\\\"et\\\\v\\u00e9l\"}"})",
       R"({"error":"{\"pw\":\"[redacted]\"}"})"},
  };
  for (const auto& tc : cases) {
    Redactor r;
    r.Add(tc.secret);
    const redact::Redacted got = r.Scrub(tc.text);
    EXPECT_EQ(got.text, tc.want) << tc.secret;
    EXPECT_EQ(got.changed, tc.want != tc.text);
    EXPECT_EQ(got.withheld, 0u);
  }
}

TEST(RedactorTest, EveryEncodedFormInsideText) {
  for (const auto& c : redact::testing::EncodedForms()) {
    Redactor r;
    r.Add(c.secret);
    const redact::Redacted got = r.Scrub("said <" + std::string(c.form) + "> then");
    EXPECT_EQ(got.text, "said <[redacted]> then") << c.name;
    EXPECT_TRUE(got.changed) << c.name;
  }
}

TEST(RedactorTest, TokensThatOverlapInTheTextLeaveNoPiece) {
  // Two tokens a login returned, printed overlapping: both are looked for in the text as it came.
  for (const auto& [first, second] : {std::pair{"AAAABBBB", "BBBBCCCC"},
                                      std::pair{"BBBBCCCC", "AAAABBBB"}}) {
    Redactor r;
    r.Add(first);
    r.Add(second);
    EXPECT_EQ(r.ScrubString("token=AAAABBBBCCCC;"), "token=[redacted];") << first;
  }
}

TEST(RedactorTest, AnAnswerPastTheBoundOnWorkSaysHowMuchWasWithheld) {
  // Past the bound, the rest of the answer from the start of the line it was reached in.
  namespace fixture = redact::testing;
  Redactor r;
  r.Add(fixture::RepeatedLetterValue());
  const std::string error = "error: the device refused the certificate\n";
  struct Case {
    std::string text;
    bool reaches;
  } cases[] = {{fixture::RepeatedLetterLines(fixture::kLinesPastTheBound, error), true},
               {fixture::RepeatedLetterLines(fixture::kLinesBelowTheBound, error), false}};
  for (const Case& c : cases) {
    const redact::Redacted got = r.Scrub(c.text);
    EXPECT_EQ(got.changed, c.reaches);
    if (!c.reaches) {
      EXPECT_EQ(got.withheld, 0u);
      EXPECT_EQ(got.text, c.text);
      continue;
    }
    ASSERT_TRUE(got.text.ends_with("[redacted]"));
    const size_t kept = got.text.size() - std::string_view("[redacted]").size();
    EXPECT_EQ(got.withheld, c.text.size() - kept);
    EXPECT_EQ(got.text.substr(0, kept), c.text.substr(0, kept));
    EXPECT_EQ(kept % fixture::kRepeatedLetterLineBytes, 0u);
  }
}

TEST(RedactorTest, FormsAndLength) {
  Redactor r;
  r.Add("abc");
  EXPECT_EQ(r.Len(), 0u);
  // The value, base64 padded and not (the URL-safe ones are equal), hex in both cases.
  r.Add("hunter22");
  EXPECT_EQ(r.Len(), 5u);
  r.Add("hunter22");  // every form is held already
  EXPECT_EQ(r.Len(), 5u);
  Redactor q;
  q.Add("a b\"c&");  // value, one base64 (no padding, no "+" or "/"), hex without letters
  EXPECT_EQ(q.Len(), 3u);
  q.Clear();
  EXPECT_EQ(q.Len(), 0u);
  EXPECT_EQ(q.ScrubString("a b\"c&"), "a b\"c&");
}

TEST(NewRedactorTest, CredentialFormsAndBasicAuthorization) {
  Credential c;
  c.Kind = kUsernamePassword;
  c.Username = base::SecretBuffer(std::string_view("admin"));
  c.Password = base::SecretBuffer(std::string_view("hunter22"));
  Redactor r = NewRedactor(&c);
  EXPECT_EQ(r.ScrubString("Authorization: Basic " + B64("admin:hunter22")),
            "Authorization: Basic [redacted]");
  // The joined form is replaced whole before its parts.
  EXPECT_EQ(r.ScrubString("admin:hunter22 and hunter22"), "[redacted] and [redacted]");
  EXPECT_EQ(NewRedactor(nullptr).Len(), 0u);
  Credential token;
  token.Kind = kAPIToken;
  token.Token = base::SecretBuffer(std::string_view("tok-1234"));
  EXPECT_EQ(NewRedactor(&token).ScrubString("key=tok-1234"), "key=[redacted]");
}

}  // namespace
}  // namespace corvane::remote
