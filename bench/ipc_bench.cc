// The real agent's `status` over the local command channel, beside a minimal server on the same
// kind of socket, in one run. Every call is made as the command-line client makes it: a fresh
// connection, the client's verification of the server (through a file registry that names this
// program as the agent), one request, one answer. Run as root, like the service's own callers.
//
//   baseline/<n>: a thread made per connection, reading the request with the channel's own HTTP
//     reader and answering the bytes the real `status` of the n-certificate agent answered once;
//     no identification, admission, authorisation, audit nor handler.
//   status/<n>: the agent's command server (identification, admission, roles, audit) running
//     Agent::Handle("status") of an Agent holding n issued certificates (issued_agent.h).
//   handler/<n>: Agent::Handle("status") and the answer's encoding alone, in the calling thread(s)
//     (1 and 8 at once, to show what the handler itself serialises), with the answer's size.
//
// Each runs with 1 client (median and 99th percentile per call) and with 8 clients calling at
// once (calls per second). The summary prints each rate beside its baseline's, and the time of
// `status` with 1,000 certificates beside that with one.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/call.h"
#include "ipc/envelope.h"
#include "ipc/http_wire.h"
#include "ipc/server.h"
#include "issued_agent.h"
#include "platform/local_socket.h"
#include "platform/process_query.h"
#include "platform/service_registry.h"

namespace corvane::bench {
namespace {

constexpr int kMany = 1000;

// A socket in a temporary folder, registered as the agent's so that the client's server check
// passes for this process.
class Endpoint {
 public:
  Endpoint() {
    auto listener = platform::ListenLocal(path_, "");
    if (!listener) fail(listener.error().message());
    listener_ = std::move(*listener);
    auto probe = platform::DialLocal(base::Context::Background(), path_);
    if (!probe) fail(probe.error().message());
    auto pid = (*probe)->PeerProcessID();
    program_ = *platform::OwnExecutablePath();
    (void)platform::testing::WriteFile(
        registry_dir_.Join("CorvaneAgent.json"),
        fmt::format(R"({{"pid": {}, "binary_path": "{}", "start_name": "LocalSystem"}})", *pid,
                    program_));
  }

  base::Result<ipc::Response> CallStatus() {
    return ipc::Call(base::Context::Background(), path_, "status", base::SecretBuffer(),
                     ipc::ServerCheck{.services = &registry_, .expected_executable = program_});
  }

  platform::LocalListener& listener() { return *listener_; }

  [[noreturn]] static void fail(const std::string& what) {
    std::fprintf(stderr, "ipc_bench: %s\n", what.c_str());
    std::abort();
  }

 private:
  platform::testing::TempDir tmp_;
  platform::testing::TempDir registry_dir_;
  const std::string path_ = tmp_.Join("agent.sock");
  platform::FileServiceRegistry registry_{registry_dir_.path()};
  std::string program_;
  std::unique_ptr<platform::LocalListener> listener_;
};

// The real service's command channel in front of an Agent with `certificates` certificates.
class RealAgent {
 public:
  explicit RealAgent(int certificates) : issued_(certificates) {
    // Files older than the engine's settling time, as a running service's are.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    issued_.Open();
    agent::Agent& agent = *issued_.agent;
    std::thread([this, &agent] {
      (void)ipc::ServeWithOptions(
          base::Context::Background(), endpoint_.listener(),
          [&agent](const base::Context& ctx, ipc::Request request) {
            return agent.Handle(ctx, std::move(request));
          },
          ipc::ServiceOptions([&agent](const ipc::Caller& caller, const ipc::Request& request,
                                       const ipc::Response& response) {
            agent.AuditCaller(caller, request, response);
          }));
    }).detach();
    auto answered = endpoint_.CallStatus();
    if (!answered || !answered->ok) Endpoint::fail("the first status call failed");
    answer_ = ipc::EncodeResponse(*answered);
  }

  Endpoint& endpoint() { return endpoint_; }
  agent::Agent& agent() { return *issued_.agent; }
  // The encoded answer of one status call.
  const std::string& answer() const { return answer_; }
  uint64_t EngineFileReads() const { return issued_.EngineFileReads(); }

 private:
  IssuedAgent issued_;
  Endpoint endpoint_;
  std::string answer_;
};

// A thread per connection, answering fixed bytes.
class Baseline {
 public:
  explicit Baseline(std::string answer) : answer_(std::move(answer)) {
    std::thread([this] {
      for (;;) {
        auto accepted = endpoint_.listener().Accept();
        if (!accepted) return;
        std::thread([this, c = std::shared_ptr<platform::LocalConnection>(
                               std::move(*accepted))] {
          ipc::wire::RequestReader reader(*c);
          auto head = reader.ReadHead();
          if (!head) return;
          auto body = reader.ReadBody(ipc::MaxMessage);
          if (!body) return;
          (void)ipc::wire::WriteAnswer(*c, 200, "application/json", answer_, false);
          (void)c->Close();
        }).detach();
      }
    }).detach();
  }

  Endpoint& endpoint() { return endpoint_; }

 private:
  const std::string answer_;
  Endpoint endpoint_;
};

struct Servers {
  std::map<int, std::unique_ptr<RealAgent>> agents;
  std::map<int, std::unique_ptr<Baseline>> baselines;

