// The ACME order pipeline against the fake ACME server, for what pebble cannot be made to do:
// profiles, renewal information and "replaces", rate limits, refused and lost order requests,
// hostile order answers. Admission refusals need no server at all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acme/client.h"
#include "acmeengine/failure.h"
#include "acmeengine/issue_test_util.h"
#include "acmeengine/policy_hash.h"
#include "certificates/parse.h"
#include "testing/fake_acme.h"
#include "testing/pki.h"

namespace corvane::acmeengine {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kDomain;
using ::testing::MatchesRegex;

// Runs the engine against an in-process ACME server whose answers each test can replace. Tests may
// also swap the global pickRenewalInstant, so it is saved before and restored after each one.
class FakeIssueTest : public testing::IssuanceFixture {
 protected:
  void SetUp() override {
    testing::IssuanceFixture::SetUp();
    UseCA(acme_.RootPEM());
    saved_pick_ = pickRenewalInstant;
  }
  void TearDown() override {
    pickRenewalInstant = saved_pick_;
    testing::IssuanceFixture::TearDown();
  }
  config::Account Acct() const { return Account(acme_.DirectoryURL()); }

  // The payloads of the new-order requests so far.
  std::vector<std::string> OrderPayloads() {
    std::vector<std::string> out;
    for (const auto& r : acme_.SignedRequests("/order")) out.push_back(r.payload);
    return out;
  }

  // Computes the expected identifier from the chain file on disk, so that file must still exist.
  // The engine keeps the replaced generation's file while it is the state's Previous.
  std::string LeafRenewalID(const State& s) {
    auto certs = certificates::Parse(FileText(s.CertificateFile));
    EXPECT_TRUE(certs.has_value());
    auto id = acme::RenewalInfoID(certs->front().DER());
    EXPECT_TRUE(id.has_value());
    return id ? *id : "";
  }

  ::corvane::testing::FakeAcme acme_;
  std::function<base::Result<base::Time>(base::Time, base::Time)> saved_pick_;
};

TEST_F(FakeIssueTest, IssuedGenerationTakesItsRenewalInstantFromTheCA) {
  // A serial whose first byte has the high bit set: its DER content starts with a zero byte,
  // which the renewal-information identifier keeps.
  acme_.SetLeafSerial("80112233445566778899");
  // base64url("fake-acme-issuer-key") "." base64url(00 80 11 22 33 44 55 66 77 88 99)
  const std::string id = "ZmFrZS1hY21lLWlzc3Vlci1rZXk.AIARIjNEVWZ3iJk";
  // The window travels to the engine as text, so the time is cut to whole seconds to let the
  // comparisons below be exact.
  const base::Time start = base::Time::FromChrono(std::chrono::system_clock::now())
                               .Add(base::kHour * 24 * 30)
                               .Truncate(base::kSecond);
  acme_.server().Answer("GET", "/renewal-info/" + id,
                        {.body = R"({"suggestedWindow":{"start":")" + start.Format() +
                                 R"(","end":")" + start.Add(base::kHour * 24).Format() +
                                 R"("},"explanationURL":"https://ca.example/why"})",
                         .retry_after = "3600"});
  // A fixed choice in place of the real one makes the expected renewal exactly the window's start
  // plus one hour.
  pickRenewalInstant = [](base::Time s, base::Time) -> base::Result<base::Time> {
    return s.Add(base::kHour);
  };
  Outcome out = Issue(Certificate(), Acct());
  ASSERT_EQ(Error(out), "");
  EXPECT_EQ(out.state.Phase, kPhaseIssued);
  EXPECT_EQ(out.state.NextRenewal, start.Add(base::kHour));
  auto info = engine_->CurrentRenewalInfo(out.state);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->WindowStart, start);
  EXPECT_EQ(info->ExplanationURL, "https://ca.example/why");
  // The answer's retry_after of 3600 seconds is the one hour between this check and the next.
  EXPECT_EQ(info->NextCheckAt, info->CheckedAt.Add(base::kHour));
  EXPECT_EQ(RenewalBasis(out.state, info), "ari");
  // One request in total: CurrentRenewalInfo above answered from what the issuance had already
  // fetched.
  EXPECT_EQ(acme_.server().Requests("GET", "/renewal-info/" + id).size(), 1u);
}

