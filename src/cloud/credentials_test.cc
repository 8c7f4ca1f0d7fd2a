/*
 * Exercises the two operations that fetch a secret from the platform, the sealed credential
 * delivery and the DNS-01 delegation credential, against the fixture's fake platform. A typical
 * test gives the fake an answer for a path, calls Deliver or FetchDNS, then checks the parsed
 * result or the exact error, and in some cases the request that was sent. The body builders and
 * path helpers default to the same ids as the calls, so a case overrides just the part it is
 * about. The answer has to be set before the call that consumes it.
 */
#include "cloud/credentials.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/base64.h"
#include "cloud/endpoint_test_util.h"
#include "cloud/secret_answer.h"

namespace corvane::cloud {
namespace {

using testing::FakeAnswer;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::string_view kCredential = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
constexpr std::string_view kDelivery = "9b2f2c4e-2d7a-4b8e-9a51-6a1f0d3c2b10";
// Upper case on purpose: DNSPath and the expected DelegationID spell the same UUID in lower case,
// so a call with this value passes only if the operation lowers it both for the path and for the
// result.
constexpr std::string_view kDelegation = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
constexpr std::string_view kAssignment = "0a5b3c4d-1e2f-4a6b-8c7d-9e0f1a2b3c4d";

// Encodes n bytes counting up from 0xF8 and wrapping to 0 after 0xFF. The first six bytes, F8 to
// FD, encode as "-Pn6-_z9" in the URL alphabet and "+Pn6+/z9" in the standard one, so the two
// alphabets differ from the first character and a decoder for the wrong one cannot pass unnoticed.
std::string Blob(size_t n, base::Base64Alphabet alphabet = base::Base64Alphabet::kURL,
                 base::Base64Padding padding = base::Base64Padding::kUnpadded) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; i++) bytes[i] = static_cast<uint8_t>(0xF8 + i);  // '-' and '_' appear
  return base::EncodeBase64(bytes, alphabet, padding);
}

// The blob and the delivery id go into the JSON text unescaped, which lets a case place a raw
// escape sequence in the answer. The "unknown" member shows that extra members are tolerated, and
// "soon" that the expiry is handed on as text rather than parsed as a time.
std::string DeliveryBody(std::string_view blob, std::string_view delivery_id = kDelivery) {
  return fmt::format(
      R"({{"delivery_id":"{}","credential_id":"c-1","kind":"appliance","expires_at":"soon",)"
      R"("sealed":{{"schema":2,"suite":"x25519-hkdf-sha256-chacha20poly1305","key_id":"k1",)"
      R"("blob":"{}"}},"unknown":1}})",
      delivery_id, blob);
}

// The secret is a complete JSON literal, quotes included, so that a case can also answer with a
// number, null or an escaped string.
std::string DNSBody(std::string_view secret_literal, std::string_view delegation = kDelegation) {
  return fmt::format(R"({{"delegation_id":"{}","cname_target":"x.acme.example","secret":{},)"
                     R"("issued_at":"2026-03-01T11:59:00Z"}})",
                     delegation, secret_literal);
}

class CredentialsTest : public EndpointTest {
 protected:
  std::string DeliveryPath(std::string_view id = kCredential) const {
    return Path(fmt::format("agents/platform-credentials/{}/deliveries", id));
  }
  // Spelled out in lower case instead of being built from kDelegation; a request that kept the
  // caller's upper case would not match this path.
  std::string DNSPath() const {
    return Path("agents/dns-delegations/7c9e6679-7425-40de-944b-e07fc1f90ae7/credential");
  }
  // The one-letter values are distinct, so that the expected request body shows each field landing
  // under its own JSON name.
  base::Result<CredentialDelivery> Deliver(std::string_view id = kCredential) {
    return DeliverPlatformCredential(
        client_, ctx_, Base(), key_, id,
        {.AssignmentID = "a", .WorkflowID = "w", .StepID = "s", .RunID = "r", .SealingKeyID = "k"});
  }
  auto FetchDNS(std::string_view delegation = kDelegation, int64_t revision = 3) {
    return DNSDelegationCredential(
        client_, ctx_, Base(), key_, delegation,
        {.AssignmentID = std::string(kAssignment), .Revision = revision});
  }
};

