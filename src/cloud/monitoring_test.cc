/*
 * Drives the monitoring calls against a fake platform and checks both what they return and what
 * they sent. Each test first sets the answers of a route, then makes the call with the fixture's
 * client, context and key, then compares the result or the exact error text and often the recorded
 * request too. The fake keeps recording for the whole test, so request counts are either running
 * totals or differences from a count taken before the call. Most of the tables sit right on a
 * limit, with one value that passes and the next one that is refused.
 */
#include "cloud/monitoring.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "cloud/endpoint_test_util.h"

namespace corvane::cloud {
namespace {

using ::testing::ElementsAre;
using testing::FakeAnswer;
using ::testing::IsEmpty;
using testing::JSONArray;
using testing::MakeEntries;
using testing::PageOptions;
using testing::ServeIdentity;
using testing::ServePages;

// Digits only, so lower-casing leaves it unchanged; in the scope check it is the organization that
// shows the case folding.
constexpr std::string_view kTenant = "11111111-2222-4333-8444-555555555555";
// Upper case on purpose: a scope must come back lower-cased while the policy query keeps this
// spelling, and the two could not be told apart with a lower-case value.
constexpr std::string_view kOrg = "6F1C2B1E-0D43-4E1A-9A57-2C0F7B3E9D10";
// A well-formed lease token that also serves as a second organization ID, different from kOrg, in
// the ignored-certificate cases.
constexpr std::string_view kLease = "9b2f2c4e-2d7a-4b8e-9a51-6a1f0d3c2b10";

// The index goes into both ID and source, so the entries of a long list are all different.
std::string Monitor(size_t i) {
  return fmt::format(R"({{"id":"m{}","source":"http://crl.example/{}.crl","source_kind":"url"}})",
                     i, i);
}

std::string Template(size_t i) { return fmt::format(R"({{"template_name":"T{}"}})", i); }

// Counts from 1 and pads to twelve digits, so index 0 gives the ID ending in 000000000001 that
// some tests spell out as a literal.
std::string EndpointID(size_t i) { return fmt::format("00000000-0000-4000-8000-{:012d}", i + 1); }

// The arguments are pasted into the JSON unescaped and unchecked. That lets a test send a port of
// 65536 or a malformed host, but a quote or backslash in an argument would break the JSON itself.
std::string Row(size_t i, std::string_view expires, std::string_view host = "app.example.com",
                int port = 443) {
  return fmt::format(R"({{"id":"{}","hostname":"{}","port":{},"label":"l","lease_token":"{}",)"
                     R"("lease_expires_at":"{}"}})",
                     EndpointID(i), host, port, kLease, expires);
}

// The member initializers call Path() while the fixture is being constructed, before googletest
// runs SetUp(), so Path() must not depend on anything prepared there.
class MonitoringTest : public EndpointTest {
 protected:
  const std::string monitors_ = Path("crl-monitors/agent/all");
  const std::string templates_ = Path("adcs-templates/agent/all");
  const std::string ignored_ = Path("trusted-cas/ignored.json");
  const std::string claim_ = Path("internal-endpoints/claim");
  // The server's Date in the fake's answers.
  const std::string server_date_ = "Sun, 01 Mar 2026 12:00:00 GMT";
};

// A full page does not tell whether more entries follow, so the client asks again until it gets a
// short page, a 404 or an error. A later page that fails with anything else discards the entries
// already gathered.
TEST_F(MonitoringTest, CrlMonitorPaging) {
  struct Case {
    std::string name;
    size_t entries;
    PageOptions options;
    size_t want;        // entries returned
    size_t requests;    // pages asked for
    std::string error;  // or empty
  };
  // With 500 entries a page, 700 entries take two requests: 500, then 200, which is short and ends
  // the list. The limit of 20000 is 40 full pages; the client still asks for a 41st, where a 404
  // ends the list normally and another full page makes 20500 entries and the limit error.
  const Case cases[] = {
      {"one full page then 404", 500, {.end_status = 404}, 500, 2, ""},
      {"short page ends the list", 499, {}, 499, 1, ""},
      {"two pages", 700, {}, 700, 2, ""},
      {"empty list", 0, {}, 0, 1, ""},
      {"404 on the first page", 0, {.end_status = 404}, 0, 1, ""},
      {"40 full pages then 404", 20000, {.end_status = 404}, 20000, 41, ""},
      {"41 full pages", 20500, {}, 0, 41, "CRL monitor list limit exceeded"},
      {"a refused second page",
       800,
       {.fault_offset = 500, .fault_status = 403},
       0,
       2,
       "Corvane HTTP 403"},
  };
  for (const auto& c : cases) {
    ServePages(fake_, monitors_, MakeEntries(c.entries, Monitor), c.options);
    // Earlier cases have already left requests in the fake, so only the difference belongs to this
    // one.
    const size_t before = fake_.Requests().size();
    auto got = CrlMonitors(client_, ctx_, Base(), key_);
    EXPECT_EQ(fake_.Requests().size() - before, c.requests) << c.name;
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
      continue;
    }
    // googletest evaluates the streamed message only when the assertion fails, so error() is not
    // called on a successful result.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->size(), c.want) << c.name;
  }
  // The oldest recorded request is the first page of the first case, which shows the starting
  // offset and that the limit sent equals kPageSize.
  auto first = fake_.Requests("GET", monitors_).front();
  EXPECT_EQ(first.query, "offset=0&limit=500");
  EXPECT_THAT(fake_.HeaderFaults(), IsEmpty());
}

// Each entry is served after a good one, so an error also shows that the good entry is not
// returned alone.
TEST_F(MonitoringTest, CrlMonitorEntryChecks) {
  struct Case {
    std::string entry;
    std::string error;  // empty: accepted
  };
  // U+0085 passes because only characters below U+0020 and U+007F itself count as control
  // characters. The lengths are one byte over the limits, 129 against 128 and 2049 against 2048.
  // The last entry has both a bad source and a bad kind and must give the source error, which
  // fixes the order of the two checks.
  const Case cases[] = {
      {R"({"id":"m","source":"x","source_kind":"file","label":"a\u0085b"})", ""},
      {R"({"id":"m","source":"x","source_kind":"URL"})", "invalid CRL monitor source kind"},
      {R"({"id":"m","source":"x","source_kind":"url","label":"a\tb"})",
       "invalid CRL monitor entry"},
      {R"({"id":"m","source":"x","source_kind":"url","agent_computer_name":"\u007f"})",
       "invalid CRL monitor entry"},
      {R"({"id":"  ","source":"x","source_kind":"url"})", "invalid CRL monitor entry"},
      {R"({"id":")" + std::string(129, 'i') + R"(","source":"x","source_kind":"url"})",
       "invalid CRL monitor entry"},
      {R"({"id":"m","source":" ","source_kind":"url"})", "invalid CRL monitor source"},
      {R"({"id":"m","source":")" + std::string(2049, 's') + R"(","source_kind":"url"})",
       "invalid CRL monitor source"},
      {R"({"id":"m","source":"a\nb","source_kind":"bad"})", "invalid CRL monitor source"},
  };
  for (const auto& c : cases) {
    ServePages(fake_, monitors_, {Monitor(1), c.entry});
    auto got = CrlMonitors(client_, ctx_, Base(), key_);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.entry << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.entry;
      EXPECT_EQ(got.error().message(), c.error) << c.entry;
    }
  }
}

