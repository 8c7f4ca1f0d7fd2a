/*
 * Runs the libcurl-backed HttpClient against loopback servers and compares both ends of an
 * exchange: the result that Do returns and the requests the server recorded. TLS tests share a
 * fixture whose clients trust the fake platform's CA, while plain HTTP tests use a second fixture
 * with its own server. A test registers an answer, builds a client, sends, and then checks either
 * the answer or the kind of error. Handshake and request counts serve as evidence for things a
 * result cannot show, such as connection reuse or a refusal before anything was sent.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "base/context.h"
#include "platform/http_client.h"
#include "platform/http_connections.h"
#include "testing/fake_platform.h"
#include "testing/http_server.h"
#include "testing/pki.h"

namespace corvane::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// Copies the bytes out into an ordinary string that no longer depends on the response, so they
// compare directly with literals and print on failure.
std::string Text(const base::SecretBuffer& b) { return std::string(b.view()); }

// The span only borrows the characters: the string behind `s` must outlive the request that
// carries the span. Tests therefore keep secrets in named locals instead of passing temporaries.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Clients are locals of the test bodies, so they are destroyed before the fixture's members.
class HttpClientTest : public ::testing::Test {
 protected:
  // Empty extra roots are replaced by the fake platform's CA. A test of a client without extra
  // roots must therefore call NewHttpClient itself, as TrustRoots does at its end.
  std::unique_ptr<HttpClient> Client(HttpClientOptions options = {}) {
    if (options.extra_roots_pem.empty()) options.extra_roots_pem = fake_.RootPEM();
    auto client = NewHttpClient(std::move(options));
    EXPECT_TRUE(client.has_value()) << client.error().message();
    return std::move(*client);
  }

  // Declared first: destroyed after the clients, whose pooled connections it would wait for.
  corvane::testing::FakePlatform fake_;
  // Parent of the cancellable and timed contexts that single tests derive.
  base::Context ctx_ = base::Context::Background();
};

// The answer is registered under the bare path, while the request URL also has a query:
// "/v1/thing?x=1" must reach the server split into path "/v1/thing" and query "x=1".
TEST_F(HttpClientTest, SendsRequestAndReadsAnswer) {
  fake_.Answer("GET", "/v1/thing",
               {.status = 200,
                .body = R"({"ok":true})",
                .headers = {{"ETag", "\"abc\""}, {"Link", "<https://x.test/next>; rel=next"}},
                .retry_after = "7",
                .date = "Sun, 06 Nov 1994 08:49:37 GMT"});
  auto client = Client();
  // Kept in a named local because the request holds only a span over these bytes until Do has
  // returned.
  const std::string key = "secret-key-bytes";
  HttpRequest req{.method = "GET",
                  .url = fake_.URL("/v1/thing?x=1"),
                  .headers = {{"X-Plain", "value"}},
                  .secret_headers = {{"X-Api-Key", Bytes(key)}}};
  auto res = client->Do(ctx_, req);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(Text(res->body), R"({"ok":true})");
  // The lookups use other casing than the server sent ("etag" for "ETag", "LINK" for "Link"),
  // because HTTP header names do not depend on case.
  EXPECT_EQ(res->headers.Get("etag"), "\"abc\"");
  EXPECT_EQ(res->headers.Get("LINK"), "<https://x.test/next>; rel=next");
  EXPECT_EQ(res->headers.Get("Retry-After"), "7");
  EXPECT_EQ(res->headers.Get("Date"), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_FALSE(res->headers.Has("Location"));

  auto seen = fake_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/v1/thing");
  EXPECT_EQ(seen[0].query, "x=1");
  EXPECT_EQ(seen[0].Header("X-Api-Key"), key);
  EXPECT_EQ(seen[0].Header("X-Plain"), "value");
  // Nothing the caller did not ask for.
  EXPECT_EQ(seen[0].HeaderCount("Accept"), 0u);
  EXPECT_EQ(seen[0].HeaderCount("Content-Type"), 0u);
  EXPECT_EQ(seen[0].HeaderCount("User-Agent"), 0u);
}

TEST_F(HttpClientTest, MethodsAndBodies) {
  // A missing body and a missing length are different things. POST and PUT without a body must
  // still declare "0", while DELETE and GET without one declare nothing, which is written here as
  // an empty want_length. The text {"a":1} has 7 bytes, hence "7".
  struct Case {
    std::string method;
    std::optional<std::string_view> body;
    std::string want_length;
  };
  const Case cases[] = {
      {"POST", R"({"a":1})", "7"}, {"POST", std::nullopt, "0"},  {"PUT", "[]", "2"},
      {"PUT", std::nullopt, "0"},  {"DELETE", std::nullopt, ""}, {"GET", std::nullopt, ""},
  };
  auto client = Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + (c.body ? " with body" : " without body"));
    fake_.Answer(c.method, "/m", {.status = 204, .body = ""});
    HttpRequest req{.method = c.method, .url = fake_.URL("/m"), .body = c.body};
    if (c.body) req.headers.push_back({"Content-Type", "application/json"});
    // The server's record grows over all the cases, so each case compares with the count taken
    // just before its own request. Exactly one more also rules out a silent second attempt.
    size_t before = fake_.Requests().size();
    auto res = client->Do(ctx_, req);
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->status, 204);
    auto seen = fake_.Requests();
    ASSERT_EQ(seen.size(), before + 1);
    const auto& r = seen.back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.body, c.body.value_or(""));
    EXPECT_EQ(r.Header("Content-Length"), c.want_length);
    // For a POST libcurl by itself declares a form content type. Without a body no type may
    // appear, and with one the caller's type must appear once, not beside the default.
    EXPECT_EQ(r.HeaderCount("Content-Type"), c.body ? 1u : 0u);
    // libcurl may add "Expect: 100-continue" to a request with a body and then hold the body back
    // until the server reacts or a wait runs out.
    EXPECT_EQ(r.HeaderCount("Expect"), 0u);
  }
}

// "/to" has an answer ready, so a client that followed the redirect would come back with that
// answer and leave a second request in the record.
TEST_F(HttpClientTest, RedirectIsReturnedNotFollowed) {
  fake_.Answer("GET", "/from", {.status = 302, .body = "", .location = fake_.URL("/to")});
  fake_.Answer("GET", "/to", {.body = "{}"});
  auto client = Client();
  auto res = client->Do(ctx_, {.url = fake_.URL("/from")});
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->headers.Get("Location"), fake_.URL("/to"));
  EXPECT_THAT(fake_.Requests("GET", "/to"), IsEmpty());
}

TEST_F(HttpClientTest, AnswerLimitRefusesOneByteMore) {
  // The limit is inclusive: with 1000 allowed, a body of 1000 bytes is delivered whole and one of
  // 1001 gives an error instead of a shortened body.
  const std::string exact(1000, 'x');
  struct Case {
    int status;
    std::string body;
    bool ok;
  };
  const Case cases[] = {
      {200, exact, true},
      {200, exact + "y", false},
      {500, exact + "y", false},  // error answers are capped the same way
      {200, "", true},
  };
  auto client = Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.status << " with " << c.body.size() << " bytes");
    // Registering the same path again replaces the earlier answer, which lets one client run
    // through all the rows.
    fake_.Answer("GET", "/big", {.status = c.status, .body = c.body});
    auto res = client->Do(ctx_, {.url = fake_.URL("/big"), .response_limit = exact.size()});
    if (c.ok) {
      ASSERT_TRUE(res.has_value()) << res.error().message();
      EXPECT_EQ(Text(res->body), c.body);
    } else {
      // The size error takes the place of the whole response, so for the row with status 500 the
      // caller does not get to see the status either.
      ASSERT_FALSE(res.has_value());
      EXPECT_TRUE(res.error().Is(kErrHttpResponseTooLarge)) << res.error().message();
    }
  }
  // A large answer is refused too, after at most the limit was kept.
  fake_.Answer("GET", "/huge", {.body = std::string(4 << 20, 'z')});
  // 4 MiB are offered against a limit of 1 MiB.
  auto res = client->Do(ctx_, {.url = fake_.URL("/huge"), .response_limit = 1 << 20});
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().Is(kErrHttpResponseTooLarge));
}

// The connection ends after 100 of the 5000 bytes. Status and headers have arrived by then, so the
// failure is reported as a body error and not as a transport error; the partial body is not handed
// out.
TEST_F(HttpClientTest, BodyCutShortIsABodyError) {
  fake_.Answer("GET", "/cut", {.body = std::string(5000, 'a'), .close_after = 100});
  auto client = Client();
  auto res = client->Do(ctx_, {.url = fake_.URL("/cut")});
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().Is(kErrHttpResponseBody)) << res.error().message();
}

// Extra roots are added to the system's roots unless only_extra_roots is set. The rows cross that
// switch with a CA that did or did not issue the server's certificate.
TEST_F(HttpClientTest, TrustRoots) {
  fake_.Answer("GET", "/t", {.body = "{}"});
  // This is a well-formed CA, so its rows fail in the handshake and not while the PEM text is
  // parsed.
  const std::string other_ca = corvane::testing::MakeCA("Unrelated CA").PEM();
  struct Case {
    std::string name;
    std::string roots;
    bool only_extra;
    bool ok;
  };
  const Case cases[] = {
      {"system and test CA", fake_.RootPEM(), false, true},
      {"only the test CA", fake_.RootPEM(), true, true},
      {"only another CA", other_ca, true, false},
      {"system and another CA", other_ca, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A trust setting belongs to a client, so each row needs a new one. The roots are non-empty in
    // all rows, which keeps the helper from putting in its own.
    auto client = Client({.extra_roots_pem = c.roots, .only_extra_roots = c.only_extra});
    auto res = client->Do(ctx_, {.url = fake_.URL("/t")});
    EXPECT_EQ(res.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(res.error().Is(kErrHttpTransport)) << res.error().message();
    }
  }
  // Two of the four rows succeed. The other two fail during the handshake, before an HTTP request
  // could be sent, so the server has recorded just two.
  EXPECT_EQ(fake_.Requests().size(), 2u);

  // Bad trust settings are reported when the client is made, not at its first request. In the
  // second case the system's roots are switched off and no others are given, which would leave
  // nothing to trust.
  EXPECT_FALSE(NewHttpClient({.extra_roots_pem = "not a certificate"}).has_value());
  EXPECT_FALSE(NewHttpClient({.only_extra_roots = true}).has_value());
}

// A certificate from a trusted CA is not enough: it must name the host asked for.
TEST(HttpClientHostNameTest, CertificateForAnotherNameIsRefused) {
  // `dns` and `ips` are the names and addresses that the server's certificate is issued for.
  struct Case {
    std::string name;
    std::vector<std::string> dns;
    std::vector<std::string> ips;
    bool ok;
  };
  // The requests go to the address 127.0.0.1. Only an address entry in the certificate can match
  // that: the same text stored as a DNS name does not count, and neither does a wildcard.
  const Case cases[] = {
      {"the address asked for", {}, {"127.0.0.1"}, true},
      {"another name only", {"other.test"}, {}, false},
      {"another address only", {}, {"127.0.0.2"}, false},
      {"the address as a DNS name", {"127.0.0.1"}, {}, false},
      {"a wildcard name", {"*.test"}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The certificate is settled when the fake platform is built, so each row starts its own.
    corvane::testing::FakePlatform fake({.server_dns_names = c.dns, .server_ip_addresses = c.ips});
    fake.Answer("GET", "/h", {.body = "{}"});
    // The issuing CA is trusted in all rows, which leaves the name as the one possible reason for
    // a refusal.
    auto client = NewHttpClient({.extra_roots_pem = fake.RootPEM(), .only_extra_roots = true});
    ASSERT_TRUE(client.has_value()) << client.error().message();
    auto res = (*client)->Do(base::Context::Background(), {.url = fake.URL("/h")});
    // error() is read only when there is no value; the message is there to explain an unexpected
    // failure.
    EXPECT_EQ(res.has_value(), c.ok) << (res ? "" : res.error().message());
    if (!c.ok) {
      EXPECT_TRUE(res.error().Is(kErrHttpTransport)) << res.error().message();
      // The refusal comes before the request is written, so nothing of it, headers included, has
      // reached the wrong server.
      EXPECT_THAT(fake.Requests(), IsEmpty());
    }
  }
}

// The hook runs as part of setting up a connection, after the chain was verified, and its failure
// ends the transfer as a transport error.
TEST_F(HttpClientTest, VerificationHookSeesChainAndCanRefuse) {
  fake_.Answer("GET", "/v", {.body = "{}"});
  // The hook captures these locals by reference, so they are declared before the client that calls
  // it.
  std::vector<TlsPeer> seen;
  bool refuse = false;
  auto client = Client({.verify_connection = [&](const TlsPeer& peer) -> base::Status {
    seen.push_back(peer);
    if (refuse) return base::Fail("pin mismatch");
    return base::Ok();
  }});
  auto ok = client->Do(ctx_, {.url = fake_.URL("/v")});
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].server_name, "127.0.0.1");
  // The server sends its own certificate alone, while the verified chain also holds the CA that
  // the client trusts: one certificate against two. The server's certificate comes first in both.
  ASSERT_EQ(seen[0].peer_certificates.size(), 1u);
  ASSERT_EQ(seen[0].verified_chain.size(), 2u);
  EXPECT_EQ(seen[0].verified_chain[0], seen[0].peer_certificates[0]);

  // A new client, so that no pooled connection skips the handshake.
  refuse = true;
  auto refusing = Client({.verify_connection = [&](const TlsPeer&) -> base::Status {
    return base::Fail("pin mismatch");
  }});
  auto res = refusing->Do(ctx_, {.url = fake_.URL("/v")});
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().Is(kErrHttpTransport));
  // The hook's own text must survive into the error that the caller gets, or the reason for the
  // refusal would be lost.
  EXPECT_THAT(res.error().message(), ::testing::HasSubstr("pin mismatch"));
  // Still the one request from the first client: the refused connection carried none.
  EXPECT_EQ(fake_.Requests().size(), 1u);
}

TEST_F(HttpClientTest, MalformedRequestsFailBeforeAnyConnection) {
  auto client = Client();
  // Sent as it stands, the line break would end the header and turn the rest of the value into a
  // header of its own.
  const std::string bad_key = "key\r\nX-Injected: 1";
  // Each row breaks one rule: the scheme, the URL's form, a space in the method, a line break in a
  // value, a space in a header name, and a line break in a secret value.
  const HttpRequest cases[] = {
      {.url = "http://127.0.0.1:1/plain"},
      {.url = "not a url"},
      {.method = "GE T", .url = fake_.URL("/x")},
      {.url = fake_.URL("/x"), .headers = {{"X-Bad", "a\r\nX-Injected: 1"}}},
      {.url = fake_.URL("/x"), .headers = {{"Bad Name", "v"}}},
      {.url = fake_.URL("/x"), .secret_headers = {{"X-Api-Key", Bytes(bad_key)}}},
  };
  for (const auto& req : cases) {
    auto res = client->Do(ctx_, req);
    ASSERT_FALSE(res.has_value()) << req.url;
    EXPECT_TRUE(res.error().Is(kErrHttpInvalidRequest)) << res.error().message();
    // The secret value begins with "key", so an error that quoted it would be caught here. The
    // match depends on case, which still allows a message to name the header "X-Api-Key".
    EXPECT_THAT(res.error().message(), ::testing::Not(::testing::HasSubstr("key")));
  }
  // Not even a TLS handshake took place, so the checks run before the client connects.
  EXPECT_EQ(fake_.Handshakes(), 0u);
}

TEST_F(HttpClientTest, ConnectionIsReused) {
  fake_.Answer("GET", "/r", {.body = "{}"});
  auto client = Client();
  // The requests run one after the other, so the connection is idle again when the next one
  // starts: three requests need one handshake.
  for (int i = 0; i < 3; i++) ASSERT_TRUE(client->Do(ctx_, {.url = fake_.URL("/r")}).has_value());
  EXPECT_EQ(fake_.Requests().size(), 3u);
  EXPECT_EQ(fake_.Handshakes(), 1u);
}

// The connections of every client are closed, also a second client's; each client opens a new
// one for its next request.
TEST_F(HttpClientTest, CloseIdleConnectionsEndsReuse) {
  // Takes the handshake count through its steps: 2 after one request from each client, 4 once both
  // had to connect again, and still 4 when the new connection is reused.
  fake_.Answer("GET", "/r", {.body = "{}"});
  auto first = Client();
  auto second = Client();
  ASSERT_TRUE(first->Do(ctx_, {.url = fake_.URL("/r")}).has_value());
  ASSERT_TRUE(second->Do(ctx_, {.url = fake_.URL("/r")}).has_value());
  // Clients do not share connections, even to the same host.
  EXPECT_EQ(fake_.Handshakes(), 2u);
  // Takes no client as argument: the call reaches the pools of all living clients.
  CloseIdleHttpConnections();
  ASSERT_TRUE(first->Do(ctx_, {.url = fake_.URL("/r")}).has_value());
  ASSERT_TRUE(second->Do(ctx_, {.url = fake_.URL("/r")}).has_value());
  EXPECT_EQ(fake_.Handshakes(), 4u);
  // Reuse goes on after the close.
  ASSERT_TRUE(first->Do(ctx_, {.url = fake_.URL("/r")}).has_value());
  EXPECT_EQ(fake_.Handshakes(), 4u);
}

TEST_F(HttpClientTest, CancelWhileWaitingForAnswer) {
  fake_.Answer("GET", "/slow", {.body = "{}", .delay = base::kSecond * 30});
  auto client = Client();
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // Do blocks, so it runs on a thread of its own with its own copy of the context. The future is
  // declared after the client, and its destructor waits for the task, so the client is still there
  // even when an ASSERT leaves the test early.
  auto call = std::async(std::launch::async,
                         [&, ctx = ctx] { return client->Do(ctx, {.url = fake_.URL("/slow")}); });
  // Waiting until the server has the request makes sure that the cancel hits the wait for the
  // answer and not the connection setup.
  ASSERT_TRUE(fake_.WaitForRequests(1));
  const auto start = std::chrono::steady_clock::now();
  cancel();
  auto res = call.get();
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().Is(base::kErrCanceled)) << res.error().message();
  // The answer would take 30 s, so a return within 5 s shows that the cancel itself ended the
  // wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// The context is checked before the client connects: with a context that is already cancelled
// there is no handshake at all.
TEST_F(HttpClientTest, CancelledContextSendsNothing) {
  auto client = Client();
  auto [ctx, cancel] = base::WithCancel(ctx_);
  cancel();
  auto res = client->Do(ctx, {.url = fake_.URL("/x")});
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().Is(base::kErrCanceled));
  EXPECT_EQ(fake_.Handshakes(), 0u);
}

// The two time limits are real-time limits of the transfer; short ones keep these tests quick.
TEST_F(HttpClientTest, HeaderDeadlineIsATransportFailure) {
  fake_.Answer("GET", "/slow", {.body = "{}", .delay = base::kSecond * 30});
  // 200 ms against an answer that starts after 30 s. This limit belongs to the client, so running
  // into it is a transport error; the caller's own deadline gives a context error instead, as
  // ContextDeadlineGivesContextError shows.
  auto client = Client({.header_timeout = base::kMillisecond * 200});
  auto res = client->Do(ctx_, {.url = fake_.URL("/slow")});
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().Is(kErrHttpTransport)) << res.error().message();
  EXPECT_THAT(res.error().message(), ::testing::HasSubstr("response headers"));
}

// The whole attempt is bounded, also when the server keeps sending a byte now and then: headers
// in time and a body that never ends must not hold the caller. The limit leaves a busy machine
// ample time to connect and read the headers; the body would take 50 s.
TEST_F(HttpClientTest, WholeAttemptLimitWithATrickledBody) {
  fake_.Answer("GET", "/trickle",
               {.body = std::string(1000, 'x'), .trickle = base::kMillisecond * 50});
  auto client = Client({.request_timeout = base::kSecond * 5});
  auto res = client->Do(ctx_, {.url = fake_.URL("/trickle")});
  ASSERT_FALSE(res.has_value());
  // The headers were in when the limit struck, so this counts as a body error, unlike the header
  // deadline above.
  EXPECT_TRUE(res.error().Is(kErrHttpResponseBody)) << res.error().message();
  EXPECT_THAT(res.error().message(), ::testing::HasSubstr("timed out"));
}

// The answer's header lines are bounded as a whole, not only one by one: at 1 MiB by the client,
// and below that by libcurl's own bound on the total (300 KiB in the versions in use).
TEST_F(HttpClientTest, AnswerHeadersAreBounded) {
  // The names are numbered (X-Fill-0, X-Fill-1 and so on) so that the lines stay separate headers;
  // `each` is the length of one value.
  auto headers = [](size_t count, size_t each) {
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t i = 0; i < count; ++i) {
      out.emplace_back("X-Fill-" + std::to_string(i), std::string(each, 'h'));
    }
    return out;
  };
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool ok;
  };
  // Values alone add up to 240,000 bytes in the second row, which is under both bounds, and to
  // 1,200,000 in the third, which is over 1 MiB (1,048,576). No single line is longer than in the
  // accepted row, so only the total can cause the refusal.
  const Case cases[] = {
      {"a few small headers", headers(4, 100), true},
      {"240 kB in many lines", headers(4, 60'000), true},
      {"over 1 MiB in many lines", headers(20, 60'000), false},
      {"far over in many lines", headers(200, 60'000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Answer("GET", "/headers", {.body = "{}", .headers = c.headers});
    auto client = Client();
    auto res = client->Do(ctx_, {.url = fake_.URL("/headers")});
    EXPECT_EQ(res.has_value(), c.ok) << (res ? "" : res.error().message());
    if (!c.ok) {
      // Oversized headers count as a transport failure; kErrHttpResponseTooLarge is what the body
      // limit gives.
      EXPECT_TRUE(res.error().Is(kErrHttpTransport)) << res.error().message();
    }
  }
}

TEST_F(HttpClientTest, ContextDeadlineGivesContextError) {
  fake_.Answer("GET", "/slow", {.body = "{}", .delay = base::kSecond * 30});
  auto client = Client();
  auto [ctx, cancel] = base::WithTimeout(ctx_, base::kMillisecond * 200);
  auto res = client->Do(ctx, {.url = fake_.URL("/slow")});
  cancel();
  ASSERT_FALSE(res.has_value());
  // The deadline came from the caller's context, so the error is the context's own and not
  // kErrHttpTransport.
  EXPECT_TRUE(res.error().Is(base::kErrDeadlineExceeded)) << res.error().message();
}

// With one connection allowed, the first request holds it while the second has to queue. The steps
// depend on that order.
TEST_F(HttpClientTest, ConnectionsPerHostAreBounded) {
  fake_.Answer("GET", "/hold", {.body = "{}", .delay = base::kSecond * 30});
  fake_.Answer("GET", "/quick", {.body = "{}"});
  auto client = Client({.max_connections_per_host = 1});
  auto [hold_ctx, cancel_hold] = base::WithCancel(ctx_);
  auto holder = std::async(
      std::launch::async, [&, c = hold_ctx] { return client->Do(c, {.url = fake_.URL("/hold")}); });
  // Until the server has seen "/hold" the slot might still be free, and the quick request could
  // take it.
  ASSERT_TRUE(fake_.WaitForRequests(1));

  // The only connection is busy: a second request waits for it within its own deadline.
  auto [wait_ctx, cancel_wait] = base::WithTimeout(ctx_, base::kMillisecond * 200);
  auto waited = client->Do(wait_ctx, {.url = fake_.URL("/quick")});
  cancel_wait();
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(waited.error().Is(base::kErrDeadlineExceeded));
  // The request gave up while it was queued, so it was never sent.
  EXPECT_THAT(fake_.Requests("GET", "/quick"), IsEmpty());

  cancel_hold();
  // get() waits until the cancelled call has returned and so given up its slot. The last request
  // then shows that neither the cancel nor the expired wait keeps the slot occupied.
  EXPECT_FALSE(holder.get().has_value());
  EXPECT_TRUE(client->Do(ctx_, {.url = fake_.URL("/quick")}).has_value());
}

// Clients for plain-HTTP documents (CRL distribution points).
class PlainHttpClientTest : public ::testing::Test {
 protected:
  // Switches plain HTTP on whatever the caller passed, and adds no roots, since these tests use no
  // TLS server.
  std::unique_ptr<HttpClient> Client(HttpClientOptions options = {}) {
    options.allow_plain_http = true;
    auto client = NewHttpClient(std::move(options));
    EXPECT_TRUE(client.has_value()) << client.error().message();
    return std::move(*client);
  }

  // As a member it outlives the clients, which are locals of the tests.
  corvane::testing::LoopbackHttpServer server_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(PlainHttpClientTest, PlainHttpOnlyForClientsMadeForIt) {
  server_.Answer("/doc", {.body = "public"});
  auto plain = Client();
  auto res = plain->Do(ctx_, {.url = server_.URL("/doc")});
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->reason, "OK");
  EXPECT_EQ(Text(res->body), "public");

  // Default options allow no plain HTTP. The URL is turned down as an invalid request, and the
  // server's count stays at 1.
  auto strict = NewHttpClient({});
  ASSERT_TRUE(strict.has_value());
  auto refused = (*strict)->Do(ctx_, {.url = server_.URL("/doc")});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(kErrHttpInvalidRequest));
  EXPECT_EQ(server_.Requests().size(), 1u);

  // Other schemes stay refused.
  auto ftp = plain->Do(ctx_, {.url = "ftp://127.0.0.1/doc"});
  // libcurl may speak FTP itself, so the client has to limit the schemes; allow_plain_http does
  // not open it to others.
  ASSERT_FALSE(ftp.has_value());
  EXPECT_TRUE(ftp.error().Is(kErrHttpInvalidRequest));
}

TEST_F(PlainHttpClientTest, StatusReasonAndRedirectLocation) {
  server_.Answer("/from", {.status = 302, .location = "/to?x=1"});
  server_.Answer("/abs", {.status = 301, .location = "https://other.test/crl"});
  auto client = Client();
  // The server has no answer for this path and sends 404. An error status is still a result, not
  // an error, and without a Location header redirect_url is empty.
  auto missing = client->Do(ctx_, {.url = server_.URL("/nothing")});
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->reason, "Not Found");
  EXPECT_EQ(missing->redirect_url, "");

  auto relative = client->Do(ctx_, {.url = server_.URL("/from")});
  ASSERT_TRUE(relative.has_value());
  EXPECT_EQ(relative->status, 302);
  EXPECT_EQ(relative->reason, "Found");
  // A relative Location is resolved against the URL that was asked for, so the caller gets a
  // complete URL with the query kept. `redirect_url` is meant to be used as it is, and an absolute
  // Location comes through unchanged.
  EXPECT_EQ(relative->redirect_url, server_.URL("/to?x=1"));
  auto absolute = client->Do(ctx_, {.url = server_.URL("/abs")});
  ASSERT_TRUE(absolute.has_value());
  EXPECT_EQ(absolute->redirect_url, "https://other.test/crl");
  EXPECT_EQ(server_.Requests().size(), 3u);  // nothing followed
}

TEST_F(PlainHttpClientTest, DeclaredLengthOverTheLimitIsRefusedBeforeTheBody) {
  // The server declares the length and closes without a body: a client that waited for the body
  // would see it cut short instead.
  server_.Answer("/declared", {.declared_length_only = 1001});
  auto client = Client();
  // The declared 1001 bytes exceed the limit of 1000, so the Content-Length header alone decides.
  auto res = client->Do(ctx_, {.url = server_.URL("/declared"), .response_limit = 1000});
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().Is(kErrHttpResponseTooLarge)) << res.error().message();

  // Now the declared length equals the limit and is allowed. The client goes on to read the body,
  // which never comes, and that gives the body error.
  auto within = client->Do(ctx_, {.url = server_.URL("/declared"), .response_limit = 1001});
  ASSERT_FALSE(within.has_value());
  EXPECT_TRUE(within.error().Is(kErrHttpResponseBody)) << within.error().message();

  // A HEAD answer's length describes no body.
  server_.Answer("/head", {.body = std::string(2000, 'h')});
  auto head =
      client->Do(ctx_, {.method = "HEAD", .url = server_.URL("/head"), .response_limit = 10});
  // The answer declares 2000 bytes against a limit of 10 and must still succeed, so the check of
  // the declared length has to leave HEAD out.
  ASSERT_TRUE(head.has_value()) << head.error().message();
}

TEST_F(PlainHttpClientTest, ResolverAnswerIsPinnedAndAskedEveryTime) {
  server_.Answer("/crl", {.body = "pinned"});
  // Filled through a reference by the resolver below, so it is declared before the client.
  std::vector<std::string> asked;
  auto client =
      Client({.resolve = [&](const base::Context&,
                             std::string_view host) -> base::Result<std::vector<std::string>> {
        // The resolver gets the bare host, without scheme or port.
        asked.emplace_back(host);
        if (host == "refused.test") return base::Fail("host refused by policy");
        return std::vector<std::string>{"127.0.0.1"};
      }});
  // A name the system cannot resolve reaches the loopback server through the pinned answer.
  const std::string url = "http://crl.test:" + std::to_string(server_.port()) + "/crl";
  for (int i = 0; i < 2; i++) {
    auto res = client->Do(ctx_, {.url = url});
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(Text(res->body), "pinned");
  }
  // Two requests, two questions: neither a cached address nor a connection that is still open may
  // skip the resolver, since it can also refuse a host.
  EXPECT_EQ(asked, (std::vector<std::string>{"crl.test", "crl.test"}));

  auto refused =
      client->Do(ctx_, {.url = "http://refused.test:" + std::to_string(server_.port()) + "/crl"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(kErrHttpTransport));
  // The resolver's error is kept as the cause beneath the transport error, so a caller can tell a
  // refusal by policy from a network fault.
  ASSERT_NE(refused.error().Cause(), nullptr);
  EXPECT_EQ(refused.error().Cause()->message(), "host refused by policy");
  EXPECT_EQ(server_.Requests().size(), 2u);
}

TEST_F(PlainHttpClientTest, WithoutEnvironmentProxyTheProxyVariablesAreIgnored) {
  // libcurl by default takes a proxy from the environment. The variables point to port 1, where no
  // proxy is expected to listen, so a client that obeyed them would fail to get the answer.
  server_.Answer("/direct", {.body = "direct"});
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  auto res = Client()->Do(ctx_, {.url = server_.URL("/direct")});
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  // The variables belong to the whole process and are removed before this line, because a failing
  // ASSERT leaves the test and would pass them on to the tests that follow.
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(Text(res->body), "direct");
}

// With a repeated name Get gives the first value and Values gives all of them in the order they
// were added. A missing name reads as an empty string, so it takes Has to tell it from an empty
// value.
TEST(HttpHeadersTest, LookupIgnoresCase) {
  HttpHeaders h;
  h.Add("Set-Thing", "a");
  h.Add("set-thing", "b");
  h.Add("Other", "c");
  EXPECT_EQ(h.Get("SET-THING"), "a");
  EXPECT_THAT(h.Values("Set-thing"), ElementsAre("a", "b"));
  EXPECT_TRUE(h.Has("other"));
  EXPECT_FALSE(h.Has("missing"));
  EXPECT_EQ(h.Get("missing"), "");
}

}  // namespace
}  // namespace corvane::platform
