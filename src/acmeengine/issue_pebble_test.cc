// The ACME order pipeline against pebble, which validates DNS-01 for real: the engine publishes
// the challenge values through the fake platform's delegation API, the fake DNS server shows them
// at the delegation's CNAME target, and pebble resolves "_acme-challenge.<name>" through it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "acmeengine/acceptance.h"
#include "acmeengine/failure.h"
#include "acmeengine/issue_test_util.h"
#include "certificates/facts.h"
#include "certificates/parse.h"
#include "testing/pebble.h"

namespace corvane::acmeengine {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kDomain;
using ::testing::UnorderedElementsAre;

class PebbleIssueTest : public testing::IssuanceFixture {
 protected:
  void StartPebble(::corvane::testing::PebbleOptions options = {}) {
    options.dns_server = dns_.Address();
    auto pebble = ::corvane::testing::Pebble::Start(std::move(options));
    ASSERT_TRUE(pebble.has_value()) << pebble.error().message();
    pebble_ = std::move(*pebble);
    UseCA(pebble_->RootPEM());
  }
  void TearDown() override {
    testing::IssuanceFixture::TearDown();
    if (pebble_ && HasFailure()) ADD_FAILURE() << pebble_->Log();
  }
  config::Account Acct() const { return Account(pebble_->DirectoryURL()); }

  // The chain file of an issued state, parsed.
  std::vector<certificates::Certificate> Chain(const State& s) {
    auto certs = certificates::Parse(FileText(s.CertificateFile));
    EXPECT_TRUE(certs.has_value()) << s.CertificateFile;
    return certs ? *certs : std::vector<certificates::Certificate>{};
  }

  std::unique_ptr<::corvane::testing::Pebble> pebble_;
};

TEST_F(PebbleIssueTest, IssuesWildcardAndPlainName) {
  StartPebble();
  const config::Certificate cert = Certificate({kDomain, std::string("*.") + kDomain});
  Outcome out = Issue(cert, Acct());
  ASSERT_EQ(Error(out), "");
  const State& s = out.state;
  EXPECT_EQ(s.Phase, kPhaseIssued);
  ASSERT_TRUE(s.Facts.has_value());
  EXPECT_THAT(s.Facts->SANs, UnorderedElementsAre(kDomain, std::string("*.") + kDomain));
  EXPECT_EQ(s.CertificateFile, certificateFile("web", s.Generation));
  EXPECT_EQ(s.KeyRef, "certificate:web:" + s.Generation);
  EXPECT_TRUE(SecretExists(s.KeyRef));
  EXPECT_EQ(s.Attempts, 0);
  EXPECT_FALSE(s.AttemptPrepared);
  EXPECT_TRUE(s.NextAttempt.IsZero());
  EXPECT_TRUE(s.NextRenewal.After(s.Facts->NotBefore));
  EXPECT_TRUE(s.NextRenewal.Before(s.Facts->NotAfter));
  ASSERT_GE(Chain(s).size(), 2u);
  // What the engine returned is what it saved.
  auto loaded = engine_->Load("web");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, s);
  // Pebble offers no renewal information: the record says so and the lifetime rule applies.
  auto info = engine_->CurrentRenewalInfo(s);
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->HasWindow());
  EXPECT_EQ(info->NextCheckAt, info->CheckedAt.Add(base::kHour * 24));
  EXPECT_EQ(RenewalBasis(s, info), "lifetime");
  // Both challenge values went through the delegation and are gone again.
  EXPECT_THAT(delegation_.Values(), IsEmpty());
  EXPECT_GE(platform_.Requests("PUT", delegation_.Path()).size(), 2u);
  std::vector<std::string> engineEvents;
  for (const std::string& e : Events()) {
    if (!e.starts_with("dns-delegation")) engineEvents.push_back(e);
  }
  EXPECT_THAT(engineEvents,
              ElementsAre("acme-order-creating", "acme-order-created", "dns-challenge-starting",
                          "dns-propagation-check", "dns-propagated", "dns-propagation-check",
                          "dns-propagated", "dns-challenge-validated", "certificate-finalizing",
                          "certificate-downloading"));
}

TEST_F(PebbleIssueTest, IssuesRSAKey) {
  StartPebble();
  Outcome out = Issue(Certificate({kDomain}, "rsa2048"), Acct());
  ASSERT_EQ(Error(out), "");
  auto chain = Chain(out.state);
  ASSERT_FALSE(chain.empty());
  EXPECT_TRUE(keyTypeMatches(X509_get0_pubkey(chain.front().get()), "rsa2048"));
}

// A P-384 request is signed with SHA-384, and one without a subject marks its names critical; the
// CA accepts both.
TEST_F(PebbleIssueTest, IssuesP384KeyWithoutCommonName) {
  StartPebble();
  config::Certificate cert = Certificate({kDomain}, "ec384");
  cert.omit_common_name = true;
  Outcome out = Issue(cert, Acct());
  ASSERT_EQ(Error(out), "");
  auto chain = Chain(out.state);
  ASSERT_FALSE(chain.empty());
  EXPECT_TRUE(keyTypeMatches(X509_get0_pubkey(chain.front().get()), "ec384"));
}

