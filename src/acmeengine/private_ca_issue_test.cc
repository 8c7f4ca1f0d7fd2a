// Private CA issuance through an issuer backed by the fake platform's private CA routes: the
// platform client lists the CAs offered and requests each certificate, as the agent's issuer
// does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "acmeengine/engine.h"
#include "acmeengine/engine_test_util.h"
#include "acmeengine/failure.h"
#include "acmeengine/policy_hash.h"
#include "acmeengine/private_ca_issuer.h"
#include "base/json/bind.h"
#include "base/strings.h"
#include "cloud/client.h"
#include "cloud/private_ca.h"
#include "platform/http_client.h"
#include "privateca/key.h"
#include "testing/dns01_world.h"
#include "testing/fake_platform.h"
#include "testing/fake_private_ca.h"

namespace corvane::acmeengine {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kAPIKey[] = "crv_0123456789.abcdefABCDEF";
// Must differ from the default id of ca_: a CA id equal to the recorded one, ignoring case, is not
// a move, and AcceptedMoveIssuesFromTheNewCA would then test nothing.
constexpr char kOtherCAID[] = "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";

using PlatformIssuer = ::corvane::testing::PlatformPrivateCAIssuer;

// The same with the operator's accepted CA moves.
class RotatingIssuer final : public PlatformIssuer, public PrivateCARotations {
 public:
  RotatingIssuer(cloud::Client client, std::string base)
      : PlatformIssuer(std::move(client), std::move(base), kAPIKey) {}
  bool RotationAccepted(std::string_view id, std::string_view former,
                        std::string_view next) override {
    // The CA ids are folded to lower case before the lookup but the certificate id is matched as
    // it stands, so "App" and "app" are different certificates here.
    return accepted.contains(
        {std::string(id), base::ToLowerASCII(former), base::ToLowerASCII(next)});
  }
  // Tuples of certificate id, former CA id and new CA id. The stored ids are not folded, so a CA
  // id inserted with capitals would not be found.
  std::set<std::tuple<std::string, std::string, std::string>> accepted;
};

// Runs an engine against platform_ over HTTP: Issue() calls engine_, which asks issuer_ for the CA
// and the certificate, and issuer_ uses its copy of client_ to reach the routes that ca_
// installed. Tests steer a run by replacing a route's answer, by setting the issuer's hooks or by
// moving clock_, which also gives ca_ its time.
class PrivateCAIssueTest : public testing::EngineFixture {
 protected:
  void SetUp() override {
    testing::EngineFixture::SetUp();
    // The engine is built again from its own options with just HostName replaced, so that the host
    // name in the request body is the same on each machine that runs the test.
    EngineOptions o = engine_->options();
    o.HostName = [] { return base::Result<std::string>("agent-host"); };
    engine_ = std::make_unique<Engine>(std::move(o));
    ca_.Install(platform_);
    // The platform's own root is the one trusted root, so the TLS connection to platform_ verifies
    // without the roots of the machine.
    auto http =
        platform::NewHttpClient({.extra_roots_pem = platform_.RootPEM(), .only_extra_roots = true});
    ASSERT_TRUE(http.has_value());
    // Jitter fixed at zero keeps randomness out of the client's timing.
    client_ = cloud::Client{.HTTP = std::shared_ptr<platform::HttpClient>(std::move(*http)),
                            .Version = "1.2.3",
                            .jitter = [](int64_t) { return int64_t{0}; }};
    issuer_ = std::make_unique<RotatingIssuer>(client_, platform_.Origin());
  }
  // issuer_ was given its own copy of client_, which shares the HTTP client. Dropping both
  // references here lets the HTTP client go while platform_ still exists.
  void TearDown() override {
    issuer_.reset();
    client_.HTTP.reset();
  }

