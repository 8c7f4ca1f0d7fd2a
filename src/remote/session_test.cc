/*
 * Drives sessions over real TLS connections to a FakeAppliance on the loopback interface and
 * compares exact error texts, since those texts are what a user sees. The TLS tests use Get, which
 * makes a session for a single request, and choose trust through SystemRoots, a pin or a bundle
 * file. The SessionTest fixture sets up an appliance whose root is trusted, so its tests can
 * concentrate on headers, limits, redaction, cookies and cancellation. Appliance answers are
 * registered before the request, and the requests it recorded are then examined.
 */
#include "remote/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/test_support.h"
#include "redact/work_bound_for_test.h"
#include "remote/answer.h"
#include "remote/wipe.h"
#include "testing/fake_appliance.h"
#include "testing/pki.h"

namespace corvane::remote {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Uppercases a fingerprint to show that pins compare without regard to case. The cast to unsigned
// char is needed because std::toupper is undefined for negative values other than EOF.
std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Trusts `roots` in mode "system" while it lives.
class SystemRoots {
 public:
  // The lambda holds its own copy of the PEM text, so the caller's string may be a temporary.
  explicit SystemRoots(std::string roots) {
    systemRoots() = [roots] { return roots; };
  }
  // Resets the hook to empty instead of restoring an earlier value, so two instances must not
  // overlap in one test: the end of the first would also undo the second.
  ~SystemRoots() { systemRoots() = {}; }
};

// Sets an environment variable for one scope, then puts back the old value, or unsets the variable
// if it had none.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copies the old value before setenv runs, since the pointer from getenv may become invalid
    // once the variable changes.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Kept as a bare pointer, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

Target TargetOf(const testing::FakeAppliance& fake, TLS tls) {
  return Target{.Host = fake.host(), .Port = fake.port(), .TLS = std::move(tls)};
}

// Makes one request in a session of its own, which ends on return; the answer holds its own body.
// An error from NewSession is returned unchanged, so a TLS configuration fault lacks the "probe: "
// prefix that Do puts on its errors.
base::Result<Response> Get(const Target& target, std::string_view path = "/ping",
                           Redactor* redactor = nullptr) {
  auto s = NewSession(target, redactor);
  if (!s) return base::Fail(s.error());
  return (*s)->Do(base::Context::Background(), "probe", "GET", path);
}

// Folds success into "ok", so one string comparison covers both outcomes and a failed check prints
// the actual error.
std::string ErrorOf(const base::Result<Response>& r) {
  return r.has_value() ? "ok" : r.error().message();
}

TEST(CheckTLSTest, Table) {
  const std::string pin(64, 'a');
  // An empty error means that CheckTLS accepts the settings. Among the pins, the empty one and the
  // colon form (6 + 89 = 95 characters) have the wrong length and get the message asking for a
  // fingerprint; 63 letters and a "g" have the right length but get the message about digits. Mode
  // names are case-sensitive, so "System" is refused.
  struct Case {
    TLS tls;
    std::string error;
  } cases[] = {
      {{.Verify = "system"}, ""},
      {{.Verify = "insecure"}, ""},
      {{.Verify = "pin", .PinSHA256 = pin}, ""},
      {{.Verify = "pin", .PinSHA256 = Upper(pin)}, ""},
      {{.Verify = "pin", .PinSHA256 = ""},
       "pin verification needs the SHA-256 fingerprint of the management certificate (64 "
       "hexadecimal digits)"},
      {{.Verify = "pin", .PinSHA256 = "AA:BB:" + std::string(89, 'C')},
       "pin verification needs the SHA-256 fingerprint of the management certificate (64 "
       "hexadecimal digits)"},
      {{.Verify = "pin", .PinSHA256 = std::string(63, 'a') + "g"},
       "the pinned SHA-256 fingerprint must be 64 hexadecimal digits without colons"},
      {{.Verify = "ca", .CAFile = "/etc/ca.pem"}, ""},
      {{.Verify = "ca", .CAFile = "ca.pem"},
       "CA verification needs the absolute path of a PEM CA bundle file on this computer"},
      {{.Verify = "System"}, "TLS verification must be system, pin, ca or insecure"},
      {{.Verify = ""}, "TLS verification must be system, pin, ca or insecure"},
  };
  for (const auto& tc : cases) {
    base::Status s = CheckTLS(tc.tls);
    EXPECT_EQ(s ? "" : s.error().message(), tc.error) << tc.tls.Verify << " " << tc.tls.PinSHA256;
  }
}

TEST(HeaderMapTest, SetReplacesAnyCaseDeleteAndClone) {
  HeaderMap h{{"Accept", "a"}, {"X-Token", "t1"}};
  h.Set("accept", "b");
  ASSERT_EQ(h.fields().size(), 2u);
  // The name keeps its first spelling although the replacement came in as "accept".
  EXPECT_EQ(h.fields()[0].first, "Accept");
  EXPECT_EQ(h.Get("ACCEPT").value(), "b");
  // Taken before the Delete, so finding the token in the copy afterwards proves that the two maps
  // share no fields.
  HeaderMap copy = h.Clone();
  h.Delete("x-token");
  EXPECT_FALSE(h.Has("X-Token"));
  EXPECT_EQ(copy.Get("X-Token").value(), "t1");
  EXPECT_FALSE(h.Get("missing").has_value());
  EXPECT_EQ(JSONHeader().Get("Content-Type").value(), "application/json");
}

TEST(SessionTLSTest, SystemTrustsItsRootsAndRefusesAnUntrustedCA) {
  testing::FakeAppliance fake;
  fake.Answer("GET", "/ping", {.body = "pong"});
  {
    // The inner scope ends this trust before the second SystemRoots is made, as the destructor
    // would otherwise clear the newer one.
    SystemRoots roots(fake.RootPEM());
    auto r = Get(TargetOf(fake, {.Verify = "system"}));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->Status, 200);
    EXPECT_EQ(r->Text(), "pong");
  }
  SystemRoots other(testing::MakeCA("Another CA").PEM());
  auto r = Get(TargetOf(fake, {.Verify = "system"}));
  EXPECT_THAT(ErrorOf(r), StartsWith("probe: the connection to 127.0.0.1 failed: "));
  // The user should see the particular transport reason, not the generic text.
  EXPECT_THAT(ErrorOf(r), ::testing::Not(HasSubstr("HTTP transport failed")));
}