TEST_F(PebbleIssueTest, RenewalReplacesPreviousGeneration) {
  StartPebble();
  const config::Certificate cert = Certificate();
  Outcome first = Issue(cert, Acct());
  ASSERT_EQ(Error(first), "");
  // Not due: a plain call changes nothing; Renew refuses; ForceRenew renews.
  const std::string before = FileText(orderFile("web"));
  EXPECT_EQ(Error(Issue(cert, Acct())), "");
  EXPECT_EQ(FileText(orderFile("web")), before);
  EXPECT_EQ(Error(Issue(cert, Acct(), {.Renew = true})),
            "certificate is not due for renewal; use Renew now to renew early");

  Outcome second = Issue(cert, Acct(), {.ForceRenew = true});
  ASSERT_EQ(Error(second), "");
  const State& s = second.state;
  EXPECT_EQ(s.Phase, kPhaseIssued);
  EXPECT_NE(s.Generation, first.state.Generation);
  EXPECT_NE(s.RunID, first.state.RunID);
  ASSERT_TRUE(s.Previous.has_value());
  EXPECT_EQ(s.Previous->Generation, first.state.Generation);
  EXPECT_EQ(s.Previous->CertificateFile, first.state.CertificateFile);
  EXPECT_EQ(s.Previous->Facts, first.state.Facts);
  EXPECT_EQ(s.PreviousThumbprint, first.state.Facts->Thumbprint);
  // The superseded generation is held until the new one is delivered.
  EXPECT_TRUE(FileExists(first.state.CertificateFile));
  EXPECT_TRUE(SecretExists(first.state.KeyRef));

  // A third issuance drops the generation superseded twice.
  Outcome third = Issue(cert, Acct(), {.ForceRenew = true});
  ASSERT_EQ(Error(third), "");
  EXPECT_EQ(third.state.Previous->Generation, s.Generation);
  EXPECT_FALSE(FileExists(first.state.CertificateFile));
  EXPECT_FALSE(SecretExists(first.state.KeyRef));
}

// A CA that refuses many nonces costs retries, never an issuance.
TEST_F(PebbleIssueTest, TenIssuancesInARowWhileThirtyPercentOfNoncesAreRefused) {
  StartPebble({.nonce_reject_percent = 30});
  const config::Certificate cert = Certificate();
  for (int i = 0; i < 10; i++) {
    SCOPED_TRACE(i);
    Outcome out = Issue(cert, Acct(), {.ForceRenew = i > 0});
    ASSERT_EQ(Error(out), "");
    EXPECT_EQ(out.state.Phase, kPhaseIssued);
    EXPECT_EQ(out.state.Attempts, 0);
  }
}

// An issuance interrupted right after the named progress event; the state left on disk is then
// picked up by a new engine over the same data directory, as after a restart.
struct Interruption {
  std::string event;
  std::string_view phase;  // the phase on disk afterwards
  std::string error;       // in the recorded failure
};
void PrintTo(const Interruption& i, std::ostream* os) { *os << i.event; }

class PebbleResumeTest : public PebbleIssueTest,
                         public ::testing::WithParamInterface<Interruption> {};