  // Equal arguments give an equal policy, so tests can compare a stored hash with
  // PrivateCAPolicyHash(Cert()). An empty ca_id selects ca_; Cert(kOtherCAID) differs from Cert()
  // in the CA id alone, which the move test depends on.
  config::Certificate Cert(std::string ca_id = "") const {
    config::Certificate c;
    c.id = "app";
    c.issuer = "private-ca";
    c.domains = {"app.internal.example"};
    c.key_type = "ec256";
    c.private_ca.emplace();
    c.private_ca->api_base = platform_.Origin();
    c.private_ca->ca_id = ca_id.empty() ? ca_.options().id : ca_id;
    return c;
  }
  // Replaces whatever Progress the caller put in the options and appends to events_, so events of
  // several calls add up until a test clears them. Without an issuer argument the call goes
  // through issuer_.
  Outcome Issue(const config::Certificate& c, IssueOptions o = {},
                PrivateCAIssuer* issuer = nullptr) {
    o.Progress = [this](const ProgressEvent& e) { events_.push_back(e.Type); };
    return engine_->IssuePrivateCA(base::Context::Background(), c, issuer ? *issuer : *issuer_, o);
  }
  // An empty string means success, so comparing it with "" prints the engine's message when a step
  // fails unexpectedly.
  static std::string Error(const Outcome& o) { return o.status ? "" : o.status.error().message(); }
  std::string IssueRoute(const ::corvane::testing::FakePrivateCA& ca) const {
    return "/api/v1/private-cas/" + ca.options().id + "/issue";
  }
  // Selects by the CA's own route, so requests to two CAs with different ids are counted apart.
  // Refused requests count too, since the platform records what arrives and not what was issued.
  std::vector<::corvane::testing::FakeRequest> IssueRequests(
      const ::corvane::testing::FakePrivateCA& ca) {
    return platform_.Requests("POST", IssueRoute(ca));
  }
  // The issuance route answers `answer` instead of issuing.
  void Refuse(::corvane::testing::FakeAnswer answer) {
    // The answer stays in place for later requests until ca_.Install registers the issuing route
    // again.
    platform_.Answer("POST", IssueRoute(ca_), std::move(answer));
  }