// A matching pin is enough by itself: expired, wrongly named and self-signed certificates are all
// accepted. The pin is given in upper case to check the comparison as well.
TEST(SessionTLSTest, PinMatchesInAnyCaseAndIgnoresExpiryAndName) {
  for (auto leaf : {testing::ApplianceLeaf::kValid, testing::ApplianceLeaf::kExpired,
                    testing::ApplianceLeaf::kWrongName, testing::ApplianceLeaf::kSelfSigned}) {
    testing::FakeAppliance fake({.leaf = leaf});
    fake.Answer("GET", "/ping", {.body = "pong"});
    auto r = Get(TargetOf(fake, {.Verify = "pin", .PinSHA256 = Upper(fake.LeafSHA256())}));
    EXPECT_TRUE(r.has_value()) << static_cast<int>(leaf) << ": " << ErrorOf(r);
  }
  testing::FakeAppliance fake;
  // A pin that differs from the leaf's fingerprint. The message must name the fingerprint actually
  // presented, so that an operator can compare it with the expected one.
  auto r = Get(TargetOf(fake, {.Verify = "pin", .PinSHA256 = std::string(64, '0')}));
  EXPECT_EQ(ErrorOf(r), "probe: the connection to 127.0.0.1 failed: the management certificate "
                        "(SHA-256 " + fake.LeafSHA256() +
                            ") does not match the pinned fingerprint");
  // The refusal has to come before any request is sent, otherwise headers holding credentials
  // would already have reached the wrong device.
  EXPECT_TRUE(fake.Requests().empty());
}

