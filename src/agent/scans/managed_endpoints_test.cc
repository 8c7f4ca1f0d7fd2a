/*
 * Runs the agent's endpoint checks against a fake platform, real TLS servers on loopback and a
 * clock that moves only when told to. ManagedTest scripts the claim answers, lets a whole pass run
 * and then compares the rows, the posted result bodies, the agent's state and the log.
 * SubmissionTest calls the submission step alone to pin down its retries and waits. The remaining
 * tests cover the limits of the endpoint memory and the conditions under which a reporting policy
 * applies. Waits in the agent block until the clock advances, so a test that expects one has to
 * move the clock while the agent runs.
 */
#include "agent/scans/managed_endpoints.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "agent/core/agent_test_access.h"
#include "agent/scans/managed_test_util.h"
#include "base/format.h"
#include "base/json/reader.h"
#include "cloud/errors.h"
#include "discovery/tls.h"
#include "platform/test_support.h"
#include "testing/http_server.h"
#include "testing/openssl_server.h"
#include "testing/pki.h"

namespace corvane::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using namespace std::chrono_literals;
namespace pki = corvane::testing;

// The path of the request itself; the route recorded with a rejection is kManagedClaimRoute, a
// different text.
constexpr char kClaimPath[] = "/api/v1/internal-endpoints/claim";

// Padding to twelve digits gives a well-formed UUID, which the endpoint memory requires of its
// keys: 7 ends in 000000000007.
std::string EndpointID(int n) { return fmt::format("00000000-0000-4000-8000-{:012d}", n); }
// Differs from EndpointID in its first digit, so a token and an id that were mixed up would not
// compare equal.
std::string LeaseToken(int n) { return fmt::format("10000000-0000-4000-8000-{:012d}", n); }
std::string ResultPath(int n) { return "/api/v1/internal-endpoints/" + EndpointID(n) + "/result"; }

// Hashes the DER form, independently of the agent, to get the value expected in the SHA256 field
// of the facts.
std::string Fingerprint(const pki::Cert& cert) {
  const std::vector<uint8_t> der = cert.DER();
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(der.data(), der.size(), digest);
  return base::Hex(digest);
}

// A body that is not JSON fails the test but still returns an empty value, so the remaining checks
// run.
base::json::Value RequestBody(const corvane::testing::FakeRequest& request) {
  auto value = base::json::Parse(request.body);
  EXPECT_TRUE(value) << request.body;
  return value ? *value : base::json::Value();
}
// A missing member gives "<absent>", so it cannot pass for a member that is present and empty.
std::string Text(const base::json::Value& v, std::string_view key) {
  const base::json::Value* member = v.Find(key);
  return member != nullptr ? member->text() : "<absent>";
}

// Adds a TLS server and builders for platform answers to the agent fixture. Every test starts with
// a server that sends chain_'s leaf and intermediate and with a policy that permits reports.
class ManagedTest : public testing::PlatformAgentFixture {
 protected:
  void SetUp() override {
    PlatformAgentFixture::SetUp();
    // A fatal assertion leaves just the function it stands in, so a failed base set-up has to be
    // noticed here.
    if (HasFatalFailure()) return;

    server_ = Serve(chain_.leaf, {chain_.intermediate});
    ASSERT_NE(server_, nullptr);
    // An empty but refreshed policy; with one never refreshed, certificates would be skipped
    // instead of reported.
    UsePolicy({});
  }

  // Starts a server for the leaf, with `chain` as the further certificates it sends. Returns null
  // on failure, which callers have to check before they ask for the port.
  std::unique_ptr<corvane::testing::OpenSSLServer> Serve(const pki::Cert& leaf,
                                                         std::vector<pki::Cert> chain) {
    // A new number for each server keeps the files of a second one from overwriting those of the
    // first.
    const std::string tag = std::to_string(served_++);
    EXPECT_TRUE(platform::testing::WriteFile(tmp_.Join(tag + ".crt"), leaf.PEM()));
    EXPECT_TRUE(platform::testing::WriteFile(tmp_.Join(tag + ".key"), leaf.key().PKCS8PEM()));
    std::vector<std::string> args = {"-cert", tmp_.Join(tag + ".crt"), "-key",
                                     tmp_.Join(tag + ".key")};
    if (!chain.empty()) {
      std::string pem;
      for (const pki::Cert& c : chain) pem += c.PEM();
      EXPECT_TRUE(platform::testing::WriteFile(tmp_.Join(tag + "-chain.crt"), pem));
      args.insert(args.end(), {"-cert_chain", tmp_.Join(tag + "-chain.crt")});
    }
    auto server = corvane::testing::OpenSSLServer::Start(tmp_.path(), args);
    EXPECT_TRUE(server) << server.error().message();
    return server ? std::move(*server) : nullptr;
  }