TEST_F(CredentialsTest, DeliversASealedCredential) {
  fake_.Answer("POST", DeliveryPath(), {.body = DeliveryBody(Blob(40))});
  auto got = Deliver();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->DeliveryID, kDelivery);
  EXPECT_EQ(got->CredentialID, "c-1");
  EXPECT_EQ(got->Kind, "appliance");
  EXPECT_EQ(got->ExpiresAt, "soon");
  EXPECT_EQ(got->Schema, 2);
  EXPECT_EQ(got->Suite, "x25519-hkdf-sha256-chacha20poly1305");
  EXPECT_EQ(got->KeyID, "k1");
  ASSERT_EQ(got->Blob.size(), 40u);
  EXPECT_EQ(got->Blob.data()[0], 0xF8);
  // Clear must leave the blob empty, so the size and first byte are checked before it.
  got->Clear();
  EXPECT_TRUE(got->Blob.empty());

  testing::FakeRequest sent = OnlyRequest();
  EXPECT_EQ(sent.path, DeliveryPath()) << "the credential id keeps its letter case";
  EXPECT_EQ(sent.body, R"({"assignment_id":"a","workflow_id":"w","step_id":"s","run_id":"r",)"
                       R"("sealing_key_id":"k"})");
  EXPECT_THAT(fake_.HeaderFaults(), IsEmpty());
}

TEST_F(CredentialsTest, DeliveryAnswerChecks) {
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"padded blob",
       DeliveryBody(Blob(32, base::Base64Alphabet::kURL, base::Base64Padding::kPadded)), ""},
      {"31 bytes", DeliveryBody(Blob(31)), "the sealed credential is not base64url"},
      {"standard alphabet", DeliveryBody(Blob(40, base::Base64Alphabet::kStandard)),
       "the sealed credential is not base64url"},
      {"escaped blob", DeliveryBody("\\u0041" + Blob(40)),
       "the sealed credential is not base64url"},
      {"no blob", R"({"delivery_id":"9b2f2c4e-2d7a-4b8e-9a51-6a1f0d3c2b10"})",
       "the sealed credential is not base64url"},
      {"delivery id not a UUID", DeliveryBody(Blob(40), "d-1"), "the delivery id is not a UUID"},
      {"empty body", "", "invalid Corvane JSON response"},
      {"not JSON", "{\"delivery_id\":", "invalid Corvane JSON response"},
      {"kind a number", R"({"kind":5})", "invalid Corvane JSON response"},
      {"sealed an array", R"({"sealed":[]})", "invalid Corvane JSON response"},
  };
  for (const auto& c : cases) {
    fake_.Answer("POST", DeliveryPath(), {.body = c.body});
    auto got = Deliver();
    // The streamed message is evaluated only when the expectation fails, which is the only time
    // got holds an error to read.
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
}

