/*
 * Checks the ACME answer parsers on literal headers and bodies, without a server or a clock.
 * Header values are covered first, then problem documents and the errors made from them, then the
 * resource parsers with malformed and well-formed bodies. Most checks are tables whose rows are
 * labelled in the failure output. The problem tests look at two things side by side: the message,
 * which is cut and escaped, and the payload, which must keep the CA's text unchanged.
 */
#include "acme/parse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acme/client.h"

namespace corvane::acme::internal {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Discards the parsed value and keeps success or the error, so parsers with different result types
// fit one table of functions returning Status.
template <class T>
base::Status Drop(base::Result<T> r) {
  if (r) return base::Ok();
  return base::Fail(r.error());
}

// A fixed time, so the date rows of the table give exact differences.
const base::Time kNow = base::Time::Date(2026, 3, 4, 12, 0, 0);

TEST(RetryAfterTest, Table) {
  struct Case {
    std::string_view text;
    base::Duration want;
  };
  // The bare digits cover both ways to the cap: the long row of nines overflows uint64_t, and
  // 8640000 seconds is 100 days, above the 30 allowed. "-5", "1.5" and "soon" are neither all
  // digits nor a date and give zero. The dates lie 90 seconds ahead, one minute back and ten years
  // ahead of kNow.
  const Case cases[] = {
      {"", {}},
      {"120", base::kSecond * 120},
      {" 120 ", base::kSecond * 120},
      {"0", {}},
      {"-5", {}},
      {"1.5", {}},
      {"soon", {}},
      {"99999999999999999999999", kMaxRetryAfter},
      {"8640000", kMaxRetryAfter},
      {"Wed, 04 Mar 2026 12:01:30 GMT", base::kSecond * 90},
      {"Wed, 04 Mar 2026 11:59:00 GMT", {}},
      {"Wed, 04 Mar 2036 12:00:00 GMT", kMaxRetryAfter},
  };
  for (const Case& c : cases) {
    // The quotes around the text make an empty value or outer spaces visible in a failure.
    EXPECT_EQ(ParseRetryAfter(c.text, kNow), c.want) << "\"" << c.text << "\"";
  }
}

TEST(NonceTest, OnlyBase64URLTextOfBoundedLength) {
  EXPECT_TRUE(ValidNonce("abcXYZ019-_"));
  EXPECT_FALSE(ValidNonce(""));
  // Padding is not part of the accepted alphabet.
  EXPECT_FALSE(ValidNonce("abc="));
  EXPECT_FALSE(ValidNonce("a b"));
  // A line break in a nonce must be refused, since text after it could read as a header of its
  // own.
  EXPECT_FALSE(ValidNonce("a\r\nX-Injected: 1"));
  // The limit is inclusive: 256 characters pass and 257 do not.
  EXPECT_TRUE(ValidNonce(std::string(256, 'a')));
  EXPECT_FALSE(ValidNonce(std::string(257, 'a')));
}

TEST(LinkTest, AlternatesFromEveryLinkHeader) {
  platform::HttpHeaders h;
  // Two links in one header; the second has another relation and must be left out.
  h.Add("Link", R"(<https://ca.test/cert/1/1>;rel="alternate", <https://ca.test/dir>;rel="index")");
  // Adds the header under a lower-case name, gives rel without quotes and uses a path as target,
  // which has to be resolved.
  h.Add("link", R"(</cert/1/2>; rel=alternate, <https://ca.test/up>; rel="up")");
  // The comma inside the quoted title must not end the link, and "alternate" is the second of two
  // relation types in one rel value.
  h.Add("Link", R"(<https://ca.test/cert/1/3>; title="a, b"; rel="next alternate")");
  // Both links have the right relation but unusable targets, a relative one without a leading
  // slash and a plain http one, so neither is listed.
  h.Add("Link", R"(<relative/4>;rel="alternate", <http://ca.test/5>;rel="alternate")");
  // The first target names another host without a scheme and is dropped. The second lacks its '>',
  // which ends the scan of that header.
  h.Add("Link", R"(<//other.test/6>;rel="alternate", <https://ca.test/7;rel="alternate")");
  // The base has a port that the absolute targets lack, so the expected list shows that it is
  // applied to the path target alone. ElementsAre also checks the order and that nothing else was
  // returned.
  EXPECT_THAT(LinkTargets(h, "alternate", "https://ca.test:8443/cert/1"),
              ElementsAre("https://ca.test/cert/1/1", "https://ca.test:8443/cert/1/2",
                          "https://ca.test/cert/1/3"));
  EXPECT_THAT(LinkTargets(h, "up", "https://ca.test/cert/1"), ElementsAre("https://ca.test/up"));
}

TEST(ProblemTest, ReadsTheDocumentAndTheAnswer) {
  platform::HttpResponse answer;
  answer.status = 429;
  answer.headers.Add("Retry-After", "7200");
  // The body disagrees with the answer on purpose: its status is 400 against 429 in the response.
  // The \n in the raw string is a JSON escape that becomes a line break when parsed, and the 7
  // among the subproblems is not an object.
  answer.body = base::SecretBuffer(std::string_view(
      R"({"type":"urn:ietf:params:acme:error:rateLimited","detail":"too many\ncertificates",)"
      R"("status":400,"subproblems":[{"type":"urn:ietf:params:acme:error:caa",)"
      R"("detail":"CAA forbids","identifier":{"type":"dns","value":"a.test"}},7]})"));
  Problem p = ProblemFromAnswer(answer, "POST", "https://ca.test/order", kNow);
  EXPECT_EQ(p.type, "urn:ietf:params:acme:error:rateLimited");
  EXPECT_EQ(p.Kind(), "rateLimited");
  EXPECT_TRUE(p.Is("rateLimited"));
  // Is compares the whole name, so a shortened one does not match.
  EXPECT_FALSE(p.Is("rateLimite"));
  EXPECT_EQ(p.detail, "too many\ncertificates");
  // The status of the HTTP answer wins over the 400 in the document.
  EXPECT_EQ(p.status, 429);
  EXPECT_EQ(p.retry_after, base::kHour * 2);
  // One entry is left because the 7 was skipped without an error.
  ASSERT_EQ(p.subproblems.size(), 1u);
  EXPECT_EQ(p.subproblems[0].type, "urn:ietf:params:acme:error:caa");
  ASSERT_TRUE(p.subproblems[0].identifier.has_value());
  EXPECT_EQ(p.subproblems[0].identifier->value, "a.test");

  base::Error err = AnswerError(p);
  // The line break of the detail shows as a space here, although the payload above still holds it.
  EXPECT_EQ(err.message(),
            "ACME POST https://ca.test/order refused with urn:ietf:params:acme:error:rateLimited "
            "(HTTP 429): too many certificates");
  ASSERT_NE(err.As<Problem>(), nullptr);
  EXPECT_EQ(err.As<Problem>()->retry_after, base::kHour * 2);
  // A refusal with a typed problem is an expected kind of answer, in contrast to the cases of the
  // next test.
  EXPECT_FALSE(err.Is(kErrUnexpectedAnswer));
}

TEST(ProblemTest, AnswersWithoutADocument) {
  struct Case {
    int status;
    std::string_view body;
    std::string_view want;
  };
  // Three ways to have no type: a body that is not JSON, a JSON object without the member, and an
  // empty body. The 301 gets its own wording because its status is in the 300 range.
  const Case cases[] = {
      {502, "<html>bad gateway</html>",
       "502 :: GET https://ca.test/x :: answer carries no ACME problem document"},
      {404, R"({"detail":"no type"})",
       "404 :: GET https://ca.test/x :: answer carries no ACME problem document"},
      {301, "", "301 :: GET https://ca.test/x :: redirect answer not followed"},
  };
  for (const Case& c : cases) {
    platform::HttpResponse answer;
    answer.status = c.status;
    answer.body = base::SecretBuffer(c.body);
    base::Error err = AnswerError(ProblemFromAnswer(answer, "GET", "https://ca.test/x", kNow));
    EXPECT_EQ(err.message(), c.want);
    EXPECT_TRUE(err.Is(kErrUnexpectedAnswer));
    // Even without a document the error carries a Problem, so callers can still read the status
    // from it.
    ASSERT_NE(err.As<Problem>(), nullptr);
    EXPECT_EQ(err.As<Problem>()->status, c.status);
    EXPECT_EQ(err.As<Problem>()->Kind(), "");
  }
}

TEST(ProblemTest, LongOrControlCharacterDetailsAreTamedInTheText) {
  platform::HttpResponse answer;
  answer.status = 400;
  std::string detail(5000, 'x');
  answer.body = base::SecretBuffer(std::string_view(
      R"({"type":"urn:ietf:params:acme:error:malformed","detail":")" + detail + "\"}"));
  base::Error err = AnswerError(ProblemFromAnswer(answer, "POST", "https://ca.test/x", kNow));
  // The text around the detail is 90 characters here; with 512 bytes of detail and three dots that
  // makes 605, so 700 leaves some room while still failing if the cut were missing.
  EXPECT_LT(err.message().size(), 700u);
  // The cut applies to the message alone; the payload holds all 5000 characters.
  EXPECT_EQ(err.As<Problem>()->detail, detail);
}

