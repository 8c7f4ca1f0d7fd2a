// The capability document is built on every assignment poll whose configuration revision changed
// and identified by its digest: the cost of one BuildCapabilities and Digest for a large agent
// (the built-in catalogue, 32 accounts, 256 delegated domains, 200 IIS sites), and of the size
// trimming when 5,000 long-named sites far exceed the document's limit. "encodings" counts the
// canonical encodings of one build's size checks: the trimming bisects instead of removing one
// site at a time.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "assignments/capabilities.h"

namespace corvane::assignments {
namespace {

config::Config LargeConfig() {
  config::Config cfg;
  cfg.api_base = "https://platform.example";
  for (int i = 0; i < 32; i++) {
    config::Account a;
    a.id = fmt::format("account-{:02d}", i);
    a.name = fmt::format("Organization account {}", i);
    a.directory = "https://acme-v02.api.letsencrypt.org/directory";
    cfg.accounts.push_back(a);
  }
  for (int i = 0; i < 256; i++) {
    config::Delegation d;
    d.id = fmt::format("delegation-{}", i);
    d.domain = fmt::format("service-{:03d}.corp.example", i);
    cfg.delegations.push_back(d);
  }
  return cfg;
}

std::vector<CapabilitySite> Sites(int count, size_t name_length) {
  std::vector<CapabilitySite> sites;
  for (int i = count; i > 0; i--) {
    std::string name = fmt::format("Site {:05d} ", i);
    name.resize(name_length, 'x');
    sites.push_back({.id = std::to_string(i), .name = std::move(name)});
  }
  return sites;
}

void Run(benchmark::State& state, const std::vector<CapabilitySite>& sites) {
  const config::Config cfg = LargeConfig();
  CapabilityBuildStats stats;
  size_t kept = 0;
  for (auto _ : state) {
    stats = {};
    Capabilities c = BuildCapabilities("1.6.0", std::nullopt, sites, cfg, &stats);
    std::string digest = Digest(c);
    benchmark::DoNotOptimize(digest);
    kept = c.iis_sites ? c.iis_sites->size() : 0;
  }
  state.counters["encodings"] = stats.encodings;
  state.counters["sites_kept"] = static_cast<double>(kept);
}

void BM_BuildAndDigest(benchmark::State& state) { Run(state, Sites(200, 40)); }
BENCHMARK(BM_BuildAndDigest)->Unit(benchmark::kMillisecond);

void BM_TrimFiveThousandSites(benchmark::State& state) { Run(state, Sites(5000, 1024)); }
BENCHMARK(BM_TrimFiveThousandSites)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::assignments
