// Each output kind as a user gets it: one fresh process of output_once (the agent's real deploy
// path for a plan with that one output: plan and certificate checks, key and chain reading,
// password, file set, store write) timed start to exit, against the command that writes the same
// file, started the same way, in turns within one run. An EC P-256 leaf with its intermediate;
// the same PBKDF2 and PKCS#12 parameters on both sides. Peers (PASSWORD_FILE holds the password):
//   pfx          openssl pkcs12 -export -in CHAIN -inkey KEY -out F -passout file:PASSWORD_FILE
//                  -keypbe AES-256-CBC -certpbe AES-256-CBC -macalg sha256 -iter 2048
//   p7b          openssl crl2pkcs7 -nocrl -certfile CHAIN -outform DER -out F (identical bytes)
//   pem          openssl pkcs8 -topk8 -v2 aes-256-cbc -v2prf hmacWithSHA256 -iter 210000
//                  -in KEY -out F -passout file:PASSWORD_FILE (ours also writes the three
//                  certificate files of the set)
//   pem_same_key the same peer; ours delivers again into a set already holding the same key,
//                  which it must recognise and leave byte for byte
//   der          openssl x509 -in CHAIN -outform DER -out F
//   jks          keytool -importkeystore of a PKCS#12 of the same pair into a new JKS (ours packs
//                  the PKCS#12 itself and runs the same keytool command)
// Printed per kind: ours/peer min, median and max over the pairs (lower: ours is faster).
//
// Goal: every kind's median within 1.1.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "interleaved.h"
#include "platform/test_support.h"
#include "testing/built_program.h"
#include "testing/pki.h"

namespace corvane {
namespace {

// OUTPUTS_BENCH_OURS names another build of output_once, to set an earlier build against the
// same peers.
const std::string kOurs = getenv("OUTPUTS_BENCH_OURS") != nullptr
                              ? std::string(getenv("OUTPUTS_BENCH_OURS"))
                              : corvane::testing::BuiltProgram(CORVANE_OUTPUT_ONCE);
constexpr char kOpenSSL[] = "/usr/bin/openssl";
constexpr char kKeytool[] = "/usr/bin/keytool";
constexpr char kDomain[] = "www.example.test";
constexpr char kPasswordVariable[] = "OUTPUTS_BENCH_PASSWORD";
constexpr char kPassword[] = "benchmark password 0123456789";

void Write(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// The pair and its files, made once per process.
struct Inputs {
  Inputs() {
    auto pki = corvane::testing::MakeChain({.dns_names = {kDomain}});
    Write(chain, corvane::testing::ChainPEM({pki.leaf, pki.intermediate}));
    Write(key, pki.leaf.key().PKCS8PEM());
    Write(password, kPassword);
    setenv(kPasswordVariable, kPassword, 1);
    ready = bench::RunToEnd({kOpenSSL, "pkcs12", "-export", "-in", chain, "-inkey", key, "-out",
                             p12, "-name", "server", "-passout", "file:" + password});
  }
  static Inputs& Get() {
    static Inputs inputs;
    return inputs;
  }
  platform::testing::TempDir tmp;
  std::string chain = tmp.Join("chain.pem");
  std::string key = tmp.Join("key.pem");
  std::string password = tmp.Join("password");
  std::string p12 = tmp.Join("peer.p12");
  bool ready = false;
};

std::vector<std::string> Ours(const Inputs& in, const std::string& kind, const std::string& dir) {
  return {kOurs, kind, dir, in.chain, in.key, in.password, kDomain, kKeytool};
}

std::vector<std::string> Peer(const Inputs& in, const std::string& kind, const std::string& dir) {
  if (kind == "pfx") {
    return {kOpenSSL,
            "pkcs12",
            "-export",
            "-in",
            in.chain,
            "-inkey",
            in.key,
            "-out",
            dir + "/out.pfx",
            "-passout",
            "file:" + in.password,
            "-keypbe",
            "AES-256-CBC",
            "-certpbe",
            "AES-256-CBC",
            "-macalg",
            "sha256",
            "-iter",
            "2048"};
  }
  if (kind == "p7b") {
    return {kOpenSSL,   "crl2pkcs7", "-nocrl", "-certfile",     in.chain,
            "-outform", "DER",       "-out",   dir + "/out.p7b"};
  }
  if (kind == "pem" || kind == "pem_same_key") {
    return {kOpenSSL,
            "pkcs8",
            "-topk8",
            "-v2",
            "aes-256-cbc",
            "-v2prf",
            "hmacWithSHA256",
            "-iter",
            "210000",
            "-in",
            in.key,
            "-out",
            dir + "/out-key.pem",
            "-passout",
            "file:" + in.password};
  }
  if (kind == "der") {
    return {kOpenSSL, "x509", "-in", in.chain, "-outform", "DER", "-out", dir + "/out.cer"};
  }
  const std::string var = kPasswordVariable;
  return {kKeytool,
          "-importkeystore",
          "-noprompt",
          "-srckeystore",
          in.p12,
          "-srcstoretype",
          "PKCS12",
          "-srcstorepass:env",
          var,
          "-destkeystore",
          dir + "/out.jks",
          "-deststoretype",
          "JKS",
          "-deststorepass:env",
          var,
          "-destkeypass:env",
          var};
}

// `kind` is the peer's name; ours runs the output kind it stands for.
void Run(benchmark::State& state, const std::string& kind) {
  Inputs& in = Inputs::Get();
  if (!in.ready) {
    state.SkipWithError("the fixture could not be made");
    return;
  }
  const std::string ours_kind = kind == "pem_same_key" ? "pem" : kind;
  const bool same_key = kind == "pem_same_key";
  const std::string same_dir = in.tmp.Join("same-" + kind);
  if (same_key && !bench::RunToEnd(Ours(in, ours_kind, same_dir))) {
    state.SkipWithError("the first delivery failed");
    return;
  }
  bench::Interleaved pairs;
  int round = 0;
  for (auto _ : state) {
    const std::string tag = kind + "-" + std::to_string(round++);
    const std::string ours_dir = same_key ? same_dir : in.tmp.Join("ours-" + tag);
    const std::string peer_dir = in.tmp.Join("peer-" + tag);
    // Both folders exist beforehand: the peers do not make theirs.
    if (!platform::testing::MakeDirectory(peer_dir) ||
        (!same_key && !platform::testing::MakeDirectory(ours_dir))) {
      state.SkipWithError("no folder");
      return;
    }
    if (!pairs.Pair(
            state, [&] { return bench::RunToEnd(Ours(in, ours_kind, ours_dir)); },
            [&] { return bench::RunToEnd(Peer(in, kind, peer_dir)); })) {
      state.SkipWithError("a run failed");
      return;
    }
  }
  pairs.Report(state);
}

// Each kind with its number of pairs (fewer where one run takes long).
const bool kRegistered = [] {
  const std::pair<const char*, int> kinds[] = {{"pfx", 40},          {"p7b", 40}, {"pem", 20},
                                               {"pem_same_key", 20}, {"der", 40}, {"jks", 10}};
  for (const auto& [kind, pairs] : kinds) {
    const std::string name = kind;
    benchmark::RegisterBenchmark(("BM_Output/" + name).c_str(),
                                 [name](benchmark::State& state) { Run(state, name); })
        ->Iterations(pairs)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