// The type and the detail are the CA's texts and the error's text reaches terminals and the
// system journal: C0 controls and DEL read as spaces, what else a terminal would obey or the
// journal keep as data is escaped, and the cut never splits a character.
TEST(ProblemTest, TheCAsTextsAreShownAsVisibleText) {
  const std::string kURN = "urn:ietf:params:acme:error:";
  const std::string kHead = "ACME POST https://ca.test/x refused with ";
  // The type and the detail go through the same treatment, so most rows put a special character in
  // both. CR and LF become one space each, which is why "a\r\nb" is expected with two spaces.
  struct Case {
    const char* name;
    std::string type;
    std::string detail;
    std::string text;
  };
  // The last rows probe the limit of 512 bytes. 511 + 2 and 510 + 3 are both 513, so the last
  // character is dropped whole and dots follow. 509 + 3 is exactly 512, so the noncharacter stays
  // and, being escaped after the cut, lengthens the text without adding dots. An invalid byte
  // counts as one: 511 + 1 fits, and the dots stand for the "z" behind it.
  const Case cases[] = {
      {"TerminalEscapes", kURN + "x\x1b[2J", "d\x1b]0;owned\x07",
       kHead + kURN + "x [2J (HTTP 400): d ]0;owned "},
      {"NewLineAndDelete", kURN + "x\ny", "a\r\nb\x7f", kHead + kURN + "x y (HTTP 400): a  b "},
      {"C1CSI", kURN + "x\xc2\x9b[31m", "d\xc2\x85",
       kHead + kURN + R"(x\u009b[31m (HTTP 400): d\u0085)"},
      {"Noncharacters", kURN + "x\xef\xbf\xbe", "d\xef\xb7\x90\xf0\x9f\xbf\xbf",
       kHead + kURN + R"(x\ufffe (HTTP 400): d\ufdd0\U0001ffff)"},
      {"InvalidUTF8", kURN + "x\xff", "d\xc3", kHead + kURN + R"(x\xff (HTTP 400): d\xc3)"},
      {"ReadableKept", kURN + "malformed", "caf\xc3\xa9 \xf0\x9f\x94\x92 \\",
       kHead + kURN + "malformed (HTTP 400): caf\xc3\xa9 \xf0\x9f\x94\x92 \\"},
      {"CutBeforeACharacter", kURN + "malformed", std::string(511, 'x') + "\xc3\xa9",
       kHead + kURN + "malformed (HTTP 400): " + std::string(511, 'x') + "..."},
      {"CutBeforeANoncharacter", kURN + "malformed", std::string(510, 'x') + "\xef\xbf\xbe",
       kHead + kURN + "malformed (HTTP 400): " + std::string(510, 'x') + "..."},
      {"NoncharacterAtTheLimit", kURN + "malformed", std::string(509, 'x') + "\xef\xbf\xbe",
       kHead + kURN + "malformed (HTTP 400): " + std::string(509, 'x') + R"(\ufffe)"},
      {"InvalidByteAtTheLimit", kURN + "malformed", std::string(511, 'x') + "\xc3z",
       kHead + kURN + "malformed (HTTP 400): " + std::string(511, 'x') + R"(\xc3...)"},
  };
  for (const Case& c : cases) {
    // The Problem is built directly, so the bytes of each row reach AnswerError without passing
    // through the JSON parser.
    base::Error err = AnswerError(Problem{.type = c.type,
                                          .detail = c.detail,
                                          .status = 400,
                                          .method = "POST",
                                          .url = "https://ca.test/x"});
    EXPECT_EQ(err.message(), c.text) << c.name;
    // The payload keeps what the CA sent, for the decisions.
    ASSERT_NE(err.As<Problem>(), nullptr);
    EXPECT_EQ(err.As<Problem>()->type, c.type) << c.name;
    EXPECT_EQ(err.As<Problem>()->detail, c.detail) << c.name;
  }
}

