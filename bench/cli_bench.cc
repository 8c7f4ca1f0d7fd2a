// The command-line client as an administrator's script runs it: one process per command. The real
// agent service runs under the tests' service manager on a scratch endpoint; each iteration is one
// run of `corvane --endpoint S status --json` (which also verifies the server through the
// registry beside the socket) and one run of the peer, in turns:
//   curl -sS --unix-socket S -H 'Content-Type: application/json' --data-binary @ENVELOPE
//        -o /dev/null http://localhost/v1/command
// posting the same request envelope (no verification). Run as root, like the service. Printed:
// ours/peer per pair, min, median and max (lower: ours is faster), both medians, and the client's
// peak resident memory.
//
// Goal: the client's median within 5 ms of curl's.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "interleaved.h"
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

// Runs `options` to its end; true when it exited with 0.
bool RunOnce(const platform::RunOptions& options) {
  auto ran = platform::RunProgram(base::Context::Background(), options);
  return ran && ran->status.exited && ran->status.code == 0;
}

void BM_ClientStatusAgainstCurl(benchmark::State& state) {
  Agent& agent = Agent::Get();
  if (!agent.ready()) {
    state.SkipWithError("the agent service did not start");
    return;
  }
  const platform::RunOptions client = {
      .program = kProgram, .args = {"--endpoint", agent.endpoint(), "status", "--json"}};
  const platform::RunOptions curl = {
      .program = kCurl,
      .args = {"-sS", "--unix-socket", agent.endpoint(), "-H", "Content-Type: application/json",
               "--data-binary", "@" + agent.envelope(), "-o", "/dev/null",
               "http://localhost/v1/command"}};
  // The peak of the waited children before curl first runs is the client's.
  if (!RunOnce(client)) {
    state.SkipWithError("a run failed");
    return;
  }
  state.counters["client_peak_rss_kib"] = static_cast<double>(platform::WaitedChildrenPeakKiB());
  bench::Interleaved pairs;
  for (auto _ : state) {
    if (!pairs.Pair(
            state, [&] { return RunOnce(client); }, [&] { return RunOnce(curl); })) {
      state.SkipWithError("a run failed");
      return;
    }
  }
  pairs.Report(state);
}
BENCHMARK(BM_ClientStatusAgainstCurl)
    ->Iterations(200)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
