// Test support for delivery: a deployment seam that records its calls and answers what the test
// scripts, and issued generations whose chain and key the test places in the agent's data
// directory (for the renewal tests' FakeIssuance).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "acmeengine/state.h"
#include "agent/core/agent.h"
#include "agent/core/agent_test_util.h"
#include "agent/renewal/renewal_test_util.h"
#include "certificates/facts.h"
#include "platform/cert_store.h"
#include "testing/pki.h"

namespace corvane::agent::testing {

class RecordingDeployment final : public Deployment {
 public:
  void SetStagingDirectory(const std::string&) override {}
  base::Result<DeploymentResult> Apply(const base::Context& ctx, const config::Deployment& target,
                                       std::string_view generation, std::string_view chain,
                                       std::string_view key, const std::vector<std::string>&,
                                       const secrets::Reader&) override {
    calls.push_back("Apply " + target.id + " " + std::string(generation));
    EXPECT_FALSE(chain.empty());
    EXPECT_FALSE(key.empty());
    if (block) {
      // Held until the deadline ends the context.
      while (!ctx.Done()) base::SystemClock().Sleep(ctx, base::kSecond);
      return base::Fail(ctx.Err().error());
    }
    if (failing.contains(target.id)) return base::Fail("nginx reload failed");
    return DeploymentResult{.phase = target.installations.empty() ? "stored" : "installed",
                            .directory = "/srv/" + target.id,
                            .files = {}};
  }
  base::Result<DeploymentResult> ApplyJKS(const base::Context&, const config::Deployment& target,
                                          std::string_view, std::string_view,
                                          const base::SecretBuffer& password) override {
    calls.push_back("ApplyJKS " + target.id + " " + std::string(password.view()));
    return DeploymentResult{.phase = "stored", .directory = "", .files = {}};
  }

  std::vector<std::string> calls;
  std::set<std::string> failing;
  bool block = false;
};

// An issued generation of `id` for `leaf`: its chain file and key placed in the agent's store.
inline acmeengine::State PlaceIssued(Agent& agent, std::string id, std::string generation,
                                     const corvane::testing::Cert& leaf,
                                     const corvane::testing::Cert& issuer) {
  acmeengine::State s;
  s.ID = std::move(id);
  s.Phase = "issued";
  s.Generation = std::move(generation);
  s.CertificateFile = "cert-" + s.ID + "-" + s.Generation + ".pem";
  s.KeyRef = "certificate:" + s.ID + ":" + s.Generation;
  certificates::Facts f;
  f.Thumbprint = platform::CertificateThumbprint(leaf.DER());
  f.NotAfter = base::Time::Date(2026, 6, 1, 0, 0, 0);
  s.Facts = f;
  EXPECT_TRUE(agent.Files->Write(s.CertificateFile,
                                 corvane::testing::ChainPEM({leaf, issuer})));
  EXPECT_TRUE(agent.Secrets->Put(s.KeyRef, base::SecretBuffer(leaf.key().PKCS8PEM())));
  return s;
}

// A state write that fails with "disk full" while `fail` is set. `agent` is the agent it is
// opened with; both outlive it.
inline WriteHook FailableStateWrite(const std::unique_ptr<Agent>& agent, const bool& fail) {
  return [&agent, &fail](std::string_view bytes) -> base::Status {
    if (fail) return base::Fail("disk full");
    return agent->Files->Write(kStateFile, bytes);
  };
}

// The activity events of `resource` as "type: message", oldest first.
inline std::vector<std::string> EventsOf(Agent& agent, std::string_view resource) {
  std::lock_guard lock(agent.mu);
  std::vector<std::string> out;
  for (const Event& e : agent.stateLocked().events) {
    if (e.resource == resource) out.push_back(e.type + ": " + e.message);
  }
  return out;
}

}  // namespace corvane::agent::testing
