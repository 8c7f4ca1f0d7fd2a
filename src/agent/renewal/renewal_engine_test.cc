// The renewal code over the real issuance engine and its files (no CA is asked).
#include <gtest/gtest.h>

#include "acmeengine/issued_state_fixture.h"
#include "acmeengine/renewal_info.h"
#include "acmeengine/state.h"
#include "agent/core/agent_test_access.h"
#include "agent/renewal/renewal_info.h"
#include "agent/renewal/renewal_plan.h"
#include "agent/renewal/renewal_test_util.h"
#include "base/json/bind.h"
#include "config/test_configs.h"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;

// This is a reference to the shared constant, and the delivery recorded in the first test has to
// carry the same generation as the stored state.
const std::string& kGeneration = acmeengine::testing::kIssuedGeneration;

// The configuration, an issued state and a matching renewal record are written as files before
// OpenAgent runs, so the agent finds them as it would after a restart. Delivery is a fake.
class RenewalEngineTest : public testing::AgentFixture {
 protected:
  void SetUp() override {
    cfg = config::fixtures::ValidConfig();
    id = cfg.certificates.front().id;
    Put(kConfigFile, config::EncodeIndented(cfg));
    acmeengine::State s = acmeengine::testing::IssuedState(id, clock_.Now());
    Put(acmeengine::orderFile(id), acmeengine::EncodeState(s));
    // The record carries the hash of the stored certificate, which ties the two together; the
    // status row is then expected to answer "ari".
    info.Fingerprint = s.Facts->SHA256;
    info.WindowStart = clock_.Now().Add(24h * 39);
    info.WindowEnd = clock_.Now().Add(24h * 41);
    info.SelectedAt = s.NextRenewal;
    info.CheckedAt = clock_.Now();
    // With six hours to go the automatic check is not due, so a pass uses the stored record
    // without asking.
    info.NextCheckAt = clock_.Now().Add(6h);
    Put(acmeengine::renewalInfoFile(id), base::json::Marshal(info));
    OpenOptions o = Options();
    o.neighbours.delivery = std::make_unique<testing::FakeDelivery>();
    auto opened = OpenAgent(std::move(o));
    ASSERT_TRUE(opened) << opened.error().message();
    agent = std::move(*opened);
    agent->renewal.zone = [] { return static_cast<const config::TimeZone*>(nullptr); };
  }
  void TearDown() override {
    // A failed ASSERT in SetUp leaves `agent` null, and GoogleTest still runs TearDown.
    if (agent) agent->Close();
  }

  config::Config cfg;
  std::string id;
  acmeengine::RenewalInfo info;
  std::unique_ptr<Agent> agent;
};

TEST_F(RenewalEngineTest, StoredRecordGivesTheDecisionAndThePlanWithoutAskingTheCA) {
  agent->evaluateRenewals(base::Context::Background(), cfg, agent->steps.certificate);
  ASSERT_TRUE(AgentTestAccess::state(*agent).renewal_checks.contains(id));
  EXPECT_EQ(AgentTestAccess::state(*agent).renewal_checks.at(id).decision, "not-due");
  // The record's next check (6 h) is the earliest work: nothing is installed-pending since the
  // fake delivery is not consulted by the plan, so the installation is due now.
  EXPECT_EQ(agent->planRenewalCheck(clock_.Now(), cfg), clock_.Now().Add(1min));
  // Once this generation is recorded as delivered to the same target hash, no installation is due,
  // and the earliest work moves from one minute to the six-hour check.
  AgentTestAccess::state(*agent).deliveries[id] = testing::DeliveryOf(
      kGeneration, deliveryTargetHash(cfg, cfg.certificates.front()), "delivered");
  EXPECT_EQ(agent->planRenewalCheck(clock_.Now(), cfg), clock_.Now().Add(6h));

  base::json::Writer row = base::json::Writer::Tree();
  acmeengine::State s = acmeengine::testing::IssuedState(id, clock_.Now());
  row.BeginObject();
  agent->writeRenewalColumns(cfg.certificates.front(), s, row);
  row.EndObject();
  EXPECT_EQ(row.TakeValue().Find("renewal_basis")->text(), "ari");
}

// SetUp stamped CheckedAt with the current clock, so even a manual request comes too early;
// checkRenewalInfoNow turns that engine error into "busy".
TEST_F(RenewalEngineTest, OperatorCheckWithinAMinuteOfTheLastIsBusy) {
  ipc::Request r;
  r.command = "acme.check-ari";
  r.payload = base::SecretBuffer(R"({"id":")" + id + R"("})");
  ipc::Response answer = agent->checkRenewalInfoNow(base::Context::Background(), r, cfg);
  EXPECT_EQ(answer.code, "busy");
  EXPECT_NE(answer.message.find("was checked less than a minute ago"), std::string::npos);
}

}  // namespace
}  // namespace corvane::agent
