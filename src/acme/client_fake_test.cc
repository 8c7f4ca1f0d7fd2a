// The client against the fake ACME server: what pebble cannot be made to do.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "acme/client.h"
#include "base/clock.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "testing/fake_acme.h"
#include "testing/pki.h"

namespace corvane::acme {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

// What the engine's transport does: refuse any URL outside one origin, before sending.
class PinnedHttp final : public platform::HttpClient {
 public:
  // Shares ownership of the wrapped transport. `origin` is scheme, host and port without a
  // trailing slash, because Do() appends the slash itself.
  PinnedHttp(std::shared_ptr<platform::HttpClient> next, std::string origin)
      : next_(std::move(next)), origin_(std::move(origin)) {}
  base::Result<platform::HttpResponse> Do(const base::Context& ctx,
                                          const platform::HttpRequest& request) override {
    if (!request.url.starts_with(origin_ + "/")) {
      // Returned without calling next_, so no connection is opened.
      // OriginPinRefusesAnotherServerBeforeSending compares this text exactly; change both
      // together.
      return base::Fail("ACME endpoint origin differs from configured directory");
    }
    return next_->Do(ctx, request);
  }

 private:
  std::shared_ptr<platform::HttpClient> next_;
  std::string origin_;
};

// Reads one top-level member of a JSON object for comparison. A string comes back as its decoded
// text and another kind of value as JSON text. Unparsable input and a missing key both give
// "<absent>", so a test can assert that a member was left out.
std::string Field(const std::string& json, std::string_view key) {
  auto v = base::json::Parse(json);
  if (!v || v->Find(key) == nullptr) return "<absent>";
  return v->Find(key)->is_string() ? v->Find(key)->text() : base::json::Write(*v->Find(key));
}

// A leaf with the authority key identifier and serial number of RFC 9773's example.
testing::Cert LeafWithAKI() {
  // The 20 bytes become 27 characters of unpadded base64url, the part before the dot in the
  // identifier that the tests expect.
  const std::vector<uint8_t> key_id = {0x69, 0x88, 0x5B, 0x6B, 0x87, 0x46, 0x40, 0x41, 0xE1, 0xB3,
                                       0x7B, 0x84, 0x7B, 0xA0, 0xAE, 0x2C, 0xDE, 0x01, 0xC8, 0xD4};
  // The extension value is built from the inside out: the key identifier under context tag 0
  // (0x80), wrapped in a SEQUENCE (0x30). The serial keeps its leading 00 byte, without which 0x87
  // would make the DER integer negative; the expected identifier encodes that byte too.
  return testing::MakeCert(
      {.dns_names = {"a.example.test"},
       .serial_hex = "0087654321",
       .extensions = {{.oid = "2.5.29.35",
                       .value = testing::DERElement(0x30, testing::DERElement(0x80, key_id))}}});
}

// GoogleTest builds a new fixture for each test, so request logs, order numbers and injected
// answers start afresh. That is why tests can expect fixed paths such as /order/1 and exact
// request counts.
class FakeAcmeTest : public ::testing::Test {
 protected:
  // Trusts nothing but the given roots. Tests with two servers pass both PEMs joined together, so
  // that a request to the second server would not be stopped by TLS and its empty request log
  // proves that the client sent nothing.
  std::shared_ptr<platform::HttpClient> Http(const std::string& roots) {
    auto http = platform::NewHttpClient({.extra_roots_pem = roots, .only_extra_roots = true});
    EXPECT_TRUE(http.has_value());
    return std::shared_ptr<platform::HttpClient>(std::move(*http));
  }

  // Generates a new account key on each call, so two clients are two different accounts to the CA.
  // With no transport given, the client gets one that trusts the fake's root. Returns null when
  // the directory step fails, after recording the failure.
  std::unique_ptr<Client> NewClient(std::shared_ptr<platform::HttpClient> http = nullptr) {
    auto key = AccountKey::GenerateP256();
    EXPECT_TRUE(key.has_value());
    // The client borrows clock_. That holds because the tests keep their clients as locals, which
    // are gone before the fixture's members are destroyed.
    auto client = Client::New(ctx_, {.directory_url = fake_.DirectoryURL(),
                                     .http = http ? http : Http(fake_.RootPEM()),
                                     .key = std::move(*key),
                                     .clock = &clock_});
    EXPECT_TRUE(client.has_value()) << client.error().message();
    return client ? std::move(*client) : nullptr;
  }

