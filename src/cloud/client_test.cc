/*
 * Runs the client against a fake platform and checks both what the caller gets back and what the
 * server saw. Tests first register answers, a single one with Answer or a sequence with Script,
 * then make the call, and then look at the recorded requests, header faults and handshakes. The
 * handshake count tells a request refused locally from one that reached the network. The fixture's
 * client has zero jitter and a clock that records waits instead of sleeping, so the retry tests
 * can expect exact durations and take no real time. The tests of New use the real clock and the
 * host's settings instead.
 */
#include "cloud/client.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include "config/identifiers.h"
#include "platform/test_support.h"
#include "testing/fake_platform.h"

namespace corvane::cloud {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace json = base::json;
using corvane::testing::FakeAnswer;
using corvane::testing::FakePlatform;

// The fixture hands this key and the version below to the fake platform as well, so a request that
// carries other values shows up as a header fault or a refusal.
constexpr std::string_view kKey = "ck_test_0123456789.abcdefABCDEF";
constexpr std::string_view kVersion = "1.2.3";

// A clock whose waits return at once and are remembered, so tests see how long the client
// would have waited.
class RecordingClock final : public base::Clock {
 public:
  base::Time Now() const override { return now_; }
  // Reports the context's state after recording the wait: the client goes on to its next attempt
  // while the context is live, and stops once it is cancelled.
  base::Status Sleep(const base::Context& ctx, base::Duration d) override {
    std::lock_guard lock(mu_);
    waits_.push_back(d);
    return ctx.Err();
  }
  std::vector<base::Duration> waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  // Fixed, so a Retry-After given as a date turns into a known wait: 12:00:45 on this day means 45
  // s.
  base::Time now_ = base::Time::Date(2026, 3, 1, 12, 0, 0);
  // Mutable because waits() is const and still has to take the lock.
  mutable std::mutex mu_;
  std::vector<base::Duration> waits_;
};

// Has no emptyBodyTolerant, so an empty answer body counts as invalid JSON for this record.
struct Thing {
  std::string name;
  int64_t count = 0;
  static const json::Table<Thing>& JsonTable() {
    static const json::Table<Thing> table{json::Field("name", &Thing::name),
                                          json::Field("count", &Thing::count)};
    return table;
  }
};

// The optional flag lets a test tell a member that was absent from one that was sent as false.
struct TolerantThing {
  std::optional<bool> flag;
  std::string organization_id;
  void emptyBodyTolerant() const {}
  static const json::Table<TolerantThing>& JsonTable() {
    static const json::Table<TolerantThing> table{
        json::Field("flag", &TolerantThing::flag),
        json::Field("organization_id", &TolerantThing::organization_id)};
    return table;
  }
};
// The concept is satisfied by the mere presence of the member function. A misspelt name would
// compile and quietly make the record strict, which these two checks would catch.
static_assert(emptyBodyTolerant<TolerantThing>);
static_assert(!emptyBodyTolerant<Thing>);

// Shows both kinds of member to the JSON writer. An empty `items` and a zero `at` are still
// written, because they are plain fields, while `note` is optional and disappears.
struct RequestRecord {
  std::string text{};
  std::string note{};  // left out when empty
  std::vector<std::string> items{};
  base::Time at{};
  static const json::Table<RequestRecord>& JsonTable() {
    static const json::Table<RequestRecord> table{
        json::Field("text", &RequestRecord::text), json::Optional("note", &RequestRecord::note),
        json::Field("items", &RequestRecord::items), json::Field("at", &RequestRecord::at)};
    return table;
  }
};

class CloudClientTest : public ::testing::Test {
 protected:
  Client MakeClient(base::Clock* clock, std::string version = std::string(kVersion)) {
    // Trusts the fake's own root and nothing else, so the result does not depend on the
    // certificates installed on the host.
    auto http =
        platform::NewHttpClient({.extra_roots_pem = fake_.RootPEM(), .only_extra_roots = true});
    EXPECT_TRUE(http.has_value());
    // Zero jitter makes the back-off exact, 500 ms and then 1 s, which the retry tests compare for
    // equality.
    return Client{.HTTP = std::shared_ptr<platform::HttpClient>(std::move(*http)),
                  .Version = std::move(version),
                  .clock = clock,
                  .jitter = [](int64_t) { return int64_t{0}; }};
  }

  // Takes the part after "/api/v1/", whereas the fake is told the full path: URL("x") is answered
  // by "/api/v1/x".
  std::string URL(std::string_view route) const { return API(fake_.Origin(), route); }

