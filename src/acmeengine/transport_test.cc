/*
 * Checks the origin pin and the body cap at three levels. A table test exercises the URL reduction
 * alone. PinTest then puts a recording client under the engine's transport, so a test can count
 * what would have been sent and see with which limit. PinWireTest repeats the important cases with
 * the platform client against two TLS servers, where the second server's handshake count shows
 * whether it was contacted at all. Both fixtures first let the base fixture create an engine, then
 * rebuild it with their own HTTP client in the options.
 */
#include "acmeengine/transport.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "acme/client.h"
#include "acmeengine/engine.h"
#include "acmeengine/engine_test_util.h"
#include "acmeengine/failure.h"
#include "testing/fake_platform.h"

namespace corvane::acmeengine {
namespace {

using corvane::testing::FakeAnswer;
using corvane::testing::FakePlatform;

// The constant of the same name in transport.cc has internal linkage, so the text is repeated here
// and must change together with it.
const std::string kNotHTTPS =
    "ACME endpoint must be an absolute HTTPS URL without credentials or fragment";

// Folds every outcome into one string for the tables: "host port" on success, otherwise the error
// text. The "parse: " prefix keeps a URL that ParseURL rejects from passing as one that
// originForACMEURL refused.
std::string OriginOf(std::string_view raw) {
  auto url = config::ParseURL(raw);
  if (!url) return "parse: " + url.error().message();
  auto origin = originForACMEURL(*url);
  if (!origin) return origin.error().message();
  return origin->host + " " + std::to_string(origin->port);
}

// Covers accepted spellings first, then one refusal for each rule. Port 70000 has five digits and
// fails the range check, while 123456 already fails on length; both give the same message. In the
// non-ASCII host the literal is split after \xBC because the following "c" would otherwise be read
// as another hex digit of the escape.
TEST(OriginTest, Table) {
  const struct {
    std::string url;
    std::string want;
  } cases[] = {
      {"https://acme.example.test/directory", "acme.example.test 443"},
      {"HTTPS://ACME.Example.TEST:443/dir?x=1", "acme.example.test 443"},
      {"https://acme.example.test:8443/dir", "acme.example.test 8443"},
      {"https://acme.example.test:08443/dir", "acme.example.test 8443"},
      {"https://b\xC3\xBC"
       "cher.example/dir",
       "xn--bcher-kva.example 443"},
      {"https://127.0.0.1:14000/dir", "127.0.0.1 14000"},
      {"https://[2001:DB8:0:0::0001]:8443/", "2001:db8::1 8443"},
      {"https://[::ffff:192.0.2.1]/", "192.0.2.1 443"},
      {"http://acme.example.test/dir", kNotHTTPS},
      {"https://user:pw@acme.example.test/dir", kNotHTTPS},
      {"https://user@acme.example.test/dir", kNotHTTPS},
      {"https://acme.example.test/dir#frag", kNotHTTPS},
      {"https://acme.example.test/dir#", kNotHTTPS},
      {"https:acme.example.test", kNotHTTPS},
      {"/relative/dir", kNotHTTPS},
      {"https:///dir", kNotHTTPS},
      {"https://acme.example.test:0/dir", "ACME endpoint port is invalid"},
      {"https://acme.example.test:70000/dir", "ACME endpoint port is invalid"},
      {"https://acme.example.test:123456/dir", "ACME endpoint port is invalid"},
      {"https://a_b.example.test/dir", "ACME endpoint host is invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(OriginOf(c.url), c.want) << c.url;
}

// Records what reaches the network instead of sending it.
class RecordingClient : public platform::HttpClient {
 public:
  base::Result<platform::HttpResponse> Do(const base::Context&,
                                          const platform::HttpRequest& request) override {
    std::lock_guard lock(mu_);
    sent_.push_back(request);
    platform::HttpResponse r;
    r.status = 200;
    // The size ignores request.response_limit on purpose, which lets a test reach the transport's
    // own check of the finished body.
    r.body = base::SecretBuffer(std::string(body_size_, 'x'));
    return r;
  }
  // Returns a copy made under the lock, so the caller can inspect it while further requests are
  // recorded.
  std::vector<platform::HttpRequest> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  size_t body_size_ = 2;

 private:
  std::mutex mu_;
  std::vector<platform::HttpRequest> sent_;
};

class PinTest : public testing::EngineFixture {
 protected:
  // The base SetUp must run first, because its engine supplies the options that are copied here.
  // The test keeps its own reference to next_ and can read the requests after the engine has used
  // them.
  void SetUp() override {
    EngineFixture::SetUp();
    EngineOptions o = engine_->options();
    o.HTTP = next_;
    engine_ = std::make_unique<Engine>(std::move(o));
  }
  // Returns an empty string on success. The "client: " prefix marks a refusal of the directory
  // itself, before any request could be made, as opposed to a refusal of the request URL.
  std::string Send(std::string_view directory, std::string url) {
    auto client = engine_->httpClient(directory);
    if (!client) return "client: " + client.error().message();
    auto answer = (*client)->Do(base::Context::Background(), {.url = std::move(url)});
    return answer ? "" : answer.error().message();
  }
  std::shared_ptr<RecordingClient> next_ = std::make_shared<RecordingClient>();
};

TEST_F(PinTest, OnlyTheDirectoryOriginIsReached) {
  const std::string kOther = "ACME endpoint origin differs from configured directory";
  const std::string dir = "https://acme.example.test:443/directory";
  const struct {
    std::string directory;
    std::string url;
    std::string want;
  } cases[] = {
      {dir, "https://ACME.example.TEST/order/1", ""},
      {dir, "https://acme.example.test:443/acme/new-order?x=1", ""},
      {dir, "https://acme.example.test:8443/order/1", kOther},
      {dir, "https://other.example.test/order/1", kOther},
      {dir, "https://acme.example.test.evil.test/order/1", kOther},
      {dir, "http://acme.example.test/order/1", kNotHTTPS},
      {dir, "https://user@acme.example.test/order/1", kNotHTTPS},
      {dir, "https://acme.example.test:99999/order/1", "ACME endpoint port is invalid"},
      {dir, "not a url\x01", kNotHTTPS},
      {"https://[2001:db8::1]:8443/dir", "https://[2001:0db8:0000::0001]:8443/order", ""},
      {"https://[2001:db8::1]:8443/dir", "https://[2001:db8::2]:8443/order", kOther},
      {"https://127.0.0.1:14000/dir", "https://localhost:14000/order", kOther},
      {"http://acme.example.test/dir", "http://acme.example.test/order", "client: " + kNotHTTPS},
      {"https://acme.example.test:0/dir", dir, "client: ACME endpoint port is invalid"},
      {"https://acme.example.test/dir#x", dir, "client: " + kNotHTTPS},
      {"https://[zz]/dir", dir, "client: ACME directory URL is invalid"},
  };
  for (const auto& c : cases) {
    // The recorder is shared by all rows, so each row looks at the growth of the list: one request
    // if it was allowed, none if it was refused.
    const size_t before = next_->sent().size();
    EXPECT_EQ(Send(c.directory, c.url), c.want) << c.directory << " " << c.url;
    EXPECT_EQ(next_->sent().size() - before, c.want.empty() ? 1u : 0u) << c.url;
  }
}

TEST_F(PinTest, RefusalsAreFiledAsNetworkFailuresAndBodiesAreCapped) {
  auto client = engine_->httpClient("https://acme.example.test/directory");
  ASSERT_TRUE(client.has_value());
  auto refused =
      (*client)->Do(base::Context::Background(), {.url = "https://elsewhere.test/order"});
  ASSERT_FALSE(refused.has_value());
  // transportRefusal makes the pin's refusal come out as a network failure, so the recorded
  // message does not carry the origin text.
  EXPECT_EQ(failureMessage("validating", refused.error()),
            "ACME validating failed: a network request failed or timed out");
  // Every request is sent with the 2 MiB cap, or the caller's smaller one.
  ASSERT_TRUE((*client)
                  ->Do(base::Context::Background(),
                       {.url = "https://acme.example.test/a", .response_limit = size_t{1} << 30})
                  .has_value());
  ASSERT_TRUE((*client)
                  ->Do(base::Context::Background(),
                       {.url = "https://acme.example.test/b", .response_limit = 100})
                  .has_value());
  // Two and not three: the refused request to elsewhere.test never reached the recorder.
  ASSERT_EQ(next_->sent().size(), 2u);
  EXPECT_EQ(next_->sent()[0].response_limit, kMaxACMEResponseBytes);
  EXPECT_EQ(next_->sent()[1].response_limit, 100u);
  // A client below that ignores the cap is held to it.
  next_->body_size_ = kMaxACMEResponseBytes + 1;
  // The recorder now answers with 2097153 bytes, one over the cap, and reports success, so only
  // the check after the call can refuse it.
  auto big = (*client)->Do(base::Context::Background(), {.url = "https://acme.example.test/c"});
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(), "ACME response exceeds limit");
}

// The pin with the platform's real HTTP client and real TLS servers on loopback.
class PinWireTest : public testing::EngineFixture {
 protected:
  // Because the client also trusts other_, a handshake count of zero there cannot be explained by
  // a rejected certificate.
  void SetUp() override {
    EngineFixture::SetUp();
    // Both fakes' certificates come from test CAs of their own; the client trusts both.
    auto http = platform::NewHttpClient(
        {.extra_roots_pem = ca_.RootPEM() + other_.RootPEM(), .only_extra_roots = true});
    ASSERT_TRUE(http.has_value()) << http.error().message();
    EngineOptions o = engine_->options();
    o.HTTP = std::move(*http);
    engine_ = std::make_unique<Engine>(std::move(o));
  }
  // engine_ belongs to the base fixture, and C++ destroys the members of the derived class first.
  // Without this reset the engine would outlive ca_ and other_.
  void TearDown() override { engine_.reset(); }

  FakePlatform ca_;
  FakePlatform other_;
};

// The redirect target has an answer ready, so following it would work. The test expects the 301
// itself, with its Location header intact for the caller.
TEST_F(PinWireTest, RedirectsAreReturnedNotFollowed) {
  other_.Answer("GET", "/steal", {.body = "{}"});
  ca_.Answer("GET", "/order/1", {.status = 301, .location = other_.URL("/steal")});
  auto client = engine_->httpClient(ca_.URL("/directory"));
  ASSERT_TRUE(client.has_value()) << client.error().message();
  auto answer = (*client)->Do(base::Context::Background(), {.url = ca_.URL("/order/1")});
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->status, 301);
  EXPECT_EQ(answer->headers.Get("Location"), other_.URL("/steal"));
  EXPECT_EQ(other_.Requests().size(), 0u);
  // Stricter than the request count, since it also covers a connection opened without a request.
  EXPECT_EQ(other_.Handshakes(), 0u);
}

// Both servers run on loopback, so the port alone separates their origins. The path is answered on
// other_, which means the failure must come from the pin.
TEST_F(PinWireTest, AnotherPortOnTheSameHostIsNeverContacted) {
  other_.Answer("GET", "/order/1", {.body = "{}"});
  auto client = engine_->httpClient(ca_.URL("/directory"));
  ASSERT_TRUE(client.has_value());
  auto answer = (*client)->Do(base::Context::Background(), {.url = other_.URL("/order/1")});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message(), "ACME endpoint origin differs from configured directory");
  EXPECT_EQ(other_.Handshakes(), 0u);
}

// Tests both sides of the boundary: 2097152 bytes pass and 2097153 fail. The caller's limit of
// four times the cap is lowered by the transport before the platform client sees it.
TEST_F(PinWireTest, BodyCap) {
  ca_.Answer("GET", "/exact", {.body = std::string(kMaxACMEResponseBytes, 'a')});
  ca_.Answer("GET", "/over", {.body = std::string(kMaxACMEResponseBytes + 1, 'a')});
  auto client = engine_->httpClient(ca_.URL("/directory"));
  ASSERT_TRUE(client.has_value());
  // The caller allows more; the transport holds every answer to 2 MiB.
  const size_t allowed = 4 * kMaxACMEResponseBytes;
  auto exact = (*client)->Do(base::Context::Background(),
                             {.url = ca_.URL("/exact"), .response_limit = allowed});
  ASSERT_TRUE(exact.has_value()) << exact.error().message();
  EXPECT_EQ(exact->body.size(), kMaxACMEResponseBytes);
  auto over = (*client)->Do(base::Context::Background(),
                            {.url = ca_.URL("/over"), .response_limit = allowed});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "ACME response exceeds limit");
  // An oversized answer keeps its own identity and is not wrapped by transportRefusal, so it gets
  // the general message and not the network one seen for pin refusals.
  EXPECT_EQ(failureMessage("finalizing", over.error()), "ACME operation failed during finalizing");
}

