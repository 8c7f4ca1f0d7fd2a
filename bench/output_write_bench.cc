// Writing one output's file set into a real directory: the key encryption's PBKDF2 (210000
// iterations) should dominate a "pem" set, the PKCS#12 packing (2048 iterations per part) a "pfx"
// and a "centralssl" set. One Apply of a plan with a "pem", a "pfx" and a "p7b" output should cost
// little beyond the three file sets (BM_PEMNewKey + BM_PFX + BM_P7B).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "certificates/parse.h"
#include "deploy/key_pem.h"
#include "config/secret_refs.h"
#include "deploy/output_files.h"
#include "deploy/pipeline.h"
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

// Every output password is the benchmark's.
class BenchSecrets final : public SecretReader {
 public:
  base::Result<base::SecretBuffer> Get(std::string_view) override {
    return base::SecretBuffer(kPassword);
  }
};

void BM_ApplyThreeOutputs(benchmark::State& state) {
  Fixture f(1);
  platform::testing::TempDir tmp;
  BenchSecrets secrets;
  const std::string key = f.ca.leaf.key().PKCS8PEM();
  int round = 0;
  for (auto _ : state) {
    config::Deployment plan;
    plan.id = "bench";
    for (std::string kind : {"pem", "pfx", "p7b"}) {
      config::Output o;
      o.id = kind;
      o.kind = kind;
      o.name = "web";
      o.directory = tmp.Join(kind + std::to_string(round));
      plan.outputs.push_back(o);
    }
    ++round;
    auto [result, ok] = apply(base::Context::Background(), plan, "g1", f.chain, key, f.domains,
                              secrets, native);
    if (!ok) {
      state.SkipWithError(ok.error().message().c_str());
      return;
    }
  }
}

void BM_PEMNewKey(benchmark::State& state) { Run(state, "pem", 1, false); }
void BM_P7B(benchmark::State& state) { Run(state, "p7b", 1, false); }
void BM_PEMSameKey(benchmark::State& state) { Run(state, "pem", 1, true); }
void BM_PFX(benchmark::State& state) { Run(state, "pfx", 1, false); }
void BM_CentralSSL20(benchmark::State& state) { Run(state, "centralssl", 20, false); }

BENCHMARK(BM_PEMNewKey)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PEMSameKey)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PFX)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CentralSSL20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_P7B)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyThreeOutputs)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::deploy