  // Declared first: destroyed after the clients, whose pooled connections it would wait for.
  FakePlatform fake_{{.api_key = std::string(kKey), .version = std::string(kVersion)}};
  // Stands before client_, which is initialized with its address and keeps that pointer; members
  // are destroyed in reverse order, so the clock also outlives the client.
  RecordingClock clock_;
  Client client_ = MakeClient(&clock_);
  base::SecretBuffer key_{kKey};
  base::Context ctx_ = base::Context::Background();
};

TEST_F(CloudClientTest, FixedHeadersOnEveryRequest) {
  for (auto method : {"GET", "POST", "PUT", "DELETE"})
    fake_.Answer(method, "/api/v1/x", {.body = "{}"});
  RequestRecord body{.text = "hello"};
  struct Case {
    std::string method;
    Input input;
  };
  // Includes a POST with no body, because Content-Type has to follow the body and not the method.
  const Case cases[] = {
      {"GET", Input()},    {"POST", Input::JSON(body)},
      {"POST", Input()},   {"PUT", Input::Raw(R"({"a":1})")},
      {"DELETE", Input()},
  };
  for (const auto& c : cases) {
    auto date = client_.Call(ctx_, c.method, URL("x"), key_, c.input, Output(), false);
    // The text after << is built only when the check fails, so error() is not asked of a
    // successful result.
    EXPECT_TRUE(date.has_value()) << c.method << ": " << date.error().message();
  }
  EXPECT_THAT(fake_.HeaderFaults(), IsEmpty());
  auto seen = fake_.Requests();
  ASSERT_EQ(seen.size(), 5u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.Header("X-Api-Key"), kKey);
    EXPECT_EQ(r.Header("X-Corvane-Agent"), "corvane-agent/1.2.3 (windows; amd64)");
    EXPECT_EQ(r.Header("User-Agent"), "CorvaneAgent/1.2.3");
    EXPECT_EQ(r.Header("Accept"), "application/json");
  }
  EXPECT_EQ(seen[1].Header("Content-Type"), "application/json");
  // The requests are recorded in the order of the cases, so index 1 is the POST with the record, 2
  // the POST without a body and 3 the raw PUT. The expected text has no "note", but it does have
  // the empty list and the zero time.
  EXPECT_EQ(seen[1].body, R"({"text":"hello","items":[],"at":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(seen[2].HeaderCount("Content-Type"), 0u);
  EXPECT_EQ(seen[3].body, R"({"a":1})");

  // The fake's check is not vacuous: another version is noticed and refused.
  Client other = MakeClient(&clock_, "9.9.9");
  auto refused = other.Call(ctx_, "GET", URL("x"), key_, Input(), Output(), false);
  ASSERT_FALSE(refused.has_value());
  // The version mismatch comes back as an ordinary HTTP error, which shows that the fake answered
  // and the connection itself worked.
  EXPECT_EQ(refused.error().As<HTTPError>()->Status, 400);
  EXPECT_EQ(fake_.HeaderFaults().size(), 1u);
}

TEST_F(CloudClientTest, ExtraHeadersUnderCanonicalNamesAndCapture) {
  fake_.Answer(
      "GET", "/api/v1/agents/workflow-assignments",
      {.body = "{}", .headers = {{"ETag", "\"v7\""}}, .date = "Sun, 01 Mar 2026 11:59:00 GMT"});
  std::string etag;
  // Both extra names are given in lower case. The first is new and arrives as If-None-Match; the
  // second matches a fixed header and has to replace it, which the count of one Accept line checks
  // below.
  auto date = client_.callFull(ctx_, "GET", URL("agents/workflow-assignments"), key_, Input(),
                               Output(), true, kDefaultResponseLimit,
                               {{"if-none-match", "\"v6\""}, {"accept", "application/json"}},
                               [&](const platform::HttpHeaders& h) { etag = h.Get("ETag"); });
  ASSERT_TRUE(date.has_value()) << date.error().message();
  // One minute before the fixture's clock, so the value can only have come from the answer's Date
  // header.
  EXPECT_EQ(*date, base::Time::Date(2026, 3, 1, 11, 59, 0));
  EXPECT_EQ(etag, "\"v7\"");
  auto seen = fake_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("If-None-Match"), "\"v6\"");
  EXPECT_EQ(seen[0].HeaderCount("Accept"), 1u);
  EXPECT_THAT(fake_.HeaderFaults(), IsEmpty());
}

