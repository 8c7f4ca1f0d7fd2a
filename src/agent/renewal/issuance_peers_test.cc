// Certificate operations and the renewal pass of a whole Agent over the real issuance engine,
// against real peers on loopback: pebble (which validates DNS-01 through the fake DNS the
// delegation publishes to), the fake ACME server (renewal information) and the fake platform's
// private CA. Delivery and reporting are seam fakes.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "acmeengine/renewal_info.h"
#include "agent/core/agent.h"
#include "agent/core/agent_test_access.h"
#include "agent/core/agent_test_util.h"
#include "agent/core/engine_issuance.h"
#include "agent/jobs/texts.h"
#include "agent/renewal/renewal_info.h"
#include "agent/renewal/renewal_test_util.h"
#include "agent/renewal/store_purge.h"
#include "base/json/bind.h"
#include "config/load.h"
#include "config/test_configs.h"
#include "dns01/provider.h"
#include "testing/dns01_world.h"
#include "testing/fake_acme.h"
#include "testing/fake_private_ca.h"
#include "testing/pebble.h"

namespace corvane::agent {
namespace {

using ::corvane::testing::kDomain;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kPlatformKey[] = "crv_0123456789.abcdefABCDEF";

// The private CA issuer of the agent, over the fake platform.
class PlatformProvisioning final : public testing::ProvisioningStub {
 public:
  PlatformProvisioning(cloud::Client client, std::string api_base)
      : client_(std::move(client)), base_(std::move(api_base)) {}
  void loadCaches(Agent&) override {}
  void maybeProbePrivateCA(Agent&, const base::Context&, const config::Config&) override {}
  std::unique_ptr<acmeengine::PrivateCAIssuer> privateCAIssuer(Agent&,
                                                               const config::Config&) override {
    return std::make_unique<::corvane::testing::PlatformPrivateCAIssuer>(client_, base_,
                                                                         kPlatformKey);
  }

 private:
  cloud::Client client_;
  std::string base_;
};

class IssuancePeersTest : public testing::AgentFixture {
 protected:
  void TearDown() override {
    if (agent_) agent_->Close();
    agent_.reset();
  }

  // The configuration of one certificate for kDomain, issued through `directory` with the
  // world's delegation.
  config::Config ACMEConfig(const std::string& directory) {
    config::Config cfg = config::fixtures::ValidConfig();
    cfg.accounts.front().directory = directory;
    cfg.delegations = {world_.Delegation()};
    cfg.certificates = {config::fixtures::ACMECertificate("web", {kDomain})};
    return cfg;
  }

  // Opens the agent on the hurried clock over the real engine, trusting `acme_root` for ACME and
  // the world for the delegation API and DNS, with the platform credential and the delegation's
  // credential stored.
  void OpenWith(const config::Config& cfg, const std::string& acme_root) {
    Put(kConfigFile, config::EncodeIndented(cfg));
    auto platform = world_.PlatformClient(kVersion);
    ASSERT_TRUE(platform) << platform.error().message();
    OpenOptions o = Options();
    o.clock = &hurried_;
    o.neighbours.issuance = std::make_unique<EngineIssuance>(
        IssuancePeers{.acme_roots_pem = acme_root, .platform = *platform, .dns = world_.Lookup()});
    auto delivery = std::make_unique<testing::FakeDelivery>();
    delivery_ = delivery.get();
    o.neighbours.delivery = std::move(delivery);
    o.neighbours.reporting = std::make_unique<testing::FakeReporting>(calls_);
    o.neighbours.provisioning =
        std::make_unique<PlatformProvisioning>(*platform, world_.platform.Origin());
    auto opened = OpenAgent(std::move(o));
    ASSERT_TRUE(opened) << opened.error().message();
    agent_ = std::move(*opened);
    testing::QuietForPeers(*agent_);
    ASSERT_TRUE(agent_->Secrets->Put("cloud:" + cfg.api_base, base::SecretBuffer(kPlatformKey)));
    ASSERT_TRUE(
        agent_->Secrets->Put(dns01::SecretRef(world_.Delegation()),
                             base::SecretBuffer(::corvane::testing::kDelegationCredential)));
  }