// Issues three times under one ID: with nothing to replace, with a predecessor, and with a
// predecessor but a CA that no longer offers renewal information. Only the second order may carry
// "replaces".
TEST_F(FakeIssueTest, RenewalNamesTheReplacedCertificateWhenTheCAOffersRenewalInformation) {
  const config::Certificate cert = Certificate();
  Outcome first = Issue(cert, Acct());
  ASSERT_EQ(Error(first), "");
  ASSERT_EQ(OrderPayloads().size(), 1u);
  EXPECT_THAT(OrderPayloads()[0], Not(HasSubstr("replaces")));

  // ForceRenew is needed because the certificate just issued is not due; without it notNow would
  // end the run with success or a refusal and no order.
  Outcome second = Issue(cert, Acct(), {.ForceRenew = true});
  ASSERT_EQ(Error(second), "");
  ASSERT_EQ(OrderPayloads().size(), 2u);
  EXPECT_THAT(OrderPayloads()[1],
              HasSubstr(R"("replaces":")" + LeafRenewalID(first.state) + R"(")"));

  acme_.SetRenewalInfo(false);
  Outcome third = Issue(cert, Acct(), {.ForceRenew = true});
  ASSERT_EQ(Error(third), "");
  ASSERT_EQ(OrderPayloads().size(), 3u);
  EXPECT_THAT(OrderPayloads()[2], Not(HasSubstr("replaces")));
}

// The profile check comes after the directory is known but before the order, so a refusal costs
// neither an attempt nor an order request.
TEST_F(FakeIssueTest, ProfileMustBeAdvertised) {
  acme_.SetProfiles({{"classic", "the usual"}, {"shortlived", "six days"}});
  config::Certificate cert = Certificate();
  cert.profile = "tlsserver";
  Outcome refused = Issue(cert, Acct());
  EXPECT_EQ(Error(refused), "requested ACME profile is not advertised by CA");
  EXPECT_EQ(refused.state.Attempts, 0);
  EXPECT_THAT(OrderPayloads(), IsEmpty());

  // The same ID can be used with another profile here because IssueWithOptions puts the policy
  // hash into the state only along with a new order, which the refused run never reached.
  cert.profile = "shortlived";
  Outcome out = Issue(cert, Acct());
  ASSERT_EQ(Error(out), "");
  ASSERT_EQ(OrderPayloads().size(), 1u);
  EXPECT_THAT(OrderPayloads()[0], HasSubstr(R"("profile":"shortlived")"));
}

TEST_F(FakeIssueTest, RateLimitSetsTheNextAttempt) {
  // A problem document with a type, so the engine treats the order as refused; "7200" asks for a
  // wait of two hours.
  acme_.Inject("POST", "/order",
               {::corvane::testing::FakeAcme::Problem(429, "rateLimited", "slow down", "7200")});
  const config::Certificate cert = Certificate();
  // Read before the run, so the earliest allowed retry is at least this time plus the two hours.
  const base::Time before = hurried_.Now();
  Outcome out = Issue(cert, Acct());
  EXPECT_EQ(Error(out),
            "ACME creating-order failed: the CA rate limit was reached; wait for the retry time "
            "(rateLimited)");
  // The CA refused the request: nothing is left uncertain.
  EXPECT_EQ(out.state.Phase, kPhaseFailed);
  EXPECT_FALSE(out.state.PolicyRejected);
  EXPECT_EQ(out.state.Attempts, 1);
  EXPECT_FALSE(out.state.NextAttempt.Before(before.Add(base::kHour * 2)));
  // Not even an operator may run before the CA's time.
  for (bool manual : {false, true}) {
    // Neither run gets past notNow, which looks at the rate-limit marker before it looks at
    // Manual. The request count below stays at one as proof.
    Outcome held = Issue(cert, Acct(), {.Manual = manual});
    EXPECT_THAT(Error(held), MatchesRegex("the CA rate limit was reached; retry after "
                                          "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2} .+"));
  }
  EXPECT_EQ(acme_.server().Requests("POST", "/order").size(), 1u);
}