TEST_F(CredentialsTest, DeliveryRefusals) {
  struct Case {
    int status;
    std::string body;
    std::string code;
    std::string text;
  };
  // The code comes from the body if a known one can be found there, even inside a sentence of
  // "error" or "detail"; the unknown code "x" does not stop that search. With an empty body the
  // status decides: 409 gives sealing-key-mismatch, 403 remote-credentials-off. A "code" of the
  // wrong type, 7, makes the whole body count for nothing, so the code named in its "error" is not
  // used. A detail is appended to the text unless it merely repeats the code, as "rate-limited"
  // does.
  const Case cases[] = {
      {409, R"({"error":"the key is sealing-key-unapproved for now"})", "sealing-key-unapproved",
       "the platform holds a changed sealing key for this agent that awaits approval on the host "
       "page (platform_credentials.update)"},
      {409, "", "sealing-key-mismatch",
       "the platform has pinned another sealing key for this agent; approve the current key on the "
       "host page"},
      {403, "", "remote-credentials-off",
       "the platform has not recorded this agent's remote_credentials opt-in yet (it is reported "
       "with the capabilities)"},
      {404, R"({"detail":"gone away"})", "not-found",
       "the platform credential is unknown, deleted, of another organization, or not named by an "
       "applied assignment of this agent: gone away"},
      {429, R"({"detail":"rate-limited"})", "rate-limited",
       "the platform rate-limited credential deliveries for this agent"},
      {403, R"({"code":"x","detail":"see sealing-key-mismatch"})", "sealing-key-mismatch",
       "the platform has pinned another sealing key for this agent; approve the current key on the "
       "host page: see sealing-key-mismatch"},
      {403, R"({"code":7,"error":"sealing-key-mismatch"})", "remote-credentials-off",
       "the platform has not recorded this agent's remote_credentials opt-in yet (it is reported "
       "with the capabilities)"},
  };
  for (const auto& c : cases) {
    fake_.Answer("POST", DeliveryPath(), {.status = c.status, .body = c.body, .retry_after = "30"});
    auto got = Deliver();
    ASSERT_FALSE(got.has_value()) << c.status << " " << c.body;
    // As gives a null pointer for an error of another type, so this assertion must come before the
    // fields are read.
    const auto* refused = got.error().As<CredentialDeliveryRefused>();
    ASSERT_NE(refused, nullptr) << got.error().message();
    EXPECT_EQ(refused->Status, c.status);
    EXPECT_EQ(refused->Code, c.code) << c.body;
    EXPECT_EQ(refused->RetryAfter, base::kSecond * 30);
    EXPECT_EQ(got.error().message(), c.text) << c.body;
  }
}

// The answer carries 400 characters and the error keeps the first 300, which bounds how much
// platform text reaches messages.
TEST_F(CredentialsTest, RefusalDetailIsCutTo300Characters) {
  fake_.Answer("POST", DeliveryPath(),
               {.status = 404, .body = R"({"detail":")" + std::string(400, 'd') + R"("})"});
  auto got = Deliver();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().As<CredentialDeliveryRefused>()->Detail, std::string(300, 'd'));
}

// A 500 is reported as HTTPError instead of the operation's own refusal type. The same Retry-After
// of 30 leads to different results: the delivery leaves the duration at zero, while the DNS
// operation reports 30 seconds. Two requests in total show that neither call was repeated.
TEST_F(CredentialsTest, OtherStatusesAreHTTPErrors) {
  fake_.Answer("POST", DeliveryPath(),
               {.status = 500, .body = R"({"detail":"boom"})", .retry_after = "30"});
  fake_.Answer("POST", DNSPath(),
               {.status = 500, .body = R"({"detail":"boom"})", .retry_after = "30"});
  auto delivery = Deliver();
  ASSERT_FALSE(delivery.has_value());
  const HTTPError* h = delivery.error().As<HTTPError>();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Status, 500);
  EXPECT_EQ(h->RetryAfter, base::Duration{});
  EXPECT_EQ(h->Detail, "boom");

  auto dns = FetchDNS();
  ASSERT_FALSE(dns.has_value());
  h = dns.error().As<HTTPError>();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->RetryAfter, base::kSecond * 30);
  EXPECT_EQ(fake_.Requests().size(), 2u) << "one attempt each";
}

TEST_F(CredentialsTest, AnswersReachTheObserver) {
  std::vector<std::pair<std::string, int>> seen;
  // The observer is given the route with "<id>" still in place, so identifiers do not reach it,
  // and it hears of failures such as 428 as well as successes.
  client_.observer.answered = [&seen](std::string_view route, int status) {
    seen.emplace_back(std::string(route), status);
  };
  fake_.Answer("POST", DeliveryPath(), {.status = 428, .body = ""});
  fake_.Answer("POST", DNSPath(), {.body = DNSBody(R"("s3cr3t")")});
  EXPECT_FALSE(Deliver().has_value());
  EXPECT_TRUE(FetchDNS().has_value());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{
                      {"agents/platform-credentials/<id>/deliveries", 428},
                      {"agents/dns-delegations/<id>/credential", 200}}));
}

