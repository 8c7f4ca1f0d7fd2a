// The renewal pass and the planner over 1,000 configured, issued ACME certificates with nothing
// due: real engine state and renewal-information files in a temporary data directory, decisions
// already recorded within the hour, so a pass only reads and decides. Also reports the memory an
// idle Agent holding those certificates with full state costs.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "acmeengine/issued_state_fixture.h"
#include "acmeengine/renewal_info.h"
#include "acmeengine/state.h"
#include "agent/core/agent.h"
#include "agent/core/agent_test_access.h"
#include "agent/renewal/renewal_plan.h"
#include "base/json/bind.h"
#include "config/test_configs.h"
#include "platform/test_support.h"
#include "safeio/store.h"

namespace {

using namespace corvane;
using namespace std::chrono_literals;

constexpr int kCertificates = 1000;
const base::Time kNow = base::Time::Date(2026, 3, 2, 10, 0, 0);
const std::string& kGeneration = acmeengine::testing::kIssuedGeneration;

// Installation is not what is measured: every certificate counts as installed.
class Installed final : public agent::Deliveries {
 public:
  base::Status deliverWith(agent::Agent&, const base::Context&, const config::Config&,
                           const config::Certificate&, const agent::IssuanceState&,
                           agent::DeliveryOptions) override {
    return base::Ok();
  }
  void loadDeploymentDeferrals(agent::Agent&) override {}
};

int64_t residentBytes() {
  malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

struct Setup {
  platform::testing::TempDir tmp;
  base::SimulatedClock clock{kNow};
  std::unique_ptr<agent::Agent> agent;
  config::Config config;
  int64_t rss_growth = 0;

  Setup() {
    config = config::fixtures::ValidConfig();
    const config::Certificate model = config.certificates.front();
    config.certificates.clear();
    for (int i = 0; i < kCertificates; ++i) {
      config::Certificate c = model;
      c.id = "cert-" + std::to_string(i);
      config.certificates.push_back(c);
    }
    const std::string dir = tmp.Join("data");
    {
      auto store = safeio::OpenState(dir);
      if (!store || !(*store)->OrganizeState()) std::abort();
      if (!(*store)->Write(agent::kConfigFile, config::EncodeIndented(config))) std::abort();
      for (const auto& c : config.certificates) {
        acmeengine::State s = acmeengine::testing::IssuedState(c.id, kNow);
        acmeengine::RenewalInfo info;
        info.Fingerprint = s.Facts->SHA256;
        info.WindowStart = kNow.Add(24h * 39);
        info.WindowEnd = kNow.Add(24h * 41);
        info.SelectedAt = s.NextRenewal;
        info.CheckedAt = kNow;
        info.NextCheckAt = kNow.Add(24h * 30);
        if (!(*store)->Write(acmeengine::orderFile(c.id), acmeengine::EncodeState(s)) ||
            !(*store)->Write(acmeengine::renewalInfoFile(c.id), base::json::Marshal(info))) {
          std::abort();
        }
      }
    }
    const int64_t before = residentBytes();
    agent::OpenOptions o;
    o.clock = &clock;
    o.host_name = [] { return base::Result<std::string>("host-a"); };
    o.machine = platform::MachineProtection(tmp.Join("machine/key"));
    o.neighbours.delivery = std::make_unique<Installed>();
    auto opened = agent::Open(dir, "1.4.0", base::log::Logger(), std::move(o));
    if (!opened) {
      std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
      std::abort();
    }
    agent = std::move(*opened);
    agent->renewal.zone = [] { return static_cast<const config::TimeZone*>(nullptr); };
    {
      std::lock_guard lock(agent->mu);
      for (const auto& c : config.certificates) {
        agent::Delivery d;
        d.generation = kGeneration;
        d.target_hash = agent::deliveryTargetHash(config, c);
        d.phase = "delivered";
        agent::AgentTestAccess::state(*agent).deliveries[c.id] = d;
      }
    }
    // The first pass records every decision; later passes within the hour write nothing.
    agent->evaluateRenewals(base::Context::Background(), config);
    rss_growth = residentBytes() - before;
  }
};

Setup& shared() {
  static Setup* setup = new Setup();
  return *setup;
}

void BM_EvaluateRenewals(benchmark::State& st) {
  Setup& s = shared();
  for (auto _ : st) {
    s.agent->evaluateRenewals(base::Context::Background(), s.config);
  }
  st.counters["certificates"] = kCertificates;
  st.counters["rss_growth_MB"] = static_cast<double>(s.rss_growth) / (1 << 20);
}
BENCHMARK(BM_EvaluateRenewals)->Unit(benchmark::kMillisecond);

void BM_PlanRenewalCheck(benchmark::State& st) {
  Setup& s = shared();
  for (auto _ : st) {
    benchmark::DoNotOptimize(s.agent->planRenewalCheck(kNow, s.config));
  }
  st.counters["certificates"] = kCertificates;
}
BENCHMARK(BM_PlanRenewalCheck)->Unit(benchmark::kMillisecond);

}  // namespace