  static Servers& Get() {
    static Servers* servers = [] {
      auto* s = new Servers();
      for (int n : {1, kMany}) {
        s->agents[n] = std::make_unique<RealAgent>(n);
        s->baselines[n] = std::make_unique<Baseline>(s->agents[n]->answer());
      }
      return s;
    }();
    return *servers;
  }
};

void Measure(benchmark::State& state, Endpoint& endpoint) {
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto response = endpoint.CallStatus();
    const auto end = std::chrono::steady_clock::now();
    if (!response || !response->ok) {
      state.SkipWithError("the call failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  state.counters["calls"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  if (micros.empty() || state.threads() != 1) return;
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// The handler alone, in this thread: what the server computes per call, without the channel.
void Handler(benchmark::State& state, RealAgent& real) {
  for (auto _ : state) {
    ipc::Response response =
        real.agent().Handle(base::Context::Background(), ipc::Request{1, "status", {}});
    if (!response.ok) {
      state.SkipWithError("status failed");
      break;
    }
    benchmark::DoNotOptimize(ipc::EncodeResponse(response));
  }
  state.counters["calls"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["answer_KiB"] = benchmark::Counter(
      static_cast<double>(real.answer().size()) / 1024, benchmark::Counter::kAvgThreads);
}

void Register() {
  for (int n : {1, kMany}) {
    benchmark::RegisterBenchmark(fmt::format("handler/{}", n).c_str(),
                                 [n](benchmark::State& state) {
                                   Handler(state, *Servers::Get().agents[n]);
                                 })
        ->Threads(1)
        ->Threads(8)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
  }
  for (int n : {1, kMany}) {
    for (int clients : {1, 8}) {
      benchmark::RegisterBenchmark(fmt::format("baseline/{}", n).c_str(),
                                   [n](benchmark::State& state) {
                                     Measure(state, Servers::Get().baselines[n]->endpoint());
                                   })
          ->Threads(clients)
          ->UseRealTime()
          ->Unit(benchmark::kMicrosecond)
          ->MinTime(2.0);
      benchmark::RegisterBenchmark(
          fmt::format("status/{}", n).c_str(),
          [n](benchmark::State& state) {
            RealAgent& agent = *Servers::Get().agents[n];
            const uint64_t reads = state.thread_index() == 0 ? agent.EngineFileReads() : 0;
            Measure(state, agent.endpoint());
            if (state.thread_index() == 0) {
              state.counters["files_opened"] =
                  static_cast<double>(agent.EngineFileReads() - reads);
            }
          })
          ->Threads(clients)
          ->UseRealTime()
          ->Unit(benchmark::kMicrosecond)
          ->MinTime(2.0);
    }
  }
}

// Keeps each run's calls per second and median for the summary.
class Collector : public benchmark::ConsoleReporter {
 public:
  struct Figures {
    double rate = 0;
    double median_us = 0;
  };

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      Figures& f = figures_[run.benchmark_name()];
      if (auto it = run.counters.find("calls"); it != run.counters.end()) {
        f.rate = it->second.value;
      }
      if (auto it = run.counters.find("median_us"); it != run.counters.end()) {
        f.median_us = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  Figures Get(const std::string& name) const {
    auto it = figures_.find(name);
    return it == figures_.end() ? Figures{} : it->second;
  }

 private:
  std::map<std::string, Figures> figures_;
};

void PrintSummary(const Collector& c) {
  auto name = [](const char* kind, int n, int clients) {
    return fmt::format("{}/{}/min_time:2.000/real_time/threads:{}", kind, n, clients);
  };
  fmt::print("\nCalls per second, each on a new connection (ratio to the baseline's)\n");
  for (int n : {1, kMany}) {
    for (int clients : {1, 8}) {
      const auto base = c.Get(name("baseline", n, clients));
      const auto real = c.Get(name("status", n, clients));
      if (base.rate == 0 || real.rate == 0) continue;
      fmt::print("  {:>4} certificates, {} client(s): baseline {:>8.0f}/s  status {:>8.0f}/s"
                 "  {:>5.2f}x\n",
                 n, clients, base.rate, real.rate, real.rate / base.rate);
    }
  }
  fmt::print("\nstatus, time per call at {} certificates / at 1\n", kMany);
  for (int clients : {1, 8}) {
    const auto one = c.Get(name("status", 1, clients));
    const auto many = c.Get(name("status", kMany, clients));
    if (one.rate == 0 || many.rate == 0) continue;
    fmt::print("  {} client(s): {:.2f}x", clients, one.rate / many.rate);
    if (one.median_us > 0) {
      fmt::print(" (median {:.0f} us and {:.0f} us)", one.median_us, many.median_us);
    }
    fmt::print("\n");
  }
}

}  // namespace
}  // namespace corvane::bench

int main(int argc, char** argv) {
  const corvane::bench::FixtureFolders folders;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  corvane::bench::Register();
  // The servers start before any timing (1,000 certificates take a while to write).
  (void)corvane::bench::Servers::Get();
  corvane::bench::Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  corvane::bench::PrintSummary(collector);
  return 0;
}
