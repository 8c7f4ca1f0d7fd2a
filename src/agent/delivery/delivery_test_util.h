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
#include "agent/connection/credential_custody.h"
#include "agent/core/agent_test_util.h"
#include "agent/delivery/delivery_pass.h"
#include "agent/renewal/renewal_test_util.h"
#include "certificates/facts.h"
#include "platform/cert_store.h"
#include "testing/pki.h"

namespace corvane::agent::testing {

class RecordingDeployment final : public testing::DeploymentStub {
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
                            .files = files};
  }
  base::Result<DeploymentResult> ApplyJKS(const base::Context&, const config::Deployment& target,
                                          std::string_view, std::string_view,
                                          const base::SecretBuffer& password) override {
    calls.push_back("ApplyJKS " + target.id + " " + std::string(password.view()));
    return DeploymentResult{.phase = "stored", .directory = "", .files = {}};
  }

  std::vector<std::string> calls;
  std::vector<std::string> files;  // what each successful Apply reports as written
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

// An output of an installation plan, its ID being its kind.
inline config::Output PlanOutput(std::string kind, std::string directory, std::string name = "",
                                 std::string store = "") {
  config::Output o;
  o.id = kind;
  o.kind = std::move(kind);
  o.directory = std::move(directory);
  o.name = std::move(name);
  o.store_name = std::move(store);
  return o;
}

// A workflow of one step that exports the certificate as a DER file named "site" into
// `directory`.
inline config::Workflow ExportWorkflow(std::string id, const std::string& directory) {
  config::Workflow w;
  w.schema_version = 1;
  w.id = std::move(id);
  w.name = "Export";
  w.version = 1;
  config::WorkflowStep step;
  step.id = "export";
  step.action = "certificate.export";
  step.action_version = 1;
  step.with.Set("format", base::json::Value::String("der"));
  step.with.Set("directory", base::json::Value::String(directory));
  step.with.Set("name", base::json::Value::String("site"));
  w.steps.push_back(std::move(step));
  return w;
}

constexpr std::string_view kApiBase = "https://platform.example.test";
constexpr std::string_view kKey = "crv_delivery.key";

// Names a platform connection in `c` and stores its key: a delivery pass needs one.
inline void ConnectForReports(Agent& agent, config::Config& c) {
  c.api_base = std::string(kApiBase);
  ASSERT_TRUE(agent.Secrets->Put(cloudCredentialRef(kApiBase), base::SecretBuffer(kKey)));
}

// An agent with the recording deployment, a fake issuance holding the issued generation "g1" of
// "web", and the key of a platform connection at kApiBase.
class DeliveryFixture : public AgentFixture {
 protected:
  void SetUp() override {
    OpenOptions o = Options();
    auto issuance = std::make_unique<FakeIssuance>();
    auto deployment = std::make_unique<RecordingDeployment>();
    issuance_ = issuance.get();
    deployment_ = deployment.get();
    o.neighbours.issuance = std::move(issuance);
    o.neighbours.deployment = std::move(deployment);
    o.stateWrite = FailableStateWrite(agent_, fail_writes_);
    auto agent = OpenAgent(std::move(o));
    ASSERT_TRUE(agent) << agent.error().message();
    agent_ = std::move(*agent);
    issuance_->states["web"] = PlaceIssued(*agent_, "web", "g1", ca_.leaf, ca_.intermediate);
  }

  config::Config Config(std::vector<std::string> targets) {
    config::Config c;
    ConnectForReports(*agent_, c);
    for (const std::string& id : targets) {
      config::Deployment d;
      d.id = id;
      config::Output o;
      o.id = "out";
      o.kind = "pem";
      o.directory = "/srv/" + id;
      o.name = "site";
      d.outputs = {o};
      c.deployments.push_back(d);
    }
    config::Certificate cert;
    cert.id = "web";
    cert.domains = {"www.example.test"};
    cert.deployment_ids = std::move(targets);
    c.certificates = {cert};
    return c;
  }
  base::Status Pass(const config::Config& c, bool operator_run = false) {
    return agent_->neighbours.delivery->deliverWith(*agent_, base::Context::Background(), c,
                                                     c.certificates[0], {},
                                                     {.operator_run = operator_run});
  }
  Delivery Record() {
    std::lock_guard lock(agent_->mu);
    return agent_->stateLocked().deliveries.at("web");
  }
  std::vector<std::string> Events() { return EventsOf(*agent_, "web"); }

  corvane::testing::Chain ca_ = corvane::testing::MakeChain({.dns_names = {"www.example.test"}});
  std::unique_ptr<Agent> agent_;
  FakeIssuance* issuance_ = nullptr;
  RecordingDeployment* deployment_ = nullptr;
  bool fail_writes_ = false;
};

}  // namespace corvane::agent::testing