TEST_F(MonitoringTest, AdcsTemplates) {
  struct Case {
    std::string name;
    bool ok;
  };
  // 255 bytes is the longest name accepted. A name of blanks is refused just like an empty one.
  const Case cases[] = {
      {std::string(255, 'n'), true},
      {std::string(256, 'n'), false},
      {"   ", false},
      {"", false},
  };
  for (const auto& c : cases) {
    ServePages(fake_, templates_,
               {Template(0), fmt::format(R"({{"template_name":"{}"}})", c.name)});
    auto got = AdcsTemplates(client_, ctx_, Base(), key_);
    // The length identifies the case; the name itself would be blank or hundreds of letters long.
    EXPECT_EQ(got.has_value(), c.ok) << c.name.size();
    if (!c.ok) {
      EXPECT_EQ(got.error().message(), "invalid AD CS template name");
    }
  }
  // 41 full pages, one more than the 20000 entries allowed, give this list its own limit error.
  ServePages(fake_, templates_, MakeEntries(20500, Template));
  EXPECT_EQ(AdcsTemplates(client_, ctx_, Base(), key_).error().message(),
            "AD CS template list limit exceeded");
}

TEST_F(MonitoringTest, CrlReports) {
  // The answers are used in order: the 503 must be retried for the call to reach the
  // acknowledgement.
  fake_.Script("POST", Path("crl-monitors/report"),
               {{.status = 503},
                {.body = R"({"id":"r","status":"ok","origin":"o","crl_changed":true,)"
                         R"("revoked_wanted":true})"}});
  crl::Report report{.source = "http://crl.example/a.crl", .status = "ok"};
  auto ack = ReportCrl(client_, ctx_, Base(), key_, report);
  ASSERT_TRUE(ack.has_value()) << ack.error().message();
  EXPECT_TRUE(ack->CrlChanged);
  EXPECT_TRUE(ack->RevokedWanted);
  // The body must be the plain serialization of the report, with no wrapper or added field.
  EXPECT_EQ(fake_.Requests().back().body, base::json::Marshal(report));
  EXPECT_EQ(fake_.Requests().size(), 2u) << "retried";

  fake_.Answer("POST", Path("crl-monitors/report/revoked"),
               {.body = R"({"status":"stored","accepted":2,"synced":true})"});
  crl::RevokedUpload upload{.source = "s", .crl_sha256 = "h", .total = 2, .final = true};
  auto revoked = ReportCrlRevoked(client_, ctx_, Base(), key_, upload);
  ASSERT_TRUE(revoked.has_value());
  EXPECT_EQ(revoked->Accepted, 2);
  EXPECT_TRUE(revoked->Synced);
  EXPECT_EQ(fake_.Requests().back().body, base::json::Marshal(upload));
  EXPECT_THAT(fake_.HeaderFaults(), IsEmpty());
}

