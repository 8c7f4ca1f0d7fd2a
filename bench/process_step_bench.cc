// Process steps as the running service runs them: a workflow of 100 `process.execute` steps of
// /bin/true, run by the service's workflow engine with the log function a delivery gives it
// (workflowRunLog: every step's start and end recorded as an activity event, a state write each,
// and logged with the service logger to the activity journal and to standard output, here the
// null device), inside a process of the running service's size (a few hundred MB mapped and
// touched, which is what makes starting a child by copying the process expensive), against bash
// starting the same program 100 times in a loop. Each iteration times one of each, in alternating
// order, so both see the same machine; the summary prints ours/peer of the pairs (min, median,
// max). bash's own start (about a millisecond) is part of its side, spread over the 100 starts.
// What the delivery does around the run (reading the key and chain, persisting the run's result,
// the completion event) is not timed.
//
//   process_step_bench [--ballast_mib=N]   (default 384; 0 for the bare bench process)
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/delivery/workflow_texts.h"
#include "base/json/bind.h"
#include "daemon/service_log.h"
#include "issued_agent.h"
#include "platform/process.h"

namespace corvane::workflow {
namespace {

constexpr int kStepCount = 100;

config::Workflow TrueSteps() {
  std::string text = R"({"schema_version":1,"id":"spawn","name":"Spawn","version":1,"steps":[)";
  for (int i = 0; i < kStepCount; ++i) {
    if (i > 0) text += ",";
    text += R"({"id":"p)" + std::to_string(i) +
            R"(","action":"process.execute","action_version":1,"with":{"executable":"/bin/true"}})";
  }
  text += "]}";
  config::Workflow w;
  if (!base::json::Strict(text, w, 1 << 20)) std::abort();
  return w;
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

struct Pair {
  double ours, peer;
};
std::vector<Pair>& Pairs() {
  static std::vector<Pair> pairs;
  return pairs;
}

// An open agent with the service logger, whose standard output records go to the null device.
struct ServiceAgent {
  ServiceAgent() {
    issued.Open();
    agent::Agent& a = *issued.agent;
    if (null_device == nullptr || a.Journal == nullptr || !a.neighbours.workflows) std::abort();
    a.Log = daemon::ServiceLogger(
        *a.Journal, nullptr,
        [this](std::string_view line) {
          std::fwrite(line.data(), 1, line.size(), null_device);
          std::fflush(null_device);
          return base::Status();
        },
        issued.clock);
  }

  bench::IssuedAgent issued{1};
  std::FILE* null_device = std::fopen("/dev/null", "w");
};

void BM_ProcessStepsAgainstBash(benchmark::State& state) {
  static ServiceAgent service;  // lives until the process ends (the agent keeps threads)
  agent::Agent& agent = *service.issued.agent;
  const config::Workflow workflow = TrueSteps();
  agent::WorkflowRunOptions options;
  options.log = agent::workflowRunLog(agent, workflow.id, "cert-0");
  const std::string loop =
      "for ((i = 0; i < " + std::to_string(kStepCount) + "; i++)); do /bin/true; done";
  auto ours = [&] {
    const auto start = std::chrono::steady_clock::now();
    auto r = agent.neighbours.workflows->Run(base::Context::Background(), workflow, options);
    if (!r || r->status != "succeeded") state.SkipWithError("the workflow did not succeed");
    return Seconds(std::chrono::steady_clock::now() - start);
  };
  auto peer = [&] {
    const auto start = std::chrono::steady_clock::now();
    auto r = platform::RunProgram(base::Context::Background(),
                                  {.program = "/bin/bash", .args = {"-c", loop}});
    if (!r || !r->status.exited || r->status.code != 0) state.SkipWithError("bash failed");
    return Seconds(std::chrono::steady_clock::now() - start);
  };
  bool ours_first = true;
  for (auto _ : state) {
    Pair p{};
    if (ours_first) {
      p.ours = ours();
      p.peer = peer();
    } else {
      p.peer = peer();
      p.ours = ours();
    }
    ours_first = !ours_first;
    Pairs().push_back(p);
    state.SetIterationTime(p.ours + p.peer);
  }
  state.counters["ours_per_step_us"] = 0;
  state.counters["peer_per_step_us"] = 0;
  if (!Pairs().empty()) {
    std::vector<double> o, b;
    for (const Pair& p : Pairs()) {
      o.push_back(p.ours);
      b.push_back(p.peer);
    }
    std::sort(o.begin(), o.end());
    std::sort(b.begin(), b.end());
    state.counters["ours_per_step_us"] = o[o.size() / 2] / kStepCount * 1e6;
    state.counters["peer_per_step_us"] = b[b.size() / 2] / kStepCount * 1e6;
  }
}
BENCHMARK(BM_ProcessStepsAgainstBash)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

// Memory the size of the running service's, every page touched, so the page tables a fork would
// copy are there.
void MapBallast(size_t mib) {
  const size_t bytes = mib << 20;
  if (bytes == 0) return;
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) std::abort();
  std::memset(p, 1, bytes);
}

}  // namespace
}  // namespace corvane::workflow

int main(int argc, char** argv) {
  const corvane::bench::FixtureFolders folders;
  size_t mib = 384;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--ballast_mib=", 14) == 0) {
      mib = std::strtoul(argv[i] + 14, nullptr, 10);
    } else {
      rest.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(count, rest.data())) return 1;
  corvane::workflow::MapBallast(mib);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& pairs = corvane::workflow::Pairs();
  if (pairs.empty()) return 0;
  std::vector<double> ratios;
  for (const auto& p : pairs) ratios.push_back(p.ours / p.peer);
  std::sort(ratios.begin(), ratios.end());
  std::printf(
      "process steps, %zu MiB ballast, %zu pairs: ours/peer min %.2f median %.2f max %.2f\n", mib,
      ratios.size(), ratios.front(), ratios[ratios.size() / 2], ratios.back());
  return 0;
}
