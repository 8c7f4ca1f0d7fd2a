// Peak heap use while decoding the 1 MiB configuration document: our strict decoding into
// `Config` against nlohmann's parse (its tree alone, before any conversion), with our own value
// tree for reference. Every allocation of the program is counted by the replaced operator new
// (nlohmann allocates through it too); the counters show the most bytes alive at once during
// one decode, beyond what was alive before it.
#include <benchmark/benchmark.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "base/json/json.h"
#include "config/config.h"
#include "config_document.h"
#include "heap_counter.h"

namespace corvane::bench {
namespace {

const std::string& Document() {
  static const std::string doc = config::LargeConfigDocument(700);
  return doc;
}

void MeasurePeak(benchmark::State& state, const std::function<bool()>& decode) {
  size_t worst = 0;
  for (auto _ : state) {
    const size_t before = ResetHeapPeak();
    if (!decode()) {
      state.SkipWithError("the document did not decode");
      return;
    }
    worst = std::max(worst, HeapPeak() - before);
  }
  state.counters["peak_KiB"] = static_cast<double>(worst) / 1024;
  state.counters["doc_KiB"] = static_cast<double>(Document().size()) / 1024;
}

void BM_OursStrictIntoConfig(benchmark::State& state) {
  MeasurePeak(state, [] {
    auto config = config::DecodeStrict(Document(), Document().size());
    return config.has_value();
  });
}
BENCHMARK(BM_OursStrictIntoConfig);

void BM_OursStrictValue(benchmark::State& state) {
  MeasurePeak(state,
              [] { return base::json::ParseStrict(Document(), Document().size()).has_value(); });
}
BENCHMARK(BM_OursStrictValue);

void BM_NlohmannParse(benchmark::State& state) {
  MeasurePeak(state, [] { return !nlohmann::json::parse(Document()).is_discarded(); });
}
BENCHMARK(BM_NlohmannParse);

}  // namespace
}  // namespace corvane::bench

BENCHMARK_MAIN();
