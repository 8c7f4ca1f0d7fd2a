// A service killed inside the success commit's state write, after the installation ran: the next
// start finds the previous record, installs again and queues the outcome report once.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "agent/connection/credential_custody.h"
#include "agent/delivery/delivery_pass.h"
#include "agent/delivery/delivery_test_util.h"
#include "platform/test_support.h"

namespace corvane::agent::testing {
namespace {

using platform::testing::ChildProcess;

// Opened in the child and again after its death; nothing is opened before the fork, so that the
// test process runs no other thread when it forks.
class DeliveryCrashTest : public AgentFixture {
 protected:
  struct Opened {
    std::unique_ptr<Agent> agent;
    RecordingDeployment* deployment = nullptr;
  };
  Opened Open(WriteHook write = {}) {
    OpenOptions o = Options();
    auto issuance = std::make_unique<FakeIssuance>();
    auto deployment = std::make_unique<RecordingDeployment>();
    FakeIssuance* states = issuance.get();
    Opened out{nullptr, deployment.get()};
    o.neighbours.issuance = std::move(issuance);
    o.neighbours.deployment = std::move(deployment);
    o.stateWrite = std::move(write);
    auto agent = OpenAgent(std::move(o));
    if (!agent) return {};
    out.agent = std::move(*agent);
    states->states["web"] = PlaceIssued(*out.agent, "web", "g1", ca_.leaf, ca_.intermediate);
    return out;
  }
  static config::Config Configured(Agent& agent) {
    config::Config c;
    ConnectForReports(agent, c);
    config::Deployment d;
    d.id = "a";
    config::Output o;
    o.id = "out";
    o.kind = "pem";
    o.directory = "/srv/a";
    o.name = "site";
    d.outputs = {o};
    c.deployments = {d};
    config::Certificate cert;
    cert.id = "web";
    cert.deployment_ids = {"a"};
    c.certificates = {cert};
    return c;
  }
  static base::Status Pass(Agent& agent, const config::Config& c) {
    return agent.neighbours.delivery->deliverWith(agent, base::Context::Background(), c,
                                                   c.certificates[0], {}, {});
  }

  corvane::testing::Chain ca_ = corvane::testing::MakeChain({.dns_names = {"www.example.test"}});
};

TEST_F(DeliveryCrashTest, KilledInsideTheSuccessCommit) {
  auto child = ChildProcess::Start([&](const std::function<void()>& progress) {
    std::unique_ptr<Agent>* self = nullptr;
    Opened opened = Open([&](std::string_view bytes) -> base::Status {
      // The success commit is the write that carries the enrichment report: hold it here until
      // the test kills the process, so that its bytes never land.
      if (bytes.find("renewals/enrich") != std::string_view::npos) {
        progress();
        for (;;) base::SystemClock().Sleep(base::Context::Background(), base::kSecond);
      }
      return (*self)->Files->Write(kStateFile, bytes);
    });
    if (!opened.agent) return 10;
    self = &opened.agent;
    const config::Config c = Configured(*opened.agent);
    (void)Pass(*opened.agent, c);
    return 11;
  });
  ASSERT_TRUE(child.has_value()) << child.error().message();
  auto reached = child->AwaitProgress(1);
  ASSERT_TRUE(reached.has_value()) << reached.error().message();
  ASSERT_TRUE(*reached) << "child ended before the success commit";
  ASSERT_TRUE(child->Kill());

  Opened opened = Open();
  ASSERT_TRUE(opened.agent);
  Agent& agent = *opened.agent;
  {
    std::lock_guard lock(agent.mu);
    EXPECT_FALSE(agent.stateLocked().deliveries.contains("web")) << "the previous record";
    EXPECT_TRUE(agent.stateLocked().outbox.empty());
  }
  const config::Config c = Configured(agent);
  ASSERT_TRUE(Pass(agent, c));
  EXPECT_EQ(opened.deployment->calls, std::vector<std::string>{"Apply a g1"});
  ASSERT_TRUE(Pass(agent, c));
  std::lock_guard lock(agent.mu);
  const auto& outbox = agent.stateLocked().outbox;
  EXPECT_EQ(std::count_if(outbox.begin(), outbox.end(),
                          [](const Report& r) {
                            const base::json::Value payload = r.payload.value();
                            const auto* status = payload.Find("status");
                            return r.route == "renewals" && status && status->text() == "success";
                          }),
            1);
  EXPECT_EQ(agent.stateLocked().deliveries.at("web").phase, "stored");
}

}  // namespace
}  // namespace corvane::agent::testing