  // A client that has already registered, so later requests are signed with the account URL.
  // Registration leaves traces that the counting tests rely on: one HEAD for the first nonce, one
  // POST to /account, and the nonce from that answer held for the next request.
  std::unique_ptr<Client> Registered(std::shared_ptr<platform::HttpClient> http = nullptr) {
    auto client = NewClient(std::move(http));
    auto account = client->NewAccount(ctx_, {.terms_of_service_agreed = true});
    EXPECT_TRUE(account.has_value()) << account.error().message();
    return client;
  }

  // Declared first: destroyed after the clients, whose pooled connections it would wait for.
  testing::FakeAcme fake_;
  // The fixed time that Retry-After dates are measured from. ProblemDocumentWithRetryAfter uses a
  // date 90 seconds after it, so the two must change together.
  base::SimulatedClock clock_{base::Time::Date(2026, 3, 4, 12, 0, 0)};
  base::Context ctx_ = base::Context::Background();
};

TEST_F(FakeAcmeTest, DirectoryProfilesAndRenewalInformation) {
  // Must come before NewClient(): the directory is fetched once, when the client is made, and
  // later changes at the server do not reach an existing client.
  fake_.SetProfiles({{"classic", "The usual"}, {"shortlived", "Six days"}});
  auto client = NewClient();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(
      client->directory().meta.profiles,
      (std::map<std::string, std::string>{{"classic", "The usual"}, {"shortlived", "Six days"}}));
  EXPECT_EQ(client->directory().renewal_info, fake_.URL("/renewal-info"));
  EXPECT_EQ(client->directory().meta.terms_of_service, fake_.URL("/terms"));

  auto id = RenewalInfoID(LeafWithAKI().DER());
  ASSERT_TRUE(id.has_value()) << id.error().message();
  // The answer is registered under the exact path that the client has to build from the
  // directory's renewalInfo URL, a slash and the identifier. A wrongly joined path would not find
  // it.
  fake_.server().Answer(
      "GET", "/renewal-info/" + *id,
      {.body =
           R"({"suggestedWindow":{"start":"2026-03-10T00:00:00Z","end":"2026-03-12T00:00:00Z"},)"
           R"("explanationURL":"https://ca.test/why"})",
       .retry_after = "21600"});
  auto info = client->GetRenewalInfo(ctx_, *id);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->window_start, base::Time::Date(2026, 3, 10));
  EXPECT_EQ(info->window_end, base::Time::Date(2026, 3, 12));
  EXPECT_EQ(info->explanation_url, "https://ca.test/why");
  // Retry-After in its seconds form: 21600 / 3600 = 6 hours.
  EXPECT_EQ(info->retry_after, base::kHour * 6);

  // An identifier that would leave the renewal-information path is refused before sending.
  EXPECT_FALSE(client->GetRenewalInfo(ctx_, "../account/1").has_value());

  // A second client is needed to see the change, since the first one keeps the directory it
  // fetched with the renewal URL in it.
  fake_.SetRenewalInfo(false);
  auto without = NewClient();
  EXPECT_EQ(without->directory().renewal_info, "");
  auto none = without->GetRenewalInfo(ctx_, *id);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(kErrUnexpectedAnswer));
}

TEST_F(FakeAcmeTest, RenewalInfoIDOfACertificateWithoutAuthorityKeyIdentifier) {
  // RFC 9773 section 4.1's example: AKI
  // 69:88:5B:6B:87:46:40:41:E1:B3:7B:84:7B:A0:AE:2C:DE:01:C8:D4, serial 00:87:65:43:21.
  auto id = RenewalInfoID(LeafWithAKI().DER());
  ASSERT_TRUE(id.has_value()) << id.error().message();
  // Serial bytes 00 87 65 43 21 encode to "AIdlQyE". Dropping the leading zero byte would give
  // different text and name another certificate.
  EXPECT_EQ(*id, "aYhba4dGQEHhs3uEe6CuLN4ByNQ.AIdlQyE");

  auto without = RenewalInfoID(testing::MakeCert({.dns_names = {"a.example.test"}}).DER());
  ASSERT_FALSE(without.has_value());
  EXPECT_TRUE(without.error().Is(kErrNoAuthorityKeyID));
  // An empty SEQUENCE is well-formed DER but no certificate, so the identifier step has to fail on
  // it too.
  EXPECT_FALSE(RenewalInfoID(std::vector<uint8_t>{0x30, 0x00}).has_value());
}

