// The command-line client as an administrator's script runs it: one process per command. The real
// agent service runs under the tests' service manager on a scratch endpoint; each iteration is one
// run of `corvane --endpoint S status --json` (which also verifies the server through the
// registry beside the socket), against one run of `curl --unix-socket S` posting the same
// request envelope (no verification). Run as root, like the service. Reported per program: the
// median and 99th percentile of a run, and for the client its peak resident memory.
//
// Goal: the client's median within 5 ms of curl's.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/resource_usage.h"
#include "platform/test_support.h"
#include "testing/built_program.h"

namespace corvane {
namespace {

const std::string kProgram = corvane::testing::BuiltProgram(CORVANE_PROGRAM);
const std::string kServiceManager = corvane::testing::BuiltProgram(CORVANE_SERVICE_MANAGER);
constexpr char kCurl[] = "/usr/bin/curl";

class Agent {
 public:
  // Stopped at exit: the manager passes the stop on to the agent and waits for it.
  static Agent& Get() {
    static Agent agent;
    return agent;
  }
  ~Agent() {
    if (!manager_) return;
    (void)manager_->Terminate();
    (void)manager_->Wait();
  }
  const std::string& endpoint() const { return endpoint_; }
  const std::string& envelope() const { return envelope_; }
  bool ready() const { return ready_; }

 private:
  Agent() : endpoint_(tmp_.Join("run/corvane-agent.sock")), envelope_(tmp_.Join("status.json")) {
    if (!platform::testing::MakeDirectory(tmp_.Join("run")) ||
        !platform::testing::WriteFile(envelope_,
                                      R"({"version":1,"command":"status","payload":null})")) {
      return;
    }
    auto manager =
        platform::Process::Start({.program = kServiceManager,
                                  .args = {"--scratch", tmp_.Join("agent"), "--", kProgram, "run",
                                           "--data", tmp_.Join("data"), "--endpoint", endpoint_},
                                  .env = {},
                                  .working_directory = {},
                                  .stdout_path = tmp_.Join("manager.out"),
                                  .stderr_path = tmp_.Join("manager.err")});
    if (!manager) return;
    manager_.emplace(std::move(*manager));
    // Ready once the client is answered; a bounded number of tries while the service starts.
    for (int i = 0; i < 300 && !ready_; ++i) {
      auto ran = platform::RunProgram(
          base::Context::Background(),
          {.program = kProgram, .args = {"--endpoint", endpoint_, "status", "--json"}});
      ready_ = ran && ran->status.exited && ran->status.code == 0;
      if (!ready_) (void)manager_->WaitFor(base::Duration(100'000'000));
    }
  }

  platform::testing::TempDir tmp_;
  std::string endpoint_;
  std::string envelope_;
  std::optional<platform::Process> manager_;
  bool ready_ = false;
};

// Times one program run per iteration and reports the median and 99th percentile.
void TimeRuns(benchmark::State& state, const platform::RunOptions& options) {
  Agent& agent = Agent::Get();
  if (!agent.ready()) {
    state.SkipWithError("the agent service did not start");
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto ran = platform::RunProgram(base::Context::Background(), options);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!ran || !ran->status.exited || ran->status.code != 0) {
      state.SkipWithError("a run failed");
      return;
    }
    state.SetIterationTime(took.count());
    ms.push_back(took.count() * 1000);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

// First: the peak memory of the waited children is the clients' until curl runs.
void BM_ClientStatus(benchmark::State& state) {
  Agent& agent = Agent::Get();
  TimeRuns(state,
           {.program = kProgram, .args = {"--endpoint", agent.endpoint(), "status", "--json"}});
  state.counters["client_peak_rss_kib"] = static_cast<double>(platform::WaitedChildrenPeakKiB());
}
BENCHMARK(BM_ClientStatus)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_CurlStatus(benchmark::State& state) {
  Agent& agent = Agent::Get();
  TimeRuns(state,
           {.program = kCurl,
            .args = {"-sS", "--unix-socket", agent.endpoint(), "-H",
                     "Content-Type: application/json", "--data-binary", "@" + agent.envelope(),
                     "-o", "/dev/null", "http://localhost/v1/command"}});
}
BENCHMARK(BM_CurlStatus)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
