/*
 * Runs the list and issuance calls against a fake platform on which a fake private CA is
 * installed. Tests of the good path let the fake CA answer, so that real requests and certificates
 * go through the checks; tests of bad answers and refusals first put a canned answer on the route.
 * Most expectations compare the exact error message, and the typed payload where there is one.
 * Requests recorded by the fake show what was sent, and how often. One test at the end needs no
 * platform and looks only at the rate limit text.
 */
#include "cloud/private_ca.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/bind.h"
#include "base/strings.h"
#include "cloud/endpoint_test_util.h"
#include "cloud/errors.h"
#include "config/ip_literal.h"
#include "privateca/issued.h"
#include "privateca/key.h"
#include "testing/fake_private_ca.h"

namespace corvane::cloud {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr std::string_view kListRoute = "/api/v1/private-cas/agent/all";

// The cast to unsigned char is needed because toupper is undefined for negative values other than
// EOF, which a plain char can hold.
std::string Upper(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// One moment serves as the client's clock, the fake CA's time and the time given to
// ValidateIssued, so validity does not depend on the day the tests run.
const base::Time kNow = base::Time::Date(2026, 3, 1, 12, 0, 0);

// Sets up each test with the clock at kNow and the fake CA's routes on the platform. ca_ is a
// member, so it is already built when the constructor body installs it. After each test, TearDown
// fails it if the platform found fault with the headers of a request.
class PrivateCATest : public EndpointTest {
 protected:
  PrivateCATest() {
    clock_.Set(kNow);
    ca_.Install(fake_);
  }
  void TearDown() override { EXPECT_THAT(fake_.HeaderFaults(), IsEmpty()); }

  // IssuePrivateCA lowers the id it puts in the path, so looking up requests by this route relies
  // on the fake's id being in lower case.
  std::string IssueRoute() const { return "/api/v1/private-cas/" + ca_.options().id + "/issue"; }

  // A key and request for `names`, and the issuance request that carries it.
  struct Prepared {
    privateca::PrivateKey key;
    std::vector<uint8_t> csr;
    PrivateCAIssueRequest request;
  };
  Prepared Prepare(std::vector<std::string> dns, std::string profile) {
    // EXPECT is used in this helper because the ASSERT macros return without a value and so cannot
    // stand in a function that returns one.
    auto key = privateca::GenerateKey("ec256");
    EXPECT_TRUE(key.has_value());
    auto csr = privateca::CSR(*key, dns, {}, false);
    EXPECT_TRUE(csr.has_value());
    // Built while csr still holds the request bytes; they are moved into the result only
    // afterwards.
    PrivateCAIssueRequest request{.CSRPEM = privateca::CSRPEM(*csr),
                                  .Profile = std::move(profile),
                                  .SANs = privateca::SANs(dns, {}),
                                  .Hostname = "agent-host"};
    return {std::move(*key), std::move(*csr), std::move(request)};
  }

  base::Result<std::vector<privateca::CA>> List() {
    return PrivateCAs(client_, ctx_, fake_.Origin(), key_);
  }

  testing::FakePrivateCA ca_{{.now = kNow}};
};

TEST_F(PrivateCATest, ListsValidatedCAs) {
  auto cas = List();
  ASSERT_TRUE(cas.has_value()) << cas.error().message();
  ASSERT_EQ(cas->size(), 1u);
  EXPECT_EQ((*cas)[0].ID, ca_.options().id);
  EXPECT_EQ((*cas)[0].DisplayName(), "Test Private CA");
  // A SHA-256 digest has 32 bytes, which makes 64 hex digits.
  EXPECT_EQ((*cas)[0].FingerprintSHA256.size(), 64u);

  // A JSON null in place of the array counts as an empty list, not as a malformed answer.
  fake_.Answer("GET", std::string(kListRoute), {.body = "null"});
  cas = List();
  ASSERT_TRUE(cas.has_value());
  EXPECT_THAT(*cas, IsEmpty());
}

TEST_F(PrivateCATest, RefusesTheWholeList) {
  const std::string record = ca_.RecordJSON();
  // Only the id is put in upper case; the rest of the record stays as it was, so the id's letter
  // case is the sole difference between the two entries.
  const std::string same_in_upper_case = [&] {
    std::string r = record;
    const std::string id = ca_.options().id;
    r.replace(r.find(id), id.size(), Upper(id));
    return r;
  }();
  // Builds a JSON array of n empty objects: 3 gives [{},{},{}]. Such entries hold no id, so the
  // size message for 201 of them also shows that the count is judged before the entries are
  // validated.
  auto empty_entries = [](int n) {
    std::string list = "[";
    for (int i = 0; i < n; i++) list += i ? ",{}" : "{}";
    return list + "]";
  };
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  };
  // 201 is one more than kMaxPrivateCAs. In the case with one invalid entry the first record is
  // good, yet no part of the list is returned.
  const std::vector<Case> cases = {
      {"201 entries", empty_entries(201), "Private CA list exceeds the supported size"},
      {"100000 entries", empty_entries(100000), "Private CA list exceeds the supported size"},
      {"an object", "{}", "invalid Corvane JSON response"},
      {"one invalid",
       "[" + record + R"(,{"id":"0b2e4c6a-1d3f-4a5b-8c7d-9e0f1a2b3c4d","mode":"root"}])",
       "invalid Private CA entry from Corvane: CA mode is unknown"},
      {"duplicate", "[" + record + "," + record + "]", "duplicate Private CA entry from Corvane"},
      {"duplicate in another case", "[" + record + "," + same_in_upper_case + "]",
       "duplicate Private CA entry from Corvane"},
  };
  for (const Case& c : cases) {
    fake_.Answer("GET", std::string(kListRoute), {.body = c.body});
    auto cas = List();
    ASSERT_FALSE(cas.has_value()) << c.name;
    EXPECT_EQ(cas.error().message(), c.want) << c.name;
  }
}

TEST_F(PrivateCATest, ListRefusals) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  // The 403 with an empty body has no detail and so falls back to the text with the status, while
  // the 404 text leaves out the detail it was given.
  const std::vector<Case> cases = {
      {403, R"({"detail":"upgrade your plan"})",
       "Corvane Private CA is not available to this agent: upgrade your plan"},
      {403, "", "Corvane Private CA is unavailable (HTTP 403)"},
      {404, R"({"detail":"x"})", "this Corvane platform does not offer Private CA issuance"},
  };
  for (const Case& c : cases) {
    fake_.Answer("GET", std::string(kListRoute), {.status = c.status, .body = c.body});
    auto cas = List();
    ASSERT_FALSE(cas.has_value());
    EXPECT_EQ(cas.error().message(), c.want);
    const auto* refusal = cas.error().As<PrivateCAAvailability>();
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->Status, c.status);
  }
  // A status outside 403 and 404 says nothing about availability, so the HTTPError comes back
  // without being turned into the typed refusal.
  fake_.Answer("GET", std::string(kListRoute), {.status = 400});
  auto cas = List();
  ASSERT_FALSE(cas.has_value());
  EXPECT_EQ(cas.error().As<PrivateCAAvailability>(), nullptr);
  EXPECT_NE(cas.error().As<HTTPError>(), nullptr);
}