TEST_F(FakeAcmeTest, NewOrderSendsProfileAndReplacesSignedWithTheAccountURL) {
  auto client = Registered();
  // Registered() sent newAccount, and the client took this URL from the answer's Location. The
  // "kid" checked below comes from here.
  EXPECT_EQ(client->account_url(), fake_.URL("/account/1"));
  auto order = client->NewOrder(ctx_, {.identifiers = {{.value = "a.example.test"}},
                                       .profile = "shortlived",
                                       .replaces = "aYhba4dGQEHhs3uEe6CuLN4ByNQ.AIdlQyE"});
  ASSERT_TRUE(order.has_value()) << order.error().message();
  EXPECT_EQ(order->url, fake_.URL("/order/1"));
  auto sent = fake_.SignedRequests("/order");
  ASSERT_THAT(sent, SizeIs(1));
  // Compared as exact text, so the test also fixes the member order and the "dns" type that an
  // Identifier has when the request sets only its value.
  EXPECT_EQ(sent[0].payload,
            R"({"identifiers":[{"type":"dns","value":"a.example.test"}],"profile":"shortlived",)"
            R"("replaces":"aYhba4dGQEHhs3uEe6CuLN4ByNQ.AIdlQyE"})");
  // A signed ACME request names its key either by account URL ("kid") or by the whole public key
  // ("jwk"), not by both. After registration it has to be "kid".
  EXPECT_EQ(Field(sent[0].protected_header, "kid"), fake_.URL("/account/1"));
  EXPECT_EQ(Field(sent[0].protected_header, "jwk"), "<absent>");

  auto plain = client->NewOrder(ctx_, {.identifiers = {{.value = "a.example.test"}}});
  ASSERT_TRUE(plain.has_value());
  // Index 1 is the second order of this test. Empty profile and replaces must be left out
  // altogether; sent as empty strings they would be values for the CA to judge.
  EXPECT_EQ(fake_.SignedRequests("/order")[1].payload,
            R"({"identifiers":[{"type":"dns","value":"a.example.test"}]})");
}