// Malformed ids, a revision of 0 and a key containing a line break are refused locally. The list
// of requests is checked once at the end, so one request from any of these calls to the fake would
// fail the test.
TEST_F(CredentialsTest, ChecksBeforeAnyRequest) {
  EXPECT_EQ(Deliver("not-a-uuid").error().message(), "the platform credential id is not a UUID");
  EXPECT_EQ(FetchDNS("x").error().message(), "the DNS-01 delegation id is not a UUID");
  EXPECT_EQ(FetchDNS(kDelegation, 0).error().message(), "the assignment id or revision is invalid");
  base::SecretBuffer bad_key("crv_x\n");
  EXPECT_TRUE(DeliverPlatformCredential(client_, ctx_, Base(), bad_key, kCredential, {})
                  .error()
                  .Is(ErrInvalidCredential));
  EXPECT_FALSE(DeliverPlatformCredential(client_, ctx_, "http://127.0.0.1:1", key_, kCredential, {})
                   .has_value());
  EXPECT_THAT(fake_.Requests(), IsEmpty());
}

TEST_F(CredentialsTest, OversizedAnswer) {
  // One byte over the limit is enough to turn the answer into ErrInvalidResponse.
  fake_.Answer("POST", DeliveryPath(), {.body = std::string(kMaxCredentialAnswerBytes + 1, ' ')});
  EXPECT_TRUE(Deliver().error().Is(ErrInvalidResponse));
}

TEST_F(CredentialsTest, DNSCredential) {
  // "!" and "~" are the first and last visible ASCII characters, 0x21 and 0x7E, so this secret
  // touches both ends of that range.
  fake_.Answer("POST", DNSPath(), {.body = DNSBody(R"("s3cr3t~!")")});
  auto got = FetchDNS();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->DelegationID, "7c9e6679-7425-40de-944b-e07fc1f90ae7");
  EXPECT_EQ(got->CNAMETarget, "x.acme.example");
  EXPECT_EQ(got->Secret.view(), "s3cr3t~!");
  EXPECT_EQ(got->IssuedAt, base::Time::Date(2026, 3, 1, 11, 59, 0));
  EXPECT_EQ(OnlyRequest().body,
            R"({"assignment_id":"0a5b3c4d-1e2f-4a6b-8c7d-9e0f1a2b3c4d","revision":3})");
  got->Clear();
  EXPECT_TRUE(got->Secret.empty());
}

TEST_F(CredentialsTest, DNSCredentialAnswerChecks) {
  const std::string longest(kMaxDNSSecretBytes, 'a');
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // empty: accepted
  };
  // The longest secret accepted has exactly kMaxDNSSecretBytes characters; one more "a" is
  // refused. The escape case would read "abc" once decoded and is still refused, so a secret has
  // to appear literally in the answer. Spaces, non-ASCII bytes, an empty string and other JSON
  // types share the same message. Unlike the expiry of a delivery, "issued_at" is parsed, and a
  // bad time makes the whole answer invalid.
  const Case cases[] = {
      {"8192 characters", DNSBody("\"" + longest + "\""), ""},
      {"8193 characters", DNSBody("\"" + longest + "a\""),
       "the DNS-01 credential answer carries no usable secret"},
      {"escape", DNSBody(R"("ab\u0063")"), "the DNS-01 credential answer carries no usable secret"},
      {"space", DNSBody(R"("a b")"), "the DNS-01 credential answer carries no usable secret"},
      {"not ASCII", DNSBody("\"a\xc3\xa9\""),
       "the DNS-01 credential answer carries no usable secret"},
      {"empty", DNSBody(R"("")"), "the DNS-01 credential answer carries no usable secret"},
      {"number", DNSBody("12345"), "the DNS-01 credential answer carries no usable secret"},
      {"null", DNSBody("null"), "the DNS-01 credential answer carries no usable secret"},
      {"no delegation", DNSBody(R"("abc")", "nope"),
       "the DNS-01 credential answer names no delegation id"},
      {"bad time",
       R"({"delegation_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","secret":"a",)"
       R"("issued_at":"yesterday"})",
       "invalid Corvane JSON response"},
      {"array", "[]", "invalid Corvane JSON response"},
  };
  for (const auto& c : cases) {
    fake_.Answer("POST", DNSPath(), {.body = c.body});
    auto got = FetchDNS();
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
}

