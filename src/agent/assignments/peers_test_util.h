// The agent of the approval tests that run over real peers: the real issuance engine against a
// DNS-01 world and its fake platform.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "agent/assignments/assignments_test_util.h"
#include "agent/core/engine_issuance.h"
#include "agent/renewal/renewal_test_util.h"
#include "config/config.h"
#include "testing/dns01_world.h"

namespace corvane::agent::testing {

class AssignmentPeersFixture : public AgentFixture {
 protected:
  // Closes the agent before the test's peers stop: their servers outlive its pooled connections.
  void TearDown() override {
    if (agent_) agent_->Close();
    agent_.reset();
  }

  // Opens `cfg` on `clock` over the real engine against `world`, trusting `acme_root` for ACME
  // and only the platform's root for the platform, with the fake delivery and reporting and the
  // platform key stored.
  void OpenOverPeers(const config::Config& cfg, const std::string& acme_root,
                     ::corvane::testing::DNS01World& world, base::Clock& clock) {
    Put(kConfigFile, config::EncodeIndented(cfg));
    auto platform = world.PlatformClient(kVersion);
    ASSERT_TRUE(platform) << platform.error().message();
    OpenOptions o = Options();
    o.clock = &clock;
    o.neighbours.issuance = std::make_unique<EngineIssuance>(
        IssuancePeers{.acme_roots_pem = acme_root, .platform = *platform, .dns = world.Lookup()});
    o.neighbours.delivery = std::make_unique<FakeDelivery>();
    o.neighbours.reporting = std::make_unique<FakeReporting>(calls_);
    auto opened = OpenAgent(std::move(o));
    ASSERT_TRUE(opened) << opened.error().message();
    agent_ = std::move(*opened);
    QuietForPeers(*agent_);
    TrustOnlyRoot(*agent_, world.platform.RootPEM());
    ASSERT_TRUE(agent_->Secrets->Put(cloudCredentialRef(cfg.api_base),
                                     base::SecretBuffer(kAssignmentsKey)));
  }

  std::unique_ptr<Agent> agent_;
};

}  // namespace corvane::agent::testing