// Covers the retry path that reuses generation, key and CSR, so that a possibly created order is
// asked for again with the same request.
TEST_F(FakeIssueTest, LostOrderRequestIsUncertainAndRetriedWithTheSameRequest) {
  // A proxy's 502 without a problem document: the CA may have created the order.
  acme_.Inject("POST", "/order",
               {{.status = 502, .body = "bad gateway", .content_type = "text/plain"}});
  const config::Certificate cert = Certificate();
  Outcome lost = Issue(cert, Acct());
  EXPECT_EQ(Error(lost), ErrUncertain.message());
  EXPECT_TRUE(lost.status.error().Is(ErrUncertain));
  // The cause is still a Problem, but one without a type, which is why the phase is uncertain and
  // not failed.
  EXPECT_NE(lost.status.error().As<acme::Problem>(), nullptr);
  EXPECT_EQ(lost.state.Phase, kPhaseUncertain);
  EXPECT_EQ(lost.state.Attempts, 1);

  // Manual keeps a retry time set by the first failure from holding this run back.
  Outcome retried = Issue(cert, Acct(), {.Manual = true});
  ASSERT_EQ(Error(retried), "");
  EXPECT_EQ(retried.state.Generation, lost.state.Generation);
  EXPECT_EQ(retried.state.CSR, lost.state.CSR);
  EXPECT_EQ(retried.state.KeyRef, lost.state.KeyRef);
  // The lost request and its repeat.
  EXPECT_EQ(acme_.server().Requests("POST", "/order").size(), 2u);
}

TEST_F(FakeIssueTest, OrderAnswerWithoutLocationIsUncertain) {
  // The body is a plausible new order, but no Location header comes with the 201, so the client
  // has no order URL to hand over.
  acme_.Inject(
      "POST", "/order",
      {{.status = 201,
        .body = R"({"status":"pending","identifiers":[{"type":"dns","value":"example.org"}],)"
                R"("authorizations":[],"finalize":")" +
                acme_.URL("/finalize/1") + R"("})"}});
  Outcome out = Issue(Certificate(), Acct());
  EXPECT_EQ(Error(out), ErrUncertain.message());
  EXPECT_EQ(out.state.Phase, kPhaseUncertain);
  EXPECT_TRUE(out.state.OrderURL.empty());
}

// The order is created normally; the fake then answers the first fetch of it with a name the
// certificate does not have. The run must stop before anything is published in DNS.
TEST_F(FakeIssueTest, OrderWithOtherIdentifiersIsRefused) {
  acme_.Inject(
      "POST", "/order/1",
      {{.body = R"({"status":"pending","identifiers":[{"type":"dns","value":"example.org"},)"
                R"({"type":"dns","value":"evil.example"}],"authorizations":[]})"}});
  Outcome out = Issue(Certificate(), Acct());
  EXPECT_EQ(Error(out), "ACME operation failed during order-known");
  // The failure is recorded but the phase stays, so the order remains the one a later run would
  // continue.
  EXPECT_EQ(out.state.Phase, kPhaseOrderKnown);
  EXPECT_EQ(out.state.Attempts, 1);
  EXPECT_THAT(delegation_.Values(), IsEmpty());
}

// The order lists 101 authorization URLs and is refused as a whole, after the phase moves to
// validating but before the first URL is requested.
TEST_F(FakeIssueTest, TooManyAuthorizationsAreRefusedBeforeAnyIsFetched) {
  std::string authorizations;
  for (int i = 0; i < 101; i++) {
    // The comma goes before each entry but the first, which gives a valid JSON list.
    authorizations += (i ? "," : "") + ("\"" + acme_.URL("/authz/" + std::to_string(i)) + "\"");
  }
  acme_.Inject(
      "POST", "/order/1",
      {{.body = R"({"status":"pending","identifiers":[{"type":"dns","value":"example.org"}],)"
                R"("authorizations":[)" +
                authorizations + "]}"}});
  Outcome out = Issue(Certificate(), Acct());
  EXPECT_EQ(Error(out), "ACME operation failed during validating");
  EXPECT_EQ(out.state.Phase, kPhaseValidating);
  EXPECT_THAT(acme_.server().Requests("POST", "/authz/0"), IsEmpty());
}

// The refusal arrives inside a fetched order, not as an error reply, and must still be classed by
// its problem type.
TEST_F(FakeIssueTest, OrderMarkedInvalidForCAAIsAPolicyRefusal) {
  acme_.Inject(
      "POST", "/order/1",
      {{.body = R"({"status":"invalid","identifiers":[{"type":"dns","value":"example.org"}],)"
                R"("authorizations":[],"error":{"type":"urn:ietf:params:acme:error:caa"}})"}});
  Outcome out = Issue(Certificate(), Acct());
  // The message names order-known, the phase resume was in, although the saved phase is already
  // failed.
  EXPECT_EQ(Error(out),
            "ACME order-known failed: the CA refused the order for a policy reason; review the "
            "names, CAA records and account, then retry (caa)");
  EXPECT_EQ(out.state.Phase, kPhaseFailed);
  EXPECT_TRUE(out.state.PolicyRejected);
}

