// One local command end to end, as the command-line client makes it: a fresh connection, the
// client's verification of the server (through a file registry that names this program as the
// agent), the server's identification and admission of the caller, role authorisation, and a
// status-sized answer (32 KiB). Run as root, like the service's own callers.
//
//   RoundTrip: one client, one call after the other; median and 99th percentile per call.
//   ConnectionsPerSecond: 8 clients calling at once; calls (one connection each) per second.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json/reader.h"
#include "ipc/call.h"
#include "ipc/server.h"
#include "platform/local_socket.h"
#include "platform/process_query.h"
#include "platform/service_registry.h"
#include "platform/test_support.h"

namespace corvane::ipc {
namespace {

// A status document of about 32 KiB: certificates with their facts and recent events.
base::json::Value StatusDocument() {
  std::string text = R"({"version":"2.4.0","state":"running","certificates":[)";
  for (int i = 0; text.size() < 32 * 1024 - 200; i++) {
    if (i > 0) text += ",";
    text += fmt::format(
        R"({{"id":"cert-{0}","friendly_name":"Web server {0}","domains":["www{0}.example.com",)"
        R"("api{0}.example.com"],"not_after":"2027-03-{1:02}T12:00:00Z","status":"valid",)"
        R"("thumbprint":"{2:040X}"}})",
        i, 1 + i % 28, i * 7919);
  }
  text += R"(],"events":[]})";
  auto value = base::json::ParseStrict(text, 1 << 20);
  return value ? *value : base::json::Value();
}

// The served endpoint, started once for all benchmarks and left running.
class Agent {
 public:
  static Agent& Get() {
    static Agent* agent = new Agent();
    return *agent;
  }

  base::Result<Response> CallStatus() {
    return Call(base::Context::Background(), endpoint_, "status", base::SecretBuffer(),
                ServerCheck{.services = &registry_, .expected_executable = program_});
  }

 private:
  Agent() : document_(StatusDocument()) {
    auto listener = platform::ListenLocal(endpoint_, "");
    if (!listener) throw std::runtime_error(listener.error().message());
    listener_ = std::move(*listener);
    auto probe = platform::DialLocal(base::Context::Background(), endpoint_);
    auto pid = (*probe)->PeerProcessID();
    program_ = *platform::OwnExecutablePath();
    (void)platform::testing::WriteFile(
        registry_dir_.Join("CorvaneAgent.json"),
        fmt::format(R"({{"pid": {}, "binary_path": "{}", "start_name": "LocalSystem"}})", *pid,
                    program_));
    std::thread([this] {
      (void)ServeWithOptions(
          base::Context::Background(), *listener_,
          [this](const base::Context&, Request) {
            return Response{.ok = true, .code = "", .message = "", .data = document_};
          },
          ServiceOptions(nullptr));
    }).detach();
  }

  const base::json::Value document_;
  platform::testing::TempDir tmp_;
  platform::testing::TempDir registry_dir_;
  const std::string endpoint_ = tmp_.Join("agent.sock");
  platform::FileServiceRegistry registry_{registry_dir_.path()};
  std::string program_;
  std::unique_ptr<platform::LocalListener> listener_;
};

void RoundTrip(benchmark::State& state) {
  Agent& agent = Agent::Get();
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto response = agent.CallStatus();
    const auto end = std::chrono::steady_clock::now();
    if (!response || !response->ok) {
      state.SkipWithError("the call failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  state.counters["max_us"] = micros.back();
}
BENCHMARK(RoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void ConnectionsPerSecond(benchmark::State& state) {
  Agent& agent = Agent::Get();
  for (auto _ : state) {
    auto response = agent.CallStatus();
    if (!response || !response->ok) {
      state.SkipWithError("the call failed");
      break;
    }
  }
  state.counters["connections"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(ConnectionsPerSecond)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);

}  // namespace
}  // namespace corvane::ipc