// The whole path: a real request, signed by the fake's issuing CA, checked against the listed CA.
TEST_F(PrivateCATest, IssuedCertificatePassesTheChecks) {
  auto cas = List();
  ASSERT_TRUE(cas.has_value());
  const privateca::CA& ca = cas->front();
  // The empty profile comes last, so its request is the fourth one recorded and can be inspected
  // below as sent[3].
  for (std::string profile : {"server", "client", "both", ""}) {
    SCOPED_TRACE(profile);
    Prepared p = Prepare({"www.example.test", "api.example.test"}, profile);
    // The id is passed in upper case to show that both the path and the returned CAID are lowered.
    // IssuePrivateCA takes the request by value, so p.request keeps its empty profile after the
    // call.
    auto issued = IssuePrivateCA(client_, ctx_, fake_.Origin(), key_, Upper(ca.ID), p.request);
    ASSERT_TRUE(issued.has_value()) << issued.error().message();
    EXPECT_EQ(issued->CAID, ca.ID);
    auto result = privateca::ValidateIssued(*issued, ca, p.csr,
                                            {"www.example.test", "api.example.test"}, {}, kNow);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->Facts.Subject, "www.example.test");
    base::Status profile_ok = privateca::CheckIssuedProfile(*issued, profile);
    EXPECT_TRUE(profile_ok.has_value()) << profile_ok.error().message();
  }

  // The body as sent: the profile filled in, the name list, and no validity when 0.
  const std::vector<testing::FakeRequest> sent = fake_.Requests("POST", IssueRoute());
  // One request for each profile in the loop. They are found under the lower-case route although
  // the id was passed in upper case.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_THAT(sent[3].body, HasSubstr(R"("profile":"server")"));
  EXPECT_THAT(sent[3].body, HasSubstr(R"("sans":["www.example.test","api.example.test"])"));
  EXPECT_THAT(sent[3].body, HasSubstr(R"("hostname":"agent-host")"));
  EXPECT_THAT(sent[3].body, Not(HasSubstr("validity_days")));
}