// The call needs the identity behind the key before it can ask for a policy: the tenant and
// organization come from there, or the organization from the configuration when the key covers the
// whole tenant. Both then form the scope.
TEST_F(MonitoringTest, IgnoredCertificates) {
  const std::string fp(64, 'a');
  const std::string other(64, 'b');
  struct Case {
    std::string name;
    std::string tenant;
    bool all;
    std::vector<std::string> orgs;
    std::string selected;
    std::string policy;  // answer of the policy route
    std::string error;   // empty: accepted
    std::vector<std::string> want;
  };
  // In the first case the padded upper-case fingerprint is trimmed and lower-cased, which makes it
  // equal to the second entry, so three entries give two fingerprints in their first-seen order.
  // An empty array is a valid policy, but null is refused. The 50001 entries all hold the same
  // fingerprint, so the limit must count entries as received, before duplicates are dropped.
  const Case cases[] = {
      {"organization key",
       std::string(kTenant),
       false,
       {std::string(kOrg)},
       "",
       JSONArray({R"({"fingerprint_sha256":"  )" + std::string(64, 'A') + R"( "})",
                  R"({"fingerprint_sha256":")" + fp + R"("})",
                  R"({"fingerprint_sha256":")" + other + R"("})"}),
       "",
       {fp, other}},
      {"configured organization differs in case only",
       std::string(kTenant),
       false,
       {std::string(kOrg)},
       base::ToLowerASCII(kOrg),
       "[]",
       "",
       {}},
      {"configured organization differs",
       std::string(kTenant),
       false,
       {std::string(kOrg)},
       std::string(kLease),
       "[]",
       "the configured policy organization differs from the API key's organization",
       {}},
      {"tenant-wide key without a selection",
       std::string(kTenant),
       true,
       {},
       "",
       "[]",
       "select the certificate-reporting organization for this tenant-wide API key, or use an "
       "organization-scoped key",
       {}},
      {"tenant-wide key with a selection",
       std::string(kTenant),
       true,
       {},
       std::string(kOrg),
       "[]",
       "",
       {}},
      {"two organizations",
       std::string(kTenant),
       false,
       {std::string(kOrg), std::string(kLease)},
       "",
       "[]",
       "the API key must identify one organization for certificate reporting",
       {}},
      {"no tenant",
       "",
       false,
       {std::string(kOrg)},
       "",
       "[]",
       "the API key did not identify a tenant for ignored-certificate policy",
       {}},
      {"null policy",
       std::string(kTenant),
       false,
       {std::string(kOrg)},
       "",
       "null",
       "ignored-certificate policy must be a JSON array",
       {}},
      {"bad fingerprint",
       std::string(kTenant),
       false,
       {std::string(kOrg)},
       "",
       R"([{"fingerprint_sha256":"abc"}])",
       "invalid ignored-certificate fingerprint",
       {}},
      {"too many",
       std::string(kTenant),
       false,
       {std::string(kOrg)},
       "",
       JSONArray(
           MakeEntries(50001, [&](size_t) { return R"({"fingerprint_sha256":")" + fp + "\"}"; })),
       "ignored-certificate policy entry limit exceeded",
       {}},
  };
  for (const auto& c : cases) {
    ServeIdentity(fake_, c.tenant, c.all, c.orgs);
    fake_.Answer("GET", ignored_, {.body = c.policy});
    auto got = IgnoredCertificates(client_, ctx_, Base(), key_, c.selected);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    // Every accepted case resolves to kOrg, either from the key or from the selection, so one
    // expected scope fits them all.
    EXPECT_EQ(got->Scope, base::ToLowerASCII(std::string(kTenant) + "/" + std::string(kOrg)))
        << c.name;
    EXPECT_EQ(got->Fingerprints, c.want) << c.name;
    // The query carries the organization as the identity spells it, even where the configured one
    // is lower case. Only a tenant-wide key sends the configured value.
    EXPECT_EQ(fake_.Requests().back().query,
              "organization=" + (c.all ? c.selected : std::string(kOrg)));
  }
  EXPECT_THAT(fake_.HeaderFaults(), IsEmpty());
}