TEST_F(FakeAcmeTest, WholeFlowWithAlternateChains) {
  auto client = Registered();
  auto order = client->NewOrder(
      ctx_, {.identifiers = {{.value = "a.example.test"}, {.value = "b.example.test"}}});
  ASSERT_TRUE(order.has_value()) << order.error().message();
  // One authorization per name. The fake offers a single challenge in each and makes it valid as
  // soon as it is answered, so no polling is needed here, unlike with pebble.
  for (const auto& url : order->authorizations) {
    auto authz = client->GetAuthorization(ctx_, url);
    ASSERT_TRUE(authz.has_value()) << authz.error().message();
    ASSERT_THAT(authz->challenges, SizeIs(1));
    auto challenge = client->AnswerChallenge(ctx_, authz->challenges[0].url);
    ASSERT_TRUE(challenge.has_value()) << challenge.error().message();
    EXPECT_EQ(challenge->status, "valid");
    auto again = client->GetChallenge(ctx_, authz->challenges[0].url);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->status, "valid");
  }
  // Both requests go to the same URL and differ only in payload. "{}" from AnswerChallenge asks
  // the CA to validate; the empty payload from GetChallenge is a POST-as-GET that just reads the
  // state.
  EXPECT_EQ(fake_.SignedRequests("/chall/0")[0].payload, "{}");
  EXPECT_EQ(fake_.SignedRequests("/chall/0")[1].payload, "");
  // Read again because `order` is a snapshot from creation time. The fake moves the order to
  // "ready" once both authorizations are valid.
  auto ready = client->GetOrder(ctx_, order->url);
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->status, "ready");
  auto csr = testing::MakeCSR(testing::Key::Generate(testing::KeyType::kECP256),
                              {"a.example.test", "b.example.test"});
  // No order_url is passed, so the URL checked below can only have come from the answer. The
  // pebble test covers the case where the caller supplies it.
  auto valid = client->Finalize(ctx_, ready->finalize, csr);
  ASSERT_TRUE(valid.has_value()) << valid.error().message();
  EXPECT_EQ(valid->url, fake_.URL("/order/1"));  // from the answer's Location
  EXPECT_EQ(Field(fake_.SignedRequests("/finalize/1")[0].payload, "csr"), Base64URL(csr));
  auto chains = client->GetCertificateChains(ctx_, valid->certificate);
  ASSERT_TRUE(chains.has_value()) << chains.error().message();
  // The alternate links back to the default chain, which is not fetched twice.
  ASSERT_THAT(*chains, SizeIs(2));
  EXPECT_EQ((*chains)[0].url, fake_.URL("/cert/1"));
  EXPECT_EQ((*chains)[0].alternates, std::vector<std::string>{fake_.URL("/cert/1/alt")});
  EXPECT_EQ((*chains)[1].url, fake_.URL("/cert/1/alt"));
  // One POST although the alternate links back to /cert/1: the client drops links to chains it
  // already has.
  EXPECT_EQ(fake_.server().Requests("POST", "/cert/1").size(), 1u);

  // The same alternate linked several times is fetched once.
  fake_.Inject(
      "POST", "/cert/1",
      {{.body = testing::MakeCert({}).PEM(),
        .headers = {{"Link", fmt::format("<{0}>;rel=alternate, <{0}>;rel=alternate",
                                         fake_.URL("/cert/1/alt"))},
                    {"Link", fmt::format("<{}>;rel=alternate", fake_.URL("/cert/1/alt"))}}}});
  // The injected answer names the alternate three times, twice in one Link header and once in a
  // second. The result is still the default chain plus one alternate, 2 in all, which shows that
  // duplicates are removed both within and across headers.
  auto deduplicated = client->GetCertificateChains(ctx_, valid->certificate);
  ASSERT_TRUE(deduplicated.has_value()) << deduplicated.error().message();
  EXPECT_THAT(*deduplicated, SizeIs(2));
  EXPECT_EQ(fake_.server().Requests("POST", "/cert/1")[0].Header("Accept"),
            "application/pem-certificate-chain");

  // Three bytes that are no certificate are enough, because the client encodes what it is given
  // without parsing it: 01 02 03 becomes "AQID". The reason travels as a JSON number.
  ASSERT_TRUE(client->Revoke(ctx_, std::vector<uint8_t>{1, 2, 3}, 4).has_value());
  EXPECT_EQ(fake_.SignedRequests("/revoke")[0].payload, R"({"certificate":"AQID","reason":4})");
}

TEST_F(FakeAcmeTest, ProblemDocumentWithRetryAfter) {
  auto client = Registered();
  fake_.Inject("POST", "/order",
               {testing::FakeAcme::Problem(429, "rateLimited", "too many new orders", "7200")});
  auto order = client->NewOrder(ctx_, {.identifiers = {{.value = "a.example.test"}}});
  ASSERT_FALSE(order.has_value());
  const Problem* p = order.error().As<Problem>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Kind(), "rateLimited");
  EXPECT_EQ(p->detail, "too many new orders");
  EXPECT_EQ(p->status, 429);
  // 7200 seconds are 2 hours. The delay is carried in the Problem, so a caller can schedule its
  // next try without seeing the HTTP answer.
  EXPECT_EQ(p->retry_after, base::kHour * 2);
  EXPECT_EQ(p->method, "POST");
  EXPECT_EQ(p->url, fake_.URL("/order"));

  // A date is read against the client's clock.
  fake_.Inject(
      "POST", "/order",
      {testing::FakeAcme::Problem(429, "rateLimited", "", "Wed, 04 Mar 2026 12:01:30 GMT")});
  order = client->NewOrder(ctx_, {.identifiers = {{.value = "a.example.test"}}});
  ASSERT_FALSE(order.has_value());
  // 12:01:30 in the header minus 12:00:00 on clock_ is 90 seconds. With the system clock the
  // result would depend on the day the test runs. The problem is looked up again because `order`
  // was reassigned and `p` belonged to the earlier error.
  EXPECT_EQ(order.error().As<Problem>()->retry_after, base::kSecond * 90);
}