TEST_F(CloudClientTest, DecodesAnswersLeniently) {
  struct Case {
    std::string name;
    std::string body;
    bool ok;
  };
  // In the null case "name" appears twice, first as "a" and then as null. A null that reset the
  // field would leave it empty and fail the check on "a". The empty and blank bodies fail because
  // Thing does not declare the tolerance.
  const Case cases[] = {
      {"exact", R"({"name":"a","count":3})", true},
      {"unknown members ignored", R"({"name":"a","count":3,"extra":{"x":[1]}})", true},
      {"names without regard to case", R"({"NAME":"a","Count":3})", true},
      {"null leaves the field", R"({"name":"a","count":3,"name":null})", true},
      {"empty body", "", false},
      {"blank body", "  \n", false},
      {"trailing data", R"({"name":"a","count":3} {})", false},
      {"wrong type", R"({"name":"a","count":"3"})", false},
      {"not JSON", "<html></html>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Answer("GET", "/api/v1/thing", {.body = c.body});
    // Fresh for each case, so a value decoded earlier cannot satisfy the checks.
    Thing out;
    auto date = client_.Call(ctx_, "GET", URL("thing"), key_, Input(), Output::Into(out), false);
    if (c.ok) {
      ASSERT_TRUE(date.has_value()) << date.error().message();
      EXPECT_EQ(out.name, "a");
      EXPECT_EQ(out.count, 3);
      EXPECT_TRUE(date->IsZero());  // no Date header
    } else {
      ASSERT_FALSE(date.has_value());
      EXPECT_TRUE(date.error().Is(ErrInvalidJSON)) << date.error().message();
    }
  }
}

TEST_F(CloudClientTest, EmptyBodyTolerantRecords) {
  // The first two bodies are accepted without being decoded. The third is decoded but has no
  // members, so all three leave the record at its initial values.
  for (std::string body : {"", " \r\n\t", "{}"}) {
    fake_.Answer("POST", "/api/v1/agents/heartbeat", {.body = body});
    TolerantThing out;
    auto date = client_.Call(ctx_, "POST", URL("agents/heartbeat"), key_, Input::Raw("{}"),
                             Output::Into(out), false);
    ASSERT_TRUE(date.has_value()) << "body \"" << body << "\": " << date.error().message();
    EXPECT_FALSE(out.flag.has_value());
    EXPECT_EQ(out.organization_id, "");
  }
  // The tolerance covers only blank bodies; other text still has to be valid JSON.
  fake_.Answer("POST", "/api/v1/agents/heartbeat", {.body = "not json"});
  TolerantThing out;
  auto bad = client_.Call(ctx_, "POST", URL("agents/heartbeat"), key_, Input::Raw("{}"),
                          Output::Into(out), false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(ErrInvalidJSON));
}

TEST_F(CloudClientTest, AnswerLimitExactlyAndOneByteOver) {
  const size_t limit = 4096;
  const std::string head = R"({"name":")", tail = R"(","count":1})";
  // The head is 9 bytes and the tail 12, so 4075 fill characters bring the document to exactly
  // 4096.
  const std::string exact = head + std::string(limit - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), limit);
  struct Case {
    int status;
    std::string body;
    bool ok;
  };
  // The extra byte in the second case is a space after a complete document, which the decoder
  // would accept. Only the size limit can refuse it.
  const Case cases[] = {
      {200, exact, true},
      {200, exact + " ", false},
      {503, std::string(limit + 1, 'e'), false},  // an error answer too, and not retried
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.status << " with " << c.body.size() << " bytes");
    fake_.Answer("GET", "/api/v1/agents/branding", {.status = c.status, .body = c.body});
    size_t before = fake_.Requests().size();
    Thing out;
    auto date = client_.callLimited(ctx_, "GET", URL("agents/branding"), key_, Input(),
                                    Output::Into(out), true, limit);
    EXPECT_EQ(date.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(date.error().Is(ErrInvalidResponse)) << date.error().message();
    }
    // Retries are allowed in this call, so one request per case proves that an oversized answer is
    // final, even with status 503.
    EXPECT_EQ(fake_.Requests().size(), before + 1);
  }
  EXPECT_THAT(clock_.waits(), IsEmpty());
}

TEST_F(CloudClientTest, BodyCutShortIsAnInvalidResponse) {
  // The connection closes before the 5000-byte body is complete. Since a status had already
  // arrived, this counts as an invalid response and not as a transport failure, so it is not tried
  // again although retries are allowed.
  fake_.Answer("GET", "/api/v1/thing", {.body = std::string(5000, ' '), .close_after = 10});
  auto date = client_.Call(ctx_, "GET", URL("thing"), key_, Input(), Output(), true);
  ASSERT_FALSE(date.has_value());
  EXPECT_TRUE(date.error().Is(ErrInvalidResponse));
  EXPECT_EQ(fake_.Requests().size(), 1u);
}