TEST_F(FakeIssueTest, PropagationCheckGivesUpAfterThirtyChecks) {
  // Each lookup fails, so the check runs to its limit. The bracketed part stands for TXT contents
  // and must not reach the error the caller sees.
  txt_override_ = [](const base::Context&, std::string_view, std::string_view) {
    return base::Fail(
        "NS ns.example.net. did not return the expected TXT record [secret-value other]");
  };
  Outcome out = Issue(Certificate(), Acct());
  EXPECT_EQ(Error(out),
            "DNS propagation failed before CA validation: NS ns.example.net. did not return the "
            "expected TXT record (TXT contents omitted)");
  EXPECT_EQ(out.state.Phase, kPhaseValidating);
  size_t checks = 0;
  // The comparison adds 1 for a matching event and 0 for others.
  for (const std::string& e : Events()) checks += e == "dns-propagation-check";
  EXPECT_EQ(checks, 30u);
  // The challenge record must not stay published after the run gives up.
  EXPECT_THAT(delegation_.Values(), IsEmpty());
}

TEST_F(FakeIssueTest, PublicationFailureIsNamed) {
  // Without the delegation's stored secret the DNS update cannot be made. The assertion ensures
  // the secret was there to remove, otherwise the test would prove nothing.
  ASSERT_TRUE(secrets_->Remove(dns01::SecretRef(Delegation())).has_value());
  Outcome out = Issue(Certificate(), Acct());
  // Only the start of the message is fixed; the provider's own cause follows it.
  EXPECT_THAT(Error(out), HasSubstr("DNS record publication failed: dns01: error presenting token "
                                    "for example.org: "));
  EXPECT_EQ(out.state.Phase, kPhaseValidating);
}

// Admission refusals: returned before any request, with the state and its file unchanged.
TEST_F(FakeIssueTest, AdmissionRefusals) {
  const config::Certificate cert = Certificate();
  const config::Account acct = Acct();
  const std::string hash = PolicyHash(cert, acct);
  // Builds a saved state that has an order and the matching policy hash, so each case trips the
  // one check it alters and not an earlier one.
  auto known = [&](std::string_view phase) {
    return State{.ID = "web",
                 .RunID = testing::kRunID,
                 .Generation = testing::kGeneration,
                 .PolicyHash = hash,
                 .Phase = std::string(phase),
                 .OrderURL = acme_.URL("/order/1"),
                 .CSR = {1, 2, 3},
                 .KeyRef = "certificate:web:" + testing::kGeneration};
  };
  // One hour ahead of the test clock, so the retry in the last case is not yet due.
  const base::Time later = hurried_.Now().Add(base::kHour);
  struct Case {
    std::string name;
    State state;
    IssueOptions options;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"revoking",
       [&] {
         // Run with Manual set, to show that an operator cannot issue over a revocation in
         // progress.
         State s = known(kPhaseRevoking);
         s.CertificateFile = "cert-web-x.pem";
         s.Facts = certificates::Facts{};
         return s;
       }(),
       {.Manual = true},
       ErrTerminal.message()},
      {"attempt limit",
       [&] {
         State s = known(kPhaseValidating);
         // Twelve failures are enough to reach the limit, and validating is not one of the phases
         // exempt from it.
         s.Attempts = 12;
         return s;
       }(),
       {},
       ErrAttemptLimit.message()},
      {"policy refusal",
       [&] {
         State s = known(kPhaseFailed);
         // The flag alone holds back an unattended run; the attempt count is still zero.
         s.PolicyRejected = true;
         return s;
       }(),
       {},
       ErrTerminal.message()},
      {"policy changed",
       [&] {
         State s = known(kPhaseValidating);
         // Not empty and different from the real hash, so the comparison fails. Manual is set to
         // show that it does not override the policy check.
         s.PolicyHash = std::string(64, 'b');
         return s;
       }(),
       {.Manual = true},
       "certificate policy changed; use a new certificate ID or explicit migration"},
      {"retry not due",
       [&] {
         State s = known(kPhaseValidating);
         s.NextAttempt = later;
         // The text lacks the "(rateLimited)" ending, so notNow gives the general refusal instead
         // of the one naming the CA.
         s.Error = "ACME operation failed during validating";
         return s;
       }(),
       {},
       "ACME retry is not due"},
  };
  for (const Case& c : cases) {
    WriteState(c.state);
    // Read back after writing and compared again after the run, so a refusal that saved anything,
    // such as a counter or a run identity, would show.
    const std::string before = FileText(orderFile("web"));
    Outcome out = Issue(cert, acct, c.options);
    EXPECT_EQ(Error(out), c.error) << c.name;
    EXPECT_EQ(FileText(orderFile("web")), before) << c.name;
  }
  // The state on disk is still the one whose retry is not due, yet the challenge type is reported,
  // because that check comes before the others.
  config::Certificate http01 = cert;
  http01.challenge.emplace();
  http01.challenge->type = "http-01";
  EXPECT_THAT(Error(Issue(http01, acct)), HasSubstr("HTTP-01 is no longer supported"));
  // Covers the refusals above as a group: not even the directory or the account was requested.
  EXPECT_EQ(acme_.server().Requests().size(), 0u);

  // An operator continues the saved order past the attempt limit.
  State limited = known(kPhaseValidating);
  limited.Attempts = 12;
  WriteState(limited);
  Outcome manual = Issue(cert, acct, {.Manual = true});
  // Success is not expected, only that the limit no longer decides. The fetch of /order/1 shows
  // that the run continued the saved order.
  EXPECT_NE(Error(manual), ErrAttemptLimit.message());
  EXPECT_GE(acme_.server().Requests("POST", "/order/1").size(), 1u);
}

}  // namespace
}  // namespace corvane::acmeengine

