/*
 * Runs the enrollment, heartbeat and update-report operations against a fake HTTPS platform and
 * checks both what was sent and what came back. A test sets the fake's answer for a method and
 * path, makes the call, then looks at the result and at the recorded requests. EnrollTest builds
 * its own client because the exchange happens before there is an API key; the heartbeat tests
 * share the fixture from EndpointTest. Origin needs no platform and is tested by a table alone.
 */
#include "cloud/enrollment.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/build_settings.h"
#include "cloud/endpoint_test_util.h"
#include "cloud/secret_answer.h"

namespace corvane::cloud {
namespace {

using testing::FakeAnswer;
using testing::FakePlatform;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::string_view kKeyID = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
constexpr std::string_view kOrg = "6f1c2b1e-0d43-4e1a-9a57-2c0f7b3e9d10";
constexpr std::string_view kExchange = "/api/v1/install-tokens/exchange";

// The defaults make a valid token, so a test spoils one part and leaves the rest right. The secret
// holds both marks that are allowed beside letters and digits.
std::string Token(std::string_view hex = "0123456789ab", std::string_view secret = "Secret_-9") {
  return fmt::format("{}{}.{}", build::kInstallTokenPrefix, hex, secret);
}

// Has underscores and hyphens on both sides of the dot, so a check that forgot either would fail
// the success test.
std::string APIKey() { return std::string(build::kAPIKeyPrefix) + "abc_DEF-1.s3cr3t-_X"; }

// Arguments go into the JSON unescaped, so they must not contain quotes or backslashes. The
// doubled braces are fmt's way to write a single one.
std::string EnrollmentBody(std::string_view key, std::string_view org = kOrg,
                           std::string_view slug = "acme") {
  return fmt::format(
      R"({{"api_key":"{}","key_id":"{}","organization_id":"{}","organization_slug":"{}"}})", key,
      kKeyID, org, slug);
}

TEST(OriginTest, Table) {
  struct Case {
    std::string base;
    std::string want;  // or the error
    bool ok;
  };
  // The path case and the query case give different errors: /api/v1 passes the HTTPS check and
  // fails the origin check, while ?x=1 already fails the first. Swapping the two checks in Origin
  // would show up here.
  const Case cases[] = {
      {"https://API.Example.COM:8443/", "https://api.example.com:8443", true},
      {"https://api.example.com", "https://api.example.com", true},
      {"https://api.example.com/api/v1", "use the API origin without /api/v1, a query or fragment",
       false},
      {"http://api.example.com", "enter the HTTPS Corvane API origin", false},
      {"https://api.example.com/?x=1", "enter the HTTPS Corvane API origin", false},
      {"", "enter the HTTPS Corvane API origin", false},
  };
  for (const auto& c : cases) {
    auto got = Origin(c.base);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.base << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.base;
    } else {
      ASSERT_FALSE(got.has_value()) << c.base;
      EXPECT_EQ(got.error().message(), c.want) << c.base;
    }
  }
}

// The exchange carries no API key, so the fake checks no fixed headers here.
class EnrollTest : public ::testing::Test {
 protected:
  // Wraps the operation under test with the fixture's client and the fake's address. The token
  // comes as a plain string, so that malformed ones are easy to pass.
  base::Result<Enrollment> Enroll(std::string token, std::string_view host = "host-1.example") {
    base::SecretBuffer secret(token);
    return cloud::Enroll(client_, ctx_, fake_.Origin(), secret, host);
  }