TEST_F(MonitoringTest, ClaimRebasesLeases) {
  // The agent's clock runs 5 minutes ahead of the server.
  clock_.Set(base::Time::Date(2026, 3, 1, 12, 5, 0));
  fake_.Answer("POST", claim_,
               {.body = JSONArray({Row(0, "2026-03-01T12:10:00Z"),
                                   Row(1, "2026-03-01T13:00:00Z", "10.0.0.1", 8443),
                                   Row(2, "2026-03-01T12:00:01Z", "::1")}),
                .date = server_date_});
  auto got = Claim(client_, ctx_, Base(), key_, "host-1");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  // Sent as 12:10 against a server time of 12:00, the lease has 10 minutes left; added to the
  // agent's 12:05 that makes 12:15. Comparing the sent expiry with the agent's clock directly
  // would leave only 5.
  EXPECT_EQ((*got)[0].LeaseExpiresAt, base::Time::Date(2026, 3, 1, 12, 15, 0));
  // Exactly one hour remains, the longest lease allowed, so it is still accepted. The third row
  // tests the other end with one second left.
  EXPECT_EQ((*got)[1].LeaseExpiresAt, base::Time::Date(2026, 3, 1, 13, 5, 0));
  EXPECT_EQ((*got)[1].Port, 8443);
  EXPECT_EQ(OnlyRequest().body, R"({"computer_name":"host-1"})");

  // This expiry lies almost eight hours ahead of the agent's clock and is still accepted, because
  // the one-hour limit is only applied when there is a server date to measure from.
  fake_.Answer("POST", claim_, {.body = JSONArray({Row(0, "2026-03-01T20:00:00Z")})});
  auto undated = Claim(client_, ctx_, Base(), key_, "host-1");
  ASSERT_TRUE(undated.has_value()) << undated.error().message();
  EXPECT_EQ((*undated)[0].LeaseExpiresAt, base::Time::Date(2026, 3, 1, 20, 0, 0))
      << "without a server date the lease stays as sent";
}

