// Test support for the agent's platform work over the fake platform: an Agent opened on the
// simulated clock whose platform client trusts the fake, holds a platform key for it and runs
// long calls while the test moves the clock for every wait.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>

#include "agent/connection/ignored_policy.h"
#include "agent/core/agent.h"
#include "agent/core/agent_test_access.h"
#include "agent/core/agent_test_util.h"
#include "agent/core/connection.h"
#include "base/secret_buffer.h"
#include "platform/http_client.h"
#include "testing/fake_platform.h"

namespace corvane::agent::testing {

inline constexpr char kPlatformKey[] = "ck_test.platform-key";

class PlatformAgentFixture : public AgentFixture {
 protected:
  // The options the agent is opened with; fixtures add their neighbours here.
  virtual OpenOptions PlatformOptions() { return Options(); }

  void SetUp() override {
    auto opened = OpenAgent(PlatformOptions());
    ASSERT_TRUE(opened) << opened.error().message();
    agent_ = std::move(*opened);
    TrustOnlyRoot(*agent_, platform_.RootPEM());
    agent_->Cloud.clock = &clock_;
    agent_->Cloud.jitter = [](int64_t) { return int64_t{0}; };
    agent_->scans.managedJitter = [](int64_t) { return int64_t{0}; };
    ASSERT_TRUE(agent_->Secrets->Put("cloud:" + platform_.Origin(),
                                     base::SecretBuffer(std::string_view(kPlatformKey))));
    config_ = agent_->Config();
    config_.api_base = platform_.Origin();
    config_.managed_checks = true;
  }

  // A policy current for the key and configuration, listing `fingerprints`, indexed as a stored
  // policy is.
  void UsePolicy(std::vector<std::string> fingerprints, bool refreshed = true) {
    std::lock_guard lock(agent_->mu);
    IgnoredPolicy& p = AgentTestAccess::state(*agent_).ignored_policy;
    p.api_base = config_.api_base;
    p.organization = config_.policy_organization_id;
    p.key_hash = keyDigest(std::string_view(kPlatformKey));
    p.scope = "tenant/org";
    p.fingerprints = std::move(fingerprints);
    p.refreshed_at = refreshed ? clock_.Now() : base::Time();
    p = indexedIgnoredPolicy(std::move(p));
  }

  // Runs `f` on a thread of its own, moving the clock on by `step` whenever it waits, and
  // returns its result.
  template <class F>
  auto Advancing(F f, base::Duration step = base::kSecond) {
    auto done = std::async(std::launch::async, std::move(f));
    while (done.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
      if (clock_.WaitForSleepers(1, base::kMillisecond * 2)) clock_.Advance(step);
    }
    return done.get();
  }

  corvane::testing::FakePlatform platform_{{.api_key = kPlatformKey, .version = kVersion}};
  std::unique_ptr<Agent> agent_;
  config::Config config_;
};

}  // namespace corvane::agent::testing
