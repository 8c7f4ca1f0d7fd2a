// The configuration document is decoded strictly (a limit walk, then a parse into the records) on
// every start and on every change a local command proposes, and validated as a whole before it is
// accepted. These benchmarks show the cost of each step for a large document.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "config/config.h"
#include "config/load.h"
#include "config/validate.h"

namespace corvane::config {
namespace {

// A valid document with `n` certificates (each with four names, each name with its DNS-01
// delegation) and `n` endpoint monitors.
std::string LargeDocument(int n) {
  Config config = Default();
  Account account;
  account.id = "le";
  account.directory = "https://acme-v02.api.letsencrypt.org/directory";
  account.email = "admin@example.com";
  account.terms_agreed = true;
  config.accounts.push_back(account);

  for (int i = 0; i < n; i++) {
    Certificate c;
    c.id = "cert-" + std::to_string(i);
    c.account_id = "le";
    c.key_type = "ec256";
    c.enabled = true;
    for (int d = 0; d < 4; d++) {
      c.domains.push_back("host" + std::to_string(d) + ".site" + std::to_string(i) +
                          ".example.com");
      Delegation delegation;
      delegation.id = fmt::format("3f1c2a9e-5b7d-4c8e-9a1f-{:012x}", i * 4 + d);
      delegation.domain = c.domains.back();
      delegation.api_base = "https://api.corvane.io";
      delegation.cname_target = fmt::format("d{}.dns01.corvane.io", i * 4 + d);
      config.delegations.push_back(std::move(delegation));
    }
    config.certificates.push_back(std::move(c));
    Monitor monitor;
    monitor.id = "mon-" + std::to_string(i);
    monitor.host = "host.site" + std::to_string(i) + ".example.com";
    monitor.port = 443;
    monitor.enabled = true;
    config.monitors.push_back(std::move(monitor));
  }
  return EncodeIndented(config);
}

void BM_DecodeStrict(benchmark::State& state) {
  const std::string doc = LargeDocument(static_cast<int>(state.range(0)));
  if (auto config = DecodeStrict(doc); !config) {
    state.SkipWithError(config.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto config = DecodeStrict(doc);
    benchmark::DoNotOptimize(config);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_DecodeStrict)->Arg(50)->Arg(200);

void BM_EncodeIndented(benchmark::State& state) {
  const auto config = DecodeStrict(LargeDocument(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    std::string doc = EncodeIndented(*config);
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_EncodeIndented)->Arg(50)->Arg(200);

void BM_Validate(benchmark::State& state) {
  const auto decoded = DecodeStrict(LargeDocument(static_cast<int>(state.range(0))));
  Config check = *decoded;
  if (auto status = Validate(check); !status) {
    state.SkipWithError(status.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    Config config = *decoded;
    auto status = Validate(config);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_Validate)->Arg(50)->Arg(200);

}  // namespace
}  // namespace corvane::config