  // Queues `command` for `id` and runs one work pass; the job as stored afterwards.
  Job RunJob(std::string_view command, std::string_view id) {
    base::Result<Job> queued = agent_->enqueue(command, id);
    EXPECT_TRUE(queued) << queued.error().message();
    if (!queued) return {};
    agent_->process(base::Context::Background());
    std::lock_guard lock(agent_->mu);
    for (const Job& j : AgentTestAccess::state(*agent_).jobs) {
      if (j.id == queued->id) return j;
    }
    ADD_FAILURE() << "job " << queued->id << " is gone";
    return {};
  }

  std::vector<Event> Events() {
    std::lock_guard lock(agent_->mu);
    return AgentTestAccess::state(*agent_).events;
  }
  std::vector<Event> EventsOf(std::string_view type) {
    std::vector<Event> out;
    for (Event& e : Events()) {
      if (e.type == type) out.push_back(std::move(e));
    }
    return out;
  }
  acmeengine::State Loaded(std::string_view id) {
    base::Result<acmeengine::State> s = agent_->neighbours.issuance->LoadFull(id);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : acmeengine::State{};
  }

  ::corvane::testing::HurriedClock hurried_;
  // Declared before the agent: its servers outlive the agent's pooled connections.
  ::corvane::testing::DNS01World world_;
  testing::FakeDelivery* delivery_ = nullptr;
  std::unique_ptr<Agent> agent_;
};

TEST_F(IssuancePeersTest, IssueJobAgainstPebble) {
  auto pebble = ::corvane::testing::Pebble::Start({.dns_server = world_.dns.Address()});
  ASSERT_TRUE(pebble) << pebble.error().message();
  OpenWith(ACMEConfig((*pebble)->DirectoryURL()), (*pebble)->RootPEM());

  const Job job = RunJob("acme.issue", "web");
  EXPECT_EQ(job.phase, kJobCompleted) << job.error << "\n" << (*pebble)->Log();
  EXPECT_EQ(job.error, "");

  const acmeengine::State issued = Loaded("web");
  EXPECT_EQ(issued.Phase, acmeengine::kPhaseIssued);
  EXPECT_FALSE(issued.Generation.empty());
  ASSERT_TRUE(issued.Facts);
  EXPECT_THAT(issued.Facts->SANs, ::testing::ElementsAre(kDomain));
  ASSERT_FALSE(delivery_->calls.empty());
  EXPECT_EQ(delivery_->calls.front(), "web operator");
  // The challenge value was published through the delegation and removed afterwards.
  EXPECT_FALSE(world_.platform.Requests("PUT", world_.delegation.Path()).empty());
  EXPECT_TRUE(world_.delegation.Values().empty());

  // The progress of the issuance and its outcome belong to the job.
  std::vector<std::string> job_events;
  for (const Event& e : Events()) {
    if (e.job_id == job.id) job_events.push_back(e.type);
  }
  EXPECT_THAT(job_events, ::testing::Contains("acme-order-created"));
  EXPECT_THAT(job_events, ::testing::Contains("dns-txt-created"));
  const std::vector<Event> done = EventsOf("issued");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].job_id, job.id);
  EXPECT_EQ(done[0].resource, "web");
  const base::Time::Civil expiry = issued.Facts->NotAfter.UTC();
  EXPECT_EQ(
      done[0].message,
      fmt::format("Certificate issued and protected locally ({}; expires {:04}-{:02}-{:02}; "
                  "thumbprint {}); starting deployment and verification",
                  issued.Facts->Subject.empty() ? kDomain : issued.Facts->Subject, expiry.year,
                  expiry.month, expiry.day, displayThumbprint(issued.Facts->Thumbprint)));
}