  // A claim answer leasing endpoints `first`.. `first + count - 1` at `port`, expiring after
  // `lease` on the agent's clock.
  corvane::testing::FakeAnswer Batch(int first, int count, int port, base::Duration lease = 10min) {
    std::vector<std::string> rows;
    for (int n = first; n < first + count; ++n) {
      // Doubled braces stand for single ones in the format string. The expiry is fixed when Batch
      // is called, not when the platform hands out the answer.
      rows.push_back(
          fmt::format(R"({{"id":"{}","hostname":"127.0.0.1","port":{},"label":"label {}",)"
                      R"("lease_token":"{}","lease_expires_at":"{}"}})",
                      EndpointID(n), port, n, LeaseToken(n), clock_.Now().Add(lease).Format()));
    }
    return {.body = "[" + fmt::format("{}", fmt::join(rows, ",")) + "]"};
  }
  // Answers the result posts of these endpoints with an empty object, which the agent takes as
  // success.
  void AcceptResults(int first, int count) {
    for (int n = first; n < first + count; ++n) {
      platform_.Answer("POST", ResultPath(n), {.body = "{}"});
    }
  }
  // Runs the pass while the clock is moved along; without that, the pause after the first endpoint
  // would never end.
  ScanRows RunManaged() {
    return Advancing([&] { return agent_->managed(base::Context::Background(), config_); });
  }

  pki::Chain chain_ = pki::MakeChain({.dns_names = {"localhost"}});
  std::unique_ptr<corvane::testing::OpenSSLServer> server_;
  int served_ = 0;
};

// A full pass over two batches and a final empty claim. It follows each endpoint from its lease to
// the returned row, the posted report and the memory.
TEST_F(ManagedTest, BatchesUntilEmptyReportEachCertificateWithItsChain) {
  // The answers are used in this order: endpoints 1 and 2, then 3, then nothing, which ends the
  // pass.
  platform_.Script("POST", kClaimPath,
                   {Batch(1, 2, server_->port()), Batch(3, 1, server_->port()), {.body = "[]"}});
  AcceptResults(1, 3);

  ScanRows scanned = RunManaged();

  ASSERT_TRUE(scanned.error) << scanned.error.error().message();
  ASSERT_THAT(scanned.rows, SizeIs(3));
  for (int n = 1; n <= 3; ++n) {
    // Rows come in the order of the claims, so row n - 1 belongs to endpoint n.
    const Observation& row = scanned.rows[n - 1];
    EXPECT_EQ(row.source, "platform");
    EXPECT_EQ(row.monitor_id, EndpointID(n));
    EXPECT_EQ(row.monitor_kind, "");
    EXPECT_EQ(row.platform, platform_.Origin());
    EXPECT_EQ(row.notes, "label " + std::to_string(n));
    EXPECT_EQ(row.location, "127.0.0.1:" + std::to_string(server_->port()));
    EXPECT_EQ(row.error, "");
    ASSERT_TRUE(row.certificate);
    EXPECT_EQ(row.certificate->SHA256, Fingerprint(chain_.leaf));
    EXPECT_THAT(row.chain_der, IsEmpty()) << "rows are returned in their stored form";
    EXPECT_FALSE(row.report_skipped_by_policy);

    auto results = platform_.Requests("POST", ResultPath(n));
    ASSERT_THAT(results, SizeIs(1));
    base::json::Value body = RequestBody(results[0]);
    // The token must be that of the endpoint's own lease, which differs for each n.
    EXPECT_EQ(Text(body, "lease_token"), LeaseToken(n));
    EXPECT_TRUE(body.Find("success")->bool_value());
    EXPECT_EQ(Text(body, "error"), "");
    const base::json::Value* certificate = body.Find("certificate");
    ASSERT_TRUE(certificate != nullptr && certificate->is_object());
    ASSERT_NE(certificate->Find("chain_b64"), nullptr);
    // Two entries: the leaf and the one intermediate the server was given.
    EXPECT_THAT(certificate->Find("chain_b64")->items(), SizeIs(2));
    // The endpoint's label comes first, and the chain evidence is added as a line of its own.
    EXPECT_EQ(Text(*certificate, "notes"),
              "label " + std::to_string(n) +
                  "\nCorvane chain evidence: source=tls_server; captured=2; submitted=2; "
                  "omission=none.");
  }
  auto claims = platform_.Requests("POST", kClaimPath);
  // Two claims that brought work and the empty one.
  ASSERT_THAT(claims, SizeIs(3));
  EXPECT_EQ(Text(RequestBody(claims[0]), "computer_name"), "host-a");

  // Held to the end of the test, as the state is read in several places below.
  std::lock_guard lock(agent_->mu);
  ASSERT_THAT(AgentTestAccess::state(*agent_).managed_endpoints, SizeIs(3));
  EXPECT_EQ(AgentTestAccess::state(*agent_).managed_endpoints[EndpointID(2)].label, "label 2");
  EXPECT_EQ(AgentTestAccess::state(*agent_).managed_endpoints[EndpointID(2)].port, server_->port());
  // The file is read as well, to show that the memory was written and not just changed in place.
  auto stored = agent_->Files->Read(kStateFile, kMaxStateBytes);
  ASSERT_TRUE(stored);
  EXPECT_THAT(*stored, HasSubstr(EndpointID(3)));
  EXPECT_THAT(
      log_->With("No further Internal TLS Probe - Cloud assignments are due for this agent"),
      SizeIs(1));
  EXPECT_THAT(log_->With("Internal TLS Probe - Cloud certificate reported to Corvane"), SizeIs(3));
}

