// The configuration document is decoded strictly (one pass from the text into the records) on
// every start and on every change a local command proposes, and validated as a whole before it is
// accepted. These benchmarks show the cost of each step for a large document.
#include <benchmark/benchmark.h>

#include <string>

#include "config/config.h"
#include "config/load.h"
#include "config/validate.h"
#include "config_document.h"

namespace corvane::config {
namespace {

void BM_DecodeStrict(benchmark::State& state) {
  const std::string doc = LargeConfigDocument(static_cast<int>(state.range(0)));
  if (auto config = DecodeStrict(doc); !config) {
    state.SkipWithError(config.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto config = DecodeStrict(doc);
    benchmark::DoNotOptimize(config);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_DecodeStrict)->Arg(50)->Arg(200);

void BM_EncodeIndented(benchmark::State& state) {
  const auto config = DecodeStrict(LargeConfigDocument(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    std::string doc = EncodeIndented(*config);
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_EncodeIndented)->Arg(50)->Arg(200);

void BM_Validate(benchmark::State& state) {
  const auto decoded = DecodeStrict(LargeConfigDocument(static_cast<int>(state.range(0))));
  Config check = *decoded;
  if (auto status = Validate(check); !status) {
    state.SkipWithError(status.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    Config config = *decoded;
    auto status = Validate(config);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_Validate)->Arg(50)->Arg(200);

}  // namespace
}  // namespace corvane::config