TEST_F(IssuancePeersTest, PrivateCAIssueJobOnTheFakePlatform) {
  ::corvane::testing::FakePrivateCA ca({.now = hurried_.Now()});
  ca.Install(world_.platform);
  config::Config cfg = config::fixtures::ValidConfig();
  config::Certificate internal = config::fixtures::PrivateCACertificate("internal");
  internal.private_ca->api_base = world_.platform.Origin();
  internal.private_ca->ca_id = ca.options().id;
  internal.domains = {"app.internal.example"};
  internal.key_type = "ec256";
  cfg.certificates = {internal};
  OpenWith(cfg, "");

  const Job job = RunJob("acme.issue", "internal");
  EXPECT_EQ(job.phase, kJobCompleted) << job.error;

  const acmeengine::State issued = Loaded("internal");
  EXPECT_EQ(issued.Phase, acmeengine::kPhaseIssued);
  EXPECT_EQ(issued.Issuer, "private-ca");
  ASSERT_TRUE(issued.Facts);
  EXPECT_THAT(issued.Facts->SANs, ::testing::ElementsAre("app.internal.example"));
  EXPECT_EQ(issued.Facts->Issuer, "Test Issuing CA");
  EXPECT_EQ(
      world_.platform.Requests("POST", "/api/v1/private-cas/" + ca.options().id + "/issue").size(),
      1u);
  ASSERT_FALSE(delivery_->calls.empty());
  EXPECT_EQ(delivery_->calls.front(), "internal operator");
  const std::vector<Event> done = EventsOf("issued");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].job_id, job.id);
  EXPECT_THAT(done[0].message, StartsWith("Certificate issued and protected locally ("));
  EXPECT_THAT(done[0].message,
              HasSubstr("thumbprint " + displayThumbprint(issued.Facts->Thumbprint)));
}

// Renewal against the fake ACME server, which offers renewal information when scripted.
class RenewalPeersTest : public IssuancePeersTest {
 protected:
  // "fake-acme-issuer-key" and the serial 00 80 11 22 ... 99, base64url.
  static constexpr char kRenewalInfoPath[] =
      "/renewal-info/ZmFrZS1hY21lLWlzc3Vlci1rZXk.AIARIjNEVWZ3iJk";

  void SetUp() override {
    saved_pick_ = acmeengine::pickRenewalInstant;
    // The window's start, so that the tests know the instant chosen.
    acmeengine::pickRenewalInstant = [](base::Time start, base::Time) {
      return base::Result<base::Time>(start);
    };
    acme_.SetLeafSerial("80112233445566778899");
  }
  void TearDown() override {
    IssuancePeersTest::TearDown();
    acmeengine::pickRenewalInstant = saved_pick_;
  }

  void AnswerWindow(base::Time start, base::Time end, std::string retry_after) {
    acme_.server().Answer("GET", kRenewalInfoPath,
                          {.body = R"({"suggestedWindow":{"start":")" + start.Format() +
                                   R"(","end":")" + end.Format() + R"("}})",
                           .retry_after = std::move(retry_after)});
  }
  // One renewal pass of the work pass, made due now.
  void RenewalPass() {
    {
      std::lock_guard lock(agent_->mu);
      AgentTestAccess::state(*agent_).next_renewal_check = base::Time();
    }
    agent_->process(base::Context::Background());
  }
  ipc::Response CheckNow() {
    ipc::Request r;
    r.version = 1;
    r.command = "acme.check-ari";
    r.payload = base::SecretBuffer(R"({"id":"web"})");
    return agent_->checkRenewalInfoNow(base::Context::Background(), r, agent_->Config());
  }

  ::corvane::testing::FakeAcme acme_;
  std::function<base::Result<base::Time>(base::Time, base::Time)> saved_pick_;
};

