// An Agent holding N configured, issued ACME certificates with nothing due, opened on a temporary
// data directory of real engine state and renewal-information files, every certificate counted
// as delivered. For the benchmarks that measure the service at many certificates (the renewal
// pass, `status` over the command channel). Header only; no test framework.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "acmeengine/issued_state_fixture.h"
#include "acmeengine/renewal_info.h"
#include "acmeengine/state.h"
#include "agent/core/agent.h"
#include "agent/core/agent_test_access.h"
#include "agent/core/engine_issuance.h"
#include "agent/core/seam_stubs_test_util.h"
#include "agent/renewal/renewal_plan.h"
#include "base/json/bind.h"
#include "config/test_configs.h"
#include "platform/test_support.h"
#include "safeio/store.h"

namespace corvane::bench {

inline const base::Time kIssuedNow = base::Time::Date(2026, 3, 2, 10, 0, 0);

// Installation is not what is measured: every certificate counts as installed.
class Installed final : public agent::testing::DeliveriesStub {
 public:
  base::Status deliverWith(agent::Agent&, const base::Context&, const config::Config&,
                           const config::Certificate&, const agent::IssuanceState&,
                           agent::DeliveryOptions) override {
    return base::Ok();
  }
  void loadDeploymentDeferrals(agent::Agent&) override {}
};

// The fixtures of these benchmarks live until the process ends (their agents keep threads of
// their own), so their temporary folders are never removed by their own destructors. Made first
// in main, a FixtureFolders holds all of them (it is their TMPDIR) and removes them on return.
class FixtureFolders {
 public:
  FixtureFolders() { ::setenv("TMPDIR", dir_.path().c_str(), 1); }

 private:
  platform::testing::TempDir dir_;
};

class IssuedAgent {
 public:
  // Writes the data directory of `certificates` issued certificates ("cert-0" ...); Open opens it.
  explicit IssuedAgent(int certificates) {
    using namespace std::chrono_literals;
    config = config::fixtures::ValidConfig();
    const config::Certificate model = config.certificates.front();
    config.certificates.clear();
    for (int i = 0; i < certificates; ++i) {
      config::Certificate c = model;
      c.id = "cert-" + std::to_string(i);
      config.certificates.push_back(c);
    }
    auto store = safeio::OpenState(dir());
    if (!store || !(*store)->OrganizeState()) fail("data directory");
    if (!(*store)->Write(agent::kConfigFile, config::EncodeIndented(config))) fail("config");
    for (const auto& c : config.certificates) {
      acmeengine::State s = acmeengine::testing::IssuedState(c.id, kIssuedNow);
      acmeengine::RenewalInfo info;
      info.Fingerprint = s.Facts->SHA256;
      info.WindowStart = kIssuedNow.Add(24h * 39);
      info.WindowEnd = kIssuedNow.Add(24h * 41);
      info.SelectedAt = s.NextRenewal;
      info.CheckedAt = kIssuedNow;
      info.NextCheckAt = kIssuedNow.Add(24h * 30);
      if (!(*store)->Write(acmeengine::orderFile(c.id), acmeengine::EncodeState(s)) ||
          !(*store)->Write(acmeengine::renewalInfoFile(c.id), base::json::Marshal(info))) {
        fail("state files");
      }
    }
  }

  // Opens the Agent and records every certificate as delivered.
  void Open() {
    agent::OpenOptions o;
    o.clock = &clock;
    o.host_name = [] { return base::Result<std::string>("host-a"); };
    o.machine = platform::MachineProtection(tmp.Join("machine/key"));
    o.neighbours.delivery = std::make_unique<Installed>();
    auto opened = agent::Open(dir(), "1.4.0", base::log::Logger(), std::move(o));
    if (!opened) fail("open: " + opened.error().message());
    agent = std::move(*opened);
    agent->renewal.zone = [] { return static_cast<const config::TimeZone*>(nullptr); };
    std::lock_guard lock(agent->mu);
    for (const auto& c : config.certificates) {
      agent::Delivery d;
      d.generation = acmeengine::testing::kIssuedGeneration;
      d.target_hash = agent::deliveryTargetHash(config, c);
      d.phase = "delivered";
      agent::AgentTestAccess::state(*agent).deliveries[c.id] = d;
    }
  }

  // How many state and renewal-information files the issuance engine has opened so far.
  uint64_t EngineFileReads() const {
    auto* issuance = dynamic_cast<agent::EngineIssuance*>(agent->neighbours.issuance.get());
    if (issuance == nullptr || issuance->engine() == nullptr) fail("no issuance engine");
    return issuance->engine()->FileReads();
  }

  std::string dir() const { return tmp.Join("data"); }

  platform::testing::TempDir tmp;
  base::SimulatedClock clock{kIssuedNow};
  config::Config config;
  std::unique_ptr<agent::Agent> agent;

 private:
  [[noreturn]] static void fail(const std::string& what) {
    std::fprintf(stderr, "issued agent: %s\n", what.c_str());
    std::abort();
  }
};

}  // namespace corvane::bench