TEST_F(CredentialsTest, DNSRefusals) {
  struct Case {
    int status;
    std::string body;
    std::string code;
    std::string text;
    bool temporary;
  };
  // Codes are compared without regard to case: "Not-Found" is reported as "not-found". A 403
  // without a code keeps an empty Code and a general text naming the status, where a delivery
  // would fall back to remote-credentials-off. An empty 429 still becomes rate-limited, and it is
  // the one refusal in this table that is Temporary. As with deliveries, a detail equal to the
  // code is left out of the text.
  const Case cases[] = {
      {404, R"({"code":"assignment-finished"})", "assignment-finished",
       "the assignment is no longer live on the platform", false},
      {404, R"({"code":"Not-Found","detail":"gone"})", "not-found",
       "the platform does not know the Delegated DNS-01 record for this agent, or the assignment "
       "no "
       "longer names it: gone",
       false},
      {403, R"({"detail":"no"})", "",
       "the platform refused the DNS-01 credential request (HTTP 403): no", false},
      {409, R"({"code":"revision-mismatch","detail":"revision-mismatch"})", "revision-mismatch",
       "the assignment changed on the platform since this revision was received", false},
      {403, R"({"code":"dns01-disabled"})", "dns01-disabled",
       "DNS-01 for agents is turned off for this tenant on the platform", false},
      {429, "", "rate-limited",
       "the platform rate-limited DNS-01 credential requests for this agent", true},
  };
  for (const auto& c : cases) {
    fake_.Answer("POST", DNSPath(), {.status = c.status, .body = c.body});
    auto got = FetchDNS();
    ASSERT_FALSE(got.has_value());
    const auto* refused = got.error().As<DNSDelegationCredentialRefused>();
    ASSERT_NE(refused, nullptr) << got.error().message();
    EXPECT_EQ(refused->Code, c.code) << c.body;
    EXPECT_EQ(refused->Temporary(), c.temporary) << c.body;
    EXPECT_EQ(got.error().message(), c.text) << c.body;
  }
}

// Every buffer that held an answer is zero when released, whatever became of the answer.
TEST_F(CredentialsTest, AnswerBuffersAreWiped) {
  std::vector<std::vector<uint8_t>> seen;
  // The bytes are copied during the call because the span refers to a buffer that is about to be
  // released.
  SetWipedBufferHookForTesting([&seen](std::span<const uint8_t> buffer) {
    seen.emplace_back(buffer.begin(), buffer.end());
  });
  struct Case {
    std::string path;
    FakeAnswer answer;
  };
  const std::string secret = "\"" + std::string(100, 'S') + "\"";
  // Covers success, a bad id, a blob that is too short and error statuses for both operations,
  // since each outcome leaves the parsing at a different point and the wipe has to happen on all
  // of them.
  const Case cases[] = {
      {DeliveryPath(), {.body = DeliveryBody(Blob(64))}},
      {DeliveryPath(), {.body = DeliveryBody(Blob(64), "bad")}},
      {DeliveryPath(), {.body = DeliveryBody(Blob(20))}},
      {DeliveryPath(), {.status = 409, .body = R"({"error":"sealing-key-mismatch"})"}},
      {DNSPath(), {.body = DNSBody(secret)}},
      {DNSPath(), {.body = DNSBody(secret, "bad")}},
      {DNSPath(), {.status = 500, .body = DNSBody(secret)}},
  };
  for (const auto& c : cases) {
    fake_.Answer("POST", c.path, c.answer);
    seen.clear();
    if (c.path == DNSPath()) {
      (void)FetchDNS();
    } else {
      (void)Deliver();
    }
    // Exactly one buffer per answer, as long as the body: a second buffer would reveal an extra
    // copy of the secret, and a shorter one a part that was not wiped.
    ASSERT_EQ(seen.size(), 1u) << c.answer.body;
    EXPECT_EQ(seen[0].size(), c.answer.body.size());
    EXPECT_TRUE(std::all_of(seen[0].begin(), seen[0].end(), [](uint8_t b) { return b == 0; }))
        << c.answer.body;
  }
  // The hook refers to the local vector, so it must not outlive this test.
  SetWipedBufferHookForTesting(nullptr);
}

}  // namespace
}  // namespace corvane::cloud