// Close drops the idle connection between the two requests, so the second cannot reuse it and must
// shake hands again. Two handshakes with two successes show that the pin is applied to the new
// client too.
TEST(SessionTLSTest, PinRunsOnEveryNewConnection) {
  testing::FakeAppliance fake;
  fake.Answer("GET", "/ping", {.body = "pong"});
  auto s = NewSession(TargetOf(fake, {.Verify = "pin", .PinSHA256 = fake.LeafSHA256()}), nullptr);
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE((*s)->Do(base::Context::Background(), "one", "GET", "/ping").has_value());
  (*s)->Close();
  ASSERT_TRUE((*s)->Do(base::Context::Background(), "two", "GET", "/ping").has_value());
  EXPECT_EQ(fake.Handshakes(), 2u);
}

TEST(SessionTLSTest, CABundle) {
  testing::FakeAppliance fake;
  fake.Answer("GET", "/ping", {.body = "pong"});
  platform::testing::TempDir dir;
  const std::string good = dir.Join("ca.pem");
  const std::string key_only = dir.Join("key.pem");
  const std::string big = dir.Join("big.pem");
  const std::string other = dir.Join("other.pem");
  // Text ahead of the first PEM block must not spoil the bundle.
  ASSERT_TRUE(platform::testing::WriteFile(good, "comment\n" + fake.RootPEM()).has_value());
  ASSERT_TRUE(platform::testing::WriteFile(
                  key_only, testing::Key::Generate(testing::KeyType::kECP256).PKCS8PEM())
                  .has_value());
  // The newlines alone fill 1 MiB, so the certificate in front of them takes the file over the
  // limit even though it is valid.
  ASSERT_TRUE(platform::testing::WriteFile(big, fake.RootPEM() + std::string(1 << 20, '\n'))
                  .has_value());
  ASSERT_TRUE(
      platform::testing::WriteFile(other, testing::MakeCA("Other").PEM()).has_value());
  // The system roots would accept this appliance, so the failure with the other CA at the end
  // shows that mode "ca" trusts its bundle alone.
  SystemRoots system(fake.RootPEM());  // must not count in mode "ca"

  EXPECT_EQ(ErrorOf(Get(TargetOf(fake, {.Verify = "ca", .CAFile = good}))), "ok");
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {key_only, "the CA bundle " + key_only + " holds no PEM certificate"},
      {big, "the CA bundle " + big + " is unreadable or larger than 1 MiB"},
      {dir.path(), "the CA bundle " + dir.path() + " is not a regular file"},
      {dir.Join("missing.pem"), "the CA bundle " + dir.Join("missing.pem") + " cannot be read"},
  };
  // These messages are compared whole and carry no "probe: " prefix, because the bundle is
  // rejected in NewSession before a request exists.
  for (const auto& tc : cases) {
    EXPECT_EQ(ErrorOf(Get(TargetOf(fake, {.Verify = "ca", .CAFile = tc.path}))), tc.error);
  }
  EXPECT_THAT(ErrorOf(Get(TargetOf(fake, {.Verify = "ca", .CAFile = other}))),
              StartsWith("probe: the connection to 127.0.0.1 failed: "));
}

TEST(SessionTLSTest, InsecureAcceptsAnyCertificate) {
  testing::FakeAppliance fake({.leaf = testing::ApplianceLeaf::kSelfSigned});
  fake.Answer("GET", "/ping", {.body = "pong"});
  EXPECT_EQ(ErrorOf(Get(TargetOf(fake, {.Verify = "insecure"}))), "ok");
  // The same certificate fails in mode "system", which shows that the success above came from the
  // mode and not from the certificate.
  EXPECT_THAT(ErrorOf(Get(TargetOf(fake, {.Verify = "system"}))),
              StartsWith("probe: the connection to 127.0.0.1 failed: "));
}

class SessionTest : public ::testing::Test {
 protected:
  // Relies on declaration order: fake_ is constructed before roots_, so its root certificate
  // exists when it is read here.
  SessionTest() : roots_(fake_.RootPEM()) {}
  Target target() { return TargetOf(fake_, {.Verify = "system"}); }

