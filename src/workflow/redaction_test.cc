#include "workflow/redaction.h"

#include <gtest/gtest.h>

#include "redact/work_bound_for_test.h"
#include "workflow/test_util.h"

namespace corvane::workflow {
namespace {

TEST(RedactionTest, SensitiveNames) {
  for (const char* name : {"api_key", "client-secret", "Password", "tokenCount", "pfx_passphrase",
                           "private_key", "Authorization", "HMAC", "api-key"}) {
    EXPECT_TRUE(sensitiveName(name)) << name;
  }
  for (const char* name : {"authorization_header", "hmac_key", "thumbprint", "out", "keyfile"}) {
    EXPECT_FALSE(sensitiveName(name)) << name;
  }
}

TEST(RedactionTest, Scrub) {
  const std::string key =
      "before\n-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\nafter";
  const std::string cert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  std::vector<std::string_view> secrets{"abc", "", "abcdef"};
  struct Case {
    Value in;
    std::string want;
  };
  const Case cases[] = {
      {Value::Text(key), "[redacted]"},
      {Value::Text(cert), cert},
      {Value::Text("x abcdef y abc z"), "x [redacted] y [redacted] z"},
      {Value::Text("no secrets here"), "no secrets here"},
      {Value::Texts({"abc", "q"}), "[[redacted] q]"},
      {Value::List({Value::Text("1abc"), Value::Integer(3)}), "[1[redacted] 3]"},
      {Value::Object({{"config", Value::Object({{"password", Value::Text("p")},
                                                {"port", Value::Number(443)}})}}),
       "map[config:map[password:[redacted] port:443]]"},
      {Value::Number(1), "1"},
      {Value(), "<nil>"},
  };
  for (const Case& c : cases) EXPECT_EQ(TextForm(scrub(c.in, secrets).value), c.want);
  // Two values that overlap in the text go as one stretch, whatever their order.
  for (const auto& pair : {std::vector<std::string_view>{"AAAABBBB", "BBBBCCCC"},
                           std::vector<std::string_view>{"BBBBCCCC", "AAAABBBB"}}) {
    EXPECT_EQ(TextForm(scrub(Value::Text("id AAAABBBBCCCC"), pair).value), "id [redacted]");
  }
  // An empty value alone never redacts every position.
  EXPECT_EQ(TextForm(scrub(Value::Text("text"), std::vector<std::string_view>{""}).value), "text");
}

TEST(RedactionTest, RedactOutputs) {
  ActionDefinition kind{.outputs = {testing::F("blob", "string", true), testing::F("out")}};
  RedactedOutputs out = redactOutputs(Map{{"blob", Value::Text("x")},
                                          {"api_key", Value::Integer(1)},
                                          {"out", Value::Text("has abc")},
                                          {"count", Value::Integer(2)}},
                                      std::vector<std::string_view>{"abc"}, kind);
  EXPECT_EQ(out.withheld, 0u);
  EXPECT_EQ(TextForm(Value::Object(out.outputs)),
            "map[api_key:[redacted] blob:[redacted] count:2 out:has [redacted]]");
}

TEST(RedactionTest, RedactOutputsSumsWhatTheBoundOnWorkWithheld) {
  namespace fixture = redact::testing;
  const std::string value = fixture::RepeatedLetterValue();
  const std::string text =
      fixture::RepeatedLetterLines(fixture::kLinesPastTheBound, "ERROR: step deploy failed\n");
  const std::vector<std::string_view> secrets{value};
  const ActionDefinition kind{.outputs = {testing::F("blob", "string", true)}};
  const RedactedOutputs one = redactOutputs(Map{{"out", Value::Text(text)}}, secrets, kind);
  ASSERT_TRUE(one.outputs.at("out").text().ends_with(kRedacted));
  EXPECT_EQ(one.withheld, text.size() - (one.outputs.at("out").text().size() - kRedacted.size()));
  // Every text counts, nested ones too; outputs replaced whole are not searched.
  const RedactedOutputs all =
      redactOutputs(Map{{"out", Value::Text(text)},
                        {"lines", Value::Texts({text, "short"})},
                        {"list", Value::List({Value::Object({{"m", Value::Text(text)}})})},
                        {"blob", Value::Text(text)},
                        {"password", Value::Text(text)}},
                    secrets, kind);
  EXPECT_EQ(all.withheld, 3 * one.withheld);
  const std::string below = fixture::RepeatedLetterLines(fixture::kLinesBelowTheBound, "");
  EXPECT_EQ(redactOutputs(Map{{"out", Value::Text(below)}}, secrets, kind).withheld, 0u);
  EXPECT_EQ(scrub(Value::Texts({text, text}), secrets).withheld, 2 * one.withheld);
}

TEST(RedactionTest, ErrorText) {
  EXPECT_EQ(redactError("login failed for hunter22", std::vector<std::string_view>{"hunter22"}),
            "login failed for [redacted]");
  EXPECT_EQ(redactError("-----BEGIN RSA PRIVATE KEY-----", {}), "[redacted]");
  // A peer answering in XML or HTML echoes the value with its special characters escaped.
  const std::vector<std::string_view> secret{"hu<nt&er\"22'"};
  for (std::string_view echoed : {"hu&lt;nt&amp;er&quot;22&apos;", "hu&#60;nt&#38;er&#34;22&#39;",
                                  "hu&#x3c;nt&#x26;er&#x22;22&#x27;",
                                  "hu&#X3C;nt&#X26;er&#X22;22&#X27;"}) {
    EXPECT_EQ(redactError("<msg>bad " + std::string(echoed) + "</msg>", secret),
              "<msg>bad [redacted]</msg>")
        << echoed;
  }
}

TEST(RedactionTest, LoadSecretValues) {
  testing::RecordingSecrets reader({{"a", "one"}, {"empty", ""}});
  SecretValues values = loadSecretValues({"a", "missing", "empty"}, &reader);
  ASSERT_EQ(values.views().size(), 1u);
  EXPECT_EQ(values.views()[0], "one");
  EXPECT_EQ(reader.asked, (std::vector<std::string>{"a", "missing", "empty"}));
  EXPECT_TRUE(loadSecretValues({"a"}, nullptr).empty());
}

}  // namespace
}  // namespace corvane::workflow
