// Issuance, delivery and reporting of a whole Agent against real peers on loopback: pebble issues
// through DNS-01 published by the world's delegation, the local deployment writes the plan's PEM
// files, which openssl reads back, and the flush carries the pass's reports to the fake platform
// over TLS exactly as they were queued.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/connection/credential_custody.h"
#include "agent/connection/outbox.h"
#include "agent/core/agent.h"
#include "agent/core/agent_test_access.h"
#include "agent/core/agent_test_util.h"
#include "agent/core/engine_issuance.h"
#include "agent/delivery/local_deployment.h"
#include "agent/jobs/texts.h"
#include "agent/renewal/renewal_test_util.h"
#include "config/test_configs.h"
#include "dns01/provider.h"
#include "platform/process.h"
#include "testing/dns01_world.h"
#include "testing/pebble.h"

namespace corvane::agent {
namespace {

using ::corvane::testing::kDomain;

constexpr char kPlatformKey[] = "crv_0123456789.abcdefABCDEF";

// What `openssl args...` prints on its standard output; empty when it fails.
std::string OpenSSL(std::vector<std::string> args) {
  platform::CappedSink out(1 << 20);
  auto run = platform::RunProgram(base::Context::Background(),
                                  {.program = "/usr/bin/openssl",
                                   .args = std::move(args),
                                   .env = {"PATH=/usr/bin:/bin"},
                                   .input = {},
                                   .stdout_sink = &out});
  if (!run || !run->status.exited || run->status.code != 0) return "";
  return std::string(out.data());
}

class DeliveryPeersTest : public testing::AgentFixture {
 protected:
  void TearDown() override {
    if (agent_) agent_->Close();
    agent_.reset();
  }

