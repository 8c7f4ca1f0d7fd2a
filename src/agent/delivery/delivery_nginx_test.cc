// Delivery end to end through the real local deployment: a plan with a "pem" output and an
// "nginx" installation, and a real nginx on loopback whose ssl_certificate names the output's
// files. Each pass of a new generation installs it, the plan's step reloads nginx, the check
// right after the installation reports the new leaf, and `openssl s_client` then sees it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/delivery/delivery_pass.h"
#include "agent/delivery/delivery_test_util.h"
#include "agent/delivery/local_deployment.h"
#include "platform/process.h"
#include "testing/nginx.h"

namespace corvane::agent {
namespace {

namespace pki = corvane::testing;
using testing::AgentFixture;
using testing::FakeIssuance;

// The leaf that `openssl s_client` receives from 127.0.0.1:`port` for `name`, as PEM.
std::string ServedLeaf(int port, const std::string& name) {
  platform::CappedSink out(1 << 20);
  auto run = platform::RunProgram(
      base::Context::Background(),
      {.program = "/usr/bin/openssl",
       .args = {"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-servername", name},
       .env = {"PATH=/usr/bin:/bin"},
       .input = {},
       .stdout_sink = &out});
  if (!run) return "";
  const std::string text(out.data());
  const size_t begin = text.find("-----BEGIN CERTIFICATE-----");
  const size_t end = text.find("-----END CERTIFICATE-----");
  if (begin == std::string::npos || end == std::string::npos) return "";
  return text.substr(begin, end + 25 - begin) + "\n";
}

// ServedLeaf, asked on fresh connections until it is `want` or about 15 seconds have passed:
// nginx's reload returns before its previous worker has stopped taking connections, so one
// connection may still meet the previous leaf after another has met the new one. The last leaf
// received.
std::string ServedLeafOnceItIs(int port, const std::string& name, const std::string& want) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  std::string leaf;
  do {
    leaf = ServedLeaf(port, name);
  } while (leaf != want && std::chrono::steady_clock::now() < give_up);
  return leaf;
}

class DeliveryNginxTest : public AgentFixture {};

TEST_F(DeliveryNginxTest, EachGenerationIsServedAfterItsPass) {
  const std::string web = tmp_.Join("web"), root = tmp_.Join("nginx");
  std::filesystem::create_directories(web);
  std::filesystem::create_directories(root);
  const pki::Chain ca =
      pki::MakeChain({.subject = {{"CN", "localhost"}}, .dns_names = {"localhost"}});
  const pki::Cert old =
      pki::MakeCert({.subject = {{"CN", "localhost"}}, .dns_names = {"localhost"}});
  std::ofstream(web + "/site-chain.pem") << old.PEM();
  std::ofstream(web + "/site-key.pem") << old.key().PKCS8PEM();
  auto nginx = pki::Nginx::Start(root, web + "/site-chain.pem", web + "/site-key.pem");
  ASSERT_TRUE(nginx) << nginx.error().message();
  ASSERT_TRUE(pki::ServesCertificate(nginx->port(), old.DER()));

  OpenOptions o = Options();
  auto issuance = std::make_unique<FakeIssuance>();
  FakeIssuance* states = issuance.get();
  o.neighbours.issuance = std::move(issuance);
  o.neighbours.deployment = NewLocalDeployment();
  auto agent = OpenAgent(std::move(o));
  ASSERT_TRUE(agent) << agent.error().message();

  config::Config c;
  testing::ConnectForReports(**agent, c);
  config::Deployment plan;
  plan.id = "site";
  config::Output pem;
  pem.id = "web";
  pem.kind = "pem";
  pem.directory = web;
  pem.name = "site";
  pem.unencrypted_key = true;  // nginx reads its key without a password
  plan.outputs = {pem};
  config::Installation reload;
  reload.kind = "nginx";
  reload.program = std::string(pki::kNginxProgram);
  reload.server_root = root;
  reload.config_file = nginx->config();
  reload.timeout_seconds = 60;
  reload.output_id = "web";
  plan.installations = {reload};
  c.deployments = {plan};
  config::Certificate cert;
  cert.id = "web";
  cert.domains = {"localhost"};
  cert.deployment_id = "site";
  c.certificates = {cert};
  // The endpoint is checked again right after each installation.
  c.monitors = {
      {.id = "nginx", .host = "localhost", .port = nginx->port(), .notes = "", .enabled = true}};

  // A forced renewal gives a second generation: the second pass swaps what nginx serves.
  for (const std::string generation : {"g1", "g2"}) {
    const pki::Cert leaf =
        generation == "g1"
            ? ca.leaf
            : pki::MakeCert({.subject = {{"CN", "localhost"}}, .dns_names = {"localhost"}},
                            &ca.intermediate);
    states->states["web"] = testing::PlaceIssued(**agent, "web", generation, leaf, ca.intermediate);
    base::Status s = (*agent)->neighbours.delivery->deliverWith(
        **agent, base::Context::Background(), c, cert, {}, {});
    ASSERT_TRUE(s) << generation << ": " << s.error().message();
    {
      std::lock_guard lock((*agent)->mu);
      EXPECT_EQ((*agent)->stateLocked().deliveries.at("web").phase, "installed");
    }
    {
      // nginx hands over to its new worker after its reload has returned: the check waits for it.
      std::lock_guard lock((*agent)->mu);
      const Event& last = (*agent)->stateLocked().events.back();
      EXPECT_EQ(last.type + ": " + last.message,
                "post-install-recheck: Re-checked 1 monitored TLS endpoint(s) after installation: "
                "localhost:" +
                    std::to_string(nginx->port()) + ": serving the new certificate")
          << generation;
    }
    EXPECT_TRUE(pki::ServesCertificate(nginx->port(), leaf.DER())) << generation;
    EXPECT_EQ(ServedLeafOnceItIs(nginx->port(), "localhost", leaf.PEM()), leaf.PEM()) << generation;
  }
}

}  // namespace
}  // namespace corvane::agent