// A lease with 14 s left is below the limit of 15 s: the agent must report the failure without a
// probe and return no row.
TEST_F(ManagedTest, LeaseAboutToExpireIsReportedWithoutConnecting) {
  corvane::testing::FakePlatform endpoint;  // a TLS server that counts handshakes
  platform_.Script("POST", kClaimPath, {Batch(1, 1, endpoint.port(), 14s), {.body = "[]"}});
  AcceptResults(1, 1);

  ScanRows scanned = RunManaged();

  ASSERT_TRUE(scanned.error) << scanned.error.error().message();
  EXPECT_THAT(scanned.rows, IsEmpty());
  // The lease names this server's port, so a probe would have shown up as a handshake.
  EXPECT_EQ(endpoint.Handshakes(), 0u);
  auto results = platform_.Requests("POST", ResultPath(1));
  ASSERT_THAT(results, SizeIs(1));
  base::json::Value body = RequestBody(results[0]);
  EXPECT_FALSE(body.Find("success")->bool_value());
  // The member is there and null, the form of a failed check; a policy skip leaves it out.
  EXPECT_TRUE(body.Find("certificate")->is_null());
  EXPECT_EQ(Text(body, "error"), kManagedLeaseExpiredText);
  EXPECT_THAT(
      log_->With("Internal TLS Probe - Cloud lease expires too soon; reporting the failed check"),
      SizeIs(1));
}

// The platform never runs out of work here, so nothing but the batch limit can end the pass.
TEST_F(ManagedTest, StopsAfterTwentyFiveBatches) {
  // The same batch is handed out for each claim. Its lease runs 10 minutes, while 25 pauses of 250
  // ms need 6.25 s, so it does not become too short on the way.
  platform_.Answer("POST", kClaimPath, Batch(1, 1, 1));  // nothing listens on port 1
  AcceptResults(1, 1);

  ScanRows scanned = RunManaged();

  ASSERT_TRUE(scanned.error) << scanned.error.error().message();
  // Each refused connection still gives a row and does not end the pass.
  EXPECT_THAT(scanned.rows, SizeIs(25));
  EXPECT_THAT(platform_.Requests("POST", kClaimPath), SizeIs(25));
}

