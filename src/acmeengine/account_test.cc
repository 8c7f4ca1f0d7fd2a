#include "acmeengine/account.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "acmeengine/engine.h"
#include "acmeengine/engine_test_util.h"
#include "acmeengine/failure.h"
#include "base/base64.h"
#include "config/eab.h"
#include "testing/fake_acme.h"
#include "testing/pebble.h"
#include "testing/pki.h"

namespace corvane::acmeengine {
namespace {

// Sends through the platform's client and notes every request, so that a test can tell which
// requests reached the CA.
class CountingClient : public platform::HttpClient {
 public:
  explicit CountingClient(std::unique_ptr<platform::HttpClient> next) : next_(std::move(next)) {}
  base::Result<platform::HttpResponse> Do(const base::Context& ctx,
                                          const platform::HttpRequest& request) override {
    {
      std::lock_guard lock(mu_);
      sent_.push_back(request.method + " " + request.url);
    }
    return next_->Do(ctx, request);
  }
  std::vector<std::string> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  size_t Count(std::string_view method, std::string_view url_part) {
    size_t n = 0;
    for (const auto& s : sent()) {
      if (s.starts_with(std::string(method) + " ") && s.find(url_part) != std::string::npos) n++;
    }
    return n;
  }

 private:
  std::unique_ptr<platform::HttpClient> next_;
  std::mutex mu_;
  std::vector<std::string> sent_;
};

class AccountTest : public testing::EngineFixture {
 protected:
  // Points the engine at a CA whose listener certificate comes from `root_pem`.
  void UseCA(const std::string& root_pem) {
    auto http = platform::NewHttpClient({.extra_roots_pem = root_pem, .only_extra_roots = true});
    ASSERT_TRUE(http.has_value()) << http.error().message();
    http_ = std::make_shared<CountingClient>(std::move(*http));
    EngineOptions o = engine_->options();
    o.HTTP = http_;
    engine_ = std::make_unique<Engine>(std::move(o));
  }
  void TearDown() override { engine_.reset(); }

  base::Result<std::unique_ptr<acme::Client>> Account(const config::Account& a) {
    auto held = engine_->Lock();
    return engine_->account(held, base::Context::Background(), a);
  }
  std::string AccountError(const config::Account& a) {
    auto got = Account(a);
    return got ? "" : got.error().message();
  }
  static config::Account Acct(std::string directory) {
    config::Account a;
    a.id = "main";
    a.directory = std::move(directory);
    a.email = "ops@example.test";
    a.terms_agreed = true;
    return a;
  }
  accountState StoredState() {
    accountState st;
    auto data = files_->Read(accountFile("main"), kMaxAccountBytes);
    EXPECT_TRUE(data.has_value());
    if (data) {
      EXPECT_TRUE(base::json::Strict(*data, st, kMaxAccountBytes).has_value()) << *data;
    }
    return st;
  }

