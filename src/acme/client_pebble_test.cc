// The client against a real ACME server: Debian's pebble on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "acme/client.h"
#include "base/strings.h"
#include "testing/pebble.h"
#include "testing/pki.h"

namespace corvane::acme {
namespace {

using ::testing::HasSubstr;
using ::testing::SizeIs;

// Counts the signed requests that pass through, so that tests can see retries.
class CountingHttp final : public platform::HttpClient {
 public:
  explicit CountingHttp(std::unique_ptr<platform::HttpClient> next) : next_(std::move(next)) {}
  base::Result<platform::HttpResponse> Do(const base::Context& ctx,
                                          const platform::HttpRequest& request) override {
    // Counted before forwarding, so an attempt counts whatever its outcome. POST stands for signed
    // requests and HEAD for nonce fetches; the directory's GET is in neither count.
    if (request.method == "POST") posts_++;
    if (request.method == "HEAD") heads_++;
    return next_->Do(ctx, request);
  }
  int posts() const { return posts_; }
  int heads() const { return heads_; }

 private:
  std::unique_ptr<platform::HttpClient> next_;
  // Atomic because the client may send from several threads at once.
  std::atomic<int> posts_{0};
  std::atomic<int> heads_{0};
};

struct DER {
  std::vector<uint8_t> bytes;
  std::string serial_hex;
};

// The first certificate of a PEM chain, and its serial number as pebble writes it.
DER Leaf(const std::string& pem) {
  // The BIO reads straight from the string's memory without copying it. It can be freed once the
  // certificate is parsed, since the X509 object holds its own data.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EXPECT_NE(cert, nullptr);
  DER out;
  if (cert == nullptr) return out;
  unsigned char* der = nullptr;
  // With `der` null on entry, i2d_X509 allocates the output buffer itself. It is copied into the
  // vector and must then be released with OPENSSL_free.
  int len = i2d_X509(cert, &der);
  out.bytes.assign(der, der + len);
  OPENSSL_free(der);
  // The serial is borrowed from `cert` and must not be freed, while the BIGNUM made from it is
  // owned here. For that reason `cert` is freed last.
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  char* hex = BN_bn2hex(bn);
  // BN_bn2hex writes upper-case digits; the lookup by serial wants lower case.
  out.serial_hex = base::ToLowerASCII(hex);
  OPENSSL_free(hex);
  BN_free(bn);
  X509_free(cert);
  return out;
}

// Each test chooses its own CA behaviour, so the server is not started by the fixture.
// StartPebble() has to run before NewClient(), which uses both pebble_ and http_.
class PebbleTest : public ::testing::Test {
 protected:
  void StartPebble(testing::PebbleOptions options) {
    auto pebble = testing::Pebble::Start(std::move(options));
    ASSERT_TRUE(pebble.has_value()) << pebble.error().message();
    pebble_ = std::move(*pebble);
    // Pebble's own root is the only one trusted, so these clients cannot complete a TLS connection
    // to a public CA.
    auto http =
        platform::NewHttpClient({.extra_roots_pem = pebble_->RootPEM(), .only_extra_roots = true});
    ASSERT_TRUE(http.has_value());
    http_ = std::make_shared<CountingHttp>(std::move(*http));
  }

  // Every client gets a new key but shares http_, so the POST and HEAD counts add up over all
  // clients of a test.
  std::unique_ptr<Client> NewClient() {
    auto key = AccountKey::GenerateP256();
    EXPECT_TRUE(key.has_value());
    auto client = Client::New(ctx_, {.directory_url = pebble_->DirectoryURL(),
                                     .http = http_,
                                     .user_agent = "CorvaneAgent/test",
                                     .key = std::move(*key)});
    EXPECT_TRUE(client.has_value()) << client.error().message();
    return client ? std::move(*client) : nullptr;
  }