// The second claim is refused after one endpoint was checked: the error must reach the caller
// without losing the first row.
TEST_F(ManagedTest, RefusedClaimRecordsTheRejectionAndKeepsEarlierRows) {
  platform_.Script("POST", kClaimPath, {Batch(1, 1, server_->port()), {.status = 403}});
  AcceptResults(1, 1);

  ScanRows scanned = RunManaged();

  ASSERT_FALSE(scanned.error);
  const auto* refusal = scanned.error.error().As<cloud::HTTPError>();
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->Status, 403);
  EXPECT_THAT(scanned.rows, SizeIs(1));
  std::lock_guard lock(agent_->mu);
  ASSERT_TRUE(AgentTestAccess::state(*agent_).credential_rejected);
  // The recorded route is the fixed name, not the path that was requested.
  EXPECT_EQ(AgentTestAccess::state(*agent_).credential_rejected->route, "managed-checks/claim");
  EXPECT_EQ(AgentTestAccess::state(*agent_).credential_rejected->status, 403);
}

// The port accepts connections but speaks plain HTTP, so the handshake fails. The pass must treat
// this as a result and end without an error.
TEST_F(ManagedTest, PeerWithoutTLSIsReportedAsFailedCheck) {
  corvane::testing::LoopbackHttpServer plain;
  platform_.Script("POST", kClaimPath, {Batch(1, 1, plain.port()), {.body = "[]"}});
  AcceptResults(1, 1);

  ScanRows scanned = RunManaged();

  ASSERT_TRUE(scanned.error) << scanned.error.error().message();
  ASSERT_THAT(scanned.rows, SizeIs(1));
  EXPECT_EQ(scanned.rows[0].error, discovery::kTLSObservationFailed);
  auto results = platform_.Requests("POST", ResultPath(1));
  ASSERT_THAT(results, SizeIs(1));
  base::json::Value body = RequestBody(results[0]);
  EXPECT_FALSE(body.Find("success")->bool_value());
  EXPECT_TRUE(body.Find("certificate")->is_null());
  // The row and the report carry the same text, as the submission sends the row's error.
  EXPECT_EQ(Text(body, "error"), discovery::kTLSObservationFailed);
  EXPECT_THAT(log_->With("Internal TLS Probe - Cloud failure reported to Corvane"), SizeIs(1));
}

// Covers both reasons for a skip: a leaf listed in the policy, and a policy that was never
// refreshed and so cannot tell. In either case the platform gets a skip and no certificate.
TEST_F(ManagedTest, IgnoredOrUnrefreshedPolicySkipsTheReport) {
  struct Case {
    const char* name;
    bool list_leaf;
    bool refreshed;
    const char* omission;
  };
  for (const Case& c : {Case{"ignored", true, true, "ignored_certificate"},
                        Case{"never refreshed", false, false, "policy_unavailable"}}) {
    SCOPED_TRACE(c.name);
    UsePolicy(c.list_leaf ? std::vector<std::string>{Fingerprint(chain_.leaf)}
                          : std::vector<std::string>{},
              c.refreshed);
    // A separate endpoint for each case, since requests recorded for the first would otherwise be
    // counted in the second.
    const int n = c.list_leaf ? 1 : 2;
    platform_.Script("POST", kClaimPath, {Batch(n, 1, server_->port()), {.body = "[]"}});
    AcceptResults(n, 1);

    ScanRows scanned = RunManaged();

    ASSERT_TRUE(scanned.error) << scanned.error.error().message();
    ASSERT_THAT(scanned.rows, SizeIs(1));
    // The row is still returned to the caller, marked as not reported.
    EXPECT_TRUE(scanned.rows[0].report_skipped_by_policy);
    auto results = platform_.Requests("POST", ResultPath(n));
    ASSERT_THAT(results, SizeIs(1));
    base::json::Value body = RequestBody(results[0]);
    EXPECT_EQ(Text(body, "status"), "skipped_by_policy");
    EXPECT_EQ(Text(body, "lease_token"), LeaseToken(n));
    // Absent, not null: the body differs from that of a failed check.
    EXPECT_EQ(body.Find("certificate"), nullptr);
  }
}

