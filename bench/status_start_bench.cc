// `corvane status --json` as a script runs it, one process per command, against
// `curl --unix-socket` posting the same request envelope to the same running service: the cost of
// the client's own start (loading and relocating its libraries, reading the registry beside the
// socket) over the exchange both make. The real agent service runs under the tests' service
// manager on a scratch endpoint. Each iteration runs N clients at once and then N curls at once
// (alternating which goes first) and times each batch; the summary prints ours/peer of the pairs
// (min, median, max) for 1 and for 8 at once. Run as root, like the service.
//
//   status_start_bench [--corvane=PATH]   (default: the corvane this build makes; PATH serves
//                                          as both the service and the client)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/test_support.h"
#include "testing/built_program.h"

namespace corvane {
namespace {

std::string& Program() {
  static std::string program = corvane::testing::BuiltProgram(CORVANE_PROGRAM);
  return program;
}
const std::string kManager = corvane::testing::BuiltProgram(CORVANE_SERVICE_MANAGER);

// The service, started on first use and stopped at exit: the manager passes the stop on to the
// agent and waits for it.
class StatusService {
 public:
  static StatusService& Get() {
    static StatusService service;
    return service;
  }
  ~StatusService() {
    if (!manager_) return;
    (void)manager_->Terminate();
    (void)manager_->Wait();
  }
  bool ready() const { return ready_; }

  platform::RunOptions Client() const {
    return {.program = Program(), .args = {"--endpoint", endpoint_, "status", "--json"}};
  }
  platform::RunOptions Curl() const {
    return {.program = "/usr/bin/curl",
            .args = {"-sS", "--unix-socket", endpoint_, "-H", "Content-Type: application/json",
                     "--data-binary", "@" + envelope_, "-o", "/dev/null",
                     "http://localhost/v1/command"}};
  }

 private:
  StatusService()
      : endpoint_(tmp_.Join("run/corvane-agent.sock")), envelope_(tmp_.Join("status.json")) {
    if (!platform::testing::MakeDirectory(tmp_.Join("run")) ||
        !platform::testing::WriteFile(envelope_,
                                      R"({"version":1,"command":"status","payload":null})")) {
      return;
    }
    auto manager =
        platform::Process::Start({.program = kManager,
                                  .args = {"--scratch", tmp_.Join("agent"), "--", Program(), "run",
                                           "--data", tmp_.Join("data"), "--endpoint", endpoint_},
                                  .stdout_path = tmp_.Join("manager.out"),
                                  .stderr_path = tmp_.Join("manager.err")});
    if (!manager) return;
    manager_.emplace(std::move(*manager));
    // Ready once a client is answered; a bounded number of tries while the service starts.
    for (int i = 0; i < 300 && !ready_; ++i) {
      ready_ = Succeeds(Client());
      if (!ready_) (void)manager_->WaitFor(base::Duration(100'000'000));
    }
  }

  static bool Succeeds(const platform::RunOptions& options) {
    auto ran = platform::RunProgram(base::Context::Background(), options);
    return ran && ran->status.exited && ran->status.code == 0;
  }

  platform::testing::TempDir tmp_;
  std::string endpoint_;
  std::string envelope_;
  std::optional<platform::Process> manager_;
  bool ready_ = false;
};

// Runs `count` copies of the program at once; the seconds until the last ended, or a negative
// value when one failed.
double Batch(const platform::RunOptions& options, int count) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> runs;
  std::vector<char> ok(static_cast<size_t>(count), 0);
  for (int i = 0; i < count; ++i) {
    runs.emplace_back([&, i] {
      auto ran = platform::RunProgram(base::Context::Background(), options);
      ok[static_cast<size_t>(i)] = ran && ran->status.exited && ran->status.code == 0;
    });
  }
  for (auto& r : runs) r.join();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; }) ? took.count() : -1;
}

struct Pair {
  double ours, peer;
};
std::map<int, std::vector<Pair>>& Pairs() {
  static std::map<int, std::vector<Pair>> pairs;
  return pairs;
}

void BM_StatusAgainstCurl(benchmark::State& state) {
  StatusService& service = StatusService::Get();
  if (!service.ready()) {
    state.SkipWithError("the agent service did not start");
    return;
  }
  const int clients = static_cast<int>(state.range(0));
  const auto ours = service.Client();
  const auto peer = service.Curl();
  bool ours_first = true;
  for (auto _ : state) {
    Pair p{};
    if (ours_first) {
      p.ours = Batch(ours, clients);
      p.peer = Batch(peer, clients);
    } else {
      p.peer = Batch(peer, clients);
      p.ours = Batch(ours, clients);
    }
    ours_first = !ours_first;
    if (p.ours < 0 || p.peer < 0) {
      state.SkipWithError("a run failed");
      return;
    }
    Pairs()[clients].push_back(p);
    state.SetIterationTime(p.ours + p.peer);
  }
}
BENCHMARK(BM_StatusAgainstCurl)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(100)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--corvane=", 10) == 0) {
      corvane::Program() = argv[i] + 10;
    } else {
      rest.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(count, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& [clients, pairs] : corvane::Pairs()) {
    std::vector<double> ratios, ours, peer;
    for (const auto& p : pairs) {
      ratios.push_back(p.ours / p.peer);
      ours.push_back(p.ours);
      peer.push_back(p.peer);
    }
    std::sort(ratios.begin(), ratios.end());
    std::sort(ours.begin(), ours.end());
    std::sort(peer.begin(), peer.end());
    const size_t mid = ratios.size() / 2;
    std::printf(
        "status, %d at once, %zu pairs: ours %.1f ms, curl %.1f ms (medians); ours/peer min %.2f "
        "median %.2f max %.2f\n",
        clients, pairs.size(), ours[mid] * 1e3, peer[mid] * 1e3, ratios.front(), ratios[mid],
        ratios.back());
  }
  return 0;
}