  testing::FakeAppliance fake_;
  SystemRoots roots_;
};

// Redirects are left to the driver as a status it can test. Following one could send a login to a
// place the driver did not choose.
TEST_F(SessionTest, RedirectIsAnAPIErrorAndNotFollowed) {
  fake_.Answer("POST", "/login", {.status = 302, .body = "", .location = "/elsewhere"});
  auto s = NewSession(target(), nullptr);
  ASSERT_TRUE(s.has_value());
  auto r = (*s)->Do(base::Context::Background(), "BIG-IP login", "POST", "/login", nullptr,
                    Bytes("{}"));
  ASSERT_FALSE(r.has_value());
  // With an empty body there is no detail, and the text ends after the status without a trailing
  // colon.
  EXPECT_EQ(r.error().message(), "BIG-IP login: the device answered HTTP 302");
  const APIError* api = r.error().As<APIError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 302);
  EXPECT_EQ(api->Operation, "BIG-IP login");
  for (const auto& req : fake_.Requests()) EXPECT_NE(req.path, "/elsewhere");
  // Together with the path check, this shows that the Location target was not requested.
  EXPECT_EQ(fake_.Requests().size(), 1u);
}

TEST_F(SessionTest, HeadersUserAgentProtocolAndNoProxy) {
  // Both variables name a proxy that the session must ignore; a client that honoured them would
  // not connect straight to the appliance.
  ScopedEnv proxy("https_proxy", "http://127.0.0.1:9");
  ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:9");
  fake_.Answer("PUT", "/thing", {.body = "{}"});
  auto s = NewSession(target(), nullptr);
  ASSERT_TRUE(s.has_value());
  (*s)->Header.Set("X-Token", "session-token");
  (*s)->Header.Set("Accept", "text/plain");
  // The lower-case "accept" clashes on purpose with the session's "Accept". One header arriving
  // with the request's value proves that it was replaced and not sent twice.
  HeaderMap extra{{"accept", "application/json"}, {"Content-Type", "application/json"}};
  // The query holds an escaped space, to check that the path is sent as given, neither decoded nor
  // escaped a second time.
  auto r = (*s)->Do(base::Context::Background(), "put", "PUT", "/thing?a=b%20c", &extra,
                    Bytes(R"({"k":1})"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("X-Token"), "session-token");
  EXPECT_EQ(reqs[0].HeaderCount("Accept"), 1u);
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "CorvaneAgent");
  EXPECT_EQ(reqs[0].query, "a=b%20c");
  EXPECT_EQ(reqs[0].body, R"({"k":1})");
  EXPECT_EQ(fake_.Requests().size(), 1u);
}

TEST_F(SessionTest, HTTP11Only) {
  fake_.Handle("GET", "/version", [](const testing::ApplianceRequest&) {
    return testing::FakeAnswer{.body = "ok"};
  });
  auto s = NewSession(target(), nullptr);
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE((*s)->Do(base::Context::Background(), "v", "GET", "/version").has_value());
  // httplib speaks only HTTP/1.1; an upgrade offer to h2c would show as headers.
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].HeaderCount("Upgrade"), 0u);
  EXPECT_EQ(reqs[0].HeaderCount("HTTP2-Settings"), 0u);
}

// An IPv6 literal needs brackets in a URL, since its colons would otherwise run into the port
// separator. The host's loopback must support IPv6 for this test.
TEST(SessionIPv6Test, AddressedInBrackets) {
  testing::FakeAppliance fake({.listen = "::1"});
  fake.Answer("GET", "/ping", {.body = "pong"});
  SystemRoots roots(fake.RootPEM());
  auto s = NewSession(TargetOf(fake, {.Verify = "system"}), nullptr);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->BaseURL, "https://[::1]:" + std::to_string(fake.port()));
  auto r = (*s)->Do(base::Context::Background(), "probe", "GET", "/ping");
  EXPECT_TRUE(r.has_value()) << r.error().message();
}

