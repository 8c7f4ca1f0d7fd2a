// The report outbox: queueing 1,000 reports of 4 KiB one by one, one flush of 20 reports to the
// fake platform over TLS, and the ignored-policy check of 3,000 inventory rows against 50,000
// fingerprints.
//
// Queueing: the system's rule is that every queued report is committed with the whole agent
// state, so each 4 KiB report rewrites the state document (about 2 MB at the end of the run).
// Each queue is paired with two bare atomic writes through the same file layer: the state
// document it left (what the rule costs at the least) and the report's own 4 KiB (what a write
// of the report alone would cost). Printed: ours/peer per report against each, min, median and
// max (lower: the queue is cheaper).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/connection/chain_evidence.h"
#include "agent/connection/ignored_policy.h"
#include "agent/core/agent.h"
#include "agent/core/agent_test_access.h"
#include "base/clock.h"
#include "base/sha256.h"
#include "platform/http_client.h"
#include "platform/test_support.h"
#include "testing/fake_platform.h"

namespace corvane::agent {
namespace {

constexpr std::string_view kKey = "crv_0123456789.abcdefABCDEF";

// An agent over a fresh data directory, connected to `api_base` with kKey.
std::unique_ptr<Agent> OpenConnected(const platform::testing::TempDir& tmp,
                                     const std::string& api_base) {
  OpenOptions options;
  options.machine = platform::MachineProtection(tmp.Join("machine/key"));
  options.host_name = [] { return base::Result<std::string>("bench-host"); };
  auto opened = Open(tmp.Join("data"), "1.0.0", base::log::Logger(), std::move(options));
  if (!opened) std::abort();
  std::unique_ptr<Agent> agent = std::move(*opened);
  config::Config c = agent->Config();
  c.api_base = api_base;
  if (!agent->saveConfig(c)) std::abort();
  {
    std::lock_guard lock(agent->mu);
    AgentTestAccess::config(*agent) = c;
  }
  if (!agent->Secrets->Put("cloud:" + api_base, base::SecretBuffer(kKey))) std::abort();
  return agent;
}

std::string Payload(int i, size_t size) {
  std::string head = fmt::format(R"({{"renewal_id":"r{}","log":")", i);
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

// Queues 1,000 reports of 4 KiB, each a whole-state atomic write, and after each one writes the
// state document it left (the one the agent keeps of its last write) once more with a bare atomic
// write of the same bytes; prints both per write and their ratio. The queueing goes through the
// service's own write path (no write hook), so it includes everything a queue costs.
void BM_QueueThousandReports(benchmark::State& st) {
  using Clock = std::chrono::steady_clock;
  for (auto _ : st) {
    platform::testing::TempDir tmp;
    std::unique_ptr<Agent> agent = OpenConnected(tmp, "https://platform.example");
    Clock::duration queueing{};
    Clock::duration bare{};
    std::vector<double> to_state;   // queue / bare write of the whole state, per report
    std::vector<double> to_report;  // queue / bare write of the report alone, per report
    int64_t bytes = 0;
    int64_t writes = 0;
    std::string doc;  // the state document the last queue wrote, in one piece
    for (int i = 0; i < 1000; i++) {
      const std::string payload = Payload(i, 4096);
      const auto queue_start = Clock::now();
      agent->queueReportWithEvidence("checkins", payload);
      const Clock::duration queue_took = Clock::now() - queue_start;
      queueing += queue_took;

      std::lock_guard lock(agent->mu);
      doc.clear();
      for (std::string_view piece : agent->persistence.document.Pieces()) doc.append(piece);
      const auto bare_start = Clock::now();
      if (!agent->Files->Write(kStateFile, doc)) return st.SkipWithError("write failed");
      const Clock::duration state_took = Clock::now() - bare_start;
      bare += state_took;
      const auto report_start = Clock::now();
      if (!agent->Files->Write("bench-report.json", payload)) {
        return st.SkipWithError("write failed");
      }
      const Clock::duration report_took = Clock::now() - report_start;
      to_state.push_back(static_cast<double>(queue_took.count()) /
                         static_cast<double>(state_took.count()));
      to_report.push_back(static_cast<double>(queue_took.count()) /
                          static_cast<double>(report_took.count()));
      bytes += static_cast<int64_t>(doc.size());
      writes++;
    }
    if (std::lock_guard lock(agent->mu); AgentTestAccess::state(*agent).outbox.size() != 1000) {
      return st.SkipWithError("not every report was queued");
    }
    const double bare_ms = std::chrono::duration<double, std::milli>(bare).count() / 1000.0;
    const double queue_ms = std::chrono::duration<double, std::milli>(queueing).count() / 1000.0;
    st.counters["ms_per_queue"] = queue_ms;
    st.counters["ms_per_bare_write"] = bare_ms;
    std::sort(to_state.begin(), to_state.end());
    std::sort(to_report.begin(), to_report.end());
    st.counters["ours/state_write_min"] = to_state.front();
    st.counters["ours/state_write_med"] = to_state[to_state.size() / 2];
    st.counters["ours/state_write_max"] = to_state.back();
    st.counters["ours/report_write_min"] = to_report.front();
    st.counters["ours/report_write_med"] = to_report[to_report.size() / 2];
    st.counters["ours/report_write_max"] = to_report.back();
    st.counters["bytes_written"] = static_cast<double>(bytes);
    st.counters["writes"] = static_cast<double>(writes);
    agent.reset();
  }
}
BENCHMARK(BM_QueueThousandReports)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_FlushTwenty(benchmark::State& st) {
  corvane::testing::FakePlatform fake({.keep_requests = false});
  fake.Answer("POST", "/api/v1/checkins", {.status = 200});
  platform::testing::TempDir tmp;
  std::unique_ptr<Agent> agent = OpenConnected(tmp, fake.Origin());
  auto http =
      platform::NewHttpClient({.extra_roots_pem = fake.RootPEM(), .only_extra_roots = true});
  if (!http) std::abort();
  agent->Cloud.HTTP = std::shared_ptr<platform::HttpClient>(std::move(*http));
  agent->reporting.pause = base::Duration();
  int64_t sent = 0;
  for (auto _ : st) {
    st.PauseTiming();
    for (int i = 0; i < 20; i++) agent->queueReportWithEvidence("checkins", Payload(i, 512));
    st.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    agent->flush(base::Context::Background(), agent->Config());
    st.counters["ms_per_send"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count() /
        20.0;
    sent += 20;
  }
  st.SetItemsProcessed(sent);
  agent.reset();
}
BENCHMARK(BM_FlushTwenty)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PolicyCheck(benchmark::State& st) {
  IgnoredPolicy policy;
  policy.scope = "tenant/org";
  policy.refreshed_at = base::Time::Date(2026, 3, 1, 0, 0, 0);
  for (int i = 0; i < 50'000; i++)
    policy.fingerprints.push_back(base::SHA256Hex(fmt::format("{}", i)));
  policy = indexedIgnoredPolicy(std::move(policy));
  std::vector<certificates::Facts> rows(3000);
  for (int i = 0; i < 3000; i++) rows[i].SHA256 = base::SHA256Hex(fmt::format("{}", i * 20));
  for (auto _ : st) {
    int ignored = 0;
    for (const certificates::Facts& row : rows) ignored += policyStatus(policy, row).ignored;
    benchmark::DoNotOptimize(ignored);
  }
}
BENCHMARK(BM_PolicyCheck)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane::agent

BENCHMARK_MAIN();
