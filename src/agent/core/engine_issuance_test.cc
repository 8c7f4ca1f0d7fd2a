#include "agent/core/engine_issuance.h"

#include <gtest/gtest.h>

#include "agent/core/agent.h"
#include "agent/core/agent_test_access.h"
#include "agent/core/agent_test_util.h"
#include "config/load.h"
#include "config/test_configs.h"

namespace corvane::agent {
namespace {

using testing::AgentFixture;

class EngineIssuanceTest : public AgentFixture {};

TEST_F(EngineIssuanceTest, TheServiceIssuesThroughTheRealEngine) {
  const config::Config cfg = config::fixtures::ValidConfig();
  Put("config.json", config::EncodeIndented(cfg));

  auto opened = OpenAgent();
  ASSERT_TRUE(opened) << opened.error().message();
  Agent& agent = **opened;
  auto* issuance = dynamic_cast<EngineIssuance*>(agent.neighbours.issuance.get());
  ASSERT_NE(issuance, nullptr);
  ASSERT_NE(issuance->engine(), nullptr);
  ASSERT_NE(issuance->provider(), nullptr);
  EXPECT_EQ(issuance->provider()->Delegations().size(), 1u);

  // Never issued: no history, nothing marked.
  base::Result<IssuanceState> fresh = issuance->Load("web");
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(fresh->phase, "configured");
  EXPECT_EQ(fresh->run_id, "");
  EXPECT_FALSE(AgentTestAccess::state(agent).legacy_unowned_reporting);
  EXPECT_FALSE(issuance->Load("Not An ID"));
  EXPECT_TRUE(issuance->RecoverExcept(base::Context::Background(), {}));

  // An attempt leaves a run identifier: the next start marks the reporting history as legacy.
  acmeengine::Outcome begun = issuance->engine()->BeginAttempt("web");
  ASSERT_TRUE(begun.status) << begun.status.error().message();
  base::Result<IssuanceState> attempted = issuance->Load("web");
  ASSERT_TRUE(attempted);
  EXPECT_EQ(attempted->run_id, begun.state.RunID);
  opened->reset();

  auto again = OpenAgent();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(AgentTestAccess::state(**again).legacy_unowned_reporting);
}

TEST_F(EngineIssuanceTest, TheLoggerGivenAfterTheStartReachesTheEngine) {
  config::Config cfg = config::fixtures::ValidConfig();
  cfg.accounts[0].directory = "https://127.0.0.1:1/directory";  // refused at once
  Put("config.json", config::EncodeIndented(cfg));
  auto opened = OpenAgent();
  ASSERT_TRUE(opened) << opened.error().message();
  Agent& agent = **opened;

  // As the service host does once its logger over the journal exists.
  auto service = std::make_shared<testing::RecordingHandler>();
  agent.neighbours.issuance->SetLogger(base::log::Logger(service, &clock_));
  IssuanceOutcome out = agent.neighbours.issuance->Issue(
      base::Context::Background(), cfg.certificates[0], cfg.accounts[0], IssueRequest{});
  ASSERT_FALSE(out.status);
  const auto failed = service->With("ACME operation failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, base::log::Level::kDebug);
  EXPECT_EQ(failed[0].attrs.at("certificate"), "web");
}

TEST_F(EngineIssuanceTest, UnreadableACMETrustStopsTheStart) {
  Put("config.json", config::EncodeIndented(config::fixtures::ValidConfig()));
  OpenOptions o = Options();
  o.neighbours.issuance =
      std::make_unique<EngineIssuance>(IssuancePeers{.acme_roots_pem = "not a certificate"});
  auto opened = OpenAgent(std::move(o));
  ASSERT_FALSE(opened);
  EXPECT_TRUE(LockFree());
}

}  // namespace
}  // namespace corvane::agent