// A directory that names its resources on another server: the ACME client's first signed step
// is refused before anything reaches that server.
TEST_F(PinWireTest, DirectoryNamingAnotherOriginSteersNothing) {
  // All three resource URLs point at other_, while the directory document itself is served by ca_.
  const std::string directory = R"({"newNonce":")" + other_.URL("/nonce") + R"(","newAccount":")" +
                                other_.URL("/acct") + R"(","newOrder":")" + other_.URL("/order") +
                                R"("})";
  ca_.Answer("GET", "/directory", {.body = directory});
  // The ACME client receives this pinned client as its transport, so the pin also applies to URLs
  // it takes from the directory.
  auto http = engine_->httpClient(ca_.URL("/directory"));
  ASSERT_TRUE(http.has_value());
  auto key = acme::AccountKey::GenerateP256();
  ASSERT_TRUE(key.has_value());
  auto client =
      acme::Client::New(base::Context::Background(),
                        {.directory_url = ca_.URL("/directory"), .http = *http, .key = *key});
  // Creating the client has to succeed; the refusal is expected only once NewAccount needs one of
  // the foreign URLs.
  ASSERT_TRUE(client.has_value()) << client.error().message();
  auto account =
      (*client)->NewAccount(base::Context::Background(), {.terms_of_service_agreed = true});
  ASSERT_FALSE(account.has_value());
  // The text is searched for and not compared whole, so wording added around it by the ACME client
  // does not break the test.
  EXPECT_NE(
      account.error().message().find("ACME endpoint origin differs from configured directory"),
      std::string::npos)
      << account.error().message();
  EXPECT_EQ(other_.Handshakes(), 0u);
}

}  // namespace
}  // namespace corvane::acmeengine