  // Polls a resource of the real CA until `done` holds (pebble validates and issues on its own
  // goroutines, a few milliseconds after the request).
  template <class F>
  auto Poll(F fetch, std::string_view want) {
    auto got = fetch();
    // Ends when the wanted status is seen, when a fetch fails, or after 3000 pauses of 10 ms,
    // about 30 seconds plus request time. On timeout the last answer is returned as a success, so
    // callers must check its status again.
    for (int i = 0; i < 3000 && got && got->status != want; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      got = fetch();
    }
    return got;
  }

  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<testing::Pebble> pebble_;
  // Declared after pebble_, so the fixture lets go of the transport before the server is
  // destroyed.
  std::shared_ptr<CountingHttp> http_;
};

TEST_F(PebbleTest, RegistersAnAccountAndFindsItAgain) {
  StartPebble({});
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  EXPECT_FALSE(client->directory().meta.terms_of_service.empty());
  EXPECT_FALSE(client->directory().meta.external_account_required);

  auto account = client->NewAccount(
      ctx_, {.contact = {"mailto:ops@example.org"}, .terms_of_service_agreed = true});
  ASSERT_TRUE(account.has_value()) << account.error().message();
  EXPECT_THAT(account->url, HasSubstr(pebble_->Origin()));
  EXPECT_EQ(account->status, "valid");
  EXPECT_EQ(account->contact, std::vector<std::string>{"mailto:ops@example.org"});
  EXPECT_EQ(client->account_url(), account->url);

  // Signed with the same key, so the CA finds the account made above and answers with its URL
  // instead of creating one.
  auto again = client->NewAccount(ctx_, {.only_return_existing = true});
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->url, account->url);

  // A second client has a key the CA has never seen, which turns the same request into a refusal.
  auto other = NewClient();
  auto missing = other->NewAccount(ctx_, {.only_return_existing = true});
  ASSERT_FALSE(missing.has_value());
  ASSERT_NE(missing.error().As<Problem>(), nullptr);
  EXPECT_EQ(missing.error().As<Problem>()->Kind(), "accountDoesNotExist");
}

TEST_F(PebbleTest, RSAAccountKeySignsWithRS256) {
  StartPebble({});
  auto rsa = testing::Key::Generate(testing::KeyType::kRSA2048);
  auto key = AccountKey::FromEVP(rsa.get());
  ASSERT_TRUE(key.has_value());
  // The algorithm follows from the kind of key; the other tests use P-256 keys. Registering and
  // then ordering makes pebble verify this signature in both forms, with the public key in the
  // header and with the account URL.
  ASSERT_EQ(key->algorithm(), SigningAlgorithm::kRS256);
  auto client = Client::New(
      ctx_, {.directory_url = pebble_->DirectoryURL(), .http = http_, .key = std::move(*key)});
  ASSERT_TRUE(client.has_value()) << client.error().message();
  auto account = (*client)->NewAccount(ctx_, {.terms_of_service_agreed = true});
  ASSERT_TRUE(account.has_value()) << account.error().message();
  auto order = (*client)->NewOrder(ctx_, {.identifiers = {{.value = "rsa.example.test"}}});
  ASSERT_TRUE(order.has_value()) << order.error().message();
}

TEST_F(PebbleTest, ExternalAccountBindingWhenTheCARequiresIt) {
  // 32 bytes written as unpadded base64url, as pebble reads its keys; written with padding, the
  // same key ends in "=".
  std::vector<uint8_t> raw(32);
  // Bytes A0 to BF. 32 bytes are 256 bits, which take 43 base64url characters, or 44 with the one
  // "=" of padding.
  for (size_t i = 0; i < raw.size(); i++) raw[i] = static_cast<uint8_t>(0xA0 + i);
  const std::string mac = Base64URL(raw);
  StartPebble({.eab_required = true, .eab_keys = {{"kid-1", mac}}});
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->directory().meta.external_account_required);

  // The same client is used for the refused attempts, since a refusal creates no account and its
  // key stays unregistered.
  auto plain = client->NewAccount(ctx_, {.terms_of_service_agreed = true});
  ASSERT_FALSE(plain.has_value());
  ASSERT_NE(plain.error().As<Problem>(), nullptr);
  EXPECT_EQ(plain.error().As<Problem>()->Kind(), "externalAccountRequired");