  std::shared_ptr<CountingClient> http_;
};

TEST(AccountKeyTest, EncodeAndParseRoundTrip) {
  auto key = acme::AccountKey::GenerateP256();
  ASSERT_TRUE(key.has_value());
  auto pem = encodeKey(*key);
  ASSERT_TRUE(pem.has_value());
  EXPECT_TRUE(pem->view().starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_TRUE(pem->view().ends_with("\n-----END PRIVATE KEY-----\n"));
  auto back = parseKey(pem->view());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->jwk(), key->jwk());
  // Text around the block and another block type name are accepted.
  std::string relabelled(pem->view());
  relabelled.replace(relabelled.find("BEGIN PRIVATE KEY"), 17, "BEGIN SOMETHING");
  relabelled.replace(relabelled.find("END PRIVATE KEY"), 15, "END SOMETHING");
  auto other = parseKey("comment\n" + relabelled);
  ASSERT_TRUE(other.has_value()) << other.error().message();
  EXPECT_EQ(other->jwk(), key->jwk());
}

TEST(AccountKeyTest, ParseRefusals) {
  using corvane::testing::Key;
  using corvane::testing::KeyType;
  const struct {
    std::string name;
    std::string pem;
    std::string want;
  } cases[] = {
      {"empty", "", "invalid protected key"},
      {"no block", "just text", "invalid protected key"},
      {"rsa pkcs1", Key::Generate(KeyType::kRSA2048).TraditionalPEM(), "invalid protected key"},
      {"ec sec1", Key::Generate(KeyType::kECP256).TraditionalPEM(), "invalid protected key"},
      {"public key", Key::Generate(KeyType::kECP256).PublicKeyPEM(), "invalid protected key"},
      {"truncated", Key::Generate(KeyType::kECP256).PKCS8PEM().substr(0, 80),
       "invalid protected key"},
      {"p384", Key::Generate(KeyType::kECP384).PKCS8PEM(), "unsupported protected key"},
      {"rsa 1024", Key::RSA(1024).PKCS8PEM(), "unsupported protected key"},
      {"rsa 2048", Key::Generate(KeyType::kRSA2048).PKCS8PEM(), ""},
  };
  for (const auto& c : cases) {
    auto got = parseKey(c.pem);
    EXPECT_EQ(got ? "" : got.error().message(), c.want) << c.name;
  }
}

TEST_F(AccountTest, TermsNotAcceptedStopsBeforeAnything) {
  corvane::testing::FakeAcme ca;
  UseCA(ca.RootPEM());
  config::Account a = Acct(ca.DirectoryURL());
  a.terms_agreed = false;
  EXPECT_EQ(AccountError(a), "ACME terms must be explicitly accepted");
  EXPECT_TRUE(http_->sent().empty());
  EXPECT_FALSE(SecretExists(accountKeyRef("main", a.directory)));
}

TEST_F(AccountTest, DirectoryMustBeHTTPS) {
  EXPECT_EQ(AccountError(Acct("http://acme.example.test/dir")),
            "an absolute HTTPS URL without credentials, query or fragment is required");
  EXPECT_EQ(AccountError(Acct("https://acme.example.test/dir?x")),
            "an absolute HTTPS URL without credentials, query or fragment is required");
}

TEST_F(AccountTest, RegistersOnceWithPebbleAndReusesTheRegistration) {
  auto pebble = corvane::testing::Pebble::Start();
  ASSERT_TRUE(pebble.has_value()) << pebble.error().message();
  UseCA((*pebble)->RootPEM());
  const config::Account a = Acct((*pebble)->DirectoryURL());

  auto first = Account(a);
  ASSERT_TRUE(first.has_value()) << first.error().message() << (*pebble)->Log();
  const std::string url = (*first)->account_url();
  EXPECT_TRUE(url.starts_with((*pebble)->Origin())) << url;
  EXPECT_EQ(http_->Count("POST", "/sign-me-up"), 1u);

  // The key: P-256, PKCS#8 in PEM, under the account's reference.
  auto pem = secrets_->Get(accountKeyRef("main", a.directory));
  ASSERT_TRUE(pem.has_value());
  EXPECT_TRUE(pem->view().starts_with("-----BEGIN PRIVATE KEY-----\n"));
  auto key = parseKey(pem->view());
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(EVP_PKEY_get_bits(key->get()), 256);
  EXPECT_EQ(key->algorithm(), acme::SigningAlgorithm::kES256);

  const accountState st = StoredState();
  EXPECT_EQ(st.directory, a.directory);
  EXPECT_EQ(st.registration.accountURL, url);
  EXPECT_EQ(st.registration.status, "valid");
  EXPECT_EQ(st.registration.contact, std::vector<std::string>{"mailto:ops@example.test"});

  // The second call signs with the stored registration and registers nothing.
  const size_t before = http_->sent().size();
  auto second = Account(a);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ((*second)->account_url(), url);
  EXPECT_EQ(http_->Count("POST", "/sign-me-up"), 1u);
  for (size_t i = before; i < http_->sent().size(); i++) {
    EXPECT_TRUE(http_->sent()[i].starts_with("GET ")) << http_->sent()[i];
  }
  // The stored account URL really signs: a new order is accepted.
  auto order = (*second)->NewOrder(base::Context::Background(),
                                   {.identifiers = {{.value = "www.example.test"}}});
  EXPECT_TRUE(order.has_value()) << order.error().message();

  // Without the file the same key registers again and the CA names the same account.
  ASSERT_TRUE(files_->Remove(accountFile("main")).has_value());
  auto third = Account(a);
  ASSERT_TRUE(third.has_value()) << third.error().message();
  EXPECT_EQ((*third)->account_url(), url);
}

TEST_F(AccountTest, ExternalAccountBindingWithPebble) {
  // 32 key bytes; pebble takes them in base64url, the agent stores them as an operator typed
  // them, here in standard base64 with padding.
  std::vector<uint8_t> mac(32);
  for (size_t i = 0; i < mac.size(); i++) mac[i] = static_cast<uint8_t>(0xF0 + i % 16);
  const std::string url64 =
      base::EncodeBase64(mac, base::Base64Alphabet::kURL, base::Base64Padding::kUnpadded);
  const std::string std64 =
      base::EncodeBase64(mac, base::Base64Alphabet::kStandard, base::Base64Padding::kPadded);
  ASSERT_NE(url64, std64.substr(0, url64.size()));  // the two spellings really differ
  auto pebble = corvane::testing::Pebble::Start(
      {.eab_required = true, .eab_keys = {{"kid-1", url64}, {"kid-2", url64}}});
  ASSERT_TRUE(pebble.has_value()) << pebble.error().message();
  UseCA((*pebble)->RootPEM());

  // Without a binding the CA refuses, and its problem comes back.
  config::Account plain = Acct((*pebble)->DirectoryURL());
  plain.id = "plain";
  auto refused = Account(plain);
  ASSERT_FALSE(refused.has_value());
  const auto* problem = refused.error().As<acme::Problem>();
  ASSERT_NE(problem, nullptr) << refused.error().message();
  EXPECT_EQ(problem->Kind(), "externalAccountRequired");
  EXPECT_FALSE(files_->Read(accountFile("plain"), kMaxAccountBytes).has_value());

  // An EAB key ID without its secret.
  config::Account a = Acct((*pebble)->DirectoryURL());
  a.eab_key_id = "kid-1";
  EXPECT_EQ(AccountError(a), "EAB secret unavailable");

  // A wrong MAC key: the CA's problem.
  config::Account wrong = a;
  wrong.id = "wrong";
  wrong.eab_key_id = "kid-2";
  auto wrongRef = config::EABSecretRef(wrong);
  ASSERT_TRUE(wrongRef.has_value());
  PutSecret(*wrongRef, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  auto bad = Account(wrong);
  ASSERT_FALSE(bad.has_value());
  ASSERT_NE(bad.error().As<acme::Problem>(), nullptr) << bad.error().message();
  EXPECT_EQ(bad.error().As<acme::Problem>()->Kind(), "unauthorized") << bad.error().message();
  EXPECT_EQ(failureMessage("configured", bad.error()),
            "ACME configured failed: the CA refused the ACME account registration; check the "
            "external account binding key (unauthorized)");

  auto ref = config::EABSecretRef(a);
  ASSERT_TRUE(ref.has_value());
  PutSecret(*ref, std64);
  auto first = Account(a);
  ASSERT_TRUE(first.has_value()) << first.error().message() << (*pebble)->Log();
  EXPECT_EQ(StoredState().registration.accountURL, (*first)->account_url());
  // Requests: the refused one, the wrong key's and this one; none for the missing secret.
  EXPECT_EQ(http_->Count("POST", "/sign-me-up"), 3u);
  auto second = Account(a);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ((*second)->account_url(), (*first)->account_url());
  EXPECT_EQ(http_->Count("POST", "/sign-me-up"), 3u);
}

TEST_F(AccountTest, StoredFileChecks) {
  corvane::testing::FakeAcme ca;
  UseCA(ca.RootPEM());
  const config::Account a = Acct(ca.DirectoryURL());
  const struct {
    std::string name;
    std::string file;
    std::string want;
  } cases[] = {
      {"other directory",
       R"({"directory":")" + a.directory + R"(/","registration":{"accountURL":"x"}})",
       "account ID belongs to another CA; use a new ID"},
      {"unknown registration key",
       R"({"directory":")" + a.directory + R"(","registration":{"accountURL":"x","kid":1}})",
       "invalid JSON fields or types: unknown field \"kid\""},
      {"not json", "{", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(files_->Write(accountFile("main"), c.file).has_value());
    const std::string got = AccountError(a);
    if (c.want.empty()) {
      EXPECT_NE(got, "") << c.name;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
  EXPECT_EQ(ca.SignedRequests("/account").size(), 0u);
  // A stored registration is used as it is: no registration request.
  ASSERT_TRUE(files_
                  ->Write(accountFile("main"), R"({"directory":")" + a.directory +
                                                   R"(","registration":{"accountURL":")" +
                                                   ca.URL("/account/1") + R"("}})")
                  .has_value());
  auto got = Account(a);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ((*got)->account_url(), ca.URL("/account/1"));
  EXPECT_EQ(ca.SignedRequests("/account").size(), 0u);
}

TEST_F(AccountTest, KeyInTheSecretStoreMustBePKCS8) {
  corvane::testing::FakeAcme ca;
  UseCA(ca.RootPEM());
  const config::Account a = Acct(ca.DirectoryURL());
  PutSecret(accountKeyRef("main", a.directory),
            corvane::testing::Key::Generate(corvane::testing::KeyType::kRSA2048).TraditionalPEM());
  EXPECT_EQ(AccountError(a), "invalid protected key");
  EXPECT_TRUE(ca.SignedRequests("/account").empty());
}

TEST_F(AccountTest, RegistrationWithoutLocationIsRefusedAndNotStored) {
  corvane::testing::FakeAcme ca;
  UseCA(ca.RootPEM());
  ca.Inject(
      "POST", "/account",
      {{.status = 201, .body = R"({"status":"valid","contact":["mailto:ops@example.test"]})"}});
  EXPECT_EQ(AccountError(Acct(ca.DirectoryURL())), "CA omitted account location");
  EXPECT_FALSE(files_->Read(accountFile("main"), kMaxAccountBytes).has_value());
  // The fake answers normally next time; the same key registers.
  auto got = Account(Acct(ca.DirectoryURL()));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ((*got)->account_url(), ca.URL("/account/1"));
  const auto requests = ca.SignedRequests("/account");
  ASSERT_EQ(requests.size(), 1u);  // injected answers are not checked as signed requests
  EXPECT_NE(requests[0].payload.find(R"("termsOfServiceAgreed":true)"), std::string::npos);
  EXPECT_NE(requests[0].protected_header.find(R"("jwk")"), std::string::npos);
  EXPECT_EQ(StoredState().registration.accountURL, ca.URL("/account/1"));
  for (const auto& r : ca.server().Requests()) {
    EXPECT_EQ(r.Header("User-Agent"), "CorvaneAgent/1.2.3") << r.method << " " << r.path;
  }
}

}  // namespace
}  // namespace corvane::acmeengine