TEST_F(CloudClientTest, RetriesTemporaryAnswers) {
  const FakeAnswer unavailable{.status = 503, .body = R"({"detail":"maintenance"})"};
  const FakeAnswer ok{.body = R"({"name":"a","count":1})"};
  // The back-off before the second and the third attempt when jitter is zero.
  const base::Duration b0 = base::kMillisecond * 500;
  const base::Duration b1 = base::kSecond;
  struct Case {
    std::string name;
    std::vector<FakeAnswer> script;
    bool retry;
    size_t requests;
    std::vector<base::Duration> waits;
    int status;  // 0: success
    base::Duration retry_after;
  };
  FakeAnswer ra30 = unavailable;
  ra30.retry_after = "30";
  FakeAnswer ra60 = unavailable;
  ra60.retry_after = "60";
  FakeAnswer ra120 = unavailable;
  ra120.retry_after = "120";
  // 45 s after the fixed time of RecordingClock.
  FakeAnswer ra_date = unavailable;
  ra_date.retry_after = "Sun, 01 Mar 2026 12:00:45 GMT";
  FakeAnswer ra_huge = unavailable;
  ra_huge.retry_after = "99999999999999999999";  // past 64 bits: still a day, never "now"
  FakeAnswer busy{.status = 429, .body = "{}", .retry_after = "2"};
  // The waits show which rule applied. A Retry-After of 2 s beats the 500 ms back-off, 60 s is
  // still waited, and 120 s ends the call after one request with the wait kept in the error. Where
  // the script holds a single 503, that answer serves all three attempts, with waits of 500 ms and
  // 1 s between them.
  const Case cases[] = {
      {"503 then success", {unavailable, ok}, true, 2, {b0}, 0, {}},
      {"Retry-After 30 s waited over the back-off",
       {ra30, ok},
       true,
       2,
       {base::kSecond * 30},
       0,
       {}},
      {"Retry-After 60 s still waited", {ra60, ok}, true, 2, {base::kSecond * 60}, 0, {}},
      {"Retry-After as a date", {ra_date, ok}, true, 2, {base::kSecond * 45}, 0, {}},
      {"Retry-After 120 s returned at once", {ra120, ok}, true, 1, {}, 503, base::kSecond * 120},
      {"Retry-After past 64 bits returned at once",
       {ra_huge, ok},
       true,
       1,
       {},
       503,
       base::kHour * 24},
      {"429 with a short Retry-After", {busy, ok}, true, 2, {b0 * 4}, 0, {}},
      {"three 503s give the last", {unavailable}, true, 3, {b0, b1}, 503, {}},
      {"no retries", {unavailable, ok}, false, 1, {}, 503, {}},
      {"408 is retried", {{.status = 408, .body = ""}, ok}, true, 2, {b0}, 0, {}},
      {"404 never", {{.status = 404, .body = ""}, ok}, true, 1, {}, 404, {}},
      {"409 never", {{.status = 409, .body = ""}, ok}, true, 1, {}, 409, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new clock for each case, because recorded waits accumulate and are compared as a whole
    // list.
    RecordingClock clock;
    Client client = MakeClient(&clock);
    fake_.Script("GET", "/api/v1/auth/me", c.script);
    // The fake keeps the requests of earlier cases, so only the difference counts for this one.
    size_t before = fake_.Requests().size();
    Thing out;
    auto date = client.Call(ctx_, "GET", URL("auth/me"), key_, Input(), Output::Into(out), c.retry);
    EXPECT_EQ(fake_.Requests().size() - before, c.requests);
    EXPECT_EQ(clock.waits(), c.waits);
    if (c.status == 0) {
      EXPECT_TRUE(date.has_value()) << date.error().message();
      EXPECT_EQ(out.name, "a");
    } else {
      ASSERT_FALSE(date.has_value());
      const HTTPError* h = date.error().As<HTTPError>();
      ASSERT_NE(h, nullptr) << date.error().message();
      EXPECT_EQ(h->Status, c.status);
      EXPECT_EQ(h->RetryAfter, c.retry_after);
      // The message holds the status alone; the "maintenance" detail of the answer does not appear
      // in it.
      EXPECT_EQ(date.error().message(), "Corvane HTTP " + std::to_string(c.status));
    }
  }
  EXPECT_THAT(fake_.HeaderFaults(), IsEmpty());
}

TEST_F(CloudClientTest, ErrorAnswerCarriesDetail) {
  // The detail contains a tab and a newline, and both have to come out as spaces so that the text
  // stays on one line.
  fake_.Answer("POST", "/api/v1/agents/unregister",
               {.status = 422, .body = R"({"detail":"agent\tis\nlocked"})"});
  auto date = client_.Call(ctx_, "POST", URL("agents/unregister"), key_, Input(), Output(), true);
  ASSERT_FALSE(date.has_value());
  ASSERT_NE(date.error().As<HTTPError>(), nullptr);
  EXPECT_EQ(date.error().As<HTTPError>()->Detail, "agent is locked");
  EXPECT_EQ(date.error().message(), "Corvane HTTP 422");
}

TEST_F(CloudClientTest, RedirectIsReturnedNotFollowed) {
  fake_.Answer("GET", "/api/v1/auth/me", {.status = 302, .body = "", .location = URL("elsewhere")});
  // The target is registered so that following the redirect would work and leave a recorded
  // request. Its absence below then means that the client did not follow.
  fake_.Answer("GET", "/api/v1/elsewhere", {.body = "{}"});
  auto date = client_.Call(ctx_, "GET", URL("auth/me"), key_, Input(), Output(), true);
  ASSERT_FALSE(date.has_value());
  ASSERT_NE(date.error().As<HTTPError>(), nullptr);
  EXPECT_EQ(date.error().As<HTTPError>()->Status, 302);
  EXPECT_THAT(fake_.Requests("GET", "/api/v1/elsewhere"), IsEmpty());
  EXPECT_EQ(fake_.Requests().size(), 1u);
}

TEST_F(CloudClientTest, BadKeysFailBeforeAnyConnection) {
  struct Case {
    std::string name;
    std::string key;
  };
  // The limit is 8192 bytes, so 8193 is the shortest key that is too long. The line break cases
  // cover both characters, one at the end and one in the middle.
  const Case cases[] = {
      {"empty", ""},
      {"8193 bytes", std::string(8193, 'k')},
      {"ends in LF", std::string(kKey) + "\n"},
      {"holds CR", "ck_a\rb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::SecretBuffer key(c.key);
    auto date = client_.Call(ctx_, "GET", URL("auth/me"), key, Input(), Output(), true);
    ASSERT_FALSE(date.has_value());
    EXPECT_TRUE(date.error().Is(ErrInvalidCredential));
    EXPECT_EQ(date.error().message(), "invalid authentication credential");
  }
  // Not even a handshake took place, so the keys were refused before a connection was opened.
  EXPECT_EQ(fake_.Handshakes(), 0u);

  // The longest key is sent. (The fake's header line limit refuses the request itself, so only
  // the connection shows that it left.)
  base::SecretBuffer longest(std::string(8192, 'k'));
  auto date = client_.Call(ctx_, "GET", URL("auth/me"), longest, Input(), Output(), false);
  ASSERT_FALSE(date.has_value());
  // An HTTPError means that a server answered, so the key passed the client's own check.
  ASSERT_NE(date.error().As<HTTPError>(), nullptr) << date.error().message();
  EXPECT_EQ(fake_.Handshakes(), 1u);
  EXPECT_THAT(date.error().message(), Not(HasSubstr("kkkk")));
}

TEST_F(CloudClientTest, RequestBodyLimit) {
  // The two quotes and the fill add up to exactly the limit, and the extra space further down
  // takes the text one byte over.
  const std::string exact = "\"" + std::string(kMaxRequestBytes - 2, 'b') + "\"";
  auto fits = MarshalRequest(Input::Raw(exact));
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->size(), kMaxRequestBytes);
  auto over = MarshalRequest(Input::Raw(exact + " "));
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().Is(ErrRequestLimitExceeded));
  EXPECT_EQ(over.error().message(), "request limit exceeded");

  // Each item takes 17 bytes in the JSON text: 14 characters, two quotes and a comma. That makes
  // about 1,190,000 bytes for 70,000 items, over the limit of 1,048,576.
  std::vector<std::string> items(70'000, "0123456789abcd");
  auto date = client_.Call(ctx_, "POST", URL("crl-monitors/report"), key_,
                           Input::JSON(RequestRecord{.items = items}), Output(), true);
  ASSERT_FALSE(date.has_value());
  EXPECT_TRUE(date.error().Is(ErrRequestLimitExceeded));
  EXPECT_EQ(fake_.Handshakes(), 0u);
}

TEST_F(CloudClientTest, MarshalRequestWritesGoJSON) {
  RequestRecord r{.text = "<a&b>\u2028",
                  .items = {"x"},
                  .at = base::Time::Date(2026, 1, 2, 3, 4, 5, 500'000'000)};
  auto text = MarshalRequest(r);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            R"({"text":"\u003ca\u0026b\u003e\u2028","items":["x"],"at":"2026-01-02T03:04:05.5Z"})");
  r.note = "n";
  EXPECT_THAT(*MarshalRequest(r), HasSubstr(R"("note":"n")"));
}

