// The release verifier and the installer download:
// - Verify of a 64 KiB signed release document (decode, canonical form, Ed25519, policy);
// - the streaming download of a 64 MiB package from a local TLS server into the data directory,
//   hashed on the way (MB/s). The peak_heap_KiB counter is the most heap alive at once during one
//   download beyond what was alive before it: it stays at the pipe's few MiB of buffer whatever
//   the package size, since the package is never held in memory. Every allocation of the program
//   is counted by the replaced operator new; the server serves one shared body without copies.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>

#include "base/format.h"
#include "base/json/value.h"
#include "platform/http_client.h"
#include "platform/test_support.h"
#include "release/verify.h"
#include "safeio/store.h"
#include "testing/fake_platform.h"
#include "testing/release_signer.h"
#include "updater/download.h"
#include "heap_counter.h"

namespace corvane::bench {
namespace {

void BM_Verify64KiB(benchmark::State& state) {
  using base::json::Value;
  const testing::ReleaseKey key;
  base::json::Object fields;
  fields.Append("component", Value::String("agent"));
  fields.Append("version", Value::String("1.8.0"));
  fields.Append("url", Value::String("https://downloads.example/downloads/agent/1.8.0/a.msi"));
  fields.Append("sha256", Value::String(std::string(64, 'a')));
  fields.Append("size", Value::Int(1234));
  fields.Append("expires", Value::String("2099-01-01T00:00:00Z"));
  fields.Append("requires", Value::String(std::string(65'536 - 400, 'r')));
  const std::string doc = testing::SignRelease(key, "k", fields);
  release::Policy policy{.Component = "agent", .TrustedKeys = release::TrustStore{{"k", key.PublicKey()}}};
  if (doc.size() > 65'536 || !release::Verify(doc, policy)) {
    state.SkipWithError("the document does not verify");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(release::Verify(doc, policy));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.counters["doc_bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_Verify64KiB)->Unit(benchmark::kMicrosecond);

void BM_DownloadPackage(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0)) << 20;
  auto body = std::make_shared<std::string>(size, '\0');
  for (size_t i = 0; i < size; ++i) (*body)[i] = static_cast<char>((i * 131) >> 7);
  testing::FakePlatform server;
  server.Answer("GET", "/package.msi", {.shared_body = body});
  platform::testing::TempDir dir;
  auto store = safeio::OpenState(dir.Join("data"));
  if (!store || !(*store)->OrganizeState()) {
    state.SkipWithError("no data directory");
    return;
  }
  auto client = platform::NewHttpClient({.request_timeout = base::kSecond * 300,
                                         .extra_roots_pem = server.RootPEM(),
                                         .only_extra_roots = true});
  size_t worst = 0;
  for (auto _ : state) {
    const size_t before = ResetHeapPeak();
    auto staged = updater::DownloadPackage(base::Context::Background(), **client,
                                           server.URL("/package.msi"),
                                           static_cast<int64_t>(size), **store,
                                           "agent-update-9.9.9.msi");
    if (!staged || staged->bytes != static_cast<int64_t>(size)) {
      state.SkipWithError("the download failed");
      return;
    }
    worst = std::max(worst, HeapPeak() - before);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["peak_heap_KiB"] = static_cast<double>(worst) / 1024;
  state.counters["package_MiB"] = static_cast<double>(size >> 20);
}
BENCHMARK(BM_DownloadPackage)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace corvane::bench

BENCHMARK_MAIN();