TEST_F(RenewalPeersTest, WindowMovedEarlierAndUrgentIsHonoured) {
  const base::Time start = hurried_.Now().Add(base::kHour * 24 * 30).Truncate(base::kSecond);
  AnswerWindow(start, start.Add(base::kHour * 24), "3600");
  OpenWith(ACMEConfig(acme_.DirectoryURL()), acme_.RootPEM());
  ASSERT_TRUE(agent_->certificate(base::Context::Background(), "web", "acme.issue", true,
                                  agent_->Config()));
  const acmeengine::State first = Loaded("web");
  ASSERT_EQ(first.Phase, acmeengine::kPhaseIssued);
  EXPECT_EQ(first.NextRenewal, start);

  // Nothing is due while the window lies ahead and the record is fresh: no renewal.
  RenewalPass();
  EXPECT_EQ(Loaded("web").Generation, first.Generation);
  EXPECT_EQ(acme_.server().Requests("GET", kRenewalInfoPath).size(), 1u);

  // An hour later the CA moved the window into the past: the pass notices it and renews.
  ASSERT_TRUE(hurried_.Sleep(base::Context::Background(), base::kHour * 2));
  const base::Time now = hurried_.Now().Truncate(base::kSecond);
  AnswerWindow(now.Add(-base::kHour * 48), now.Add(-base::kHour * 24), "3600");
  RenewalPass();
  const std::vector<Event> urgent = EventsOf("renewal-window-urgent");
  ASSERT_EQ(urgent.size(), 1u);
  EXPECT_EQ(urgent[0].resource, "web");
  const acmeengine::State renewed = Loaded("web");
  EXPECT_EQ(renewed.Phase, acmeengine::kPhaseIssued);
  EXPECT_NE(renewed.Generation, first.Generation);
  EXPECT_EQ(EventsOf("issued").size(), 2u);
  // The new order named the certificate it replaces.
  const auto orders = acme_.SignedRequests("/order");
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_THAT(orders[1].payload, HasSubstr(R"("replaces":"ZmFrZS1hY21lLWlzc3Vlci1rZXk.)"));
}

TEST_F(RenewalPeersTest, CAWithoutRenewalInformationFallsBackToTheLifetime) {
  acme_.SetRenewalInfo(false);
  OpenWith(ACMEConfig(acme_.DirectoryURL()), acme_.RootPEM());
  ASSERT_TRUE(agent_->certificate(base::Context::Background(), "web", "acme.issue", true,
                                  agent_->Config()));
  const acmeengine::State issued = Loaded("web");
  ASSERT_EQ(issued.Phase, acmeengine::kPhaseIssued);
  ASSERT_TRUE(issued.Facts);
  EXPECT_TRUE(issued.NextRenewal.After(issued.Facts->NotBefore));
  EXPECT_TRUE(issued.NextRenewal.Before(issued.Facts->NotAfter));

  // The operator's check, once the last one is a minute old.
  ASSERT_TRUE(hurried_.Sleep(base::Context::Background(), base::kMinute * 2));
  const ipc::Response answer = CheckNow();
  ASSERT_TRUE(answer.ok) << answer.code << ": " << answer.message;
  ASSERT_TRUE(answer.data);
  const std::optional<acmeengine::RenewalInfo> record =
      agent_->neighbours.issuance->CurrentRenewalInfo(Loaded("web"));
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->HasWindow());
  EXPECT_EQ(record->NextCheckAt, record->CheckedAt.Add(base::kHour * 24));
  const std::string data = base::json::Marshal(*answer.data);
  EXPECT_THAT(data, HasSubstr(R"("renewal_basis":"lifetime")"));
  EXPECT_THAT(data, HasSubstr(R"("next_check_at":)" + base::json::Marshal(record->NextCheckAt)));
  EXPECT_TRUE(acme_.server().Requests("GET", kRenewalInfoPath).empty());
}

}  // namespace
}  // namespace corvane::agent
