// The TLS endpoint probe against local `openssl s_server` processes (a P-256 leaf each, one
// server per worker so that no worker waits on another's server), beside one-shot
// `openssl s_client` processes doing the same handshake, at 1 and 8 in parallel. Prints probes per
// second for both and their ratio. Goal: at least 2,000 probes per second at 8 in parallel.
//
// Each handshake costs the client and its server about the same order of CPU, so at 8 in parallel
// the 8 workers and 8 servers share the machine's cores: on a machine with fewer than 16 idle
// cores the figure measures the machine as much as the probe. The load average is printed in the
// context above the table; the CPU column is the probe's own CPU per handshake, summed over its
// threads.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "discovery/tls.h"
#include "platform/process.h"
#include "platform/test_support.h"
#include "testing/openssl_server.h"
#include "testing/pki.h"

namespace corvane::discovery {
namespace {

constexpr int kServers = 8;

struct Servers {
  platform::testing::TempDir dir;
  std::vector<std::unique_ptr<testing::OpenSSLServer>> running;
};

// Started by main before any benchmark runs and stopped by it after the last one, so that the
// threads of a benchmark only read it.
std::unique_ptr<Servers> servers;

std::unique_ptr<Servers> StartServers() {
  auto s = std::make_unique<Servers>();
  const testing::Cert ca = testing::MakeCA("Bench CA");
  const testing::Cert leaf =
      testing::MakeCert({.subject = {{"CN", "localhost"}}, .dns_names = {"localhost"}}, &ca);
  const std::string cert = s->dir.Join("leaf.crt"), key = s->dir.Join("leaf.key");
  if (!platform::testing::WriteFile(cert, leaf.PEM()) ||
      !platform::testing::WriteFile(key, leaf.key().PKCS8PEM())) {
    fmt::print(stderr, "cannot write the server's certificate\n");
    std::exit(1);
  }
  for (int i = 0; i < kServers; ++i) {
    // The server's chain is its leaf alone: without -no-CA* it searches the system's certificate
    // directory for the leaf's issuer on every connection, and it issues no session tickets the
    // probe never reads. Both are server work that would otherwise be most of what is measured.
    auto server = testing::OpenSSLServer::Start(
        s->dir.path(), {"-cert", cert, "-key", key, "-no-CAfile", "-no-CApath", "-no-CAstore",
                        "-num_tickets", "0"});
    if (!server) {
      fmt::print(stderr, "{}\n", server.error().message());
      std::exit(1);
    }
    s->running.push_back(std::move(*server));
  }
  return s;
}

uint16_t PortOf(const benchmark::State& state) {
  return static_cast<uint16_t>(servers->running[state.thread_index() % kServers]->port());
}

void Probe(benchmark::State& state, const std::string& host) {
  const base::Context ctx = base::Context::Background();
  const uint16_t port = PortOf(state);
  for (auto _ : state) {
    if (!TLS(ctx, host, port).certificate) {
      state.SkipWithError("handshake failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// By name, as endpoints are mostly given: the name is looked up on another thread.
void BM_Probe(benchmark::State& state) { Probe(state, "localhost"); }
BENCHMARK(BM_Probe)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

// By address: no look-up and no server name, the handshake alone.
void BM_ProbeAddress(benchmark::State& state) { Probe(state, "127.0.0.1"); }
BENCHMARK(BM_ProbeAddress)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

void BM_SClient(benchmark::State& state) {
  const std::string peer = fmt::format("127.0.0.1:{}", PortOf(state));
  for (auto _ : state) {
    // Standard input is the null device: the client ends once the handshake is done.
    auto process = platform::Process::Start(
        {.program = "/usr/bin/openssl", .args = {"s_client", "-connect", peer}});
    if (!process || !process->Wait()) {
      state.SkipWithError("s_client did not run");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SClient)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

// The console table, plus the rate of each run kept for the closing comparison. Only the final
// run of each benchmark is reported; the ones that size its iteration count are not.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  RateReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const auto rate = run.counters.find("items_per_second");
      if (rate == run.counters.end()) continue;
      rates[{run.run_name.function_name, run.threads}] = rate->second.value;
    }
  }

  std::map<std::pair<std::string, int64_t>, double> rates;
};

}  // namespace
}  // namespace corvane::discovery

int main(int argc, char** argv) {
  using corvane::discovery::RateReporter;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  corvane::discovery::servers = corvane::discovery::StartServers();
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  corvane::discovery::servers.reset();
  for (const int64_t threads : {1, 8}) {
    const double probe = reporter.rates[{"BM_Probe", threads}];
    const double client = reporter.rates[{"BM_SClient", threads}];
    if (probe == 0) continue;
    std::string line = fmt::format("{} in parallel: probe {:.0f}/s", threads, probe);
    if (client > 0)
      line += fmt::format(", s_client {:.0f}/s, ratio {:.1f}x", client, probe / client);
    if (threads == 8) line += probe >= 2000 ? " (goal of 2000/s met)" : " (goal of 2000/s MISSED)";
    fmt::print("{}\n", line);
  }
  return 0;
}
