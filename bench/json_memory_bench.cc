// Peak heap use while decoding the 1 MiB configuration document: our strict decoding into
// `Config` against nlohmann's parse (its tree alone, before any conversion), with our own value
// tree for reference. Every allocation of the program is counted by the replaced operator new
// (nlohmann allocates through it too); the counters show the most bytes alive at once during
// one decode, beyond what was alive before it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <nlohmann/json.hpp>
#include <string>

#include "base/json/json.h"
#include "config/config.h"
#include "config_document.h"

namespace {

std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

// Each block carries its size in front, so that deletes without one still count right.
constexpr size_t kHeader = alignof(std::max_align_t);

void* Allocate(size_t n) {
  auto* block = static_cast<char*>(std::malloc(n + kHeader));
  if (block == nullptr) throw std::bad_alloc();
  *reinterpret_cast<size_t*>(block) = n;
  const size_t live = g_live.fetch_add(n, std::memory_order_relaxed) + n;
  size_t peak = g_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return block + kHeader;
}

void Release(void* p) noexcept {
  if (p == nullptr) return;
  char* block = static_cast<char*>(p) - kHeader;
  g_live.fetch_sub(*reinterpret_cast<size_t*>(block), std::memory_order_relaxed);
  std::free(block);
}

}  // namespace

void* operator new(size_t n) { return Allocate(n); }
void* operator new[](size_t n) { return Allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }

namespace corvane::bench {
namespace {

const std::string& Document() {
  static const std::string doc = config::LargeConfigDocument(700);
  return doc;
}

void MeasurePeak(benchmark::State& state, const std::function<bool()>& decode) {
  size_t worst = 0;
  for (auto _ : state) {
    const size_t before = g_live.load();
    g_peak.store(before);
    if (!decode()) {
      state.SkipWithError("the document did not decode");
      return;
    }
    worst = std::max(worst, g_peak.load() - before);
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