// Checks both sides of the limit: 4194304 bytes pass and 4194305 are refused as a whole, with an
// error instead of a shortened body.
TEST_F(SessionTest, AnswerOfExactly4MiBIsAcceptedAndOneMoreRefused) {
  fake_.Answer("GET", "/exact", {.body = std::string(kMaxAnswerBytes, 'a'), .content_type = "text/plain"});
  fake_.Answer("GET", "/over",
               {.body = std::string(kMaxAnswerBytes + 1, 'a'), .content_type = "text/plain"});
  auto s = NewSession(target(), nullptr);
  ASSERT_TRUE(s.has_value());
  auto exact = (*s)->Do(base::Context::Background(), "read", "GET", "/exact");
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->Body.size(), kMaxAnswerBytes);
  std::vector<uint8_t> seen;
  // The hook sees the bytes after they were zeroed. It captures a local by reference, so it is
  // removed right after Clear, before a later wipe can call it.
  SetWipeHookForTesting([&](std::string_view, std::span<const uint8_t> z) {
    seen.assign(z.begin(), z.end());
  });
  exact->Clear();
  SetWipeHookForTesting({});
  // At least, not exactly: the wiped region may be larger than the body it held.
  EXPECT_GE(seen.size(), kMaxAnswerBytes);
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(exact->Body.empty());
  auto over = (*s)->Do(base::Context::Background(), "read", "GET", "/over");
  EXPECT_EQ(ErrorOf(over), "read: the response from 127.0.0.1 was unreadable or too large");
}

TEST_F(SessionTest, ErrorDetailIsRedactedAndCleaned) {
  Redactor redactor;
  // Registered before the request, because the redactor replaces values it has been told about;
  // the appliance then echoes this one back.
  redactor.Add("hunter22");
  fake_.Answer("POST", "/login",
               {.status = 401,
                .body = "  {\"error\":\"bad password hunter22\",\n\t\"code\":\x01 7}  ",
                .content_type = "application/json"});
  auto s = NewSession(target(), &redactor);
  ASSERT_TRUE(s.has_value());
  auto r = (*s)->Do(base::Context::Background(), "login", "POST", "/login");
  // The outer spaces vanish, the newline and tab become a single space, and the 0x01 byte merges
  // with the space after it, leaving one space before the 7.
  EXPECT_EQ(ErrorOf(r),
            "login: the device answered HTTP 401: {\"error\":\"bad password [redacted]\", "
            "\"code\": 7}");
  fake_.Answer("GET", "/empty", {.status = 404, .body = ""});
  EXPECT_EQ(ErrorOf((*s)->Do(base::Context::Background(), "look", "GET", "/empty")),
            "look: the device answered HTTP 404");
}

TEST_F(SessionTest, AnAnswerWhoseRedactionWithheldBytesIsToldOnce) {
  // Past the bound, the rest of the answer goes unchecked, the device's message with it.
  namespace fixture = redact::testing;
  Redactor redactor;
  // Paired with the fixture's lines to make redaction costly enough to reach its bound on work.
  redactor.Add(fixture::RepeatedLetterValue());
  const std::string message = "error: the device refused the certificate";
  auto s = NewSession(target(), &redactor);
  ASSERT_TRUE(s.has_value());
  std::vector<size_t> told;
  (*s)->AnswerWithheld = [&](size_t withheld) { told.push_back(withheld); };
  struct Case {
    std::string body;
    bool reaches;
  } cases[] = {{fixture::RepeatedLetterLines(fixture::kLinesPastTheBound, message), true},
               {fixture::RepeatedLetterLines(fixture::kLinesBelowTheBound, message), false}};
  // Both bodies share one session and one redactor, so the list is cleared each time to keep the
  // first case's report out of the second.
  for (const Case& c : cases) {
    told.clear();
    fake_.Answer("POST", "/upload", {.status = 400, .body = c.body, .content_type = "text/plain"});
    auto r = (*s)->Do(base::Context::Background(), "upload", "POST", "/upload");
    ASSERT_FALSE(r.has_value());
    if (!c.reaches) {
      EXPECT_TRUE(told.empty());
      continue;
    }
    // Do runs Detail once for a failed answer, so a second report would mean that the body was
    // scrubbed twice.
    ASSERT_EQ(told.size(), 1u);
    // Scrubbing the same body again must give the same count, which ties the reported number to
    // the redactor's own result.
    EXPECT_EQ(told[0], redactor.Scrub(c.body).withheld);
    EXPECT_GT(told[0], message.size());
  }
}

