#include "cloud/acme_accounts.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cloud/endpoint_test_util.h"
#include "cloud/errors.h"

namespace corvane::cloud {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::string_view kRoute = "/api/v1/acme-accounts/agent/all";

PlatformACMEAccount ValidAccount() {
  return PlatformACMEAccount{.ID = "org-letsencrypt",
                             .Name = "Production",
                             .Directory = "https://acme.example.test/directory",
                             .Email = "pki@example.test",
                             .TermsAgreed = true};
}

std::string AccountJSON(std::string_view id, std::string_view extra = "") {
  return fmt::format(
      R"({{"id":"{}","name":"Account {}","directory":"https://acme.example.test/dir",)"
      R"("email":"pki@example.test","terms_agreed":true{}}})",
      id, id, extra);
}

std::string ErrorOf(PlatformACMEAccount account) {
  base::Status s = account.validate();
  return s ? "" : s.error().message();
}

TEST(PlatformACMEAccountTest, ValidateRulesInOrder) {
  struct Case {
    std::string name;
    std::function<void(PlatformACMEAccount&)> change;
    std::string want;
  };
  std::string name200;
  for (int i = 0; i < 200; i++) name200 += "é";
  const std::vector<Case> cases = {
      {"valid", [](PlatformACMEAccount&) {}, ""},
      {"no prefix", [](PlatformACMEAccount& a) { a.ID = "letsencrypt"; },
       "account id \"letsencrypt\" is not a platform account id"},
      {"prefix in upper case", [](PlatformACMEAccount& a) { a.ID = "ORG-letsencrypt"; },
       "account id \"ORG-letsencrypt\" is not a platform account id"},
      {"id too long", [](PlatformACMEAccount& a) { a.ID = "org-" + std::string(61, 'a'); },
       "account id \"org-" + std::string(61, 'a') + "\" is not a platform account id"},
      {"id before name",
       [](PlatformACMEAccount& a) {
         a.ID = "x";
         a.Name = "a\nb";
       },
       "account id \"x\" is not a platform account id"},
      {"200 characters", [&](PlatformACMEAccount& a) { a.Name = name200; }, ""},
      {"201 characters", [&](PlatformACMEAccount& a) { a.Name = name200 + "e"; },
       "account org-letsencrypt: the name must be at most 200 characters on one line"},
      {"line break", [](PlatformACMEAccount& a) { a.Name = "Prod\nuction"; },
       "account org-letsencrypt: the name must be at most 200 characters on one line"},
      {"C1 control", [](PlatformACMEAccount& a) { a.Name = "Prod\u0085"; },
       "account org-letsencrypt: the name must be at most 200 characters on one line"},
      {"directory over http",
       [](PlatformACMEAccount& a) { a.Directory = "http://acme.example.test/directory"; },
       "account org-letsencrypt: the directory: an absolute HTTPS URL without credentials, "
       "query or fragment is required"},
      {"email 254",
       [](PlatformACMEAccount& a) { a.Email = std::string(241, 'a') + "@example.test"; }, ""},
      {"email 255",
       [](PlatformACMEAccount& a) { a.Email = std::string(242, 'a') + "@example.test"; },
       "account org-letsencrypt: a valid contact email is required"},
      {"email without @", [](PlatformACMEAccount& a) { a.Email = "pki.example.test"; },
       "account org-letsencrypt: a valid contact email is required"},
      {"email empty", [](PlatformACMEAccount& a) { a.Email.clear(); },
       "account org-letsencrypt: a valid contact email is required"},
      {"email with tab", [](PlatformACMEAccount& a) { a.Email = "pki@exa\tmple.test"; },
       "account org-letsencrypt: a valid contact email is required"},
      {"terms", [](PlatformACMEAccount& a) { a.TermsAgreed = false; },
       "account org-letsencrypt: the CA terms are not agreed"},
      {"key id without HMAC", [](PlatformACMEAccount& a) { a.EABKeyID = "kid-1"; },
       "account org-letsencrypt: the EAB key id and HMAC must both be present or both absent"},
      {"HMAC without key id",
       [](PlatformACMEAccount& a) { a.EABHMAC = base::SecretBuffer(std::string_view("c2VjcmV0")); },
       "account org-letsencrypt: the EAB key id and HMAC must both be present or both absent"},
      {"both present",
       [](PlatformACMEAccount& a) {
         a.EABKeyID = "kid-1";
         a.EABHMAC = base::SecretBuffer(std::string_view("c2VjcmV0"));
       },
       ""},
      {"key id 1025 bytes",
       [](PlatformACMEAccount& a) {
         a.EABKeyID = std::string(1025, 'k');
         a.EABHMAC = base::SecretBuffer(std::string_view("c2VjcmV0"));
       },
       "account org-letsencrypt: the EAB credentials are malformed"},
      {"key id with a control character",
       [](PlatformACMEAccount& a) {
         a.EABKeyID = "kid\x7f";
         a.EABHMAC = base::SecretBuffer(std::string_view("c2VjcmV0"));
       },
       "account org-letsencrypt: the EAB credentials are malformed"},
      {"HMAC 4097 bytes",
       [](PlatformACMEAccount& a) {
         a.EABKeyID = "kid-1";
         a.EABHMAC = base::SecretBuffer(std::string(4097, 'A'));
       },
       "account org-letsencrypt: the EAB credentials are malformed"},
  };
  for (const Case& c : cases) {
    PlatformACMEAccount account = ValidAccount();
    c.change(account);
    EXPECT_EQ(ErrorOf(std::move(account)), c.want) << c.name;
  }
}

TEST(PlatformACMEAccountTest, NormalisesTheHMACAndLeavesItOutOfTheAccount) {
  PlatformACMEAccount account = ValidAccount();
  account.EABKeyID = "kid-1";
  account.EABHMAC = base::SecretBuffer(std::string_view(" ab+/cQ== "));
  ASSERT_TRUE(account.validate().has_value());
  EXPECT_EQ(account.EABHMAC.view(), "ab-_cQ");
  config::Account a = account.Account();
  EXPECT_EQ(a.id, "org-letsencrypt");
  EXPECT_EQ(a.name, "Production");
  EXPECT_EQ(a.directory, "https://acme.example.test/directory");
  EXPECT_EQ(a.email, "pki@example.test");
  EXPECT_TRUE(a.terms_agreed);
  EXPECT_EQ(a.eab_key_id, "kid-1");
  EXPECT_EQ(a.source, "platform");
}

class ACMEAccountsTest : public EndpointTest {
 protected:
  void TearDown() override { EXPECT_THAT(fake_.HeaderFaults(), IsEmpty()); }
};

TEST_F(ACMEAccountsTest, ListsValidatedAccounts) {
  fake_.Answer(
      "GET", std::string(kRoute),
      {.body = "[" + AccountJSON("org-a") + "," +
               AccountJSON("org-b", R"(,"eab_key_id":"kid","eab_hmac":"ab+/cQ==")") + "]"});
  auto accounts = ACMEAccounts(client_, ctx_, fake_.Origin() + "/", key_);
  ASSERT_TRUE(accounts.has_value()) << accounts.error().message();
  ASSERT_EQ(accounts->size(), 2u);
  EXPECT_EQ((*accounts)[0].ID, "org-a");
  EXPECT_TRUE((*accounts)[0].EABHMAC.empty());
  EXPECT_EQ((*accounts)[1].EABKeyID, "kid");
  EXPECT_EQ((*accounts)[1].EABHMAC.view(), "ab-_cQ");
  EXPECT_EQ(fake_.Requests("GET", kRoute).size(), 1u);

  fake_.Answer("GET", std::string(kRoute), {.body = "null"});
  accounts = ACMEAccounts(client_, ctx_, fake_.Origin(), key_);
  ASSERT_TRUE(accounts.has_value());
  EXPECT_THAT(*accounts, IsEmpty());
}

TEST_F(ACMEAccountsTest, RefusesTheWholeList) {
  std::string many = "[";
  for (int i = 0; i < 33; i++) many += (i ? "," : "") + AccountJSON(fmt::format("org-{}", i));
  many += "]";
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"33 accounts", many, "the organization ACME account list exceeds the supported size"},
      {"one invalid", "[" + AccountJSON("org-a") + "," + AccountJSON("b") + "]",
       "invalid organization ACME account from Corvane: account id \"b\" is not a platform "
       "account id"},
      {"duplicate", "[" + AccountJSON("org-a") + "," + AccountJSON("org-a") + "]",
       "duplicate organization ACME account from Corvane: org-a"},
      {"not a list", R"({"id":"org-a"})", "invalid Corvane JSON response"},
  };
  for (const Case& c : cases) {
    fake_.Answer("GET", std::string(kRoute), {.body = c.body});
    auto accounts = ACMEAccounts(client_, ctx_, fake_.Origin(), key_);
    ASSERT_FALSE(accounts.has_value()) << c.name;
    EXPECT_EQ(accounts.error().message(), c.want) << c.name;
  }
}