TEST_F(FakeAcmeTest, ProblemKindsOnDemand) {
  struct Case {
    int status;
    std::string_view type;
  };
  const Case cases[] = {
      {403, "unauthorized"}, {400, "rejectedIdentifier"}, {403, "externalAccountRequired"},
      {400, "malformed"},    {500, "serverInternal"},     {400, "urn:example:custom"}};
  auto client = Registered();
  for (const Case& c : cases) {
    // One answer is queued per round and used up by the GetOrder that follows. No order was
    // created; the injected answer stands in for the resource.
    fake_.Inject("POST", "/order/1", {testing::FakeAcme::Problem(c.status, c.type, "why")});
    auto order = client->GetOrder(ctx_, fake_.URL("/order/1"));
    ASSERT_FALSE(order.has_value()) << c.type;
    const Problem* p = order.error().As<Problem>();
    ASSERT_NE(p, nullptr) << c.type;
    // Holds for the short ACME names and also for "urn:example:custom", which is outside the ACME
    // namespace and has to come back whole.
    EXPECT_EQ(p->Kind(), c.type);
    EXPECT_EQ(p->status, c.status);
    // A refusal with a problem document is a regular answer of the CA, even with status 500.
    // kErrUnexpectedAnswer is for answers that carry none, as UnexpectedAnswers shows.
    EXPECT_FALSE(order.error().Is(kErrUnexpectedAnswer));
  }
}

TEST_F(FakeAcmeTest, BadNonceIsRetriedUpToTenTimes) {
  auto client = Registered();
  fake_.RejectNonces(10);
  auto order = client->NewOrder(ctx_, {.identifiers = {{.value = "a.example.test"}}});
  ASSERT_TRUE(order.has_value()) << order.error().message();
  // Ten refusals and the accepted request make 11. Refused requests are in the fake's log too.
  EXPECT_THAT(fake_.SignedRequests("/order"), SizeIs(11));

  fake_.RejectNonces(11);
  order = client->NewOrder(ctx_, {.identifiers = {{.value = "a.example.test"}}});
  ASSERT_FALSE(order.has_value());
  EXPECT_EQ(order.error().As<Problem>()->Kind(), "badNonce");
  // Eleven refusals use up the first signing and its ten retries, so the caller gets badNonce. 11
  // from before plus 11 now are 22.
  EXPECT_THAT(fake_.SignedRequests("/order"), SizeIs(22));

  // Nonces come from the answers; a HEAD to newNonce only when none is held.
  auto heads = fake_.server().Requests("HEAD", "/nonce").size();
  EXPECT_EQ(heads, 1u);
  std::set<std::string> used;
  for (const auto& path : {"/account", "/order"}) {
    for (const auto& r : fake_.SignedRequests(path)) {
      // insert() reports false for a value already in the set. Retries are included, so this also
      // shows that a request is signed again with a new nonce and not just sent again.
      EXPECT_TRUE(used.insert(Field(r.protected_header, "nonce")).second) << "nonce reused";
    }
  }
}

TEST_F(FakeAcmeTest, RedirectIsNotFollowed) {
  testing::FakeAcme elsewhere;
  auto client = Registered();
  fake_.Inject("POST", "/order/1",
               {{.status = 301, .body = "", .location = elsewhere.URL("/order/1")}});
  auto order = client->GetOrder(ctx_, fake_.URL("/order/1"));
  ASSERT_FALSE(order.has_value());
  EXPECT_TRUE(order.error().Is(kErrUnexpectedAnswer));
  EXPECT_THAT(order.error().message(), StartsWith("301 :: POST "));
  // Even without a problem document the error carries a Problem, so callers can read the HTTP
  // status the same way for every refused answer.
  EXPECT_EQ(order.error().As<Problem>()->status, 301);
  EXPECT_THAT(elsewhere.server().Requests(), IsEmpty());

  fake_.server().Answer("GET", "/dir", {.status = 302, .location = elsewhere.DirectoryURL()});
  // Both roots are trusted, so a client that followed the redirect would reach the other server
  // and appear in its log. The directory fetch is a plain GET and is tested apart from the signed
  // POST above.
  auto moved = Client::New(ctx_, {.directory_url = fake_.DirectoryURL(),
                                  .http = Http(fake_.RootPEM() + elsewhere.RootPEM())});
  ASSERT_FALSE(moved.has_value());
  EXPECT_THAT(moved.error().message(), StartsWith("302 :: GET "));
  EXPECT_THAT(elsewhere.server().Requests(), IsEmpty());
}

