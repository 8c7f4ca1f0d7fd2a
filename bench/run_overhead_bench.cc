// The workflow engine's own cost per step: validation, reference resolution, redaction and the
// log calls around cheap test kinds, for a 50-step workflow whose steps read the previous step's
// output. Reported as time per step, as a run and as a dry run.
// Its kinds start no process and have no peer: bench/process_step_bench times process.execute
// steps, each starting a program, against bash starting the same program.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json/bind.h"
#include "workflow/engine.h"

namespace corvane::workflow {
namespace {

constexpr int kSteps = 50;

std::shared_ptr<Registry> BenchRegistry() {
  auto registry = std::make_shared<Registry>();
  auto kind = std::make_shared<basicAction>();
  kind->definition = ActionDefinition{
      .type = "bench.echo",
      .version = 1,
      .name = "Echo",
      .inputs = {Field{.name = "in", .type = "string"},
                 Field{.name = "token", .type = "secret", .sensitive = true}},
      .outputs = {Field{.name = "out", .type = "string"}, Field{.name = "n", .type = "integer"}},
      .supports_dry_run = true};
  kind->execute = [](const base::Context&, const ActionContext&, const Map& inputs) {
    return base::Result<Map>(
        Map{{"out", Value::Text(inputs.at("in").text() + "+")}, {"n", Value::Integer(1)}});
  };
  kind->preflight = kind->execute;
  (void)registry->Register(kind);
  return registry;
}

config::Workflow BenchWorkflow() {
  std::string text =
      R"({"schema_version":1,"id":"bench","name":"Bench","version":1,)"
      R"("variables":{"site":"example"},"secret_refs":["api"],"steps":[)";
  for (int i = 0; i < kSteps; ++i) {
    if (i > 0) text += ",";
    std::string in = i == 0 ? "${variables.site}" : "${steps.s" + std::to_string(i - 1) + ".out}";
    text += R"({"id":"s)" + std::to_string(i) +
            R"(","action":"bench.echo","action_version":1,"with":{"in":")" + in +
            R"(","token":"${secrets.api}"},"when":{"operator":"exists","left":"${workflow.id}"}})";
  }
  text += "]}";
  config::Workflow w;
  (void)base::json::Strict(text, w, 1 << 20);
  return w;
}

void RunWorkflow(benchmark::State& state, bool dry_run) {
  Engine engine(BenchRegistry());
  config::Workflow workflow = BenchWorkflow();
  RunOptions options;
  options.dry_run = dry_run;
  options.secrets = std::make_shared<FunctionSecretReader>(
      [](std::string_view) { return base::Result<base::SecretBuffer>(base::SecretBuffer("s3cr3t-value")); });
  int64_t records = 0;
  options.log = [&records](std::string_view, std::string_view, const Map&) { ++records; };
  for (auto _ : state) {
    Result r = engine.Run(base::Context::Background(), workflow, options);
    if (r.status != "succeeded") state.SkipWithError("run did not succeed");
    benchmark::DoNotOptimize(r);
  }
  state.counters["per_step"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kSteps),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Run(benchmark::State& state) { RunWorkflow(state, false); }
void BM_DryRun(benchmark::State& state) { RunWorkflow(state, true); }

BENCHMARK(BM_Run)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DryRun)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane::workflow