  ::corvane::testing::FakePlatform platform_;
  ::corvane::testing::FakePrivateCA ca_{{.now = clock_.Now()}};
  cloud::Client client_;
  // Held by its concrete type because tests set before_issue, unavailable and accepted on it
  // directly.
  std::unique_ptr<RotatingIssuer> issuer_;
  std::vector<std::string> events_;
};

TEST_F(PrivateCAIssueTest, ConfiguredThenRequestingThenIssued) {
  std::string phaseWhileSent;
  // Reads the stored state from within the issuance, before the request goes out. Finding
  // kPhaseRequesting there shows that the engine saves the phase first and does not wait for the
  // answer.
  issuer_->before_issue = [&] {
    auto s = engine_->Load("app");
    // A failed load puts its message into the compared string, so the mismatch below shows the
    // cause.
    phaseWhileSent = s ? s->Phase : s.error().message();
  };
  Outcome out = Issue(Cert());
  ASSERT_EQ(Error(out), "");
  EXPECT_EQ(phaseWhileSent, kPhaseRequesting);
  EXPECT_THAT(events_, ElementsAre("private-ca-checking", "private-ca-request-creating",
                                   "private-ca-requesting", "certificate-downloading"));
  const State& s = out.state;
  EXPECT_EQ(s.Phase, kPhaseIssued);
  EXPECT_EQ(s.Issuer, kIssuerPrivateCA);
  EXPECT_EQ(s.PolicyHash, PrivateCAPolicyHash(Cert()));
  // The key reference and the certificate file name are both built from the certificate id and the
  // generation, which is how two generations can exist side by side.
  EXPECT_EQ(s.KeyRef, "certificate:app:" + s.Generation);
  EXPECT_TRUE(SecretExists(s.KeyRef));
  EXPECT_EQ(s.CertificateFile, "cert-app-" + s.Generation + ".pem");
  EXPECT_THAT(FileText(s.CertificateFile), StartsWith("-----BEGIN CERTIFICATE-----"));
  ASSERT_TRUE(s.Facts.has_value());
  EXPECT_THAT(s.Facts->SANs, ElementsAre("app.internal.example"));
  ASSERT_TRUE(s.PrivateCA.has_value());
  EXPECT_EQ(s.PrivateCA->CAID, ca_.options().id);
  EXPECT_EQ(s.PrivateCA->CALabel, "Test Private CA");
  // A 32-byte digest written in hex has 64 characters.
  EXPECT_EQ(s.PrivateCA->CAFingerprint.size(), 64u);
  EXPECT_EQ(s.PrivateCA->Fingerprint, s.Facts->SHA256);
  EXPECT_EQ(s.PrivateCA->NotAfter, s.Facts->NotAfter);
  EXPECT_FALSE(s.PrivateCA->IssuedID.empty());
  EXPECT_FALSE(s.PrivateCA->Serial.empty());
  EXPECT_TRUE(s.NextRenewal.After(s.Facts->NotBefore));
  EXPECT_TRUE(s.NextRenewal.Before(s.Facts->NotAfter));
  EXPECT_EQ(s.Attempts, 0);
  EXPECT_FALSE(s.AttemptPrepared);
  auto loaded = engine_->Load("app");
  ASSERT_TRUE(loaded.has_value());
  // What the caller gets back is exactly what was saved, with no field changed after the last
  // save.
  EXPECT_EQ(*loaded, s);
  // The request names the profile, the names and this host.
  ASSERT_EQ(IssueRequests(ca_).size(), 1u);
  // Copied, because the vector it comes from is a temporary that ends with this statement.
  const std::string body = IssueRequests(ca_)[0].body;
  EXPECT_THAT(body, HasSubstr(R"("profile":"server")"));
  EXPECT_THAT(body, HasSubstr(R"("sans":["app.internal.example"])"));
  EXPECT_THAT(body, HasSubstr(R"("hostname":"agent-host")"));

  // Issued: nothing more without Renew; not due before the renewal instant.
  EXPECT_EQ(Error(Issue(Cert())), "");
  // Renew respects the planned instant, unlike ForceRenew, which the next test uses right after
  // issuance.
  EXPECT_EQ(Error(Issue(Cert(), {.Renew = true})),
            "certificate is not due for renewal; use Renew now to renew early");
  // Still the one request from the first call: neither the repeated call nor the early renewal
  // reached the issuance route.
  EXPECT_EQ(IssueRequests(ca_).size(), 1u);
  // Private CA certificates are revoked on the platform.
  EXPECT_TRUE(engine_->Revoke(base::Context::Background(), Cert(), config::Account{})
                  .status.error()
                  .Is(ErrPrivateCARevocation));
}

TEST_F(PrivateCAIssueTest, RenewalKeepsOneSupersededGeneration) {
  Outcome first = Issue(Cert());
  ASSERT_EQ(Error(first), "");
  // No time has passed on clock_, so Renew would be refused as not due; ForceRenew skips that
  // check.
  Outcome second = Issue(Cert(), {.ForceRenew = true});
  ASSERT_EQ(Error(second), "");
  ASSERT_TRUE(second.state.Previous.has_value());
  EXPECT_EQ(second.state.Previous->Generation, first.state.Generation);
  EXPECT_EQ(second.state.PreviousThumbprint, first.state.Facts->Thumbprint);
  Outcome third = Issue(Cert(), {.ForceRenew = true});
  ASSERT_EQ(Error(third), "");
  // With generations 1, 2 and 3, the state now holds 3 as current and 2 as Previous, which leaves
  // nothing that refers to 1.
  EXPECT_EQ(third.state.Previous->Generation, second.state.Generation);
  // The oldest generation's key and chain file are gone; the two others stay.
  EXPECT_FALSE(SecretExists(first.state.KeyRef));
  EXPECT_FALSE(FileExists(first.state.CertificateFile));
  for (const State* s : {&second.state, &third.state}) {
    EXPECT_TRUE(SecretExists(s->KeyRef));
    EXPECT_TRUE(FileExists(s->CertificateFile));
  }
}

TEST_F(PrivateCAIssueTest, FailedIssueSendsTheSameRequestAgain) {
  Refuse({.status = 503, .body = R"({"error":"busy"})"});
  Outcome failed = Issue(Cert());
  EXPECT_THAT(Error(failed), HasSubstr("HTTP 503"));
  EXPECT_EQ(failed.state.Phase, kPhaseRequesting);
  EXPECT_EQ(failed.state.Attempts, 1);
  EXPECT_TRUE(failed.state.NextAttempt.After(clock_.Now()));
  // A call without Manual has to wait for NextAttempt. The manual call below goes through although
  // the clock has not moved.
  EXPECT_EQ(Error(Issue(Cert())), "Private CA retry is not due");

  ca_.Install(platform_);
  // Drops the events of the failed run, so that the comparison below covers the second run alone.
  events_.clear();
  Outcome out = Issue(Cert(), {.Manual = true});
  ASSERT_EQ(Error(out), "");
  EXPECT_EQ(out.state.Generation, failed.state.Generation);
  EXPECT_EQ(out.state.KeyRef, failed.state.KeyRef);
  // No "private-ca-request-creating" this time: the key and CSR stored by the failed run are used
  // again, which is why the generation and key reference are unchanged.
  EXPECT_THAT(events_, ElementsAre("private-ca-checking", "private-ca-requesting",
                                   "certificate-downloading"));
  const auto requests = IssueRequests(ca_);
  // A lower bound, because the test does not fix how many requests the failed run sent.
  ASSERT_GE(requests.size(), 2u);
  // Keeps the body up to the profile field, which covers the CSR and leaves out what follows. If
  // the marker were absent, find would return npos and the whole bodies would be compared.
  auto csr = [](const std::string& body) { return body.substr(0, body.find(R"(","profile")")); };
  EXPECT_EQ(csr(requests.front().body), csr(requests.back().body));
}

TEST_F(PrivateCAIssueTest, RateLimitRefusesEvenAManualCall) {
  // 3600 seconds is the hour that NextAttempt is checked against below.
  Refuse({.status = 429, .body = R"({"error":"slow down"})", .retry_after = "3600"});
  Outcome limited = Issue(Cert());
  EXPECT_THAT(Error(limited), HasSubstr("(rateLimited)"));
  EXPECT_EQ(limited.state.Phase, kPhaseRequesting);
  // The platform's retry time replaces the first back-off step.
  EXPECT_FALSE(limited.state.NextAttempt.Before(clock_.Now().Add(base::kHour)));
  // Counted after the first call, so the later comparison shows that the manual call sent nothing,
  // however many requests the first one made.
  const size_t sent = IssueRequests(ca_).size();
  EXPECT_THAT(Error(Issue(Cert(), {.Manual = true})),
              StartsWith("the Corvane rate limit was reached; retry after "));
  EXPECT_EQ(IssueRequests(ca_).size(), sent);
  // Reaching NextAttempt exactly is enough; the retry is due at that instant and not just after
  // it.
  clock_.Set(limited.state.NextAttempt);
  ca_.Install(platform_);
  EXPECT_EQ(Error(Issue(Cert())), "");
}

TEST_F(PrivateCAIssueTest, UnavailableCAIsRecordedWithItsRetryTime) {
  // Has to lie beyond the first back-off step: recordFailure takes RetryAt only when it is later
  // than the retry time it computed, and the test expects this exact time.
  const base::Time retryAt = clock_.Now().Add(base::kHour * 5);
  issuer_->unavailable = PrivateCAUnavailableError{
      .Message = "Corvane Private CA is not available to this agent any more", .RetryAt = retryAt};
  Outcome out = Issue(Cert());
  EXPECT_EQ(Error(out), "Corvane Private CA is not available to this agent any more");
  // The CA lookup failed before a request was prepared, so the phase has not moved on and checking
  // is the one event reported.
  EXPECT_EQ(out.state.Phase, kPhaseConfigured);
  EXPECT_EQ(out.state.Error, Error(out));
  EXPECT_EQ(out.state.NextAttempt, retryAt);
  EXPECT_THAT(events_, ElementsAre("private-ca-checking"));
}

TEST_F(PrivateCAIssueTest, ReplacedCAIsRefusedUntilForceRenew) {
  Outcome first = Issue(Cert());
  ASSERT_EQ(Error(first), "");
  // The same CA id with a new certificate.
  ::corvane::testing::FakePrivateCA replaced{{.now = clock_.Now()}};
  // Both fakes use the default id, so this one takes over the routes of ca_ while its CA
  // certificate differs.
  replaced.Install(platform_);
  // Makes the renewal due; otherwise Renew would stop at the "not due" refusal before the changed
  // CA matters.
  clock_.Set(first.state.NextRenewal);
  Outcome refused = Issue(Cert(), {.Renew = true});
  EXPECT_EQ(Error(refused),
            "private CA request refused locally: the CA \"Test Private CA\" was replaced since "
            "this certificate was issued (fingerprint changed); review the CA, then use Renew now "
            "to accept it");
  EXPECT_TRUE(refused.status.error().Is(errPrivateCALocal));
  // The refusal counts as a failed attempt but leaves the issued certificate as the current one.
  EXPECT_EQ(refused.state.Phase, kPhaseIssued);
  EXPECT_EQ(refused.state.Attempts, 1);

  // ForceRenew accepts the new fingerprint. Manual is needed as well, because the refusal above
  // recorded a next attempt that lies in the future.
  Outcome accepted = Issue(Cert(), {.ForceRenew = true, .Manual = true});
  ASSERT_EQ(Error(accepted), "");
  EXPECT_NE(accepted.state.PrivateCA->CAFingerprint, first.state.PrivateCA->CAFingerprint);
  EXPECT_EQ(accepted.state.Attempts, 0);
}

TEST_F(PrivateCAIssueTest, AcceptedMoveIssuesFromTheNewCA) {
  ::corvane::testing::FakePrivateCA next{
      {.now = clock_.Now(), .id = kOtherCAID, .label = "Next Private CA"}};
  next.Install(platform_);
  // Set after both installs, so that one list offers the two CAs together.
  platform_.Answer("GET", "/api/v1/private-cas/agent/all",
                   {.body = "[" + ca_.RecordJSON() + "," + next.RecordJSON() + "]"});
  Outcome first = Issue(Cert());
  ASSERT_EQ(Error(first), "");

  const config::Certificate moved = Cert(kOtherCAID);
  // Putting the former CA id back into the moved certificate gives the stored hash again, which
  // shows that the CA is the only policy change.
  EXPECT_EQ(RotatedPolicyHash(moved, ca_.options().id), first.state.PolicyHash);
  // ForceRenew accepts a replaced CA under the same id, but not a different CA id without an
  // accepted move.
  EXPECT_EQ(Error(Issue(moved, {.ForceRenew = true})),
            "certificate policy changed; use a new certificate ID or explicit migration");
  // An issuer without the rotation journal accepts no move.
  PlatformIssuer plain(client_, platform_.Origin(), kAPIKey);
  // Inserted before the call with the plain issuer, so that the refusal there comes from the
  // missing PrivateCARotations interface and not from a missing entry.
  issuer_->accepted.insert({"app", ca_.options().id, kOtherCAID});
  EXPECT_EQ(Error(Issue(moved, {.ForceRenew = true}, &plain)),
            "certificate policy changed; use a new certificate ID or explicit migration");

  // Accepted: only the policy hash follows; the issued certificate stays.
  Outcome taken = Issue(moved);
  ASSERT_EQ(Error(taken), "");
  EXPECT_EQ(taken.state.PolicyHash, PrivateCAPolicyHash(moved));
  EXPECT_EQ(taken.state.Generation, first.state.Generation);
  EXPECT_EQ(taken.state.PrivateCA->CAID, ca_.options().id);

  // The recorded CA fingerprint is the former CA's; the accepted move lets the renewal through.
  clock_.Set(taken.state.NextRenewal);
  Outcome renewed = Issue(moved, {.Renew = true});
  ASSERT_EQ(Error(renewed), "");
  EXPECT_EQ(renewed.state.PrivateCA->CAID, kOtherCAID);
  EXPECT_EQ(renewed.state.PrivateCA->CALabel, "Next Private CA");
  // The superseded generation keeps the CA it was issued by, even though the policy hash had
  // already moved to the new one.
  EXPECT_EQ(renewed.state.Previous->PrivateCA->CAID, ca_.options().id);
  // One request, from the renewal: taking over the policy hash did not ask the new CA for a
  // certificate.
  EXPECT_EQ(IssueRequests(next).size(), 1u);
}

TEST_F(PrivateCAIssueTest, ChangedPolicyWhileRequestingStartsAgain) {
  Refuse({.status = 500, .body = "{}"});
  Outcome failed = Issue(Cert());
  ASSERT_EQ(failed.state.Phase, kPhaseRequesting);
  ASSERT_TRUE(SecretExists(failed.state.KeyRef));
  ca_.Install(platform_);
  config::Certificate changed = Cert();
  // Another name changes the policy hash, so the stored CSR no longer fits and cannot be sent
  // again.
  changed.domains.push_back("api.internal.example");
  Outcome out = Issue(changed, {.Manual = true});
  ASSERT_EQ(Error(out), "");
  EXPECT_NE(out.state.Generation, failed.state.Generation);
  // The key of the abandoned request is deleted; no certificate was issued for it.
  EXPECT_FALSE(SecretExists(failed.state.KeyRef));
  EXPECT_EQ(out.state.PolicyHash, PrivateCAPolicyHash(changed));
  EXPECT_THAT(out.state.Facts->SANs,
              ::testing::UnorderedElementsAre("app.internal.example", "api.internal.example"));
}

TEST_F(PrivateCAIssueTest, HostileIssuanceIsRefusedLocally) {
  ::corvane::testing::FakePrivateCA impostor{{.now = clock_.Now()}};
  auto otherKey = privateca::GenerateKey("ec256");
  ASSERT_TRUE(otherKey.has_value());
  // Same name as the certificate under test, so the key is the one difference the engine can
  // object to.
  auto otherCSR = privateca::CSR(*otherKey, {"app.internal.example"}, {}, false);
  ASSERT_TRUE(otherCSR.has_value());
  // Each handler answers with status success but with something the engine must not store. The
  // lambdas refer to locals of this test, so the route is put back before the test ends.
  const struct {
    std::string name;
    ::corvane::testing::FakePlatform::Handler answer;
  } cases[] = {
      {"signed by another CA under the same id",
       [&](const ::corvane::testing::FakeRequest& r) { return impostor.Issue(r); }},
      {"issued with another profile",
       [&](const ::corvane::testing::FakeRequest& r) {
         ::corvane::testing::FakeAnswer answer = ca_.Issue(r);
         // Alters the profile stated in the answer while the certificate inside stays as ca_
         // issued it.
         const std::string from = R"("profile":"server")";
         if (size_t at = answer.body.find(from); at != std::string::npos) {
           answer.body.replace(at, from.size(), R"("profile":"client")");
         }
         return answer;
       }},
      {"issued for another key",
       [&](const ::corvane::testing::FakeRequest& r) {
         ::corvane::testing::FakeRequest swapped = r;
         // Replaces the body alone: ca_ issues a proper certificate, but for the key of otherCSR
         // instead of the engine's key.
         swapped.body = base::json::Marshal(cloud::PrivateCAIssueRequest{
             .CSRPEM = privateca::CSRPEM(*otherCSR), .Profile = "server"});
         return ca_.Issue(swapped);
       }},
      {"not a certificate",
       [](const ::corvane::testing::FakeRequest&) {
         return ::corvane::testing::FakeAnswer{.body = R"({"certificate_pem":"junk"})"};
       }},
  };
  std::string generation;
  int attempts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.Handle("POST", IssueRoute(ca_), c.answer);
    // Manual, because the failure of the previous case has set a next attempt and the clock stands
    // still.
    Outcome out = Issue(Cert(), {.Manual = true});
    attempts++;
    EXPECT_NE(Error(out), "");
    // Junk fails without the local refusal prefix, so for that case the test asks for an error and
    // no particular text.
    if (c.name != "not a certificate") {
      EXPECT_THAT(Error(out), StartsWith("private CA request refused locally: "));
    }
    EXPECT_EQ(out.state.Phase, kPhaseRequesting);
    EXPECT_EQ(out.state.Attempts, attempts);
    EXPECT_FALSE(out.state.Facts.has_value());
    // The first case fixes the generation; the later ones must keep it, since a refused answer
    // leaves the prepared request in use.
    if (generation.empty()) generation = out.state.Generation;
    EXPECT_EQ(out.state.Generation, generation);
    EXPECT_FALSE(FileExists("cert-app-" + generation + ".pem"));
  }
  ca_.Install(platform_);
  Outcome out = Issue(Cert(), {.Manual = true});
  ASSERT_EQ(Error(out), "");
  // After four refused answers the same prepared request still leads to a certificate.
  EXPECT_EQ(out.state.Generation, generation);
}

TEST_F(PrivateCAIssueTest, Admission) {
  config::Certificate noBlock = Cert();
  noBlock.private_ca.reset();
  Outcome out = Issue(noBlock);
  EXPECT_EQ(Error(out), "certificate does not use a Corvane Private CA");
  // A certificate that is not admitted yields an empty state, with no attempt counted and no error
  // recorded.
  EXPECT_EQ(out.state, State{});
  config::Certificate acme = Cert();
  // Here the private_ca block is present but the issuer is not named; the engine needs both.
  acme.issuer.clear();
  EXPECT_EQ(Error(Issue(acme)), "certificate does not use a Corvane Private CA");

  // An ACME state beyond "configured" stays with ACME.
  State issued{.ID = "app",
               .Generation = testing::kGeneration,
               .PolicyHash = testing::kPolicyHash,
               .Phase = std::string(kPhaseIssued),
               .OrderURL = "https://acme.example.test/order/1",
               .CSR = {1},
               .KeyRef = "certificate:app:" + testing::kGeneration,
               .CertificateFile = "cert-app-" + testing::kGeneration + ".pem",
               .Facts = certificates::Facts{},
               .NextRenewal = base::Time::Date(2026, 6, 1)};
  WriteState(issued);
  // ForceRenew does not override this refusal, as moving the issuer would replace a state that
  // belongs to ACME.
  EXPECT_EQ(Error(Issue(Cert(), {.ForceRenew = true})),
            "this certificate was issued through ACME; create a new certificate to move it to a "
            "Corvane Private CA");
  // Covers the whole test: each refusal came before the CA list was requested.
  EXPECT_TRUE(platform_.Requests().empty());
}

TEST_F(PrivateCAIssueTest, ExternalKeyRequests) {
  config::Certificate withIP = Cert();
  withIP.private_ca->ip_addresses = {"10.0.0.7"};
  auto key = privateca::GenerateKey("ec256");
  ASSERT_TRUE(key.has_value());
  auto noIP = privateca::CSR(*key, withIP.domains, {}, false);
  ASSERT_TRUE(noIP.has_value());
  EXPECT_EQ(Error(Issue(withIP, {.CSR = *noIP})),
            "external CSR and key reference must be supplied together");
  EXPECT_EQ(Error(Issue(withIP, {.CSR = *noIP, .ExternalKeyRef = "jks:store:app"})),
            "external CSR is invalid or its names differ from policy");

  // The same CSR fits here because Cert() has no IP address.
  Outcome out = Issue(Cert(), {.CSR = *noIP, .ExternalKeyRef = "jks:store:app"});
  ASSERT_EQ(Error(out), "");
  // The caller's reference is stored as given, in place of the "certificate:app:" form used for
  // keys the engine makes.
  EXPECT_EQ(out.state.KeyRef, "jks:store:app");
  EXPECT_EQ(out.state.CSR, *noIP);
}

}  // namespace
}  // namespace corvane::acmeengine