TEST_F(ACMEAccountsTest, RefusalsOfThePlatform) {
  fake_.Answer("GET", std::string(kRoute), {.status = 403, .body = R"({"detail":"plan"})"});
  auto refused = ACMEAccounts(client_, ctx_, fake_.Origin(), key_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "organization ACME accounts are not available to this agent");
  ASSERT_NE(refused.error().As<ACMEAccountsUnavailable>(), nullptr);
  EXPECT_EQ(refused.error().As<ACMEAccountsUnavailable>()->Status, 403);
  EXPECT_TRUE(ACMEAccountsUnsupported(refused.error()));

  fake_.Answer("GET", std::string(kRoute), {.status = 404});
  refused = ACMEAccounts(client_, ctx_, fake_.Origin(), key_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "this Corvane platform does not offer organization ACME accounts");

  // Other refusals stay HTTP errors, after the client's retries.
  fake_.Answer("GET", std::string(kRoute), {.status = 503});
  const size_t before = fake_.Requests("GET", kRoute).size();
  refused = ACMEAccounts(client_, ctx_, fake_.Origin(), key_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(ACMEAccountsUnsupported(refused.error()));
  ASSERT_NE(refused.error().As<HTTPError>(), nullptr);
  EXPECT_EQ(refused.error().As<HTTPError>()->Status, 503);
  EXPECT_EQ(fake_.Requests("GET", kRoute).size() - before, 3u);
}

TEST_F(ACMEAccountsTest, AnswerLimit) {
  // 262144 bytes are read; one more is refused.
  const std::string pad(262144 - 2, ' ');
  fake_.Answer("GET", std::string(kRoute), {.body = "[" + pad + "]"});
  EXPECT_TRUE(ACMEAccounts(client_, ctx_, fake_.Origin(), key_).has_value());
  fake_.Answer("GET", std::string(kRoute), {.body = "[ " + pad + "]"});
  auto over = ACMEAccounts(client_, ctx_, fake_.Origin(), key_);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().Is(ErrInvalidResponse));
}

}  // namespace
}  // namespace corvane::cloud