TEST(ParseTest, MalformedResources) {
  struct Case {
    std::string_view name;
    // Each row holds a ready call, so one loop can run different parsers.
    std::function<base::Status()> parse;
    std::string_view error;
  };
  // The inner lambda keeps a string_view, not a copy; that works because the rows pass string
  // literals, which live as long as the program.
  auto order = [](std::string_view body) { return [body] { return Drop(ParseOrder(body)); }; };
  auto authz = [](std::string_view body) {
    return [body] { return Drop(ParseAuthorization(body)); };
  };
  auto dir = [](std::string_view body) { return [body] { return Drop(ParseDirectory(body)); }; };
  auto ari = [](std::string_view body) { return [body] { return Drop(ParseRenewalInfo(body)); }; };
  // Faults inside a nested object name that object: a bad identifier in an order reads "ACME
  // identifier answer", and a bad token in an authorization reads "ACME challenge answer". The row
  // with a numeric status shows that a wrong kind is reported before a missing status.
  const Case cases[] = {
      {"order not JSON", order("<html>"), "ACME order answer is not JSON"},
      {"order array", order("[]"), "ACME order answer is not a JSON object"},
      {"order no status", order("{}"), "ACME order answer names no status"},
      {"order status number", order(R"({"status":1})"),
       "ACME order answer is malformed: status is not a string"},
      {"order authorizations string", order(R"({"status":"pending","authorizations":"x"})"),
       "ACME order answer is malformed: authorizations is not an array of strings"},
      {"order identifier value", order(R"({"status":"pending","identifiers":[{"value":3}]})"),
       "ACME identifier answer is malformed: value is not a string"},
      {"authz challenges object", authz(R"({"status":"pending","challenges":{}})"),
       "ACME authorization answer is malformed: challenges is not an array"},
      {"authz challenge token", authz(R"({"status":"pending","challenges":[{"token":[]}]})"),
       "ACME challenge answer is malformed: token is not a string"},
      {"directory without newNonce", dir(R"({"newAccount":"a","newOrder":"o"})"),
       "ACME directory names no newNonce, newAccount or newOrder URL"},
      {"directory meta array", dir(R"({"newNonce":"n","newAccount":"a","newOrder":"o","meta":[]})"),
       "ACME directory answer is malformed: meta is not an object"},
      {"renewal info without window", ari(R"({"explanationURL":"https://x"})"),
       "ACME renewal information answer names no suggested window"},
      {"renewal info bad time", ari(R"({"suggestedWindow":{"start":"now","end":"later"}})"),
       "ACME renewal information answer has an unreadable suggested window"},
  };
  for (const Case& c : cases) {
    base::Status st = c.parse();
    // Stops the test on an unexpected success, because the next line reads the error.
    ASSERT_FALSE(st.has_value()) << c.name;
    // A substring is enough because the message for a body that is not JSON goes on with the JSON
    // parser's own text.
    EXPECT_THAT(st.error().message(), HasSubstr(c.error)) << c.name;
  }
}

TEST(ParseTest, OrderAuthorizationAndDirectory) {
  // The null notBefore and the unknown "extra" object must not disturb parsing, as members that
  // are not asked for are ignored.
  auto order = ParseOrder(
      R"({"status":"invalid","expires":"2026-03-05T00:00:00Z","identifiers":[{"type":"dns",)"
      R"("value":"a.test"}],"profile":"short","replaces":"aki.serial","authorizations":["https://ca.test/a/1"],)"
      R"("finalize":"https://ca.test/f/1","error":{"type":"urn:ietf:params:acme:error:caa","status":403},)"
      R"("notBefore":null,"extra":{"ignored":true}})");
  ASSERT_TRUE(order.has_value()) << order.error().message();
  EXPECT_EQ(order->status, "invalid");
  EXPECT_EQ(order->identifiers, (std::vector<Identifier>{{"dns", "a.test"}}));
  EXPECT_EQ(order->profile, "short");
  EXPECT_EQ(order->replaces, "aki.serial");
  ASSERT_TRUE(order->error.has_value());
  EXPECT_EQ(order->error->Kind(), "caa");
  // Here the status comes from the document itself; no HTTP answer replaces it as in
  // ProblemFromAnswer.
  EXPECT_EQ(order->error->status, 403);

  auto authz = ParseAuthorization(
      R"({"status":"invalid","identifier":{"type":"dns","value":"a.test"},"wildcard":true,)"
      R"("challenges":[{"type":"dns-01","url":"https://ca.test/c/1","status":"invalid","token":"t",)"
      R"("error":{"type":"urn:ietf:params:acme:error:dns","detail":"NXDOMAIN"}}]})");
  ASSERT_TRUE(authz.has_value()) << authz.error().message();
  EXPECT_TRUE(authz->wildcard);
  ASSERT_EQ(authz->challenges.size(), 1u);
  // Checked with ASSERT because the next line dereferences the optional.
  ASSERT_TRUE(authz->challenges[0].error.has_value());
  EXPECT_EQ(authz->challenges[0].error->Kind(), "dns");

  // The one-letter values are enough because the parser asks for non-empty strings and does not
  // check that they are URLs.
  auto dir = ParseDirectory(
      R"({"newNonce":"n","newAccount":"a","newOrder":"o","renewalInfo":"r","meta":{)"
      R"("termsOfService":"t","externalAccountRequired":true,"caaIdentities":["ca.test"],)"
      R"("profiles":{"classic":"The default","short":"Six days"}}})");
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  EXPECT_EQ(dir->renewal_info, "r");
  EXPECT_TRUE(dir->meta.external_account_required);
  EXPECT_EQ(dir->meta.profiles.at("short"), "Six days");
  EXPECT_EQ(dir->meta.caa_identities, std::vector<std::string>{"ca.test"});
}

}  // namespace
}  // namespace corvane::acme::internal
