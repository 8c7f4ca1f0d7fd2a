// `corvane status --json` as a script runs it, one process per command, against the peer
//   curl -sS --unix-socket S -H 'Content-Type: application/json' --data-binary @ENVELOPE
//        -o /dev/null http://localhost/v1/command
// posting the same request envelope to the same running service (without verifying it). The
// difference is the client's own start: loading and relocating its libraries and checking the
// service through the registry beside the socket. The real agent service runs under the tests'
// service manager on a scratch endpoint. Each iteration runs N clients at once and then N curls
// at once, the order alternating, for N = 1 and 8. Printed: ours/peer per pair, min, median and
// max (lower: ours is faster), both medians, and the client's peak resident memory. Run as root,
// like the service.
//
//   cli_bench [--corvane=PATH]   (default: the corvane this build makes; PATH serves as both
//                                 the service and the client, to measure another build)
//
// Goal: ours/peer median at most 1.3.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "interleaved.h"
#include "platform/process.h"
#include "platform/resource_usage.h"
#include "platform/test_support.h"
#include "testing/built_program.h"

namespace corvane {
namespace {

std::string& Program() {
  static std::string program = corvane::testing::BuiltProgram(CORVANE_PROGRAM);
  return program;
}
const std::string kServiceManager = corvane::testing::BuiltProgram(CORVANE_SERVICE_MANAGER);

// Runs `options` to its end; true when it exited with 0.
bool RunOnce(const platform::RunOptions& options) {
  auto ran = platform::RunProgram(base::Context::Background(), options);
  return ran && ran->status.exited && ran->status.code == 0;
}

// The service, started on first use and stopped at exit: the manager passes the stop on to the
// agent and waits for it.
class Agent {
 public:
  static Agent& Get() {
    static Agent agent;
    return agent;
  }
  ~Agent() {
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
  Agent() : endpoint_(tmp_.Join("run/corvane-agent.sock")), envelope_(tmp_.Join("status.json")) {
    if (!platform::testing::MakeDirectory(tmp_.Join("run")) ||
        !platform::testing::WriteFile(envelope_,
                                      R"({"version":1,"command":"status","payload":null})")) {
      return;
    }
    auto manager =
        platform::Process::Start({.program = kServiceManager,
                                  .args = {"--scratch", tmp_.Join("agent"), "--", Program(), "run",
                                           "--data", tmp_.Join("data"), "--endpoint", endpoint_},
                                  .stdout_path = tmp_.Join("manager.out"),
                                  .stderr_path = tmp_.Join("manager.err")});
    if (!manager) return;
    manager_.emplace(std::move(*manager));
    // Ready once a client is answered; a bounded number of tries while the service starts.
    for (int i = 0; i < 300 && !ready_; ++i) {
      ready_ = RunOnce(Client());
      if (!ready_) (void)manager_->WaitFor(base::Duration(100'000'000));
    }
  }

  platform::testing::TempDir tmp_;
  std::string endpoint_;
  std::string envelope_;
  std::optional<platform::Process> manager_;
  bool ready_ = false;
};

// Runs `count` copies of the program at once; true when every one exited with 0.
bool Batch(const platform::RunOptions& options, int count) {
  std::vector<std::thread> runs;
  std::vector<char> ok(static_cast<size_t>(count), 0);
  for (int i = 0; i < count; ++i) {
    runs.emplace_back([&, i] { ok[static_cast<size_t>(i)] = RunOnce(options); });
  }
  for (auto& r : runs) r.join();
  return std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; });
}

void BM_StatusAgainstCurl(benchmark::State& state) {
  Agent& agent = Agent::Get();
  if (!agent.ready()) {
    state.SkipWithError("the agent service did not start");
    return;
  }
  const int clients = static_cast<int>(state.range(0));
  const platform::RunOptions ours = agent.Client();
  const platform::RunOptions peer = agent.Curl();
  // The peak of the waited children before curl first runs is the client's.
  if (!RunOnce(ours)) {
    state.SkipWithError("a run failed");
    return;
  }
  state.counters["client_peak_rss_kib"] = static_cast<double>(platform::WaitedChildrenPeakKiB());
  bench::Interleaved pairs;
  for (auto _ : state) {
    if (!pairs.Pair(
            state, [&] { return Batch(ours, clients); }, [&] { return Batch(peer, clients); })) {
      state.SkipWithError("a run failed");
      return;
    }
  }
  pairs.Report(state);
}
BENCHMARK(BM_StatusAgainstCurl)
    ->ArgName("clients")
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
  return 0;
}
