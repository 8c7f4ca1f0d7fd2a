// The renewal pass and the planner over 1,000 configured, issued ACME certificates with nothing
// due, beside the same pass over one: real engine state and renewal-information files in a
// temporary data directory, decisions already recorded within the hour, so a pass only reads and
// decides. An unchanged certificate's files are read from the engine's decoded copies: the pass
// counts the files the engine opened (files_opened_per_pass, 0 expected). Also reports the memory
// an idle Agent holding those certificates with full state costs.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <map>
#include <thread>

#include "issued_agent.h"
#include "platform/resource_usage.h"
#include "time_collector.h"

namespace corvane::bench {
namespace {

using namespace std::chrono_literals;

int64_t residentBytes() {
  platform::ReleaseFreedMemory();
  return platform::OwnResidentMemory().current_kib * 1024;
}

struct Setup {
  IssuedAgent issued;
  int64_t rss_growth = 0;

  explicit Setup(int certificates) : issued(certificates) {
    // The engine keeps a decoded copy only of a file whose last change is a little older than
    // the read (file times are coarse); the service's files are, between its writes.
    std::this_thread::sleep_for(2500ms);
    const int64_t before = residentBytes();
    issued.Open();
    // The first pass records every decision; later passes within the hour write nothing.
    issued.agent->evaluateRenewals(base::Context::Background(), issued.config,
                                   issued.agent->steps.certificate);
    rss_growth = residentBytes() - before;
  }
};

Setup& shared(int certificates) {
  static std::map<int, Setup*> setups;
  Setup*& setup = setups[certificates];
  if (setup == nullptr) setup = new Setup(certificates);
  return *setup;
}

void BM_EvaluateRenewals(benchmark::State& st) {
  Setup& s = shared(static_cast<int>(st.range(0)));
  const uint64_t reads = s.issued.EngineFileReads();
  for (auto _ : st) {
    s.issued.agent->evaluateRenewals(base::Context::Background(), s.issued.config,
                                     s.issued.agent->steps.certificate);
  }
  st.counters["certificates"] = static_cast<double>(st.range(0));
  const double opened = static_cast<double>(s.issued.EngineFileReads() - reads);
  st.counters["files_opened_per_pass"] = opened / static_cast<double>(st.iterations());
  st.counters["rss_growth_MB"] = static_cast<double>(s.rss_growth) / (1 << 20);
}
BENCHMARK(BM_EvaluateRenewals)->Arg(1)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_PlanRenewalCheck(benchmark::State& st) {
  Setup& s = shared(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    benchmark::DoNotOptimize(s.issued.agent->planRenewalCheck(kIssuedNow, s.issued.config));
  }
  st.counters["certificates"] = static_cast<double>(st.range(0));
}
BENCHMARK(BM_PlanRenewalCheck)->Arg(1)->Arg(1000)->Unit(benchmark::kMillisecond);

void PrintSummary(const Collector& c) {
  fmt::print("\nTime per pass (ms): 1 certificate, 1,000 certificates, and per certificate\n");
  for (const std::string name : {"BM_EvaluateRenewals", "BM_PlanRenewalCheck"}) {
    const double one = c.Time(name + "/1");
    const double many = c.Time(name + "/1000");
    if (one == 0 || many == 0) continue;
    fmt::print("  {:<22}{:>9.3f}{:>9.3f}{:>9.4f}\n", name, one, many, many / 1000);
  }
}

}  // namespace
}  // namespace corvane::bench

int main(int argc, char** argv) {
  const corvane::bench::FixtureFolders folders;
  return corvane::bench::RunWithSummary(argc, argv, corvane::bench::PrintSummary);
}