TEST_F(PrivateCATest, ProfileTheCADidNotApply) {
  // The second CA has an id of its own, and so its own issue route beside that of ca_. It applies
  // the server profile whatever the request asks for.
  testing::FakePrivateCA server_only(
      {.now = kNow, .id = "0b2e4c6a-1d3f-4a5b-8c7d-9e0f1a2b3c4d", .forced_profile = "server"});
  server_only.Install(fake_);
  Prepared p = Prepare({"client.example.test"}, "client");
  auto issued =
      IssuePrivateCA(client_, ctx_, fake_.Origin(), key_, server_only.options().id, p.request);
  // The issuance itself succeeds, since IssuePrivateCA does not compare profiles; the mismatch is
  // left for CheckIssuedProfile to find.
  ASSERT_TRUE(issued.has_value()) << issued.error().message();
  auto checked = privateca::CheckIssuedProfile(*issued, "client");
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message(),
            "the CA issued profile \"server\", but \"client\" was requested");
  // Claiming the requested profile does not hide the certificate's usage.
  issued->Profile = "client";
  checked = privateca::CheckIssuedProfile(*issued, "client");
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message(),
            "the issued certificate is not valid for TLS client authentication, which its "
            "profile requires");
}

TEST_F(PrivateCATest, RequestChecksBeforeSending) {
  Prepared p = Prepare({"www.example.test"}, "server");
  // An id with path segments in it must fail as an id, before a route is built from it.
  auto issued = IssuePrivateCA(client_, ctx_, fake_.Origin(), key_, "../agent/all", p.request);
  ASSERT_FALSE(issued.has_value());
  EXPECT_EQ(issued.error().message(), "invalid Private CA id");
  // The CA id is valid in this second call, so the check that refuses it is the one for the PEM
  // marker.
  p.request.CSRPEM = "MIIB...";
  issued = IssuePrivateCA(client_, ctx_, fake_.Origin(), key_, ca_.options().id, p.request);
  ASSERT_FALSE(issued.has_value());
  EXPECT_EQ(issued.error().message(), "a PEM certificate request is required");
  EXPECT_THAT(fake_.Requests("POST", IssueRoute()), IsEmpty());
}

TEST_F(PrivateCATest, HostnameIsCutToWholeCharacters) {
  Prepared p = Prepare({"www.example.test"}, "server");
  std::string accented;
  // Each é takes two bytes in UTF-8. The 128th would bring the total to 256, over the limit of
  // 255, so 127 characters are kept and one byte of the limit stays unused.
  for (int i = 0; i < 200; i++) accented += "é";  // 400 bytes
  struct Case {
    std::string hostname;
    std::string sent;
  };
  std::string accented_cut;
  for (int i = 0; i < 127; i++) accented_cut += "é";  // 254 bytes
  // The 255-byte name sits exactly on the limit and must pass whole; 300 one-byte characters are
  // cut to exactly 255.
  const Case cases[] = {
      {std::string(255, 'h'), std::string(255, 'h')},
      {std::string(300, 'h'), std::string(255, 'h')},
      {accented, accented_cut},
  };
  for (const Case& c : cases) {
    p.request.Hostname = c.hostname;
    auto issued = IssuePrivateCA(client_, ctx_, fake_.Origin(), key_, ca_.options().id, p.request);
    ASSERT_TRUE(issued.has_value()) << issued.error().message();
    // The fake CA's answer carries the hostname it received as the requester label, so this
    // compares what went over the wire.
    EXPECT_EQ(issued->RequesterLabel, c.sent);
  }
}