  ::corvane::testing::HurriedClock hurried_;
  // Declared before the agent: its servers outlive the agent's pooled connections.
  ::corvane::testing::DNS01World world_;
  std::unique_ptr<Agent> agent_;
};

TEST_F(DeliveryPeersTest, IssuedByPebbleWrittenAsPEMAndReported) {
  auto pebble = ::corvane::testing::Pebble::Start({.dns_server = world_.dns.Address()});
  ASSERT_TRUE(pebble) << pebble.error().message();
  world_.platform.Answer("POST", "/api/v1/renewals", {.status = 200, .body = "{}"});
  world_.platform.Answer("POST", "/api/v1/renewals/enrich", {.status = 200, .body = "{}"});

  const std::string out_dir = tmp_.Join("certs");
  std::filesystem::create_directories(out_dir);
  config::Config cfg = config::fixtures::ValidConfig();
  cfg.api_base = world_.platform.Origin();
  cfg.accounts.front().directory = (*pebble)->DirectoryURL();
  cfg.delegations = {world_.Delegation()};
  config::Deployment plan;
  plan.id = "files";
  config::Output pem;
  pem.id = "pem";
  pem.kind = "pem";
  pem.directory = out_dir;
  pem.name = "site";
  pem.unencrypted_key = true;
  plan.outputs = {pem};
  cfg.deployments = {plan};
  config::Certificate web = config::fixtures::ACMECertificate("web", {kDomain});
  web.deployment_id = "files";
  cfg.certificates = {web};
  Put(kConfigFile, config::EncodeIndented(cfg));

  auto platform = world_.PlatformClient(kVersion);
  ASSERT_TRUE(platform) << platform.error().message();
  OpenOptions o = Options();
  o.clock = &hurried_;
  o.neighbours.issuance = std::make_unique<EngineIssuance>(IssuancePeers{
      .acme_roots_pem = (*pebble)->RootPEM(), .platform = *platform, .dns = world_.Lookup()});
  o.neighbours.deployment = NewLocalDeployment();
  auto opened = OpenAgent(std::move(o));
  ASSERT_TRUE(opened) << opened.error().message();
  agent_ = std::move(*opened);
  testing::QuietForPeers(*agent_);
  testing::TrustOnlyRoot(*agent_, world_.platform.RootPEM());
  ASSERT_TRUE(agent_->Secrets->Put(cloudCredentialRef(cfg.api_base),
                                   base::SecretBuffer(kPlatformKey)));
  ASSERT_TRUE(agent_->Secrets->Put(
      dns01::SecretRef(world_.Delegation()),
      base::SecretBuffer(::corvane::testing::kDelegationCredential)));
  agent_->reporting.pause = base::Duration();

  base::Result<Job> queued = agent_->enqueue("acme.issue", "web");
  ASSERT_TRUE(queued) << queued.error().message();
  agent_->process(base::Context::Background());
  {
    std::lock_guard lock(agent_->mu);
    for (const Job& j : AgentTestAccess::state(*agent_).jobs) {
      if (j.id != queued->id) continue;
      EXPECT_EQ(j.phase, kJobCompleted) << j.error << "\n" << (*pebble)->Log();
    }
    ASSERT_TRUE(agent_->stateLocked().deliveries.contains("web"));
    EXPECT_EQ(agent_->stateLocked().deliveries.at("web").phase, "stored");
  }

  // The files read back: the chain verifies against pebble's issuing root and the key is the
  // leaf's.
  const std::string chain = out_dir + "/site-chain.pem";
  const std::string key = out_dir + "/site-key.pem";
  ASSERT_TRUE(std::filesystem::exists(chain));
  ASSERT_TRUE(std::filesystem::exists(key));
  const std::string subject = OpenSSL({"x509", "-in", chain, "-noout", "-ext", "subjectAltName"});
  EXPECT_NE(subject.find(std::string("DNS:") + kDomain), std::string::npos) << subject;
  auto root = (*pebble)->Root();
  ASSERT_TRUE(root) << root.error().message();
  const std::string root_file = tmp_.Join("pebble-root.pem");
  std::ofstream(root_file) << *root;
  EXPECT_EQ(OpenSSL({"verify", "-CAfile", root_file, "-untrusted", chain, chain}),
            chain + ": OK\n");
  const std::string leaf_key = OpenSSL({"x509", "-in", chain, "-noout", "-pubkey"});
  EXPECT_FALSE(leaf_key.empty());
  EXPECT_EQ(OpenSSL({"pkey", "-in", key, "-pubout"}), leaf_key);

  // The pass queued its enrichment and outcome reports; the flush sends them as they are.
  std::vector<Report> outbox;
  {
    std::lock_guard lock(agent_->mu);
    outbox = agent_->stateLocked().outbox;
  }
  std::vector<std::string> enrich_queued, outcome_queued;
  for (const Report& r : outbox) {
    if (r.route == "renewals/enrich") enrich_queued.push_back(r.payload.text());
    if (r.route == "renewals") outcome_queued.push_back(r.payload.text());
  }
  agent_->flush(base::Context::Background(), agent_->Config());
  std::vector<std::string> enrich_sent, outcome_sent;
  for (const auto& r : world_.platform.Requests("POST", "/api/v1/renewals/enrich")) {
    enrich_sent.push_back(r.body);
  }
  for (const auto& r : world_.platform.Requests("POST", "/api/v1/renewals")) {
    outcome_sent.push_back(r.body);
  }
  ASSERT_FALSE(enrich_sent.empty());
  ASSERT_FALSE(outcome_sent.empty());
  // Reports the work pass already sent are no longer queued: compare what was queued here with
  // the tail of what the platform received.
  ASSERT_GE(enrich_sent.size(), enrich_queued.size());
  ASSERT_GE(outcome_sent.size(), outcome_queued.size());
  EXPECT_EQ(std::vector<std::string>(enrich_sent.end() - enrich_queued.size(), enrich_sent.end()),
            enrich_queued);
  EXPECT_EQ(
      std::vector<std::string>(outcome_sent.end() - outcome_queued.size(), outcome_sent.end()),
      outcome_queued);
  EXPECT_NE(outcome_sent.back().find("\"success\""), std::string::npos) << outcome_sent.back();
  // Reports of other routes (this platform answers only these two) may stay queued.
  std::lock_guard lock(agent_->mu);
  for (const Report& r : agent_->stateLocked().outbox) {
    EXPECT_NE(r.route, "renewals");
    EXPECT_NE(r.route, "renewals/enrich");
  }
}

}  // namespace
}  // namespace corvane::agent