  base::SecretBuffer wrong(std::string_view("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"));
  // Pebble knows "kid-1" but holds another HMAC key for it, so the binding's signature does not
  // verify. The refusal is "unauthorized", distinct from the missing binding above.
  auto refused = client->NewAccount(
      ctx_, {.terms_of_service_agreed = true, .eab_key_id = "kid-1", .eab_hmac_key = &wrong});
  ASSERT_FALSE(refused.has_value());
  const Problem* problem = refused.error().As<Problem>();
  ASSERT_NE(problem, nullptr) << refused.error().message();
  EXPECT_EQ(problem->status, 403);
  EXPECT_EQ(problem->Kind(), "unauthorized");
  EXPECT_FALSE(problem->detail.empty());
  // A refused registration must not leave a URL behind, or later requests would be signed for an
  // account that does not exist.
  EXPECT_TRUE(client->account_url().empty());

  // The same key written with padding is the same key.
  for (std::string text : {mac, mac + "="}) {
    // A new client for each spelling: with a key that is already registered, the CA could answer
    // with the existing account and the second spelling would prove nothing.
    auto fresh = NewClient();
    // The request holds only a pointer to this buffer, so it has to live until NewAccount returns.
    base::SecretBuffer right{std::string_view(text)};
    auto account = fresh->NewAccount(
        ctx_, {.terms_of_service_agreed = true, .eab_key_id = "kid-1", .eab_hmac_key = &right});
    ASSERT_TRUE(account.has_value()) << text << ": " << account.error().message();
    EXPECT_FALSE(account->url.empty());
    EXPECT_FALSE(account->external_account_binding.empty());
  }
}

TEST_F(PebbleTest, RefusedNonceIsRetriedWithTheRefusalsNonce) {
  // Every good nonce is refused: the request is signed eleven times, then the refusal comes back.
  StartPebble({.nonce_reject_percent = 100});
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  auto account = client->NewAccount(ctx_, {.terms_of_service_agreed = true});
  ASSERT_FALSE(account.has_value());
  ASSERT_NE(account.error().As<Problem>(), nullptr) << account.error().message();
  EXPECT_EQ(account.error().As<Problem>()->Kind(), "badNonce");
  // The first signing plus ten retries. The directory was fetched with GET and is not counted.
  EXPECT_EQ(http_->posts(), 11);
  // One nonce was asked for; every retry used the nonce its refusal carried.
  EXPECT_EQ(http_->heads(), 1);
}

TEST_F(PebbleTest, RefusedNoncesAtRandomDoNotFailSteps) {
  StartPebble({.nonce_reject_percent = 20});
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  // With one retry, a step fails only when two nonces in a row are refused (4%): the account
  // gets a few tries, and the orders below count their failures rather than demand none.
  auto account = client->NewAccount(ctx_, {.terms_of_service_agreed = true});
  // Up to three more tries, four in all, because everything after this needs a registered account.
  for (int i = 0; i < 3 && !account.has_value(); i++) {
    account = client->NewAccount(ctx_, {.terms_of_service_agreed = true});
  }
  ASSERT_TRUE(account.has_value()) << account.error().message();
  int failed = 0;
  for (int i = 0; i < 50; i++) {
    if (!client->NewOrder(ctx_, {.identifiers = {{.value = "n.example.test"}}})) failed++;
  }
  EXPECT_LT(failed, 10);
  // One account and 50 orders need 51 POSTs if no nonce is refused, so a higher count proves that
  // refusals happened and were handled inside the steps.
  EXPECT_GT(http_->posts(), 51);  // some were retried
}