TEST_F(CloudClientTest, QueriesOnlyOnAllowedEndpoints) {
  fake_.Answer("GET", "/api/v1/crl-monitors/agent/all", {.body = "[]"});
  const std::string base = URL("crl-monitors/agent/all");
  auto ok =
      client_.Call(ctx_, "GET", base + "?offset=500&limit=500", key_, Input(), Output(), true);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  ASSERT_EQ(fake_.Requests().size(), 1u);
  EXPECT_EQ(fake_.Requests()[0].query, "offset=500&limit=500");

  // Each entry breaks one condition: a negative offset, a limit below 1 or above 500, an extra
  // parameter, a query on another path, a fragment, and a plain http URL, which is refused even
  // for the loopback address.
  const std::string refused[] = {
      base + "?offset=-1&limit=500",
      base + "?offset=0&limit=0",
      base + "?offset=0&limit=501",
      base + "?offset=0&limit=500&extra=1",
      URL("agents/heartbeat") + "?offset=0&limit=500",
      URL("auth/me#x"),
      "http://127.0.0.1:1/api/v1/auth/me",
  };
  for (const auto& url : refused) {
    auto date = client_.Call(ctx_, "GET", url, key_, Input(), Output(), true);
    ASSERT_FALSE(date.has_value()) << url;
    // The same text for all of them, because newRequest returns the error of the HTTPS check when
    // the query check does not let the URL through either.
    EXPECT_EQ(date.error().message(), config::kHTTPSRequired) << url;
  }
  // Still only the request of the accepted call at the top.
  EXPECT_EQ(fake_.Requests().size(), 1u);
}