  // Members are initialised in the order of declaration. client_ reads fake_'s certificate and
  // takes clock_'s address, so both must stay above it.
  FakePlatform fake_;
  StepClock clock_;
  Client client_ = [this] {
    auto http =
        platform::NewHttpClient({.extra_roots_pem = fake_.RootPEM(), .only_extra_roots = true});
    return Client{.HTTP = std::shared_ptr<platform::HttpClient>(std::move(*http)),
                  .Version = std::string(kTestVersion),
                  .clock = &clock_};
  }();
  base::Context ctx_ = base::Context::Background();
};

// The success path: the four members arrive in the result, and exactly one request went out with
// the expected body and headers.
TEST_F(EnrollTest, ExchangesTheToken) {
  fake_.Answer("POST", std::string(kExchange), {.body = EnrollmentBody(APIKey())});
  auto got = Enroll(Token());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The answer's buffer has been wiped by now, so this also shows that the result owns its key.
  EXPECT_EQ(got->APIKey.view(), APIKey());
  EXPECT_EQ(got->KeyID, kKeyID);
  EXPECT_EQ(got->OrganizationID, kOrg);
  EXPECT_EQ(got->OrganizationSlug, "acme");

  auto requests = fake_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent.body, R"({"hostname":"host-1.example"})");
  EXPECT_EQ(sent.Header("X-Install-Token"), Token());
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");
  EXPECT_EQ(sent.Header("Accept"), "application/json");
  EXPECT_EQ(sent.Header("User-Agent"), "CorvaneAgent/1.2.3");
  // No API key exists before the exchange, so the headers that other calls carry must be absent.
  EXPECT_EQ(sent.HeaderCount("X-Api-Key"), 0u);
  EXPECT_EQ(sent.HeaderCount("X-Corvane-Agent"), 0u);
}

TEST_F(EnrollTest, RefusedBeforeAnyRequest) {
  const std::string token_error =
      fmt::format("enter a Corvane install token ({}\u2026)", build::kInstallTokenPrefix);
  struct Case {
    std::string token;
    std::string host;
    std::string error;
  };
  // Each row breaks one rule. The token rows are an upper-case digit, 11 digits instead of 12, a
  // secret of 257 characters, an empty one, a dot inside the secret and a wrong start. The host
  // rows are a leading hyphen, 191 characters, an empty name and a space.
  const Case cases[] = {
      {Token("0123456789AB"), "h", token_error},
      {Token("0123456789a"), "h", token_error},
      {Token("0123456789ab", std::string(257, 'a')), "h", token_error},
      {Token("0123456789ab", ""), "h", token_error},
      {Token("0123456789ab", "a.b"), "h", token_error},
      {"x" + Token(), "h", token_error},
      {Token(), "-host", "computer hostname is not valid for enrollment"},
      {Token(), std::string(191, 'h'), "computer hostname is not valid for enrollment"},
      {Token(), "", "computer hostname is not valid for enrollment"},
      {Token(), "host name", "computer hostname is not valid for enrollment"},
  };
  for (const auto& c : cases) {
    auto got = Enroll(c.token, c.host);
    ASSERT_FALSE(got.has_value()) << c.token << " " << c.host;
    EXPECT_EQ(got.error().message(), c.error) << c.token << " " << c.host;
  }
  // The upper limits are inclusive: 256 secret characters and 190 host characters get past the
  // local checks. No answer is set for the path, and the error text is the one for 404, which
  // proves that the request reached the fake.
  EXPECT_TRUE(Enroll(Token("0123456789ab", std::string(256, 'a')), std::string(190, 'h'))
                  .error()
                  .message()
                  .starts_with("this API endpoint"))
      << "the longest token and host name are sent";
  // The single request is the one just above; the refused rows sent nothing.
  EXPECT_EQ(fake_.Requests().size(), 1u);
}