TEST_F(PebbleTest, OrderThroughFinalizeDownloadAndRevocation) {
  // always_valid makes pebble accept challenges without looking anything up, so no DNS server is
  // needed. One alternate root gives a second chain for the same certificate.
  StartPebble({.always_valid = true, .alternate_roots = 1});
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->NewAccount(ctx_, {.terms_of_service_agreed = true}).has_value());

  const std::vector<std::string> names = {"a.example.test", "b.example.test"};
  auto order = client->NewOrder(ctx_, {.identifiers = {{.value = names[0]}, {.value = names[1]}}});
  ASSERT_TRUE(order.has_value()) << order.error().message();
  EXPECT_THAT(order->url, HasSubstr(pebble_->Origin()));
  EXPECT_EQ(order->status, "pending");
  ASSERT_THAT(order->authorizations, SizeIs(2));
  ASSERT_THAT(order->identifiers, SizeIs(2));

  for (const std::string& url : order->authorizations) {
    auto authz = client->GetAuthorization(ctx_, url);
    ASSERT_TRUE(authz.has_value()) << authz.error().message();
    EXPECT_EQ(authz->identifier.type, "dns");
    // Points into authz->challenges and is valid only as long as `authz` lives. Pebble may offer
    // several challenge types, so the right one is picked by type, not by position.
    const Challenge* dns01 = nullptr;
    for (const auto& c : authz->challenges) {
      if (c.type == kChallengeDNS01) dns01 = &c;
    }
    ASSERT_NE(dns01, nullptr);
    EXPECT_FALSE(dns01->token.empty());
    // The TXT value is the unpadded base64url of a SHA-256 digest: 32 bytes, hence 43 characters.
    EXPECT_EQ(DNS01TXTValue(dns01->token, *client->key()).size(), 43u);
    auto answered = client->AnswerChallenge(ctx_, dns01->url);
    ASSERT_TRUE(answered.has_value()) << answered.error().message();
    // Answering only starts validation. The authorization is polled, since its status is what lets
    // the order go on.
    auto valid = Poll([&] { return client->GetAuthorization(ctx_, url); }, "valid");
    ASSERT_TRUE(valid.has_value()) << valid.error().message();
    EXPECT_EQ(valid->status, "valid");
  }

  auto ready = Poll([&] { return client->GetOrder(ctx_, order->url); }, "ready");
  ASSERT_TRUE(ready.has_value());
  ASSERT_EQ(ready->status, "ready");
  auto key = testing::Key::Generate(testing::KeyType::kECP256);
  auto finalized =
      client->Finalize(ctx_, ready->finalize, testing::MakeCSR(key, names), order->url);
  ASSERT_TRUE(finalized.has_value()) << finalized.error().message();
  EXPECT_EQ(finalized->url, order->url);
  // Issuance also runs in the background; the certificate URL is needed next and is there once the
  // order is valid.
  auto valid = Poll([&] { return client->GetOrder(ctx_, order->url); }, "valid");
  ASSERT_TRUE(valid.has_value());
  ASSERT_EQ(valid->status, "valid");
  ASSERT_FALSE(valid->certificate.empty());

  auto chains = client->GetCertificateChains(ctx_, valid->certificate);
  ASSERT_TRUE(chains.has_value()) << chains.error().message();
  ASSERT_THAT(*chains, SizeIs(2));
  EXPECT_THAT((*chains)[0].alternates, SizeIs(1));
  DER leaf = Leaf((*chains)[0].pem);
  // Both chains certify the same leaf and differ in the certificates above it. So the leaf bytes
  // must match while the PEM texts must not.
  EXPECT_EQ(Leaf((*chains)[1].pem).bytes, leaf.bytes);
  EXPECT_NE((*chains)[0].pem, (*chains)[1].pem);

  auto id = RenewalInfoID(leaf.bytes);
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_THAT(*id, HasSubstr("."));

  // Asks pebble itself instead of trusting the client's result, before and after the revocation.
  // Revoke() returns no resource that could be checked.
  auto status = pebble_->CertStatusBySerial(leaf.serial_hex);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_THAT(*status, HasSubstr("Valid"));
  ASSERT_TRUE(client->Revoke(ctx_, leaf.bytes).has_value());
  status = pebble_->CertStatusBySerial(leaf.serial_hex);
  ASSERT_TRUE(status.has_value());
  EXPECT_THAT(*status, HasSubstr("Revoked"));
  // Revoking again is refused by the CA, and the client reports that as an error. A caller that
  // retries a revocation has to accept "alreadyRevoked" as done.
  auto twice = client->Revoke(ctx_, leaf.bytes);
  ASSERT_FALSE(twice.has_value());
  ASSERT_NE(twice.error().As<Problem>(), nullptr);
  EXPECT_EQ(twice.error().As<Problem>()->Kind(), "alreadyRevoked");
}