TEST_F(CloudClientTest, TransportFailures) {
  // Supplies an address on which nobody listens, so each connection attempt fails.
  auto dead = platform::testing::ClosedLoopbackPort::TCP();
  ASSERT_TRUE(dead) << dead.error().message();
  const std::string dead_url = API("https://" + dead->Address(), "auth/me");
  struct Case {
    bool retry;
    size_t waits;
  };
  // Two waits mean three attempts, since the client sleeps only between them.
  for (const Case c : {Case{true, 2}, Case{false, 0}}) {
    RecordingClock clock;
    Client client = MakeClient(&clock);
    auto date = client.Call(ctx_, "GET", dead_url, key_, Input(), Output(), c.retry);
    ASSERT_FALSE(date.has_value());
    EXPECT_TRUE(date.error().Is(ErrTransport));
    EXPECT_EQ(date.error().message(), "Corvane transport failed");
    EXPECT_EQ(clock.waits().size(), c.waits);
  }
  // The space makes this an invalid HTTP method. The failure lies in the request itself, so it
  // gets its own error and is not treated as a transport failure.
  auto bad_method = client_.Call(ctx_, "BAD METHOD", URL("auth/me"), key_, Input(), Output(), true);
  ASSERT_FALSE(bad_method.has_value());
  EXPECT_TRUE(bad_method.error().Is(ErrInvalidRequest));
  EXPECT_EQ(bad_method.error().message(), "invalid API request");
}