TEST_F(EnrollTest, AnswersByStatus) {
  const std::string invalid =
      "invalid enrollment response; check platform keys for this hostname before retrying";
  struct Case {
    std::string name;
    FakeAnswer answer;
    std::string error;
  };
  // An empty error means the enrollment must succeed. The padding row fills a valid body with
  // spaces up to exactly 16,384 bytes, which JSON allows after the value, and so pins the limit as
  // inclusive; 16,385 bytes are refused. The 201 row carries a good body and still fails, since
  // 200 is the one status that confirms an enrollment. The 401 row has a detail text that must not
  // show up in the error.
  const Case cases[] = {
      {"16385 bytes", {.body = std::string(16385, ' ')}, invalid},
      {"16384 bytes of padding",
       {.body =
            EnrollmentBody(APIKey()) + std::string(16384 - EnrollmentBody(APIKey()).size(), ' ')},
       ""},
      {"key of another form", {.body = EnrollmentBody("crv_nodot")}, invalid},
      {"key with another prefix", {.body = EnrollmentBody("xyz_a.b")}, invalid},
      {"no organization", {.body = EnrollmentBody(APIKey(), "")}, invalid},
      {"slug too long", {.body = EnrollmentBody(APIKey(), kOrg, std::string(191, 's'))}, invalid},
      {"not JSON", {.body = "{"}, invalid},
      {"401",
       {.status = 401, .body = R"({"detail":"token abc"})"},
       "install token is invalid, expired or revoked"},
      {"403", {.status = 403}, "install token is invalid, expired or revoked"},
      {"404", {.status = 404}, "this API endpoint does not support install-token enrollment"},
      {"201",
       {.status = 201, .body = EnrollmentBody(APIKey())},
       "enrollment was not confirmed; check platform keys for this hostname before retrying"},
      {"500",
       {.status = 500},
       "enrollment was not confirmed; check platform keys for this hostname before retrying"},
      {"429", {.status = 429, .retry_after = "17"}, "Corvane HTTP 429"},
  };
  for (const auto& c : cases) {
    // Setting an answer again for the same path replaces the one from the previous row.
    fake_.Answer("POST", std::string(kExchange), c.answer);
    auto got = Enroll(Token());
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
  }
  fake_.Answer("POST", std::string(kExchange),
               {.status = 429, .body = R"({"detail":"slow"})", .retry_after = "17"});
  // The loop above compares just the message of a 429. Here the typed error is opened to see the
  // wait a caller would use.
  auto limited = Enroll(Token());
  const HTTPError* h = limited.error().As<HTTPError>();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->RetryAfter, base::kSecond * 17);
  EXPECT_EQ(h->Detail, "") << "the platform's detail is never returned";
}

TEST_F(EnrollTest, NoAnswer) {
  fake_.Answer("POST", std::string(kExchange), {.body = "{}", .close_after = 0});
  base::SecretBuffer token(Token());
  // Port 1 on the local host is expected to have no listener, so the connection itself fails. That
  // is neither an invalid request nor an unusable body, so it gets the message for an unknown
  // outcome.
  auto got = cloud::Enroll(client_, ctx_, "https://127.0.0.1:1", token, "host");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "enrollment response unavailable; check platform keys for this hostname before "
            "retrying");
}

// The hook is handed each wiped buffer, and the copies it takes are checked for their size and for
// zeros. The size matters, since a buffer that was shortened first would leave part of the key
// behind.
TEST_F(EnrollTest, AnswerBufferIsWiped) {
  std::vector<std::vector<uint8_t>> seen;
  SetWipedBufferHookForTesting(
      [&seen](std::span<const uint8_t> b) { seen.emplace_back(b.begin(), b.end()); });
  // The 401 answer carries the key as well: wiping must not depend on whether the answer was
  // accepted.
  for (int status : {200, 401}) {
    fake_.Answer("POST", std::string(kExchange),
                 {.status = status, .body = EnrollmentBody(APIKey())});
    // Cleared for each status, so the count of one below belongs to this exchange alone.
    seen.clear();
    (void)Enroll(Token());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].size(), EnrollmentBody(APIKey()).size());
    EXPECT_TRUE(std::all_of(seen[0].begin(), seen[0].end(), [](uint8_t b) { return b == 0; }));
  }
  // The hook holds a reference to the local seen, so it has to be removed before the test returns;
  // a later wipe would otherwise write to a dead object.
  SetWipedBufferHookForTesting(nullptr);
}

class HeartbeatTest : public EndpointTest {};

// No bytes, white space alone and an empty object must give the same result: success with the
// members unset.
TEST_F(HeartbeatTest, EmptyAnswersAreValid) {
  for (std::string body : {"", "  \n", "{}"}) {
    fake_.Answer("POST", Path("agents/heartbeat"), {.body = body});
    auto got = HeartbeatWith(client_, ctx_, Base(), key_, {.ComputerName = "h"});
    ASSERT_TRUE(got.has_value()) << "'" << body << "': " << got.error().message();
    EXPECT_FALSE(got->PrivateCAIssuanceEnabled.has_value());
    EXPECT_FALSE(got->UpdateRequest.has_value());
    EXPECT_EQ(got->OrganizationID, "");
  }
}

