// The TLS endpoint probe against local `openssl s_server` processes (a P-256 leaf each, one
// server per worker so that the server is not the limit), beside one-shot `openssl s_client`
// processes doing the same handshake, at 1 and 8 in parallel. Prints probes per second for both
// and their ratio. Goal: at least 2,000 probes per second at 8 in parallel.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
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

// Started by the first benchmark, stopped by main before it returns.
std::unique_ptr<Servers> servers;

Servers& TheServers() {
  if (!servers) {
    auto s = std::make_unique<Servers>();
    const testing::Cert ca = testing::MakeCA("Bench CA");
    const testing::Cert leaf =
        testing::MakeCert({.subject = {{"CN", "localhost"}}, .dns_names = {"localhost"}}, &ca);
    const std::string cert = s->dir.Join("leaf.crt"), key = s->dir.Join("leaf.key");
    (void)platform::testing::WriteFile(cert, leaf.PEM());
    (void)platform::testing::WriteFile(key, leaf.key().PKCS8PEM());
    for (int i = 0; i < kServers; ++i) {
      auto server = testing::OpenSSLServer::Start(s->dir.path(), {"-cert", cert, "-key", key});
      if (!server) {
        fmt::print(stderr, "{}\n", server.error().message());
        std::abort();
      }
      s->running.push_back(std::move(*server));
    }
    servers = std::move(s);
  }
  return *servers;
}

// Handshakes per second of each thread in the last run of each benchmark, for the closing
// comparison; the runs that size the iteration count are overwritten by the final one.
std::mutex rates_mu;
std::map<std::string, std::map<int, double>> rates;

template <class Body>
void Measure(benchmark::State& state, const std::string& name, Body body) {
  const uint16_t port =
      static_cast<uint16_t>(TheServers().running[state.thread_index() % kServers]->port());
  const auto start = std::chrono::steady_clock::now();
  int64_t done = 0;
  for (auto _ : state) {
    if (!body(port)) state.SkipWithError("handshake failed");
    ++done;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.SetItemsProcessed(done);
  std::lock_guard lock(rates_mu);
  rates[fmt::format("{}/{}", name, state.threads())][state.thread_index()] =
      static_cast<double>(done) / seconds;
}

void BM_Probe(benchmark::State& state) {
  const base::Context ctx = base::Context::Background();
  Measure(state, "probe",
          [&](uint16_t port) { return TLS(ctx, "localhost", port).certificate.has_value(); });
}
BENCHMARK(BM_Probe)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

void BM_SClient(benchmark::State& state) {
  Measure(state, "s_client", [&](uint16_t port) {
    auto process = platform::Process::Start(
        {.program = "/usr/bin/openssl",
         .args = {"s_client", "-connect", fmt::format("127.0.0.1:{}", port)}});
    if (!process) return false;
    auto status = process->Wait();
    return status.has_value();
  });
}
BENCHMARK(BM_SClient)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace corvane::discovery

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  corvane::discovery::servers.reset();
  // Threads run their loops side by side: the rate of a run is the sum of theirs.
  const auto rate = [](const std::string& key) {
    double sum = 0;
    for (const auto& [thread, r] : corvane::discovery::rates[key]) sum += r;
    return sum;
  };
  for (const int threads : {1, 8}) {
    const double probe = rate(fmt::format("probe/{}", threads));
    const double client = rate(fmt::format("s_client/{}", threads));
    if (probe == 0 || client == 0) continue;
    fmt::print(
        "{} in parallel: probe {:.0f}/s, s_client {:.0f}/s, ratio {:.1f}x{}\n", threads, probe,
        client, probe / client,
        threads == 8 ? (probe >= 2000 ? " (goal of 2000/s met)" : " (goal of 2000/s MISSED)") : "");
  }
  return 0;
}
