// The delivery pass over 1,000 configured, issued certificates: 1,000 fresh deliveries (record,
// enrichment and outcome reports, one commit each), then the pass over the same certificates once
// they are delivered and reported (what the scheduled evaluation repeats), beside the renewal
// evaluation with deliveries counted as done and with the real pass. The certificates name no
// installation plan, so nothing is installed: the pass's own work is what is measured.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <map>
#include <thread>

#include "agent/connection/credential_custody.h"
#include "agent/delivery/delivery_pass.h"
#include "issued_agent.h"
#include "time_collector.h"

namespace corvane::bench {
namespace {

using namespace std::chrono_literals;

constexpr int kCertificates = 1000;

struct Setup {
  IssuedAgent issued{kCertificates};
  std::vector<agent::IssuanceState> states;

  explicit Setup(bool real_pass) {
    // The engine keeps decoded copies only of files a little older than the read.
    std::this_thread::sleep_for(2500ms);
    issued.config.api_base = "https://platform.example.test";
    issued.Open();
    if (!issued.agent->Secrets->Put(agent::cloudCredentialRef(issued.config.api_base),
                                    base::SecretBuffer(std::string_view("crv_bench.key")))) {
      std::abort();
    }
    if (!real_pass) return;
    issued.agent->neighbours.delivery = agent::NewDelivery();
    // The certificates were issued under this connection, not before owners existed.
    std::lock_guard lock(issued.agent->mu);
    agent::AgentTestAccess::state(*issued.agent).legacy_unowned_reporting = false;
    agent::AgentTestAccess::state(*issued.agent).deliveries.clear();
  }
  void LoadStates() {
    if (!states.empty()) return;
    for (const auto& c : issued.config.certificates) {
      auto s = issued.agent->neighbours.issuance->Load(c.id);
      if (!s) std::abort();
      states.push_back(*s);
    }
  }
  void DeliverAll() {
    agent::Agent& a = *issued.agent;
    for (size_t i = 0; i < states.size(); ++i) {
      base::Status s =
          a.neighbours.delivery->deliverWith(a, base::Context::Background(), issued.config,
                                             issued.config.certificates[i], states[i], {});
      if (!s) {
        fmt::print(stderr, "deliver: {}\n", s.error().message());
        std::abort();
      }
    }
    delivered = true;
  }
  // The pass over delivered certificates needs them delivered first, whichever benchmarks the
  // command line selected.
  void EnsureDelivered() {
    LoadStates();
    if (!delivered) DeliverAll();
  }
  bool delivered = false;
};

Setup& shared(bool real_pass) {
  static std::map<bool, Setup*> setups;
  Setup*& setup = setups[real_pass];
  if (setup == nullptr) setup = new Setup(real_pass);
  return *setup;
}

void BM_FreshDeliveries(benchmark::State& st) {
  Setup& s = shared(true);
  if (s.delivered) {
    st.SkipWithError("the certificates were delivered before; run this benchmark first");
    return;
  }
  s.LoadStates();
  for (auto _ : st) s.DeliverAll();
  std::lock_guard lock(s.issued.agent->mu);
  st.counters["queued_reports"] =
      static_cast<double>(agent::AgentTestAccess::state(*s.issued.agent).outbox.size());
}
BENCHMARK(BM_FreshDeliveries)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_AlreadyDelivered(benchmark::State& st) {
  Setup& s = shared(true);
  s.EnsureDelivered();
  for (auto _ : st) s.DeliverAll();
}
BENCHMARK(BM_AlreadyDelivered)->Unit(benchmark::kMillisecond);

// The scheduled evaluation: with arg 0 every delivery counts as done without a pass (as the
// renewal pass benchmark measures it), with arg 1 the real pass runs for every certificate.
void BM_EvaluateRenewals(benchmark::State& st) {
  Setup& s = shared(st.range(0) == 1);
  s.issued.agent->evaluateRenewals(base::Context::Background(), s.issued.config,
                                   s.issued.agent->steps.certificate);
  for (auto _ : st) {
    s.issued.agent->evaluateRenewals(base::Context::Background(), s.issued.config,
                                     s.issued.agent->steps.certificate);
  }
}
BENCHMARK(BM_EvaluateRenewals)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void PrintSummary(const Collector& c) {
  fmt::print("\nms per pass over {} certificates, and per certificate\n", kCertificates);
  for (const std::string name : {"BM_FreshDeliveries/iterations:1", "BM_AlreadyDelivered",
                                 "BM_EvaluateRenewals/0", "BM_EvaluateRenewals/1"}) {
    const double ms = c.Time(name);
    if (ms == 0) continue;
    fmt::print("  {:<24}{:>10.3f}{:>10.4f}\n", name, ms, ms / kCertificates);
  }
  const double stub = c.Time("BM_EvaluateRenewals/0");
  const double real = c.Time("BM_EvaluateRenewals/1");
  if (stub > 0 && real > 0) {
    fmt::print("evaluation with the real pass / without: {:.2f}x (goal: within 2x)\n", real / stub);
  }
}

}  // namespace
}  // namespace corvane::bench

int main(int argc, char** argv) {
  const corvane::bench::FixtureFolders folders;
  return corvane::bench::RunWithSummary(argc, argv, corvane::bench::PrintSummary);
}