TEST_F(SessionTest, DetailTable) {
  auto s = NewSession(target(), nullptr);
  ASSERT_TRUE(s.has_value());
  // Covers each cleaning step and the limit from both sides. Two undecodable bytes in a row give a
  // single "?", DEL and U+0085 each turn into a space and then collapse into one, and a valid
  // two-byte letter stays whole. Exactly 300 letters come back unmarked, while 301 lose the last
  // one and gain the ellipsis.
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"", ""},
      {"  a \n b\t\tc  ", "a b c"},
      {"bad\xff\xfe utf8", "bad? utf8"},
      {"ctl\x7f\xc2\x85x", "ctl x"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {std::string(301, 'x'), std::string(300, 'x') + "…"},
      {std::string(300, 'x'), std::string(300, 'x')},
      {std::string(299, 'x') + "  yy", std::string(299, 'x') + " …"},
  };
  for (const auto& tc : cases) EXPECT_EQ((*s)->Detail(tc.body), tc.want) << tc.body.size();
}

TEST_F(SessionTest, CancelledContextNamesTheContextError) {
  fake_.Answer("GET", "/slow", {.body = "late", .delay = base::kSecond * 30});
  auto s = NewSession(target(), nullptr);
  ASSERT_TRUE(s.has_value());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the request starts, so the result does not depend on timing; the 30 second
  // delay makes a session that ignored the context show up as a stalled test.
  cancel();
  EXPECT_EQ(ErrorOf((*s)->Do(ctx, "slow", "GET", "/slow")), "slow: context canceled");
}

TEST_F(SessionTest, CookieStoreSendsBackWhatTheDeviceSet) {
  fake_.Answer("POST", "/auth", {.body = "{}", .headers = {{"Set-Cookie", "SID=abc123; Path=/"}}});
  fake_.Answer("GET", "/after", {.body = "{}"});
  // The run without a store is the control: it shows that cookies are not kept by default and that
  // AttachCookieStore makes the difference.
  for (bool store : {false, true}) {
    // Forgets the previous round's requests, so that index 1 below is this session's second
    // request.
    fake_.ClearRequests();
    auto s = NewSession(target(), nullptr);
    ASSERT_TRUE(s.has_value());
    if (store) {
      ASSERT_TRUE((*s)->AttachCookieStore().has_value());
    }
    EXPECT_EQ((*s)->HasCookieStore(), store);
    ASSERT_TRUE((*s)->Do(base::Context::Background(), "auth", "POST", "/auth").has_value());
    ASSERT_TRUE((*s)->Do(base::Context::Background(), "after", "GET", "/after").has_value());
    auto reqs = fake_.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    // The device gets back the name and value alone; Path directs the client and is not returned.
    EXPECT_EQ(reqs[1].Header("Cookie"), store ? "SID=abc123" : "");
  }
}

TEST(SessionTransportTest, RefusedConnectionShowsTheSystemReason) {
  // Stays in scope until the request is over, as the test needs the port to remain closed for that
  // long. Mode "insecure" keeps certificate trust out of the result.
  auto closed = platform::testing::ClosedLoopbackPort::TCP();
  ASSERT_TRUE(closed) << closed.error().message();
  auto r =
      Get(Target{.Host = "127.0.0.1", .Port = closed->port(), .TLS = {.Verify = "insecure"}});
  EXPECT_THAT(ErrorOf(r), StartsWith("probe: the connection to 127.0.0.1 failed: "));
  // A refused connection must report its own cause, which tells an operator more than the generic
  // failure text.
  EXPECT_THAT(ErrorOf(r), ::testing::Not(HasSubstr("HTTP transport failed")));
}

}  // namespace
}  // namespace corvane::remote
