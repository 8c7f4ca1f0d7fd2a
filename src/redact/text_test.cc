#include "redact/text.h"

#include <gtest/gtest.h>

#include <string>

#include "base/build_settings.h"

namespace corvane::redact {
namespace {

struct Case {
  const char* name;
  std::string input;
  std::string want;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PatternTest : public ::testing::TestWithParam<Case> {};

TEST_P(PatternTest, Redacts) {
  const Case& c = GetParam();
  Redacted got = Unbounded(c.input);
  EXPECT_EQ(got.text, c.want);
  EXPECT_EQ(got.changed, c.want != c.input);
}

const std::string kHex40 = "a94a8fe5ccb19ba61c4c0873d391e987982fbbd3";
const std::string kHex64 = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";
const std::string kBase64_44 = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";

INSTANTIATE_TEST_SUITE_P(
    Table, PatternTest,
    ::testing::Values(
        // Private-key blocks.
        Case{"KeyBlock",
             "before\n-----BEGIN RSA PRIVATE KEY-----\nMIIEow\nIBAAK\n-----END RSA PRIVATE "
             "KEY-----\nafter",
             "before\n[redacted]\nafter"},
        Case{"KeyBlockWithoutEnd", "x -----BEGIN PRIVATE KEY-----\nMIIE\nall the rest, 1 2 3",
             "x [redacted]"},
        Case{"KeyBlocksEachToTheirEnd",
             "-----BEGIN EC PRIVATE KEY-----a-----END EC PRIVATE KEY----- mid -----BEGIN "
             "ENCRYPTED PRIVATE KEY-----\nb\n-----END ENCRYPTED PRIVATE KEY-----",
             "[redacted] mid [redacted]"},
        Case{"KeyBlockWithOtherEndLabel",
             "-----BEGIN PRIVATE KEY-----a-----END RSA PRIVATE KEY-----z", "[redacted]z"},
        Case{"CertificateStays",
             "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmg\n-----END CERTIFICATE-----",
             "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmg\n-----END CERTIFICATE-----"},
        Case{"PGPKeyBlock",
             "a\n-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBF\n=abcd\n-----END PGP PRIVATE KEY "
             "BLOCK-----\nb",
             "a\n[redacted]\nb"},
        Case{"PGPKeyBlockWithoutEnd", "-----BEGIN PGP PRIVATE KEY BLOCK-----\nlQOYBF rest",
             "[redacted]"},
        Case{"PGPPublicKeyBlockStays", "-----BEGIN PGP PUBLIC KEY BLOCK-----\nmQEN",
             "-----BEGIN PGP PUBLIC KEY BLOCK-----\nmQEN"},
        Case{"KeyBlockIsCaseSensitive", "-----begin private key-----abc",
             "-----begin private key-----abc"},
        // Bearer and platform tokens.
        Case{"Bearer", "sent bearer abc.DEF_1~+/=- to host", "sent [redacted] to host"},
        Case{"BearerTabUpperCase", "BEARER\txyz", "[redacted]"},
        Case{"BearerWithoutValue", "a bearer , b", "a bearer , b"},
        Case{"APIKey", "key " + std::string(build::kAPIKeyPrefix) + "AbC123.def-456 used",
             "key [redacted] used"},
        Case{"InstallTokenUpperCase", "CRVI_0123456789ab.Tok_en", "[redacted]"},
        Case{"AuthorizationBearer", "Authorization: Bearer eyJhbGciOi.abc", "[redacted]"},
        Case{"AuthorizationBasic", "Authorization: Basic dXNlcjpwYXNz", "[redacted]"},
        Case{"AuthorizationHeaderInARequest",
             "GET / HTTP/1.1\r\nauthorization:Digest username=\"a\", response=\"b1\"\r\nHost: x",
             "GET / HTTP/1.1\r\n[redacted]\r\nHost: x"},
        Case{"AuthorizationHeaderEndsAtTheLine", "Authorization: Negotiate YIIG abc\nnext line",
             "[redacted]\nnext line"},
        Case{"AuthorizationJSONMember", "{\"authorization\":\"Basic dXNl cjpw\",\"id\":1}",
             "{[redacted],\"id\":1}"},
        // Names and values.
        Case{"TokenColon", "token: abc123", "[redacted]"},
        Case{"ApiKeyQuoted", "API-KEY = 'value' next", "[redacted] next"},
        Case{"PasswordWithBlank", "password=my secret", "[redacted] secret"},
        Case{"JSONMember", "{\"client_secret\":\"s3cr3t\",\"id\":1}", "{[redacted],\"id\":1}"},
        Case{"JSONValueWithBlanks", "{\"password\":\"my very secret pass\",\"id\":1}",
             "{[redacted],\"id\":1}"},
        Case{"JSONValueWithEscapedQuote", "{\"Password\": \"a\\\" b\\\\\", \"id\":1}",
             "{[redacted], \"id\":1}"},
        Case{"JSONValueNotClosed", "{\"passphrase\":\"open to the end\nnext", "{[redacted]\nnext"},
        Case{"SingleQuotedValueWithBlanks", "secret = 'two words' after", "[redacted] after"},
        Case{"SemicolonEndsValue", "pwd=x;user=y", "[redacted];user=y"},
        Case{"CommaEndsValue", "credentials=abc, next", "[redacted], next"},
        Case{"Credential", "Credential:abc", "[redacted]"},
        Case{"PrivateKeyName", "private-key: abc", "[redacted]"},
        Case{"AccessKey", "AccessKey=AKIA", "[redacted]"},
        Case{"ClientSecret", "client_secret = x", "[redacted]"},
        Case{"Pin", "PIN: 1234", "[redacted]"},
        Case{"StorepassKeypass", "storepass:foo keypass=bar", "[redacted] [redacted]"},
        Case{"PassphraseHmacPasswdSecretApikey",
             "passphrase=a hmac=b passwd=c secret=d apikey=e authorization=f",
             "[redacted] [redacted] [redacted] [redacted] [redacted] [redacted]"},
        Case{"NameWithoutValue", "the password is wrong", "the password is wrong"},
        Case{"NameAtEnd", "password=", "password="},
        // Credentials in URLs.
        Case{"URLCredentials", "GET https://user:pa55@example.com/path?q=1 failed",
             "GET [redacted]example.com/path?q=1 failed"},
        Case{"URLCredentialsUpperScheme", "HTTP://a:b@host", "[redacted]host"},
        Case{"URLCredentialsAnyScheme", "dsn postgres://u:p@h/db", "dsn [redacted]h/db"},
        Case{"URLCredentialsSchemeWithPlus", "git+ssh://me:pw@host:22/r", "[redacted]host:22/r"},
        Case{"URLUserWithoutPassword", "https://ghp_0123abc@github.example/x",
             "[redacted]github.example/x"},
        Case{"URLWithoutCredentials", "https://example.com/a:b@c", "https://example.com/a:b@c"},
        // Failed TXT checks.
        Case{"TXTDetail",
             "_acme-challenge.example.com did not return the expected TXT record: got \"abc\"\n"
             "more",
             "_acme-challenge.example.com [redacted]"},
        // Long tokens.
        Case{"Thumbprint", "thumbprint " + kHex40 + " ok", "thumbprint " + kHex40 + " ok"},
        Case{"Slug", "name abcdefghij-abcdefghij-abcdefghij-abcdefghij-abcdefghij-abcdefghi end",
             "name abcdefghij-abcdefghij-abcdefghij-abcdefghij-abcdefghij-abcdefghi end"},
        Case{"ReadablePath", "at /var/lib/corvaneagent/logs/activity-normal-2026 now",
             "at /var/lib/corvaneagent/logs/activity-normal-2026 now"},
        Case{"Fingerprint", "fp " + kHex64 + ".", "fp [redacted]."},
        Case{"Base64WithPadding", "blob " + kBase64_44 + " end", "blob [redacted] end"},
        Case{"ThirtyNineCharacters", "x 0123456789abcdefghijABCDEFGHIJ012345678 y",
             "x 0123456789abcdefghijABCDEFGHIJ012345678 y"},
        Case{"FortyCharacters", "x 0123456789abcdefghijABCDEFGHIJ0123456789 y", "x [redacted] y"},
        Case{"UpperCaseSlugIsOpaque", "ABCDEFGHIJ-ABCDEFGHIJ-ABCDEFGHIJ-ABCDEFGHIJ", "[redacted]"},
        Case{"SlugWordTooLong", "abcdefghijabcdefghijabcdefghijabc-abcdefghij", "[redacted]"},
        // Bytes that are not UTF-8 stay part of the value they stand in.
        Case{"InvalidUTF8InValue",
             "password=caf\xe9"
             "123 rest",
             "[redacted] rest"},
        Case{"InvalidUTF8AfterTXTPhrase", "x did not return the expected TXT record \xff secret",
             "x [redacted]"},
        Case{"Plain", "certificate web renewed", "certificate web renewed"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Filler without anything redactable: short words and blanks.
std::string Words(size_t n) {
  std::string s;
  while (s.size() < n) s += "word ";
  s.resize(n);
  return s;
}

TEST(TextTest, KeepsTextOfExactlyTheLimit) {
  std::string text = Words(4096);
  EXPECT_EQ(Text(text), text);
}

TEST(TextTest, CutsLongerTextAtTheLimitWithMark) {
  std::string text = Words(5000);
  EXPECT_EQ(Text(text), text.substr(0, 4096) + "\u2026");
}

TEST(TextTest, CutIsAByteCutEvenInsideACharacter) {
  std::string text = Words(4095) + "\xc3\xa9" + Words(100);
  std::string got = Text(text);
  ASSERT_EQ(got.size(), 4096u + 3u);
  EXPECT_EQ(got, text.substr(0, 4096) + "\u2026");
  EXPECT_EQ(static_cast<unsigned char>(got[4095]), 0xc3);
}

TEST(TextTest, RedactsBeforeCutting) {
  std::string text = Words(4090) + "password=supersecretvalue";
  std::string got = Text(text);
  EXPECT_EQ(got, Words(4090) + "[redac" + "\u2026");
  EXPECT_EQ(got.find("super"), std::string::npos);
}

TEST(TextTest, PatternsSeeOnlyTheFirst64KiB) {
  // The key block runs to the end of what the patterns see; the bytes after 64 KiB are dropped
  // without a mark because the result fits.
  std::string block = "-----BEGIN PRIVATE KEY-----\n" + std::string(70000 - 30, 'A');
  std::string text = "x " + block + " visible-tail";
  EXPECT_EQ(Text(text), "x [redacted]");

  // A secret that starts past 64 KiB never reaches the output either.
  std::string long_text = Words(kTextInputLimit) + "password=hunter2";
  std::string got = Text(long_text);
  EXPECT_EQ(got, Words(4096) + "\u2026");
}

// The patterns see at most 64 KiB. A key block shrinks the text before it to a marker, so what
// stands at the cut would reach the output; the run of non-blank bytes the cut falls in is
// dropped, since its remains no longer match their pattern.
TEST(TextTest, DropsTheRunTheInputLimitCuts) {
  const std::string block = "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY----- ";
  const struct {
    const char* name;
    std::string before_cut;  // ends exactly at the input limit
    std::string after_cut;
    std::string want_tail;  // what follows the key block's marker
  } cases[] = {
      {"URL password", "see https://admin:Hunter2-Very-Sec", "ret@db.example/x", "see "},
      {"token", "key " + std::string(30, 'T'), std::string(21, 'T') + " end", "key "},
      {"quoted value with blanks", "\"password\": \"a b c", "d e\"", "[redacted]"},
      {"cut at a blank", "done ", "next", "done "},
      {"cut before a blank", "done", " next", "done"},
      {"no blank before the cut", std::string(40, 'x'), "y", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string filler(kTextInputLimit - block.size() - c.before_cut.size(), 'A');
    const std::string text =
        block.substr(0, 28) + filler + block.substr(28) + c.before_cut + c.after_cut;
    ASSERT_EQ(text.find(c.after_cut), kTextInputLimit);
    EXPECT_EQ(Text(text), "[redacted] " + c.want_tail);
  }

  // Input of exactly the limit is not cut: its last run stays whole and is judged whole.
  const std::string filler(kTextInputLimit - block.size() - 8, 'A');
  EXPECT_EQ(Text(block.substr(0, 28) + filler + block.substr(28) + "last run"),
            "[redacted] last run");
}

TEST(TextTest, EmptyText) {
  EXPECT_EQ(Text(""), "");
  Redacted got = Unbounded("");
  EXPECT_EQ(got.text, "");
  EXPECT_FALSE(got.changed);
}

TEST(UnboundedTest, HasNoLimit) {
  std::string text = Words(100000) + " token=abc";
  Redacted got = Unbounded(text);
  EXPECT_EQ(got.text, Words(100000) + " [redacted]");
  EXPECT_TRUE(got.changed);
}

}  // namespace
}  // namespace corvane::redact
