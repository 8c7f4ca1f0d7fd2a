/*
 * Feeds whole answers to the Branding call and checks the density it settles on or the exact error
 * text. The size limit and the attempt count get tests of their own, because the first lies at a
 * byte boundary and the second shows only in the recorded requests.
 */
#include "cloud/branding.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud/endpoint_test_util.h"

namespace corvane::cloud {
namespace {

constexpr std::string_view kTenant = "11111111-2222-4333-8444-555555555555";

class BrandingTest : public EndpointTest {
 protected:
  // The extra text goes in verbatim before the closing brace, so it must bring its own leading
  // comma.
  std::string Body(std::string_view extra, std::string_view theme = "liquid") {
    return fmt::format(R"({{"tenant_id":"{}","theme":"{}"{}}})", kTenant, theme, extra);
  }
  base::Result<struct Branding> Fetch(std::string body) {
    fake_.Answer("GET", Path("agents/branding"), {.body = std::move(body)});
    return cloud::Branding(client_, ctx_, Base(), key_);
  }
};

TEST_F(BrandingTest, Answers) {
  struct Case {
    std::string name;
    std::string body;
    std::string error;    // empty: accepted
    std::string density;  // when accepted
  };
  // An absent density gives the default, while a null one is refused, so both are listed. In the
  // line-break case the raw string passes \n on as a JSON escape, which the parser turns into a
  // real line break after six valid digits.
  const Case cases[] = {
      {"no density", Body(""), "", "comfortable"},
      {"compact", Body(R"(,"density":"compact")"), "", "compact"},
      {"null density", Body(R"(,"density":null)"), "invalid branding density", ""},
      {"numeric density", Body(R"(,"density":1)"), "invalid branding density", ""},
      {"capitalised density", Body(R"(,"density":"Compact")"), "invalid branding density", ""},
      {"density under another case", Body(R"(,"DENSITY":"compact")"), "", "compact"},
      {"capitalised theme", Body("", "Liquid"), "invalid branding theme", ""},
      {"no tenant", R"({"theme":"classic"})", "invalid branding tenant", ""},
      {"null colours", Body(R"(,"custom_colors":null)"), "", "comfortable"},
      {"both colours null", Body(R"(,"custom_colors":{"primary":null,"accent":null})"), "",
       "comfortable"},
      {"upper-case digits", Body(R"(,"custom_colors":{"primary":"#ABCDEF","accent":"#00ff7a"})"),
       "", "comfortable"},
      {"four digits", Body(R"(,"custom_colors":{"primary":"#ABCD"})"), "invalid branding color",
       ""},
      {"no hash", Body(R"(,"custom_colors":{"accent":"ABCDEF"})"), "invalid branding color", ""},
      {"trailing line break", Body(R"(,"custom_colors":{"accent":"#ABCDEF\n"})"),
       "invalid branding color", ""},
      {"too long", Body(R"(,"pad":")" + std::string(4097, 'p') + "\"}"),
       "invalid or oversized Corvane response", ""},
  };
  for (const auto& c : cases) {
    auto got = Fetch(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->Density, c.density) << c.name;
      EXPECT_EQ(got->TenantID, kTenant);
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
}

TEST_F(BrandingTest, AnswerOfExactlyTheLimit) {
  std::string body = Body("");
  // Spaces after the document are legal JSON, so the padding changes only the size: 4096 bytes
  // pass and 4097 fail.
  body += std::string(4096 - body.size(), ' ');
  EXPECT_TRUE(Fetch(body).has_value());
  EXPECT_FALSE(Fetch(body + " ").has_value());
}

TEST_F(BrandingTest, OneAttempt) {
  // A 503 is repeated on endpoints that have retries, so the count of 1 shows that this one has
  // none.
  fake_.Answer("GET", Path("agents/branding"), {.status = 503});
  EXPECT_EQ(cloud::Branding(client_, ctx_, Base(), key_).error().As<HTTPError>()->Status, 503);
  EXPECT_EQ(fake_.Requests().size(), 1u);
}

}  // namespace
}  // namespace corvane::cloud