TEST_F(FakeAcmeTest, BodyOverTheCapIsRefused) {
  auto client = Registered();
  const std::string pem = testing::MakeCert({}).PEM();
  // Exactly the cap: accepted. One byte more: refused, not cut short.
  std::string exact = pem + std::string(kMaxResponseBytes - pem.size(), '\n');
  // Two answers are queued and used in order: the first GetCertificate gets exactly
  // kMaxResponseBytes, the second one byte more.
  fake_.Inject("POST", "/cert/1",
               {{.body = exact, .content_type = "application/pem-certificate-chain"},
                {.body = exact + "\n", .content_type = "application/pem-certificate-chain"}});
  auto chain = client->GetCertificate(ctx_, fake_.URL("/cert/1"));
  ASSERT_TRUE(chain.has_value()) << chain.error().message();
  EXPECT_EQ(chain->pem.size(), kMaxResponseBytes);
  auto over = client->GetCertificate(ctx_, fake_.URL("/cert/1"));
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().Is(platform::kErrHttpResponseTooLarge)) << over.error().message();

  // A smaller cap chosen by the caller holds for every answer, the directory included.
  auto small = Client::New(
      ctx_,
      {.directory_url = fake_.DirectoryURL(), .http = Http(fake_.RootPEM()), .response_limit = 64});
  // The directory's JSON is longer than 64 bytes, so the client cannot even be made.
  ASSERT_FALSE(small.has_value());
  EXPECT_TRUE(small.error().Is(platform::kErrHttpResponseTooLarge));
}

TEST_F(FakeAcmeTest, OriginPinRefusesAnotherServerBeforeSending) {
  testing::FakeAcme elsewhere;
  auto pinned =
      std::make_shared<PinnedHttp>(Http(fake_.RootPEM() + elsewhere.RootPEM()), fake_.Origin());
  // Registration through the pinned transport succeeds first, which shows that the pin lets the
  // directory's own origin through.
  auto client = Registered(pinned);
  // The CA names a finalize URL on another server (another port of the same host).
  std::string body = R"({"status":"ready","identifiers":[{"type":"dns","value":"a.test"}],)"
                     R"("authorizations":[],"finalize":")" +
                     elsewhere.URL("/finalize/1") + "\"}";
  fake_.Inject("POST", "/order",
               {{.status = 201, .body = body, .location = fake_.URL("/order/1")}});
  auto order = client->NewOrder(ctx_, {.identifiers = {{.value = "a.test"}}});
  ASSERT_TRUE(order.has_value()) << order.error().message();
  // The client sends the request to whatever finalize URL the order names, so the transport is
  // what stops it.
  auto finalized = client->Finalize(
      ctx_, order->finalize,
      testing::MakeCSR(testing::Key::Generate(testing::KeyType::kECP256), {"a.test"}));
  ASSERT_FALSE(finalized.has_value());
  EXPECT_EQ(finalized.error().message(), "ACME endpoint origin differs from configured directory");
  EXPECT_THAT(elsewhere.server().Requests(), IsEmpty());
}

TEST_F(FakeAcmeTest, MissingLocationLeavesTheURLEmpty) {
  auto client = NewClient();
  // The account is accepted but the answer has no Location. NewAccount still succeeds, with an
  // empty URL, and leaves it to the caller to decide what that means.
  fake_.Inject("POST", "/account", {{.status = 201, .body = R"({"status":"valid"})"}});
  auto account = client->NewAccount(ctx_, {.terms_of_service_agreed = true});
  ASSERT_TRUE(account.has_value()) << account.error().message();
  EXPECT_EQ(account->url, "");
  EXPECT_EQ(client->account_url(), "");
  // Without an account URL nothing can be signed with "kid".
  auto refused = client->NewOrder(ctx_, {.identifiers = {{.value = "a.test"}}});
  ASSERT_FALSE(refused.has_value());
  // Refused inside the client, with an error of its own that callers can tell apart from a refusal
  // by the CA.
  EXPECT_TRUE(refused.error().Is(kErrNoAccount));

  // Setting the URL by hand, as after reading it from storage, is enough for signing with "kid";
  // no new registration is needed.
  client->set_account_url(fake_.URL("/account/1"));
  fake_.Inject("POST", "/order",
               {{.status = 201, .body = R"({"status":"pending","identifiers":[]})"}});
  auto order = client->NewOrder(ctx_, {.identifiers = {{.value = "a.test"}}});
  ASSERT_TRUE(order.has_value()) << order.error().message();
  EXPECT_EQ(order->url, "");
}

