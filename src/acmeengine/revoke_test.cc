// Revocation: the admission checks on crafted states, the request and its failures against the
// fake ACME server, and the revocation itself against pebble, whose management API tells the
// certificate's status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acmeengine/engine.h"
#include "acmeengine/engine_test_util.h"
#include "acmeengine/failure.h"
#include "acmeengine/issue_test_util.h"
#include "acmeengine/policy_hash.h"
#include "base/base64.h"
#include "base/strings.h"
#include "certificates/parse.h"
#include "testing/fake_acme.h"
#include "testing/pebble.h"

namespace corvane::acmeengine {
namespace {

using ::testing::HasSubstr;
using testing::kGeneration;
using testing::kRunID;
using ::testing::Not;

// Empty text stands for success, so one comparison checks both the status and its message.
std::string Error(const Outcome& o) { return o.status ? "" : o.status.error().message(); }

// Nothing listens there: every request fails at once.
constexpr char kUnreachableDirectory[] = "https://127.0.0.1:1/dir";

// Runs Revoke on states written straight to the store, with an account whose directory cannot be
// reached. A case that slipped past the admission checks would therefore not give the refusal it
// expects.
class RevokeAdmissionTest : public testing::EngineFixture {
 protected:
  static config::Account Acct() {
    config::Account a;
    a.id = "main";
    a.directory = kUnreachableDirectory;
    a.terms_agreed = true;
    return a;
  }
  static config::Certificate Cert() {
    config::Certificate c;
    c.id = "web";
    c.account_id = "main";
    c.domains = {"www.example.test"};
    c.key_type = "ec256";
    return c;
  }
  // A state of `phase` issued under Cert() and Acct().
  static State InPhase(std::string_view phase) {
    State s{.ID = "web", .RunID = kRunID, .Phase = std::string(phase)};
    // Hashed from the same settings that Revoke() below passes by default, so the policy
    // comparison succeeds unless a case alters the certificate.
    s.PolicyHash = PolicyHash(Cert(), Acct());
    // A configured state has no generation yet, so everything tied to one stays empty.
    if (phase == kPhaseConfigured) return s;
    s.Generation = kGeneration;
    s.CSR = {1};
    s.KeyRef = "certificate:web:" + kGeneration;
    s.OrderURL = "https://acme.example.test/order/1";
    // Only the phases reached with a certificate in hand get a chain file name, facts and a
    // renewal instant. NextAttempt stays zero in every phase, so no retry is pending unless a test
    // sets one.
    if (phase == kPhaseIssued || phase == kPhaseRevoking || phase == kPhaseRevoked) {
      s.CertificateFile = "cert-web-" + kGeneration + ".pem";
      s.Facts = certificates::Facts{};
      s.NextRenewal = base::Time::Date(2026, 6, 1);
    }
    return s;
  }
  // Turns the ACME state into a private CA one: the issuer is set and the CA's record takes the
  // place of the order URL. The policy hash stays that of Cert().
  static State PrivateCA(std::string_view phase) {
    State s = InPhase(phase);
    s.Issuer = std::string(kIssuerPrivateCA);
    s.OrderURL.clear();
    s.PrivateCA = PrivateCAState{.CAID = "5a7c3e1f-2b4d-4e6f-8a9b-0c1d2e3f4a5b"};
    return s;
  }
  Outcome Revoke(const config::Certificate& c = Cert()) {
    return engine_->Revoke(base::Context::Background(), c, Acct());
  }
};

// Each case compares the returned state and the file's text with what was stored before the call.
// The two revoked cases want an empty error: they succeed, and change nothing either.
TEST_F(RevokeAdmissionTest, RefusalsChangeNothing) {
  config::Certificate privateCert = Cert();
  privateCert.issuer = "private-ca";
  config::Certificate otherPolicy = Cert();
  otherPolicy.domains.push_back("api.example.test");
  State notDue = InPhase(kPhaseIssued);
  // One second ahead of the fixture clock is enough, since Revoke refuses while the present is
  // before NextAttempt.
  notDue.NextAttempt = clock_.Now().Add(base::kSecond);
  const std::string kOnlyIssued = "only issued certificates can be revoked";
  // A private CA is refused when either the stored state or the configuration names it, hence one
  // case for each. The revoked private CA case succeeds because Revoke looks at the revoked phase
  // before the issuer.
  const struct {
    std::string name;
    State state;
    config::Certificate certificate;
    std::string want;
  } cases[] = {
      {"revoked", InPhase(kPhaseRevoked), Cert(), ""},
      {"revoked private CA", PrivateCA(kPhaseRevoked), privateCert, ""},
      {"private CA state", PrivateCA(kPhaseIssued), Cert(), ErrPrivateCARevocation.message()},
      {"private CA configured", InPhase(kPhaseIssued), privateCert,
       ErrPrivateCARevocation.message()},
      {"configured", InPhase(kPhaseConfigured), Cert(), kOnlyIssued},
      {"validating", InPhase(kPhaseValidating), Cert(), kOnlyIssued},
      {"failed", InPhase(kPhaseFailed), Cert(), kOnlyIssued},
      {"policy changed", InPhase(kPhaseIssued), otherPolicy,
       "certificate policy differs from issuance"},
      {"retry not due", notDue, Cert(), "revocation retry is not due"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteState(c.state);
    const std::string before = FileText("order-web.json");
    Outcome out = Revoke(c.certificate);
    EXPECT_EQ(Error(out), c.want);
    EXPECT_EQ(out.state, c.state);
    EXPECT_EQ(FileText("order-web.json"), before);
  }
  // The table compares message text only; this checks that Is() recognises the error as well.
  WriteState(PrivateCA(kPhaseIssued));
  EXPECT_TRUE(Revoke().status.error().Is(ErrPrivateCARevocation));
}

// Follows one failed revocation through its back-off: the failure is recorded, calls before the
// due instant are refused, and the call at that instant counts a second failure.
TEST_F(RevokeAdmissionTest, UnreachableCAKeepsRevokingWithBackoff) {
  WriteState(InPhase(kPhaseIssued));
  Outcome out = Revoke();
  // The account step comes before the chain file is read, so this error needs no chain on disk.
  EXPECT_EQ(Error(out), "ACME revoking failed: a network request failed or timed out");
  EXPECT_EQ(out.state.Phase, kPhaseRevoking);
  EXPECT_EQ(out.state.Attempts, 1);
  EXPECT_EQ(out.state.Error, Error(out));
  EXPECT_TRUE(out.state.NextAttempt.After(clock_.Now()));
  auto loaded = engine_->Load("web");
  ASSERT_TRUE(loaded.has_value());
  // What is returned is also what was saved, so a restarted engine would find the same attempt
  // count and due instant.
  EXPECT_EQ(*loaded, out.state);

  // Until the next attempt is due, a new call changes nothing; issuance and reset hold the
  // certificate meanwhile.
  EXPECT_EQ(Error(Revoke()), "revocation retry is not due");
  // Asking for a manual renewal does not get round the hold that the revoking phase puts on
  // issuance.
  EXPECT_EQ(Error(engine_->IssueWithOptions(base::Context::Background(), Cert(), Acct(),
                                            {.Renew = true, .Manual = true})),
            ErrTerminal.message());
  EXPECT_EQ(Error(engine_->ResetOrder("web")),
            "only an in-progress, uncertain or failed certificate order can be reset");
  loaded = engine_->Load("web");
  ASSERT_TRUE(loaded.has_value());
  // None of the three refused calls touched the state that the failure recorded.
  EXPECT_EQ(*loaded, out.state);

  // Once due, the next call tries again and counts another failure.
  clock_.Set(out.state.NextAttempt);
  // The clock now stands at exactly NextAttempt, the earliest instant that the strict comparison
  // in Revoke accepts.
  Outcome again = Revoke();
  EXPECT_EQ(Error(again), "ACME revoking failed: a network request failed or timed out");
  EXPECT_EQ(again.state.Phase, kPhaseRevoking);
  EXPECT_EQ(again.state.Attempts, 2);
}

// A refusal in the account step is recorded like a network failure, because the revoking phase was
// saved before that step.
TEST_F(RevokeAdmissionTest, AccountRefusalIsRecorded) {
  WriteState(InPhase(kPhaseIssued));
  config::Account account = Acct();
  // The expected revoking phase shows that the policy comparison still passes with this change, so
  // the policy hash does not depend on the terms flag.
  account.terms_agreed = false;
  Outcome out = engine_->Revoke(base::Context::Background(), Cert(), account);
  EXPECT_FALSE(out.status);
  EXPECT_EQ(out.state.Phase, kPhaseRevoking);
  EXPECT_EQ(out.state.Attempts, 1);
}

// Starts each test from a certificate issued by the fake CA, so the key, the chain file and the
// facts exist in the store and ExpectRevoked can compare against them.
class FakeRevokeTest : public testing::IssuanceFixture {
 protected:
  void SetUp() override {
    testing::IssuanceFixture::SetUp();
    UseCA(acme_.RootPEM());
    Outcome issued = Issue(Certificate(), Acct());
    // A fatal failure in SetUp keeps the test body from running with an empty issued_.
    ASSERT_EQ(Error(issued), "");
    issued_ = issued.state;
  }
  config::Account Acct() const { return Account(acme_.DirectoryURL()); }
  Outcome Revoke() { return engine_->Revoke(base::Context::Background(), Certificate(), Acct()); }
  // Has one entry for each signed revocation request, so its size also tells how many were sent.
  std::vector<std::string> RevokePayloads() {
    std::vector<std::string> out;
    for (const auto& r : acme_.SignedRequests("/revoke")) out.push_back(r.payload);
    return out;
  }
  // The state as revoked: retry bookkeeping and renewal instant cleared, everything else kept.
  void ExpectRevoked(const State& s) {
    EXPECT_EQ(s.Phase, kPhaseRevoked);
    EXPECT_TRUE(s.NextRenewal.IsZero());
    EXPECT_TRUE(s.NextAttempt.IsZero());
    EXPECT_EQ(s.Attempts, 0);
    EXPECT_EQ(s.Error, "");
    EXPECT_EQ(s.KeyRef, issued_.KeyRef);
    EXPECT_EQ(s.CertificateFile, issued_.CertificateFile);
    EXPECT_EQ(s.Facts, issued_.Facts);
    EXPECT_TRUE(SecretExists(s.KeyRef));
    EXPECT_TRUE(FileExists(s.CertificateFile));
    auto loaded = engine_->Load("web");
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, s);
  }

  ::corvane::testing::FakeAcme acme_;
  State issued_;
};

// Takes one certificate through the request, a repeated call that stays local, and its
// replacement.
TEST_F(FakeRevokeTest, RevokesTheLeafOnce) {
  Outcome out = Revoke();
  ASSERT_EQ(Error(out), "");
  ExpectRevoked(out.state);
  // The leaf's DER, unpadded base64url, and no reason code.
  auto chain = certificates::Parse(FileText(issued_.CertificateFile));
  ASSERT_TRUE(chain.has_value());
  const std::string der = base::EncodeBase64(chain->front().DER(), base::Base64Alphabet::kURL,
                                             base::Base64Padding::kUnpadded);
  // Matching exactly one element also asserts that a single request was sent.
  EXPECT_THAT(RevokePayloads(), ::testing::ElementsAre(R"({"certificate":")" + der + R"("})"));

  // A revoked state is returned as it is: nothing is sent or written.
  const std::string before = FileText("order-web.json");
  Outcome again = Revoke();
  EXPECT_EQ(Error(again), "");
  EXPECT_EQ(again.state, out.state);
  EXPECT_EQ(RevokePayloads().size(), 1u);
  EXPECT_EQ(FileText("order-web.json"), before);

  // A replacing issuance takes over; the revoked leaf is the one it replaces.
  EXPECT_EQ(Error(Issue(Certificate(), Acct(), {.Renew = true})), ErrTerminal.message());
  // Renew alone was just refused as terminal; leaving the revoked phase takes the explicit
  // ReplaceRevoked option.
  Outcome replaced = Issue(Certificate(), Acct(), {.ReplaceRevoked = true});
  ASSERT_EQ(Error(replaced), "");
  EXPECT_EQ(replaced.state.Phase, kPhaseIssued);
  // This works because revocation keeps the facts, from which the replaced leaf's thumbprint is
  // known.
  EXPECT_EQ(replaced.state.PreviousThumbprint, issued_.Facts->Thumbprint);
}

// The CA answers with an error status, yet Revoke accepts this one problem type and ends with the
// same cleared state as after a plain success.
TEST_F(FakeRevokeTest, AlreadyRevokedCountsAsSuccess) {
  acme_.Inject("POST", "/revoke",
               {::corvane::testing::FakeAcme::Problem(400, "alreadyRevoked", "gone already")});
  Outcome out = Revoke();
  ASSERT_EQ(Error(out), "");
  ExpectRevoked(out.state);
}

// The failure count carries over from case to case, reaching 3 before the last call succeeds and
// resets it to 0.
TEST_F(FakeRevokeTest, FailedRequestKeepsRevokingUntilARetrySucceeds) {
  // The first case carries a server error body but loses the connection, so the text wanted is the
  // network one. The other two want the CA's problem type in brackets.
  const struct {
    std::string name;
    ::corvane::testing::FakeAnswer answer;
    std::string want;
  } cases[] = {
      {"connection lost",
       {.body = R"({"type":"urn:ietf:params:acme:error:serverInternal"})", .close_after = 0},
       "ACME revoking failed: a network request failed or timed out"},
      {"refused", ::corvane::testing::FakeAcme::Problem(403, "unauthorized", "not yours"),
       "ACME revoking failed: the CA could not verify domain ownership (unauthorized)"},
      {"server error", ::corvane::testing::FakeAcme::Problem(500, "serverInternal"),
       "ACME revoking failed: the CA reported a server error (serverInternal)"},
  };
  int attempts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One answer is injected for one request; it has to be used up by then, or the final call
    // could not succeed.
    acme_.Inject("POST", "/revoke", {c.answer});
    Outcome out = Revoke();
    attempts++;
    EXPECT_EQ(Error(out), c.want);
    EXPECT_EQ(out.state.Phase, kPhaseRevoking);
    EXPECT_EQ(out.state.Attempts, attempts);
    EXPECT_EQ(out.state.Error, c.want);
    EXPECT_TRUE(out.state.NextAttempt.After(hurried_.Now()));
    // This early call must not count as an attempt, or the next case would find the count one too
    // high.
    EXPECT_EQ(Error(Revoke()), "revocation retry is not due");
    // Let the back-off pass.
    ASSERT_TRUE(hurried_.Sleep(base::Context::Background(),
                               out.state.NextAttempt.Sub(hurried_.Now()) + base::kSecond));
  }
  // Nothing is injected for this call, so the fake server handles it in its normal way.
  Outcome out = Revoke();
  ASSERT_EQ(Error(out), "");
  ExpectRevoked(out.state);
  // Three failed requests and the successful one make 4; the three calls refused as not due sent
  // nothing.
  EXPECT_EQ(acme_.server().Requests("POST", "/revoke").size(), std::size(cases) + 1);
}

// Trouble with the local chain file stops the call before the request. The phase is already
// revoking by then, but the failure is not counted.
TEST_F(FakeRevokeTest, UnreadableChainIsReturnedUnrecorded) {
  // The file can still be read, so it is the parsing that fails here.
  ASSERT_TRUE(files_->Write(issued_.CertificateFile, "not a certificate").has_value());
  Outcome out = Revoke();
  EXPECT_EQ(Error(out), "invalid PEM certificate");
  EXPECT_EQ(out.state.Phase, kPhaseRevoking);
  EXPECT_EQ(out.state.Attempts, 0);
  EXPECT_THAT(RevokePayloads(), ::testing::IsEmpty());

  // Now the read itself fails. The second call gets this far at once because the first one set no
  // next attempt.
  ASSERT_TRUE(files_->Remove(issued_.CertificateFile).has_value());
  out = Revoke();
  EXPECT_FALSE(out.status);
  EXPECT_EQ(out.state.Phase, kPhaseRevoking);
  EXPECT_EQ(out.state.Attempts, 0);
  EXPECT_THAT(RevokePayloads(), ::testing::IsEmpty());
}

// Repeats the revocation against a pebble server and prints its log when a test fails, as the
// engine's error alone may not tell what the CA objected to.
class PebbleRevokeTest : public testing::IssuanceFixture {
 protected:
  void TearDown() override {
    testing::IssuanceFixture::TearDown();
    // pebble_ is still null when the test failed before or while starting the server.
    if (pebble_ && HasFailure()) ADD_FAILURE() << pebble_->Log();
  }
  std::unique_ptr<::corvane::testing::Pebble> pebble_;
};

TEST_F(PebbleRevokeTest, CARecordsTheRevocation) {
  auto pebble = ::corvane::testing::Pebble::Start({.dns_server = dns_.Address()});
  ASSERT_TRUE(pebble.has_value()) << pebble.error().message();
  // Moved into the fixture so that the server outlives the test body and TearDown can still read
  // its log.
  pebble_ = std::move(*pebble);
  UseCA(pebble_->RootPEM());
  const config::Account account = Account(pebble_->DirectoryURL());
  Outcome issued = Issue(Certificate(), account);
  ASSERT_EQ(Error(issued), "");
  const std::string serial = base::ToLowerASCII(issued.state.Facts->SerialNumber);
  auto status = pebble_->CertStatusBySerial(serial);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  // Taken before the revocation, so that the Revoked status found later can be put down to that
  // call.
  EXPECT_THAT(*status, Not(HasSubstr("Revoked")));

  Outcome revoked = engine_->Revoke(base::Context::Background(), Certificate(), account);
  ASSERT_EQ(Error(revoked), "");
  EXPECT_EQ(revoked.state.Phase, kPhaseRevoked);
  status = pebble_->CertStatusBySerial(serial);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_THAT(*status, HasSubstr("Revoked"));

  // A state that still says issued (a crash before the last save): pebble answers
  // alreadyRevoked, which completes the revocation.
  WriteState(issued.state);
  // The restored state passes the admission checks again, as its phase and policy hash are those
  // of the issuance, so a second request does reach the CA.
  Outcome again = engine_->Revoke(base::Context::Background(), Certificate(), account);
  ASSERT_EQ(Error(again), "");
  EXPECT_EQ(again.state.Phase, kPhaseRevoked);
  EXPECT_TRUE(again.state.NextRenewal.IsZero());
  EXPECT_EQ(again.state.Error, "");
}

}  // namespace
}  // namespace corvane::acmeengine