TEST_P(PebbleResumeTest, ResumesFromSavedPhase) {
  StartPebble();
  const config::Certificate cert = Certificate({kDomain, std::string("*.") + kDomain});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  IssueOptions options{.Progress = [&, cancel = cancel](const ProgressEvent& e) {
    if (e.Type == GetParam().event) cancel();
  }};
  Outcome interrupted = engine_->IssueWithOptions(ctx, cert, Acct(), options);
  cancel();
  ASSERT_FALSE(interrupted.status.has_value());
  EXPECT_THAT(interrupted.status.error().message(), HasSubstr(GetParam().error));

  UseCA(pebble_->RootPEM());  // a new engine: the process state is reloaded
  auto loaded = engine_->Load("web");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->Phase, GetParam().phase);
  EXPECT_EQ(loaded->Attempts, 1);
  const State saved = *loaded;

  // The failure's back-off holds automatic work; the operator's call resumes.
  EXPECT_EQ(Error(Issue(cert, Acct())), "ACME retry is not due");
  Outcome resumed = Issue(cert, Acct(), {.Manual = true});
  ASSERT_EQ(Error(resumed), "");
  EXPECT_EQ(resumed.state.Phase, kPhaseIssued);
  EXPECT_EQ(resumed.state.Generation, saved.Generation);
  EXPECT_EQ(resumed.state.KeyRef, saved.KeyRef);
  EXPECT_EQ(resumed.state.CSR, saved.CSR);
  EXPECT_EQ(resumed.state.RunID, saved.RunID);
  if (!saved.OrderURL.empty()) {
    EXPECT_EQ(resumed.state.OrderURL, saved.OrderURL);
  }
  EXPECT_THAT(delegation_.Values(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Phases, PebbleResumeTest,
    ::testing::Values(
        // The order request never reached the CA: whether an order exists is unknown.
        Interruption{"acme-order-creating", kPhaseUncertain, "order creation outcome is uncertain"},
        Interruption{"acme-order-created", kPhaseOrderKnown, "ACME order-known interrupted"},
        Interruption{"dns-challenge-starting", kPhaseValidating, "ACME validating interrupted"},
        Interruption{"dns-propagated", kPhaseValidating, "ACME validating interrupted"},
        Interruption{"certificate-finalizing", kPhaseFinalizing, "ACME finalizing interrupted"}),
    [](const auto& info) {
      std::string name = info.param.event;
      std::erase(name, '-');
      return name;
    });

TEST_F(PebbleIssueTest, ResumesStateLeftInCreatingOrder) {
  // The service stopped between writing creating-order and the CA's answer: the next call sends a
  // new order with the same generation, request and key.
  StartPebble();
  const config::Certificate cert = Certificate();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  IssueOptions options{.Progress = [cancel = cancel](const ProgressEvent& e) {
    if (e.Type == "acme-order-creating") cancel();
  }};
  (void)engine_->IssueWithOptions(ctx, cert, Acct(), options);
  cancel();
  auto loaded = engine_->Load("web");
  ASSERT_TRUE(loaded.has_value());
  State crashed = *loaded;
  crashed.Phase = std::string(kPhaseCreatingOrder);
  crashed.Attempts = 3;
  crashed.NextAttempt = base::Time();
  crashed.Error.clear();
  WriteState(crashed);

  UseCA(pebble_->RootPEM());
  Outcome out = Issue(cert, Acct());
  ASSERT_EQ(Error(out), "");
  EXPECT_EQ(out.state.Generation, crashed.Generation);
  EXPECT_EQ(out.state.CSR, crashed.CSR);
}

TEST_F(PebbleIssueTest, WrongTXTValueFailsTheOrder) {
  StartPebble();
  // The propagation check passes, but the name server shows the CA another value.
  txt_override_ = [this](const base::Context&, std::string_view name, std::string_view) {
    dns_.SetTXT(name, {"not-the-challenge-value"});
    return base::Ok();
  };
  const config::Certificate cert = Certificate();
  Outcome out = Issue(cert, Acct());
  EXPECT_EQ(out.state.Phase, kPhaseFailed);
  EXPECT_EQ(out.state.Attempts, 1);
  EXPECT_FALSE(out.state.PolicyRejected);
  EXPECT_THAT(Error(out), HasSubstr("ACME validating failed: the CA did not validate the order; it "
                                    "is retried after a delay ("));
  EXPECT_EQ(engine_->Load("web")->Phase, kPhaseFailed);
  EXPECT_THAT(delegation_.Values(), IsEmpty());

  // A new order after a failure goes on counting: the series reaches the longer back-off steps
  // and, at twelve, the operator hold.
  const std::string failedKey = out.state.KeyRef;
  Outcome again = Issue(cert, Acct(), {.Manual = true});
  EXPECT_EQ(again.state.Phase, kPhaseFailed);
  EXPECT_EQ(again.state.Attempts, 2);
  EXPECT_NE(again.state.Generation, out.state.Generation);
  EXPECT_FALSE(SecretExists(failedKey));
}

TEST_F(PebbleIssueTest, BlockedIdentifierIsAPolicyRefusal) {
  StartPebble({.domain_blocklist = {"blocked.example.org"}});
  const config::Certificate cert = Certificate({"blocked.example.org"});
  Outcome out = Issue(cert, Acct());
  EXPECT_EQ(Error(out),
            "ACME creating-order failed: the CA rejected a requested certificate name "
            "(rejectedIdentifier)");
  EXPECT_EQ(out.state.Phase, kPhaseFailed);
  EXPECT_TRUE(out.state.PolicyRejected);
  EXPECT_EQ(out.state.Attempts, 1);
  auto loaded = engine_->Load("web");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_TRUE(HeldForOperator(*loaded));
  EXPECT_EQ(Error(Issue(cert, Acct())), ErrTerminal.message());
  // An operator's retry is refused again and starts its count afresh.
  Outcome manual = Issue(cert, Acct(), {.Manual = true});
  EXPECT_EQ(manual.state.Phase, kPhaseFailed);
  EXPECT_EQ(manual.state.Attempts, 1);
}

TEST_F(PebbleIssueTest, PrefersChainOfNamedRoot) {
  StartPebble({.alternate_roots = 2});
  auto root = pebble_->Root(2);
  ASSERT_TRUE(root.has_value()) << root.error().message();
  auto parsed = certificates::Parse(*root);
  ASSERT_TRUE(parsed.has_value());
  const std::string wanted = certificates::From(parsed->front()).Subject;

  config::Certificate cert = Certificate();
  cert.preferred_chain = wanted;
  Outcome out = Issue(cert, Acct());
  ASSERT_EQ(Error(out), "");
  EXPECT_EQ(certificates::From(Chain(out.state).back()).Issuer, wanted);

  cert.id = "other";
  cert.preferred_chain = "No Such Root";
  Outcome missing = Issue(cert, Acct());
  EXPECT_EQ(Error(missing), "ACME operation failed during finalizing");
  EXPECT_EQ(missing.state.Phase, kPhaseFinalizing);
}

}  // namespace
}  // namespace corvane::acmeengine