// The oversized certificate must turn the report into a failure while the row keeps both the
// certificate and the error.
TEST_F(ManagedTest, CertificateBeyondTheReportLimitIsReportedAsFailure) {
  // An extension of 26,000 bytes takes the certificate's base64 text past 32,768 characters.
  pki::Cert big = pki::MakeCert(
      {.dns_names = {"localhost"},
       .extensions = {{.oid = "1.3.6.1.4.1.55555.1",
                       .value = pki::DERElement(0x04, std::vector<uint8_t>(26'000, 'x'))}}},
      &chain_.intermediate);
  // The fixture's own server keeps running; the batch below uses this one's port.
  auto server = Serve(big, {chain_.intermediate});
  ASSERT_NE(server, nullptr);
  platform_.Script("POST", kClaimPath, {Batch(1, 1, server->port()), {.body = "[]"}});
  AcceptResults(1, 1);

  ScanRows scanned = RunManaged();

  ASSERT_TRUE(scanned.error) << scanned.error.error().message();
  ASSERT_THAT(scanned.rows, SizeIs(1));
  EXPECT_EQ(scanned.rows[0].error, kManagedSizeLimitText);
  EXPECT_TRUE(scanned.rows[0].certificate) << "the certificate stays in the row";
  auto results = platform_.Requests("POST", ResultPath(1));
  ASSERT_THAT(results, SizeIs(1));
  base::json::Value body = RequestBody(results[0]);
  EXPECT_FALSE(body.Find("success")->bool_value());
  // The certificate is held back altogether, not cut to size.
  EXPECT_TRUE(body.Find("certificate")->is_null());
  EXPECT_EQ(Text(body, "error"), kManagedSizeLimitText);
}

// Calls submitManagedObservation directly, without claim or probe, so that sends and waits can be
// counted exactly.
class SubmissionTest : public ManagedTest {
 protected:
  // Nothing connects to this host and port; what counts is the id, which selects the result path,
  // and the token.
  cloud::ManagedEndpoint Endpoint() {
    return {.ID = EndpointID(7),
            .Hostname = "127.0.0.1",
            .Port = 443,
            .Label = "",
            .LeaseToken = LeaseToken(7),
            .LeaseExpiresAt = clock_.Now().Add(10min)};
  }
  // Without a certificate the policy is not applied and the row's error is sent, so each attempt
  // posts the same failure.
  Observation FailedRow() {
    Observation row;
    row.error = std::string(discovery::kTLSObservationFailed);
    return row;
  }
  // Runs on a thread of its own, because the call blocks in its waits while the test thread moves
  // the clock.
  std::future<ManagedSubmission> Submit() {
    return std::async(std::launch::async, [this] {
      // Lives inside the task, as the call takes the key by reference and may outlast the
      // statement that started it.
      base::SecretBuffer key{std::string_view(testing::kPlatformKey)};
      return agent_->submitManagedObservation(base::Context::Background(), key, "host-a", config_,
                                              Endpoint(), FailedRow());
    });
  }
};

// The 503 asks for 2 s. The second send must come after that time on the agent's clock, not
// earlier.
TEST_F(SubmissionTest, RetryAfterIsWaitedOnTheClock) {
  platform_.Script("POST", ResultPath(7), {{.status = 503, .retry_after = "2"}, {.body = "{}"}});
  auto submitted = Submit();
  // The clock may move only once the agent sleeps; an earlier advance would not count towards its
  // wait.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(1900ms);
  ASSERT_TRUE(clock_.WaitForSleepers(1)) << "still waiting after 1.9 s";
  EXPECT_THAT(platform_.Requests("POST", ResultPath(7)), SizeIs(1));
  // 1.9 s and 0.1 s make the full 2 s, which releases the second attempt.
  clock_.Advance(100ms);
  ManagedSubmission result = submitted.get();
  EXPECT_TRUE(result.error) << result.error.error().message();
  EXPECT_FALSE(result.skipped);
  EXPECT_THAT(platform_.Requests("POST", ResultPath(7)), SizeIs(2));
}

// Two refusals that must not be retried: 400 is permanent, and 503 with 120 s asks for more than
// the 60 s the agent is willing to wait.
TEST_F(SubmissionTest, PermanentRefusalAndLongRetryAfterEndAtOnce) {
  for (const corvane::testing::FakeAnswer& answer :
       {corvane::testing::FakeAnswer{.status = 400},
        corvane::testing::FakeAnswer{.status = 503, .retry_after = "120"}}) {
    SCOPED_TRACE(answer.status);
    platform_.Answer("POST", ResultPath(7), answer);
    // The platform keeps the requests of the first case, so the second is judged by the increase.
    const size_t before = platform_.Requests("POST", ResultPath(7)).size();
    // No clock movement: a wait would never end.
    ManagedSubmission result = Submit().get();
    ASSERT_FALSE(result.error);
    EXPECT_EQ(result.error.error().As<cloud::HTTPError>()->Status, answer.status);
    EXPECT_EQ(platform_.Requests("POST", ResultPath(7)).size(), before + 1);
  }
}

// A 500 is retried, and as it never stops, the limit on attempts has to end the loop.
TEST_F(SubmissionTest, ThreeAttemptsAtMost) {
  platform_.Answer("POST", ResultPath(7), {.status = 500});
  ManagedSubmission result = Advancing([&] { return Submit().get(); }, base::kSecond * 2);
  // The error of the last attempt is returned.
  ASSERT_FALSE(result.error);
  EXPECT_THAT(platform_.Requests("POST", ResultPath(7)), SizeIs(3));
}

// --- The memory of checked endpoints --------------------------------------------------------

TEST(BoundedManagedEndpoints, KeepsTheNewestFiveHundredRecentUUIDs) {
  const base::Time now = base::Time::Date(2026, 3, 2);
  std::map<std::string, KnownManagedEndpoint> endpoints;
  // Entry n was last seen n seconds ago, so the 500 newest are 0 to 499 and the other hundred must
  // go.
  for (int n = 0; n < 600; ++n) {
    endpoints[EndpointID(n)] = {
        .hostname = "h", .port = 443, .label = "", .last_seen = now.Add(-base::kSecond * n)};
  }
  // As recent as can be, so its key is the sole reason to drop it.
  endpoints["not-a-uuid"] = {.hostname = "h", .port = 1, .label = "", .last_seen = now};
  // A valid key, but a day beyond the 30 days of memory.
  endpoints[EndpointID(9000)] = {
      .hostname = "h", .port = 1, .label = "", .last_seen = now.Add(-std::chrono::hours(31 * 24))};
  // A default time is zero and counts as never seen.
  endpoints[EndpointID(9001)] = {.hostname = "h", .port = 1, .label = "", .last_seen = {}};

  auto bounded = boundedManagedEndpoints(endpoints, now);

  ASSERT_THAT(bounded, SizeIs(500));
  EXPECT_TRUE(bounded.contains(EndpointID(0)));
  // The last entry kept and the first one dropped, on either side of the limit.
  EXPECT_TRUE(bounded.contains(EndpointID(499)));
  EXPECT_FALSE(bounded.contains(EndpointID(500)));
  EXPECT_FALSE(bounded.contains("not-a-uuid"));
  EXPECT_FALSE(bounded.contains(EndpointID(9000)));
  EXPECT_FALSE(bounded.contains(EndpointID(9001)));
}

// The cutoff itself still counts as recent, and 300 one-byte letters are cut to 256.
TEST(BoundedManagedEndpoints, ThirtyDaysExactlyIsKeptAndLabelsAreCut) {
  const base::Time now = base::Time::Date(2026, 3, 2);
  std::map<std::string, KnownManagedEndpoint> endpoints;
  endpoints[EndpointID(1)] = {.hostname = "h",
                              .port = 1,
                              .label = std::string(300, 'l'),
                              .last_seen = now.Add(-kManagedEndpointMemory)};
  auto bounded = boundedManagedEndpoints(endpoints, now);
  ASSERT_THAT(bounded, SizeIs(1));
  EXPECT_EQ(bounded[EndpointID(1)].label.size(), 256u);
}

// Storing a new claim also clears out old entries that no longer qualify, not just when the map is
// full.
TEST_F(ManagedTest, ClaimDropsStaleAndForeignEntries) {
  {
    // The block releases mu before rememberManagedEndpoints takes it; holding it across the call
    // would block the test.
    std::lock_guard lock(agent_->mu);
    AgentTestAccess::state(*agent_).managed_endpoints["not-a-uuid"] = {"h", 1, "", clock_.Now()};
    AgentTestAccess::state(*agent_).managed_endpoints[EndpointID(90)] = {
        "h", 1, "", clock_.Now().Add(-std::chrono::hours(31 * 24))};
    AgentTestAccess::state(*agent_).managed_endpoints[EndpointID(91)] = {"h", 1, "", clock_.Now()};
  }
  agent_->rememberManagedEndpoints({{.ID = EndpointID(1),
                                     .Hostname = "127.0.0.1",
                                     .Port = 8443,
                                     .Label = std::string(300, 'x'),
                                     .LeaseToken = LeaseToken(1),
                                     .LeaseExpiresAt = clock_.Now().Add(1min)}});
  std::lock_guard lock(agent_->mu);
  auto& known = AgentTestAccess::state(*agent_).managed_endpoints;
  // Entries 91 and 1 remain; the malformed key and the one 31 days old are gone.
  ASSERT_THAT(known, SizeIs(2));
  EXPECT_TRUE(known.contains(EndpointID(91)));
  // The clock did not move in this test, so the stored time equals the current one, and the label
  // is cut from 300 to 256.
  EXPECT_EQ(known[EndpointID(1)],
            (KnownManagedEndpoint{"127.0.0.1", 8443, std::string(256, 'x'), clock_.Now()}));
}

// When the state cannot be written, the memory must stay as it was, without the new endpoint.
TEST_F(ManagedTest, FailedWriteOfTheMemoryKeepsTheOldMap) {
  {
    std::lock_guard lock(agent_->mu);
    AgentTestAccess::state(*agent_).managed_endpoints[EndpointID(91)] = {"h", 1, "", clock_.Now()};
  }
  // Takes the place of the state write and makes it fail.
  agent_->stateWrite = [](std::string_view) -> base::Status { return base::Fail("disk full"); };
  agent_->rememberManagedEndpoints({{.ID = EndpointID(1),
                                     .Hostname = "127.0.0.1",
                                     .Port = 8443,
                                     .Label = "",
                                     .LeaseToken = LeaseToken(1),
                                     .LeaseExpiresAt = clock_.Now().Add(1min)}});
  {
    std::lock_guard lock(agent_->mu);
    ASSERT_THAT(AgentTestAccess::state(*agent_).managed_endpoints, SizeIs(1));
    EXPECT_TRUE(AgentTestAccess::state(*agent_).managed_endpoints.contains(EndpointID(91)));
  }
  // The method returns nothing, so the warning is how the failure shows.
  EXPECT_THAT(log_->With("Internal TLS Probe - Cloud assignment memory could not be persisted"),
              SizeIs(1));
}

// Both early exits count as success and must not contact the platform.
TEST_F(ManagedTest, DisabledOrWithoutCredentialDoesNothing) {
  config::Config off = config_;
  off.managed_checks = false;
  EXPECT_TRUE(agent_->managed(base::Context::Background(), off).error);
  config::Config elsewhere = config_;
  // No credential is stored for this base, so the pass stops before its first claim.
  elsewhere.api_base = "https://127.0.0.1:1";
  EXPECT_TRUE(agent_->managed(base::Context::Background(), elsewhere).error);
  EXPECT_THAT(platform_.Requests(), IsEmpty());
  // Once, from the second call; the first stops earlier, at the disabled setting.
  EXPECT_THAT(
      log_->With("Internal TLS Probe - Cloud scan skipped: platform credential is not configured"),
      SizeIs(1));
}

}  // namespace
}  // namespace corvane::agent

namespace corvane::agent {
namespace {

// A policy holds for the key, the API base and the organization it was fetched for. With another
// of these the agent must get an empty policy, not the one of a different connection.
TEST_F(ManagedTest, ReportingPolicyBelongsToItsConnection) {
  UsePolicy({"ab"});
  const base::SecretBuffer key{std::string_view(testing::kPlatformKey)};
  EXPECT_EQ(agent_->reportingPolicy(key, config_).fingerprints, std::vector<std::string>{"ab"});

  // Each case from here changes one part and leaves the others matching, so the part that causes
  // the mismatch is clear.
  EXPECT_EQ(agent_->reportingPolicy(base::SecretBuffer(std::string_view("other")), config_),
            IgnoredPolicy{});
  config::Config elsewhere = config_;
  elsewhere.api_base = "https://other.example";
  EXPECT_EQ(agent_->reportingPolicy(key, elsewhere), IgnoredPolicy{});
  config::Config organization = config_;
  organization.policy_organization_id = "org-2";
  EXPECT_EQ(agent_->reportingPolicy(key, organization), IgnoredPolicy{});
  // Comes last because it stays set: with it, even the matching connection gets no policy.
  agent_->persistence.stateUncertain = true;
  EXPECT_EQ(agent_->reportingPolicy(key, config_), IgnoredPolicy{});
}

}  // namespace
}  // namespace corvane::agent