TEST_F(PebbleTest, BlockedNameIsRefusedWithTheCAsProblem) {
  StartPebble({.domain_blocklist = {"blocked.example.test"}});
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->NewAccount(ctx_, {.terms_of_service_agreed = true}).has_value());
  // The refusal comes at newOrder, before there is any authorization to work on.
  auto order = client->NewOrder(ctx_, {.identifiers = {{.value = "blocked.example.test"}}});
  ASSERT_FALSE(order.has_value());
  ASSERT_NE(order.error().As<Problem>(), nullptr);
  EXPECT_EQ(order.error().As<Problem>()->Kind(), "rejectedIdentifier");
}

TEST_F(PebbleTest, DNS01ValidatedAgainstTheTXTRecordsOfAMockDNSServer) {
  // Started before pebble because its address is one of pebble's start options.
  auto dns = testing::ChallTestSrv::Start();
  ASSERT_TRUE(dns.has_value()) << dns.error().message();
  StartPebble({.dns_server = (*dns)->DNSAddress()});
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->NewAccount(ctx_, {.terms_of_service_agreed = true}).has_value());

  // One name published with the right value, one with a value of another account's key.
  auto order = client->NewOrder(
      ctx_, {.identifiers = {{.value = "good.example.test"}, {.value = "bad.example.test"}}});
  ASSERT_TRUE(order.has_value()) << order.error().message();
  // The TXT value depends on the token and on the account key. A value made with this second key
  // has the right form but the wrong content, so validation fails on the comparison and not on a
  // missing record.
  auto other = AccountKey::GenerateP256();
  ASSERT_TRUE(other.has_value());
  for (const std::string& url : order->authorizations) {
    auto authz = client->GetAuthorization(ctx_, url);
    ASSERT_TRUE(authz.has_value()) << authz.error().message();
    const Challenge* dns01 = nullptr;
    for (const auto& c : authz->challenges) {
      if (c.type == kChallengeDNS01) dns01 = &c;
    }
    ASSERT_NE(dns01, nullptr);
    // Decided by name, because the order in which the CA lists the authorizations is not relied
    // on.
    bool good = authz->identifier.value == "good.example.test";
    std::string value = DNS01TXTValue(dns01->token, good ? *client->key() : *other);
    // Published before the challenge is answered: the answer tells the CA to look, and a record
    // added later could be missed.
    ASSERT_TRUE((*dns)->AddTXT("_acme-challenge." + authz->identifier.value, value).has_value());
    ASSERT_TRUE(client->AnswerChallenge(ctx_, dns01->url).has_value());
    auto done =
        Poll([&] { return client->GetAuthorization(ctx_, url); }, good ? "valid" : "invalid");
    ASSERT_TRUE(done.has_value()) << done.error().message();
    ASSERT_EQ(done->status, good ? "valid" : "invalid") << authz->identifier.value;
    if (!good) {
      // Taken from the polled authorization, because the copy fetched before answering cannot hold
      // the validation error yet.
      const Challenge* failed = nullptr;
      for (const auto& c : done->challenges) {
        if (c.type == kChallengeDNS01) failed = &c;
      }
      ASSERT_NE(failed, nullptr);
      ASSERT_TRUE(failed->error.has_value());
      EXPECT_EQ(failed->error->Kind(), "unauthorized");
      EXPECT_FALSE(failed->error->detail.empty());
    }
  }
  // One failed authorization makes the whole order invalid, although the other name was validated.
  auto invalid = Poll([&] { return client->GetOrder(ctx_, order->url); }, "invalid");
  ASSERT_TRUE(invalid.has_value());
  EXPECT_EQ(invalid->status, "invalid");
}

}  // namespace
}  // namespace corvane::acme
