/*
 * Runs the field checks over tables of inputs and compares complete error texts, so rewording a
 * message in the checks means changing the expected text here as well. An empty expected text
 * stands for success. Both sides of the length limits and near misses of accepted values are
 * covered.
 */
#include "workflow/template_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::workflow {
namespace {

// Reduces a status to one string so that a table row can describe success and failure alike.
std::string Message(const base::Status& s) { return s ? "" : s.error().message(); }

// Accepted names and addresses are mixed with forms that resemble them, such as a bracketed IPv6
// address, one with a zone, and a name with a port or path.
TEST(TemplateCheckTest, HostName) {
  const std::string label63(63, 'a');
  // Three labels of 63 and a last one of 61 (or 62) joined by dots: 253 (or 254) bytes.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  // Guards the arithmetic of the limit: 3 * 63 + 3 dots + 61 = 253. If it were off, the rows built
  // on it would no longer test the boundary, so the test stops here.
  ASSERT_EQ(name253.size(), 253u);
  // Its last label has 62 characters and is valid by itself, so only the total length can cause
  // the refusal.
  const std::string name254 = label63 + "." + label63 + "." + label63 + "." + std::string(62, 'b');
  const std::string bad = " is not a host name or IP address (no scheme, port or path)";
  // The value is printed with a failed expectation, which shows the row at fault.
  struct Case {
    std::string value;
    std::string error;
  } cases[] = {
      {"fw1.example.com", ""},
      {"FW-1", ""},
      {"192.0.2.10", ""},
      {"2001:db8::1", ""},
      {"[2001:db8::1]", "\"[2001:db8::1]\"" + bad},
      {"fe80::1%eth0", "\"fe80::1%eth0\"" + bad},
      {"fw1.example.com:443", "\"fw1.example.com:443\"" + bad},
      {"https://fw1", "\"https://fw1\"" + bad},
      {"fw1/api", "\"fw1/api\"" + bad},
      {"fw1.example.com.", "\"fw1.example.com.\"" + bad},
      {"a..b", "\"a..b\"" + bad},
      {"-fw", "\"-fw\"" + bad},
      {"fw-", "\"fw-\"" + bad},
      {"fw_1", "\"fw_1\"" + bad},
      {"*.example.com", "\"*.example.com\"" + bad},
      {"b\xc3\xbc" "ro", "\"b\xc3\xbc" "ro\"" + bad},
      {label63, ""},
      {label63 + "a", "\"" + label63 + "a\"" + bad},
      {name253, ""},
      {name254, "the host name is longer than 253 characters"},
      {"", "a host name or IP address is required"},
  };
  for (const auto& tc : cases) EXPECT_EQ(Message(CheckHostName(tc.value)), tc.error) << tc.value;
}

TEST(TemplateCheckTest, Choice) {
  // The order matters, because the message lists the choices as they are given here.
  const std::vector<std::string> choices = {"sslprofile", "vip"};
  // Case and trailing spaces count: "VIP" and "vip " are refused although "vip" is accepted.
  struct Case {
    std::string value;
    std::string error;
  } cases[] = {
      {"vip", ""},
      {"sslprofile", ""},
      {"VIP", "field binding must be one of sslprofile, vip"},
      {"vip ", "field binding must be one of sslprofile, vip"},
      {"", "field binding must be one of sslprofile, vip"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(Message(CheckChoice("binding", choices, tc.value)), tc.error) << tc.value;
  }
}

TEST(TemplateCheckTest, CredentialReference) {
  const std::string id = "5d0c7b4e-1f6a-4c1b-9d0e-2a7b3c4d5e6f";
  const std::string never =
      "field login must be local or platform:<credential id>, never the credential itself";
  const std::string assigned_only =
      "field login: platform credentials are used only by workflows a Corvane dashboard "
      "assignment created; use local and set it with: corvane secret set remote "
      "WORKFLOW-ID:login";
  // The same valid reference appears with both settings of platform_allowed, so that only the flag
  // explains the different results. The id in capitals must pass, while one followed by a space
  // must get the general message, not the one about assignments.
  struct Case {
    std::string value;
    bool platform_allowed;
    std::string error;
  } cases[] = {
      {"local", false, ""},
      {"local", true, ""},
      {"platform:" + id, true, ""},
      {"platform:" + std::string("5D0C7B4E-1F6A-4C1B-9D0E-2A7B3C4D5E6F"), true, ""},
      {"platform:" + id, false, assigned_only},
      {"platform:00000000-0000-0000-0000-000000000000", true, never},
      {"platform:", true, never},
      {"platform:" + id + " ", true, never},
      {"Local", true, never},
      {"admin:Secr3t!", true, never},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(Message(CheckCredentialReference("login", tc.value, tc.platform_allowed)), tc.error)
        << tc.value;
  }
}

// Checks the returned text for refused references too: without the prefix it is the whole input,
// with it only the part after the colon.
TEST(TemplateCheckTest, PlatformCredentialID) {
  const std::string id = "5d0c7b4e-1f6a-4c1b-9d0e-2a7b3c4d5e6f";
  EXPECT_EQ(PlatformCredentialID("platform:" + id), std::make_pair(id, true));
  EXPECT_EQ(PlatformCredentialID("platform:x"), std::make_pair(std::string("x"), false));
  EXPECT_EQ(PlatformCredentialID("local"), std::make_pair(std::string("local"), false));
  EXPECT_EQ(PlatformCredentialID("platform:00000000-0000-0000-0000-000000000000").second, false);
}

}  // namespace
}  // namespace corvane::workflow