TEST_F(CloudClientTest, TheObserverSeesEveryRequestAndAnswer) {
  // "before" for each request about to be sent, "<route> <status>" for each answer.
  std::vector<std::string> seen;
  RecordingClock clock;
  Client client = MakeClient(&clock);
  // The functions append to a local vector without a lock, which works because they run on the
  // thread that makes the call.
  client.observer = {
      .answered = [&seen](std::string_view route,
                          int status) { seen.push_back(fmt::format("{} {}", route, status)); },
      .beforeRequest = [&seen] { seen.push_back("before"); },
  };
  const FakeAnswer unavailable{.status = 503, .body = ""};
  fake_.Script("GET", "/api/v1/auth/me", {unavailable, {.body = R"({"name":"a"})"}});
  fake_.Answer("POST", "/api/v1/agents/heartbeat", {.status = 428, .body = ""});
  fake_.Answer("GET", "/api/v1/crl-monitors/agent/all", {.body = "not json"});
  fake_.Answer("GET", "/api/v1/thing", {.body = std::string(5000, ' '), .close_after = 10});
  auto dead = platform::testing::ClosedLoopbackPort::TCP();
  ASSERT_TRUE(dead) << dead.error().message();
  const std::string dead_url = API("https://" + dead->Address(), "auth/me");
  struct Case {
    std::string name;
    std::string method;
    std::string url;
    std::vector<std::string> want;
  };
  // A status is reported as soon as an answer is complete, so the body that is not JSON still
  // counts as 200, whereas the body cut short yields no report. The URL with a fragment fails
  // while the request is being built, before exchange, and so lacks even the "before".
  const Case cases[] = {
      {"each attempt of a retried call",
       "GET",
       URL("auth/me"),
       {"before", "auth/me 503", "before", "auth/me 200"}},
      {"a refusal", "POST", URL("agents/heartbeat"), {"before", "agents/heartbeat 428"}},
      {"a success whose body is refused, without its query",
       "GET",
       URL("crl-monitors/agent/all") + "?offset=0&limit=500",
       {"before", "crl-monitors/agent/all 200"}},
      {"no answer: a body cut short", "GET", URL("thing"), {"before"}},
      {"no answer: nobody listening, each attempt",
       "GET",
       dead_url,
       {"before", "before", "before"}},
      {"no answer: a request refused before sending", "GET", URL("auth/me#x"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    Thing out;
    (void)client.Call(ctx_, c.method, c.url, key_, Input(), Output::Into(out), true);
    EXPECT_EQ(seen, c.want);
  }
  // A copy tells the same observer.
  seen.clear();
  const Client copy = client;
  (void)copy.Call(ctx_, "POST", URL("agents/heartbeat"), key_, Input(), Output(), false);
  EXPECT_EQ(seen, (std::vector<std::string>{"before", "agents/heartbeat 428"}));

  // The unobserved client reaches the same platform and tells nobody.
  seen.clear();
  // Earlier calls in this test have posted to the same path, so the check below compares with this
  // count.
  const size_t sent = fake_.Requests("POST", "/api/v1/agents/heartbeat").size();
  base::Result<base::Time> refused = client.unobserved().Call(ctx_, "POST", URL("agents/heartbeat"),
                                                              key_, Input(), Output(), false);
  ASSERT_FALSE(refused.has_value());
  ASSERT_NE(refused.error().As<HTTPError>(), nullptr);
  EXPECT_EQ(refused.error().As<HTTPError>()->Status, 428);
  EXPECT_EQ(fake_.Requests("POST", "/api/v1/agents/heartbeat").size(), sent + 1);
  EXPECT_THAT(seen, IsEmpty());
  // The original keeps its observer.
  (void)client.Call(ctx_, "POST", URL("agents/heartbeat"), key_, Input(), Output(), false);
  EXPECT_EQ(seen, (std::vector<std::string>{"before", "agents/heartbeat 428"}));
}

TEST(AnswerRouteTest, PathAfterTheAPIPrefix) {
  // An identifier becomes "<id>" only where the path matches a route of the table; the
  // dns-delegations paths match none and keep their "d1". An empty identifier, or one that spans
  // two segments, leaves the path as it was. The "tenant" part before the API prefix is dropped,
  // and a prefix that occurs only in the query is ignored.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://corvane.example/api/v1/agents/heartbeat", "agents/heartbeat"},
      {"https://corvane.example:8443/tenant/api/v1/trusted-cas/ignored.json?organization=x",
       "trusted-cas/ignored.json"},
      {"https://corvane.example/api/v1/dns-delegations/d1/txt#part", "dns-delegations/d1/txt"},
      {"https://corvane.example/api/v1/agents/renewal-requests/0a5b3c4d-1e2f/status",
       "agents/renewal-requests/<id>/status"},
      {"https://corvane.example/api/v1/private-cas/c1/issue", "private-cas/<id>/issue"},
      {"https://corvane.example/api/v1/private-cas//issue", "private-cas//issue"},
      {"https://corvane.example/api/v1/private-cas/a/b/issue", "private-cas/a/b/issue"},
      {"https://dns.example/dns-delegations/d1/txt", "dns-delegations/d1/txt"},
      {"https://corvane.example", ""},
      {"https://corvane.example?x=/api/v1/y", ""},
  };
  for (const auto& [endpoint, route] : cases) EXPECT_EQ(answerRoute(endpoint), route) << endpoint;
}

TEST_F(CloudClientTest, CancelWhileWaitingBetweenAttempts) {
  base::SimulatedClock clock;
  Client client = MakeClient(&clock);
  fake_.Answer("GET", "/api/v1/auth/me", {.status = 503, .body = "", .retry_after = "30"});
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // The call blocks in the simulated sleep, so it needs a thread of its own while the test moves
  // the clock. The context is captured by value.
  auto call = std::async(std::launch::async, [&, ctx = ctx] {
    return client.Call(ctx, "GET", URL("auth/me"), key_, Input(), Output(), true);
  });
  // Waits until the client is in its back-off. Cancelling earlier could stop the first request
  // instead, and the test would no longer cover the wait.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(base::kSecond * 29);  // not yet time for the next attempt
  cancel();
  auto date = call.get();
  ASSERT_FALSE(date.has_value());
  EXPECT_TRUE(date.error().Is(base::kErrCanceled)) << date.error().message();
  // Moves far past the 30 s, so an attempt still waiting for its time would now be sent and show
  // in the count.
  clock.Advance(base::kHour);
  EXPECT_EQ(fake_.Requests().size(), 1u);
}

TEST_F(CloudClientTest, CancelledBeforeTheCall) {
  auto [ctx, cancel] = base::WithCancel(ctx_);
  cancel();
  auto date = client_.Call(ctx, "GET", URL("auth/me"), key_, Input(), Output(), true);
  ASSERT_FALSE(date.has_value());
  // The call may retry, yet cancellation is reported as itself and not as a transport failure, so
  // no further attempt follows.
  EXPECT_TRUE(date.error().Is(base::kErrCanceled));
  EXPECT_EQ(fake_.Handshakes(), 0u);
}

TEST(AgentTagTest, Text) { EXPECT_EQ(agentTag("2.0.1"), "corvane-agent/2.0.1 (windows; amd64)"); }

// Sets (or with nullopt removes) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string before the change, because setting the variable may invalidate the
    // pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // An empty optional means that the variable did not exist, and it is then removed again.
    // Setting it to an empty text would leave the environment different from before.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, possibly after another object had changed it.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Borrowed, so the name has to outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// What New must give the agent's client: the host's trust store only, and the host's proxy
// settings from the standard environment variables.
TEST(NewTest, AppliesTheHostSettings) {
  FakePlatform fake;
  fake.Answer("GET", "/api/v1/auth/me", {.body = "{}"});
  const base::SecretBuffer key{kKey};
  const base::Context ctx = base::Context::Background();
  const std::string url = API(fake.Origin(), "auth/me");
  // Held by pointer because ScopedEnv can be neither copied nor moved. The old values come back
  // when the vector is destroyed at the end of the test.
  std::vector<std::unique_ptr<ScopedEnv>> clean;
  // Both spellings are removed, so proxy settings of the machine running the test cannot divert
  // the direct call.
  for (const char* name :
       {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    clean.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  }
  Client client = New("3.1.4");

  // The test CA is in no host's trust store: the handshake reaches the server and is refused.
  auto direct = client.Call(ctx, "GET", url, key, Input(), Output(), false);
  ASSERT_FALSE(direct.has_value());
  EXPECT_TRUE(direct.error().Is(ErrTransport)) << direct.error().message();
  EXPECT_EQ(fake.Handshakes(), 1u);
  // The handshake was counted but no request arrived, so the key was not sent to a server whose
  // certificate is not trusted.
  EXPECT_THAT(fake.Requests(), IsEmpty());

  // With a proxy named in the environment the connection goes there instead (here to a server
  // that speaks no plain HTTP, so the attempt fails), and the server sees nothing.
  FakePlatform proxy;
  // Set after the client was built, so the test passes only if the proxy settings are read later
  // than in New. Being declared after `clean`, it is destroyed first: it removes the variable, and
  // then `clean` puts back the host's own value.
  ScopedEnv via("https_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
  auto proxied = client.Call(ctx, "GET", url, key, Input(), Output(), false);
  ASSERT_FALSE(proxied.has_value());
  EXPECT_TRUE(proxied.error().Is(ErrTransport)) << proxied.error().message();
  // Unchanged from the direct call, so the second attempt did not reach this server.
  EXPECT_EQ(fake.Handshakes(), 1u);
}

TEST(NewTest, BuildsAClient) {
  Client c = New("3.1.4");
  EXPECT_NE(c.HTTP, nullptr);
  EXPECT_EQ(c.Version, "3.1.4");
  // New sets only the transport and the version; the clock stays at its default, so a client built
  // this way really waits between attempts.
  EXPECT_EQ(c.clock, &base::SystemClock());
}

}  // namespace
}  // namespace corvane::cloud
