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

class PatternTest : public testing::TestWithParam<Case> {};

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
    testing::Values(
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
        // Names and values.
        Case{"TokenColon", "token: abc123", "[redacted]"},
        Case{"ApiKeyQuoted", "API-KEY = 'value' next", "[redacted] next"},
        Case{"PasswordWithBlank", "password=my secret", "[redacted] secret"},
        Case{"JSONMember", "{\"client_secret\":\"s3cr3t\",\"id\":1}", "{[redacted],\"id\":1}"},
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
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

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