// Each bad batch must be refused whole, and the error text tells which group of checks caught it:
// batch size, the fields of a row, the remaining lease time or the form of the host.
TEST_F(MonitoringTest, ClaimBatchChecks) {
  const std::string ok_expiry = "2026-03-01T12:10:00Z";
  struct Case {
    std::string name;
    std::string body;
    std::string error;
  };
  // 21 rows are one over kMaxManagedBatch. The year 1 expiry counts as a missing field, not as a
  // lease that has run out. An expiry equal to the server date leaves zero time, which is refused
  // because the remainder must be more than zero. A host of 254 characters fails as a field, while
  // a wildcard or a blank inside a name fails the host check.
  const Case cases[] = {
      {"21 endpoints", JSONArray(MakeEntries(21, [&](size_t i) { return Row(i, ok_expiry); })),
       "managed endpoint batch limit"},
      {"same id twice", JSONArray({Row(0, ok_expiry), Row(0, ok_expiry)}),
       "invalid managed endpoint response"},
      {"port 0", JSONArray({Row(0, ok_expiry, "a.example", 0)}),
       "invalid managed endpoint response"},
      {"port 65536", JSONArray({Row(0, ok_expiry, "a.example", 65536)}),
       "invalid managed endpoint response"},
      {"no lease expiry", JSONArray({Row(0, "0001-01-01T00:00:00Z")}),
       "invalid managed endpoint response"},
      {"bad lease token",
       R"([{"id":"00000000-0000-4000-8000-000000000001","hostname":"a.example","port":1,)"
       R"("lease_token":"t","lease_expires_at":"2026-03-01T12:10:00Z"}])",
       "invalid managed endpoint response"},
      {"host too long", JSONArray({Row(0, ok_expiry, std::string(254, 'h'))}),
       "invalid managed endpoint response"},
      {"lease 61 minutes", JSONArray({Row(0, "2026-03-01T13:01:00Z")}),
       "invalid managed endpoint lease"},
      {"lease already over", JSONArray({Row(0, "2026-03-01T12:00:00Z")}),
       "invalid managed endpoint lease"},
      {"wildcard host", JSONArray({Row(0, ok_expiry, "*.example.com")}),
       "invalid managed endpoint host"},
      {"bad host", JSONArray({Row(0, ok_expiry, "a b")}), "invalid managed endpoint host"},
      {"not an array", "{}", "invalid Corvane JSON response"},
  };
  for (const auto& c : cases) {
    // The server date is needed here: without it the expiries would be taken as sent, and the
    // 61-minute and expired leases would not be refused.
    fake_.Answer("POST", claim_, {.body = c.body, .date = server_date_});
    auto got = Claim(client_, ctx_, Base(), key_, "h");
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
  }
}

