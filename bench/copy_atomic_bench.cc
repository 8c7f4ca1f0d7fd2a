// copyAtomic (exclusive temporary file, permission bits, flush, rename into place) for files of
// 1 KiB, 1 MiB and 64 MiB, to compare with `cp` of the same file: the difference is the flush to
// stable storage, which `cp` does not do.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/local_files.h"
#include "platform/test_support.h"
#include "workflow/file_actions.h"

namespace corvane::workflow {
namespace {

void BM_CopyAtomic(benchmark::State& state) {
  platform::testing::TempDir dir;
  const std::string source = dir.Join("source");
  const std::string destination = dir.Join("destination");
  {
    auto f = platform::CreateExclusive(source, 0644);
    if (!f) {
      state.SkipWithError("cannot create the source");
      return;
    }
    std::string chunk(64 * 1024, 'x');
    for (int64_t written = 0; written < state.range(0);
         written += static_cast<int64_t>(chunk.size())) {
      (void)f->Write(std::string_view(chunk).substr(
          0, static_cast<size_t>(std::min<int64_t>(chunk.size(), state.range(0) - written))));
    }
  }
  for (auto _ : state) {
    if (!copyAtomic(source, destination, true)) state.SkipWithError("copy failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_CopyAtomic)->Arg(1 << 10)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::workflow
