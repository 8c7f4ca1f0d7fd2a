// The renewal code over the real issuance engine and its files (no CA is asked).
#include <gtest/gtest.h>

#include "acmeengine/renewal_info.h"
#include "acmeengine/state.h"
#include "agent/renewal_info.h"
#include "agent/renewal_pass.h"
#include "agent/renewal_plan.h"
#include "agent/renewal_test_util.h"
#include "base/json/bind.h"
#include "config/test_configs.h"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;

// Shared by the state's key reference, its certificate file name and the delivery record in the
// plan test, so that all of them point to the same issued certificate.
const std::string kGeneration = "0123456789abcdef0123456789abcdef";

// A complete issued ACME state, as the engine saves it.
acmeengine::State EngineIssued(const std::string& id, base::Time now) {
  acmeengine::State s;
  s.ID = id;
  s.RunID = "cv-run-" + std::string(43, 'A');
  s.Generation = kGeneration;
  s.PolicyHash = std::string(64, 'a');
  s.Phase = std::string(acmeengine::kPhaseIssued);
  s.OrderURL = "https://acme.example.test/order/1";
  s.CSR = {0x30, 0x82, 0x01};
  s.KeyRef = "certificate:" + id + ":" + kGeneration;
  s.CertificateFile = "cert-" + id + "-" + kGeneration + ".pem";
  certificates::Facts f;
  f.Subject = "www.example.test";
  f.SANs = {f.Subject};
  f.Issuer = "Test CA";
  f.Thumbprint = "0A1B2C3D4E5F60718293A4B5C6D7E8F901234567";
  f.SHA256 = std::string(64, 'b');
  // Puts the certificate 10 days into a 90-day life with renewal planned in 40 days, so it is
  // clearly not due at the test's time.
  f.NotBefore = now.Add(-24h * 10);
  f.NotAfter = now.Add(24h * 80);
  s.Facts = f;
  s.NextRenewal = now.Add(24h * 40);
  return s;
}

class RenewalEngineTest : public testing::AgentFixture {
 protected:
  void SetUp() override {
    cfg = config::fixtures::ValidConfig();
    id = cfg.certificates.front().id;
    // The config, ACME state and renewal record are written before the agent opens, so it starts
    // from stored files as after a restart.
    Put(kConfigFile, config::EncodeIndented(cfg));
    acmeengine::State s = EngineIssued(id, clock_.Now());
    Put(acmeengine::orderFile(id), acmeengine::EncodeState(s));
    // The record carries the fingerprint of the very certificate in the state. Its selected time,
    // day 40, equals the state's next renewal and lies inside the window from day 39 to day 41.
    info.Fingerprint = s.Facts->SHA256;
    info.WindowStart = clock_.Now().Add(24h * 39);
    info.WindowEnd = clock_.Now().Add(24h * 41);
    info.SelectedAt = s.NextRenewal;
    info.CheckedAt = clock_.Now();
    info.NextCheckAt = clock_.Now().Add(6h);
    Put(acmeengine::renewalInfoFile(id), base::json::Marshal(info));
    OpenOptions o = Options();
    o.neighbours.delivery = std::make_unique<testing::FakeDelivery>();
    auto opened = OpenAgent(std::move(o));
    ASSERT_TRUE(opened) << opened.error().message();
    agent = std::move(*opened);
    // The cast gives the lambda a typed null pointer as its return value; a bare nullptr would
    // deduce another type.
    agent->renewalZone = [] { return static_cast<const config::TimeZone*>(nullptr); };
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after a fatal failure in SetUp, when there may be no agent to
    // close.
    if (agent) agent->Close();
  }

  config::Config cfg;
  std::string id;
  acmeengine::RenewalInfo info;
  std::unique_ptr<Agent> agent;
};

TEST_F(RenewalEngineTest, StoredRecordGivesTheDecisionAndThePlanWithoutAskingTheCA) {
  evaluateRenewals(*agent, base::Context::Background(), cfg);
  ASSERT_TRUE(agent->state.renewal_checks.contains(id));
  EXPECT_EQ(agent->state.renewal_checks.at(id).decision, "not-due");
  // The record's next check (6 h) is the earliest work: nothing is installed-pending since the
  // fake delivery is not consulted by the plan, so the installation is due now.
  EXPECT_EQ(planRenewalCheck(*agent, clock_.Now(), cfg), clock_.Now().Add(1min));
  // Marking this generation as delivered to the current targets removes the pending installation,
  // which had put the plan one minute ahead. The record's next check in 6 hours is then the
  // earliest work.
  agent->state.deliveries[id] = testing::DeliveryOf(
      kGeneration, deliveryTargetHash(cfg, cfg.certificates.front()), "delivered");
  EXPECT_EQ(planRenewalCheck(*agent, clock_.Now(), cfg), clock_.Now().Add(6h));

  base::json::Value row = base::json::Value::MakeObject();
  acmeengine::State s = EngineIssued(id, clock_.Now());
  certificateStatusFor(*agent, cfg.certificates.front(), s, row);
  EXPECT_EQ(row.Find("renewal_basis")->text(), "ari");
}

// The fixture's record was checked at the current clock time, so its age is zero and the request
// is turned down as busy.
TEST_F(RenewalEngineTest, OperatorCheckWithinAMinuteOfTheLastIsBusy) {
  ipc::Request r;
  r.command = "acme.check-ari";
  r.payload = base::SecretBuffer(R"({"id":")" + id + R"("})");
  ipc::Response answer = checkRenewalInfoNow(*agent, base::Context::Background(), r, cfg);
  EXPECT_EQ(answer.code, "busy");
  EXPECT_NE(answer.message.find("was checked less than a minute ago"), std::string::npos);
}

}  // namespace
}  // namespace corvane::agent