TEST_F(MonitoringTest, Recheck) {
  const std::string path = Path("internal-endpoints/recheck");
  fake_.Answer("POST", path, {.body = JSONArray({Row(0, "2026-03-01T12:10:00Z")})});
  // No IDs, 21 IDs and a malformed ID are all refused before anything is sent, which the empty
  // request list below confirms.
  EXPECT_EQ(Recheck(client_, ctx_, Base(), key_, {}).error().message(),
            "recheck requires 1\u201320 endpoint IDs");
  RecheckRequest too_many{.EndpointIDs = MakeEntries(21, EndpointID)};
  EXPECT_EQ(Recheck(client_, ctx_, Base(), key_, too_many).error().message(),
            "recheck requires 1\u201320 endpoint IDs");
  EXPECT_EQ(Recheck(client_, ctx_, Base(), key_, {.EndpointIDs = {"x"}}).error().message(),
            "invalid managed endpoint identity");
  EXPECT_THAT(fake_.Requests(), IsEmpty());

  RecheckRequest request{.ComputerName = "h", .EndpointIDs = {EndpointID(0)}, .Reason = "renewed"};
  auto got = Recheck(client_, ctx_, Base(), key_, request);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Absent host names are written as null, while an empty renewal ID and thumbprint are left out
  // of the body altogether.
  EXPECT_EQ(OnlyRequest().body,
            R"({"computer_name":"h","endpoint_ids":["00000000-0000-4000-8000-000000000001"],)"
            R"("hostnames":null,"reason":"renewed"})");
  // A 405 on this route must be recognizable as a platform without managed endpoints, so that a
  // caller can tell it from an ordinary failure.
  fake_.Answer("POST", path, {.status = 405});
  EXPECT_TRUE(RecheckUnsupported(Recheck(client_, ctx_, Base(), key_, request).error()));
}

TEST_F(MonitoringTest, ManagedResultAndPolicySkip) {
  // The upper-case letters show that the ID goes into the path as the platform spelled it.
  const std::string id = "ABCDEF01-0000-4000-8000-000000000001";
  const std::string path = Path("internal-endpoints/" + id + "/result");
  // One answer for each of the two results, which are sent once, then a 503 and a success for the
  // skip report, which is retried: four requests in all.
  fake_.Script("POST", path, {{.body = ""}, {.body = ""}, {.status = 503}, {.body = ""}});
  ManagedEndpoint row{.ID = id, .LeaseToken = std::string(kLease)};

  // A null certificate marks a failed probe, so success is false and the probe error goes along.
  ASSERT_TRUE(ManagedResult(client_, ctx_, Base(), key_, row, base::json::Value(), "refused"));
  EXPECT_EQ(fake_.Requests().back().body,
            R"({"certificate":null,"error":"refused","lease_token":")" + std::string(kLease) +
                R"(","success":false})");
  auto certificate = base::json::Parse(R"({"subject":"CN=a"})");
  // With a certificate, success turns true and the error is sent as an empty string, not left out.
  // Bodies are compared as text, so the order of the keys counts as well.
  ASSERT_TRUE(ManagedResult(client_, ctx_, Base(), key_, row, *certificate, ""));
  EXPECT_EQ(fake_.Requests().back().body,
            R"({"certificate":{"subject":"CN=a"},"error":"","lease_token":")" +
                std::string(kLease) + R"(","success":true})");

  ASSERT_TRUE(ManagedPolicySkip(client_, ctx_, Base(), key_, row));
  EXPECT_EQ(fake_.Requests().back().body,
            R"({"lease_token":")" + std::string(kLease) + R"(","status":"skipped_by_policy"})");
  EXPECT_EQ(fake_.Requests().size(), 4u) << "the skip report is retried";

  // The ID is good here and only the token is malformed, so the identity check must cover both, in
  // either kind of report.
  ManagedEndpoint bad{.ID = id, .LeaseToken = "t"};
  EXPECT_EQ(
      ManagedResult(client_, ctx_, Base(), key_, bad, base::json::Value(), "").error().message(),
      "invalid managed endpoint identity");
  EXPECT_EQ(ManagedPolicySkip(client_, ctx_, Base(), key_, bad).error().message(),
            "invalid managed endpoint identity");
  EXPECT_THAT(fake_.HeaderFaults(), IsEmpty());
}

}  // namespace
}  // namespace corvane::cloud