// Zero and false must arrive as values and not as absent members, which is why the optionals are
// compared with 0 and false directly.
TEST_F(HeartbeatTest, AnswerMembers) {
  fake_.Answer("POST", Path("agents/heartbeat"),
               {.body = R"({"private_ca_issuance_enabled":false,"private_cas_active":2,)"
                        R"("capabilities_known":true,"workflow_assignments_pending":0,)"
                        R"("organization_id":"o","acme_accounts_sha256":"ab",)"
                        R"("update_request":{"id":"u","target_version":"2.0.0"}})"});
  auto got = HeartbeatWith(client_, ctx_, Base(), key_, {});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->PrivateCAIssuanceEnabled, false);
  EXPECT_EQ(got->PrivateCAsActive, 2);
  EXPECT_EQ(got->CapabilitiesKnown, true);
  EXPECT_EQ(got->WorkflowAssignmentsPending, 0);
  EXPECT_EQ(got->ACMEAccountsSHA256, "ab");
  ASSERT_TRUE(got->UpdateRequest.has_value());
  EXPECT_EQ(got->UpdateRequest->TargetVersion, "2.0.0");
}

// Compares whole bodies as text, so the order of members, the choice between null and omission,
// and the form of times are all fixed by this test. A change to a JsonTable that alters the wire
// shows up here.
TEST_F(HeartbeatTest, RequestWireForm) {
  fake_.Answer("POST", Path("agents/heartbeat"), {.body = ""});
  struct Case {
    HeartbeatRequest request;
    std::string body;
  };
  // Leaves some members unset on purpose: not_after and next_renewal_at must appear as null, while
  // purposes, the ari times and the error must not appear at all.
  HeartbeatRequest full{.ComputerName = "h",
                        .CapabilitiesSHA256 = "c",
                        .Locked = true,
                        .LockedSince = base::Time::Date(2026, 1, 1),
                        .ManagedCertificatesComplete = false,
                        .ManagedCertificates = std::vector<ManagedCertificateStatus>{{
                            .RenewalID = "r",
                            .FingerprintSHA256 = "f",
                            .RenewalBasis = "lifetime",
                            .ARI = ManagedCertificateARI{.ExplanationURL = "https://e"},
                            .Deployment = {.State = "deployed"},
                        }},
                        .PrivateCATrustComplete = true,
                        .PrivateCATrust = std::vector<PrivateCATrust>{{
                            .CAID = "ca",
                            .RootFingerprintSHA256 = "fp",
                            .Stores =
                                std::vector<PrivateCATrustStore>{
                                    {.Store = "windows-root", .Trusted = true, .Purposes = {}}},
                            .CheckedAt = base::Time::Date(2026, 1, 2),
                        }}};
  // The first two rows differ by an empty certificate list, which must be sent as [] and not
  // dropped. The third fills each top-level member.
  const Case cases[] = {
      {{.ComputerName = "h"}, R"({"computer_name":"h","locked":false})"},
      {{.ComputerName = "h", .ManagedCertificates = std::vector<ManagedCertificateStatus>{}},
       R"({"computer_name":"h","locked":false,"managed_certificates":[]})"},
      {full,
       R"({"computer_name":"h","capabilities_sha256":"c","locked":true,)"
       R"("locked_since":"2026-01-01T00:00:00Z","managed_certificates_complete":false,)"
       R"("managed_certificates":[{"renewal_id":"r","fingerprint_sha256":"f","not_after":null,)"
       R"("next_renewal_at":null,"renewal_basis":"lifetime","ari":{"explanation_url":"https://e"},)"
       R"("deployment":{"state":"deployed"}}],"private_ca_trust_complete":true,)"
       R"("private_ca_trust":[{"ca_id":"ca","root_fingerprint_sha256":"fp",)"
       R"("stores":[{"store":"windows-root","trusted":true}],"checked_at":"2026-01-02T00:00:00Z"}]})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(HeartbeatWith(client_, ctx_, Base(), key_, c.request).has_value());
    // The fake keeps all requests of the test, so the last one belongs to the current row.
    EXPECT_EQ(fake_.Requests().back().body, c.body);
  }
  EXPECT_THAT(fake_.HeaderFaults(), IsEmpty());
}

// Two calls, two failures and two requests in total: neither the 503 nor the 404 led to a second
// attempt. The 404 must also be recognised by HeartbeatUnsupported.
TEST_F(HeartbeatTest, OneAttempt) {
  fake_.Answer("POST", Path("agents/heartbeat"), {.status = 503});
  auto got = HeartbeatWith(client_, ctx_, Base(), key_, {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().As<HTTPError>()->Status, 503);
  fake_.Answer("POST", Path("agents/heartbeat"), {.status = 404});
  EXPECT_TRUE(HeartbeatUnsupported(HeartbeatWith(client_, ctx_, Base(), key_, {}).error()));
  EXPECT_EQ(fake_.Requests().size(), 2u);
}

TEST_F(HeartbeatTest, ValidateRetriesAndUnregisterDoesNot) {
  // Answers the first attempt with 503 and the second with 200. Validate succeeds after two
  // requests, and a body with unknown members does no harm.
  fake_.Script("GET", Path("auth/me"), {{.status = 503}, {.body = R"({"anything":1})"}});
  EXPECT_TRUE(Validate(client_, ctx_, Base(), key_).has_value());
  EXPECT_EQ(fake_.Requests("GET", Path("auth/me")).size(), 2u);
  // A refused key comes back as an HTTPError with its status, so callers can tell it from a
  // platform that is down.
  fake_.Answer("GET", Path("auth/me"), {.status = 401});
  EXPECT_EQ(Validate(client_, ctx_, Base(), key_).error().As<HTTPError>()->Status, 401);

  // The same 503 that Validate got over must end Unregister after one request.
  fake_.Answer("POST", Path("agents/unregister"), {.status = 503});
  EXPECT_FALSE(Unregister(client_, ctx_, Base(), key_).has_value());
  auto sent = fake_.Requests("POST", Path("agents/unregister"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, "");
  EXPECT_THAT(fake_.HeaderFaults(), IsEmpty());
}

TEST_F(HeartbeatTest, ReportUpdateRequest) {
  const std::string path =
      Path("agents/update-requests/3f2504e0-4f89-41d3-9a0c-0305e82c3301/status");
  fake_.Answer("POST", path, {.body = ""});
  // Fails on the id alone, before a URL is built, so it adds no request to the fake's list.
  EXPECT_EQ(ReportUpdateRequest(client_, ctx_, Base(), key_, "nope", {}).error().message(),
            "invalid update request id");

  // The reason is 511 + 2 + 87 = 600 bytes. The cut at 512 keeps the letters r and the first byte
  // of the two-byte character, which is no valid UTF-8 by itself.
  UpdateRequestStatus status{.State = "failed",
                             .Reason = std::string(511, 'r') + "\xc3\xa9" + std::string(87, 'x'),
                             .ReportedAt = base::Time::Date(2026, 1, 2)};
  // The id is in upper case while the fake answers on the lower-case path, so success shows that
  // the id was folded.
  ASSERT_TRUE(ReportUpdateRequest(client_, ctx_, Base(), key_,
                                  "3F2504E0-4F89-41D3-9A0C-0305E82C3301", status)
                  .has_value());
  const std::string body = OnlyRequest().body;
  EXPECT_EQ(body, R"({"state":"failed","reason_code":"","reason":")" + std::string(511, 'r') +
                      R"(\ufffd","running_version":"","target_version":"",)"
                      R"("reported_at":"2026-01-02T00:00:00Z"})");

  fake_.Answer("POST", path, {.status = 409});
  // kKeyID is the same UUID as in the path above, so the call meets the 409 answer. That refusal
  // must count as final. status still holds its full reason here, as the earlier call cut its own
  // copy.
  EXPECT_TRUE(UpdateRequestStatusTerminal(
      ReportUpdateRequest(client_, ctx_, Base(), key_, kKeyID, status).error()));
}

}  // namespace
}  // namespace corvane::cloud