TEST_F(FakeAcmeTest, UnexpectedAnswers) {
  auto client = Registered();
  // `error` is only a part of the expected message, and `name` labels the case when a check fails.
  struct Case {
    std::string_view name;
    testing::FakeAnswer answer;
    std::string_view error;
  };
  const Case cases[] = {
      {"html error page",
       {.status = 502, .body = "<html>", .content_type = "text/html"},
       " :: answer carries no ACME problem document"},
      {"not JSON",
       {.body = "<html>", .content_type = "text/html"},
       "ACME order answer is not JSON"},
      {"status missing", {.body = "{}"}, "ACME order answer names no status"},
      {"status of wrong kind", {.body = R"({"status":true})"}, "status is not a string"},
  };
  for (const Case& c : cases) {
    fake_.Inject("POST", "/order/1", {c.answer});
    auto order = client->GetOrder(ctx_, fake_.URL("/order/1"));
    ASSERT_FALSE(order.has_value()) << c.name;
    EXPECT_THAT(order.error().message(), HasSubstr(c.error)) << c.name;
    EXPECT_TRUE(order.error().Is(kErrUnexpectedAnswer)) << c.name;
  }
  fake_.Inject("POST", "/cert/1", {{.body = "no certificate here"}});
  // The status is 200, so it is the body that fails the step: an answer without a certificate in
  // it is not passed on as an empty chain.
  auto chain = client->GetCertificate(ctx_, fake_.URL("/cert/1"));
  ASSERT_FALSE(chain.has_value());
  EXPECT_TRUE(chain.error().Is(kErrUnexpectedAnswer));
}

TEST_F(FakeAcmeTest, PostAsGetReturnsRefusedAnswers) {
  auto client = Registered();
  fake_.Inject("POST", "/order/1", {testing::FakeAcme::Problem(404, "malformed", "gone")});
  auto answer = client->PostAsGet(ctx_, fake_.URL("/order/1"));
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  // The same answer would make GetOrder fail. PostAsGet hands it over as a value, and the caller
  // has to check the status itself.
  EXPECT_EQ(answer->status, 404);
}

TEST_F(FakeAcmeTest, ClientWithoutKeyFetchesOnlyUnsignedResources) {
  // Making the client works because the directory is fetched with an unsigned GET; the missing key
  // matters only when a request has to be signed.
  auto client =
      Client::New(ctx_, {.directory_url = fake_.DirectoryURL(), .http = Http(fake_.RootPEM())});
  ASSERT_TRUE(client.has_value()) << client.error().message();
  EXPECT_EQ((*client)->key(), nullptr);
  auto account = (*client)->NewAccount(ctx_, {.terms_of_service_agreed = true});
  ASSERT_FALSE(account.has_value());
  EXPECT_TRUE(account.error().Is(kErrNoAccountKey));
}

TEST_F(FakeAcmeTest, ConcurrentStepsShareTheNoncePoolSafely) {
  auto client = Registered();
  auto order = client->NewOrder(ctx_, {.identifiers = {{.value = "a.test"}}});
  ASSERT_TRUE(order.has_value());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    // The threads capture locals by reference, which is valid because they are joined before the
    // test returns. They start with one held nonce between them, so several may have to fetch
    // their own.
    threads.emplace_back([&] {
      for (int i = 0; i < 10; i++) {
        if (!client->GetOrder(ctx_, order->url)) failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  // The fake refuses any nonce used twice: none was.
  EXPECT_EQ(failures.load(), 0);
  // 4 threads times 10 reads are 40. The exact count matters: a nonce used twice would be refused
  // and retried, which could still end in success and leave `failures` at 0, but would add a
  // request to this log.
  EXPECT_THAT(fake_.SignedRequests("/order/1"), SizeIs(40));
}

TEST_F(FakeAcmeTest, EndedContextSendsNothing) {
  auto client = Registered();
  size_t before = fake_.server().Requests().size();
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // Canceled before the step starts, so the unchanged request count below covers a possible nonce
  // fetch as well as the order itself.
  cancel();
  auto order = client->NewOrder(ctx, {.identifiers = {{.value = "a.test"}}});
  ASSERT_FALSE(order.has_value());
  EXPECT_TRUE(order.error().Is(base::kErrCanceled)) << order.error().message();
  EXPECT_EQ(fake_.server().Requests().size(), before);
}

}  // namespace
}  // namespace corvane::acme