namespace corvane::acmeengine {
namespace {

// A key held in a Java keystore: the engine never sees it; the chain is checked against the
// request the caller supplied.
TEST_F(FakeIssueTest, ExternalRequestForAKeyOutsideTheEngine) {
  namespace pki = ::corvane::testing;
  // Two names, so the cases below can add one to the request or reorder them.
  const config::Certificate cert = Certificate({kDomain, "*.example.org"});
  const pki::Key key = pki::Key::Generate(pki::KeyType::kECP256);
  struct Case {
    std::string name;
    IssueOptions options;
    std::string error;
  };
  // The first two fail on the pairing of request and reference, before the CSR is looked at; the
  // last two have a proper pair and fail on comparison with the certificate's names and key type.
  const std::vector<Case> refused = {
      {"reference without request",
       {.ExternalKeyRef = "jks:store:web"},
       "external CSR and key reference must be supplied together"},
      {"request without jks reference",
       {.CSR = pki::MakeCSR(key, {kDomain}), .ExternalKeyRef = "file:web"},
       "external CSR and key reference must be supplied together"},
      {"extra name",
       {.CSR = pki::MakeCSR(key, {kDomain, "*.example.org", "x.example.org"}),
        .ExternalKeyRef = "jks:store:web"},
       "external CSR is invalid or its names differ from policy"},
      {"other key type",
       {.CSR = pki::MakeCSR(pki::Key::Generate(pki::KeyType::kRSA2048), {kDomain, "*.example.org"}),
        .ExternalKeyRef = "jks:store:web"},
       "external CSR is invalid or its names differ from policy"},
  };
  for (const Case& c : refused) {
    Outcome out = Issue(cert, Acct(), c.options);
    EXPECT_EQ(Error(out), c.error) << c.name;
    // These refusals are not recorded as failures, so the corrected request at the end is not held
    // back by them.
    EXPECT_EQ(out.state.Attempts, 0) << c.name;
  }
  // Only order requests are ruled out here: the external request is checked after the account has
  // been set up, so other requests may have been made.
  EXPECT_THAT(acme_.server().Requests("POST", "/order"), IsEmpty());

  // The names in another case and order are the same names.
  const std::vector<uint8_t> csr = pki::MakeCSR(key, {"*.EXAMPLE.org", kDomain});
  Outcome out = Issue(cert, Acct(), {.CSR = csr, .ExternalKeyRef = "jks:store:web"});
  ASSERT_EQ(Error(out), "");
  // The caller's reference and CSR are kept as given; no key of the engine's own is made in their
  // place.
  EXPECT_EQ(out.state.KeyRef, "jks:store:web");
  EXPECT_EQ(out.state.CSR, csr);
  // A SHA-256 digest is 32 bytes, so 64 hexadecimal digits.
  EXPECT_EQ(out.state.Facts->PublicKeySHA256.size(), 64u);
}

}  // namespace
}  // namespace corvane::acmeengine
