// Writing one output's file set into a real directory: the key encryption's PBKDF2 (210000
// iterations) should dominate a "pem" set, the PKCS#12 packing (2048 iterations per part) a "pfx"
// and a "centralssl" set.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "certificates/parse.h"
#include "deploy/key_pem.h"
#include "deploy/output_files.h"
#include "platform/test_support.h"
#include "testing/pki.h"

namespace corvane::deploy {
namespace {

namespace pki = corvane::testing;

constexpr std::string_view kPassword = "benchmark password";

struct Fixture {
  explicit Fixture(int names)
      : domains(Names(names)),
        ca(pki::MakeChain({.dns_names = domains})),
        chain(pki::ChainPEM({ca.leaf, ca.intermediate})),
        certs(*certificates::Parse(chain)),
        key(*parsePrivateKeyPEM(ca.leaf.key().PKCS8PEM())) {}
  static std::vector<std::string> Names(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back("host" + std::to_string(i) + ".example.test");
    return out;
  }
  FileSet Export(std::string kind) const {
    config::Output o;
    o.id = "web";
    o.kind = std::move(kind);
    o.name = "web";
    return *ExportFiles(o, certs, key.get(), chain, domains, Bytes(kPassword));
  }

  std::vector<std::string> domains;
  pki::Chain ca;
  std::string chain;
  std::vector<certificates::Certificate> certs;
  PrivateKey key;
};

// kind, names, whether each iteration writes into a directory already holding the same key.
void Run(benchmark::State& state, std::string kind, int names, bool same_key) {
  Fixture f(names);
  platform::testing::TempDir tmp;
  int round = 0;
  for (auto _ : state) {
    const std::string dir = tmp.Join(same_key ? "same" : "new" + std::to_string(round++));
    FileSet files = f.Export(kind);
    if (!writeOutput(dir, "", files, {}, Bytes(kPassword), false)) {
      state.SkipWithError("write failed");
      return;
    }
  }
}

void BM_PEMNewKey(benchmark::State& state) { Run(state, "pem", 1, false); }
void BM_PEMSameKey(benchmark::State& state) { Run(state, "pem", 1, true); }
void BM_PFX(benchmark::State& state) { Run(state, "pfx", 1, false); }
void BM_CentralSSL20(benchmark::State& state) { Run(state, "centralssl", 20, false); }

BENCHMARK(BM_PEMNewKey)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PEMSameKey)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PFX)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CentralSSL20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::deploy