TEST_F(PrivateCATest, AnswerIdentityChecks) {
  const std::string route = IssueRoute();
  auto answer = [&](std::string_view id, std::string_view ca_id, std::string_view pem,
                    std::string_view not_after) {
    // Doubled braces are fmt's way to write a literal brace; each single pair takes one argument.
    return fmt::format(
        R"({{"id":"{}","ca_id":"{}","certificate_pem":"{}","not_after":"{}","profile":"server"}})",
        id, ca_id, pem, not_after);
  };
  const std::string id = "7d0f7c8e-9a4b-4c2d-8e1f-3a5b6c7d8e9f";
  const std::string pem = "-----BEGIN CERTIFICATE-----";
  const std::string end = "2026-06-01T00:00:00Z";
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  };
  // An empty want means that the answer is accepted. The accepted case holds just a PEM header
  // line, because IssuePrivateCA asks only that the certificate text is not blank. In the blank
  // case the C++ literal yields the JSON escape for a newline, so the decoded text is a space and
  // a newline, which TrimSpace reduces to nothing.
  const std::vector<Case> cases = {
      {"CA id in upper case", answer(id, Upper(ca_.options().id), pem, end), ""},
      {"another CA", answer(id, "0b2e4c6a-1d3f-4a5b-8c7d-9e0f1a2b3c4d", pem, end),
       "invalid issuance response from Corvane"},
      {"id not a UUID", answer("issuance-1", ca_.options().id, pem, end),
       "invalid issuance response from Corvane"},
      {"blank certificate", answer(id, ca_.options().id, " \\n", end),
       "invalid issuance response from Corvane"},
      {"no end of validity",
       R"({"id":")" + id + R"(","ca_id":")" + ca_.options().id + R"(","certificate_pem":"x"})",
       "invalid issuance response from Corvane"},
      {"not JSON", "<html>", "invalid Corvane JSON response"},
  };
  Prepared p = Prepare({"www.example.test"}, "server");
  for (const Case& c : cases) {
    fake_.Answer("POST", route, {.body = c.body});
    auto issued = IssuePrivateCA(client_, ctx_, fake_.Origin(), key_, ca_.options().id, p.request);
    EXPECT_EQ(issued ? "" : issued.error().message(), c.want) << c.name;
    if (issued) {
      EXPECT_EQ(issued->CAID, ca_.options().id) << c.name;
    }
  }
}

TEST_F(PrivateCATest, RefusedIssuance) {
  struct Case {
    int status;
    std::string body;
    std::string retry_after;
    std::string want;
    bool temporary;
  };
  // The 429 case sends 90 seconds, shown as 1m30s, and its detail must not appear in the text. The
  // 500 and the 400 share the general message but differ in whether a retry may help; the 400 has
  // no detail, so nothing follows the status.
  const std::vector<Case> cases = {
      {403, R"({"detail":"plan expired"})", "",
       "Corvane Private CA is no longer available to this agent: plan expired", false},
      {404, "", "",
       "the CA is not available to this agent's organization (it may have been deleted)", false},
      {409, R"({"detail":"rotating"})", "", "the CA cannot issue right now: rotating", true},
      {422, R"({"detail":"key too small"})", "",
       "the CA rejected the certificate request: key too small", false},
      {429, R"({"detail":"slow down"})", "90",
       "the Corvane rate limit for this API key was reached; retry after 1m30s (rateLimited)",
       true},
      {500, R"({"detail":"boom"})", "", "Corvane refused the certificate request (HTTP 500): boom",
       true},
      {400, "", "", "Corvane refused the certificate request (HTTP 400)", false},
  };
  Prepared p = Prepare({"www.example.test"}, "server");
  for (const Case& c : cases) {
    fake_.Answer("POST", IssueRoute(),
                 {.status = c.status, .body = c.body, .retry_after = c.retry_after});
    // The platform keeps its record of requests from earlier cases, so the attempts of this one
    // are counted as a difference.
    const size_t before = fake_.Requests("POST", IssueRoute()).size();
    auto issued = IssuePrivateCA(client_, ctx_, fake_.Origin(), key_, ca_.options().id, p.request);
    ASSERT_FALSE(issued.has_value());
    EXPECT_EQ(issued.error().message(), c.want);
    const auto* refusal = issued.error().As<PrivateCAIssueError>();
    ASSERT_NE(refusal, nullptr) << c.status;
    EXPECT_EQ(refusal->Status, c.status);
    EXPECT_EQ(refusal->Temporary(), c.temporary) << c.status;
    // One attempt, whatever the status.
    EXPECT_EQ(fake_.Requests("POST", IssueRoute()).size() - before, 1u) << c.status;
  }
}

TEST(PrivateCAIssueErrorTest, RateLimitTextRoundsToWholeSeconds) {
  struct Case {
    base::Duration retry_after;
    std::string shown;
  };
  // 89600 ms leaves a rest of 600 ms and goes up to 90 s; 89400 ms leaves 400 ms and stays at 89
  // s. Exactly half a second rounds up, one millisecond less rounds down to zero.
  const Case cases[] = {
      {base::kMillisecond * 89600, "1m30s"},
      {base::kMillisecond * 89400, "1m29s"},
      {base::kMillisecond * 500, "1s"},
      {base::kMillisecond * 499, "0s"},
      {base::Duration(), "0s"},
      {base::kHour, "1h0m0s"},
  };
  for (const Case& c : cases) {
    PrivateCAIssueError e{.Status = 429, .Detail = "ignored", .RetryAfter = c.retry_after};
    EXPECT_EQ(e.Error(), "the Corvane rate limit for this API key was reached; retry after " +
                             c.shown + " (rateLimited)");
  }
}

}  // namespace
}  // namespace corvane::cloud
