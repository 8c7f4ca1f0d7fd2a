// Writing outputs through the path a delivery takes: Apply of a plan (the plan and certificate
// checks, the one reading of chain and key, the passwords, the file set and the store's atomic
// writes) against the OpenSSL library calls that write the same file, in turns within one run.
// The peer reads the same chain and key PEM (PEM_read_bio_X509, PEM_read_bio_PrivateKey) and
// writes with a file BIO (no fsync):
//   pfx / centralssl  PKCS12_create_ex (AES-256-CBC for key and certificates, 2048 iterations,
//                     no MAC) and PKCS12_set_mac (SHA-256, 2048 iterations); centralssl writes
//                     the same bytes once per name (20 names)
//   pem               PKCS5_pbe2_set_iv_ex (AES-256-CBC, PBKDF2-HMAC-SHA-256, 210000 iterations),
//                     PKCS8_set0_pbe and PEM_write_bio_PKCS8 of the key alone
//   p7b               a certificates-only signedData as `openssl crl2pkcs7 -nocrl` builds it
//   three_outputs     the pem, pfx and p7b peers one after the other
// BM_PEMSameKey delivers into a set already holding the same key (the file stays as it is: one
// key derivation to recognise it). Printed: ours/peer min, median and max (lower: ours is faster).
#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <functional>
#include <string>
#include <vector>

#include "config/secret_refs.h"
#include "deploy/pipeline.h"
#include "interleaved.h"
#include "platform/test_support.h"
#include "testing/pki.h"

namespace corvane::deploy {
namespace {

namespace pki = corvane::testing;

constexpr std::string_view kPassword = "benchmark password";

std::vector<std::string> Names(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("host" + std::to_string(i) + ".example.test");
  return out;
}

struct Fixture {
  explicit Fixture(int names)
      : domains(Names(names)),
        ca(pki::MakeChain({.dns_names = domains})),
        chain(pki::ChainPEM({ca.leaf, ca.intermediate})),
        key(ca.leaf.key().PKCS8PEM()) {}
  std::vector<std::string> domains;
  pki::Chain ca;
  std::string chain;
  std::string key;
};

// Every output password is the benchmark's.
class BenchSecrets final : public SecretReader {
 public:
  base::Result<base::SecretBuffer> Get(std::string_view) override {
    return base::SecretBuffer(kPassword);
  }
};

// What the peer reads: the chain and the key from their PEM text, as the openssl commands do.
struct PeerInputs {
  std::vector<X509*> certs;
  EVP_PKEY* key = nullptr;
  // `with_key`: false for a kind whose command reads no key.
  explicit PeerInputs(const Fixture& f, bool with_key = true) {
    BIO* in = BIO_new_mem_buf(f.chain.data(), static_cast<int>(f.chain.size()));
    while (X509* x = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) certs.push_back(x);
    BIO_free(in);
    if (!with_key) return;
    BIO* kin = BIO_new_mem_buf(f.key.data(), static_cast<int>(f.key.size()));
    key = PEM_read_bio_PrivateKey(kin, nullptr, nullptr, nullptr);
    BIO_free(kin);
  }
  ~PeerInputs() {
    for (X509* x : certs) X509_free(x);
    EVP_PKEY_free(key);
  }
  PeerInputs(const PeerInputs&) = delete;
  PeerInputs& operator=(const PeerInputs&) = delete;
};

bool WriteDER(const std::string& path, const std::vector<unsigned char>& der) {
  BIO* out = BIO_new_file(path.c_str(), "wb");
  if (out == nullptr) return false;
  const bool ok =
      BIO_write(out, der.data(), static_cast<int>(der.size())) == static_cast<int>(der.size());
  BIO_free(out);
  return ok;
}

template <class T, int (*I2D)(const T*, unsigned char**)>
std::vector<unsigned char> Encode(const T* value) {
  const int n = I2D(value, nullptr);
  if (n <= 0) return {};
  std::vector<unsigned char> der(static_cast<size_t>(n));
  unsigned char* p = der.data();
  I2D(value, &p);
  return der;
}

bool PeerPFX(const Fixture& f, const std::string& dir, int copies) {
  PeerInputs in(f);
  if (in.key == nullptr || in.certs.empty()) return false;
  STACK_OF(X509)* cas = sk_X509_new_null();
  for (size_t i = 1; i < in.certs.size(); ++i) sk_X509_push(cas, in.certs[i]);
  const std::string pass(kPassword);
  PKCS12* p12 = PKCS12_create_ex(pass.c_str(), nullptr, in.key, in.certs[0], cas, NID_aes_256_cbc,
                                 NID_aes_256_cbc, 2048, -1, 0, nullptr, nullptr);
  sk_X509_free(cas);
  bool ok = p12 != nullptr && PKCS12_set_mac(p12, pass.c_str(), static_cast<int>(pass.size()),
                                             nullptr, 16, 2048, EVP_sha256()) == 1;
  const std::vector<unsigned char> der =
      ok ? Encode<PKCS12, i2d_PKCS12>(p12) : std::vector<unsigned char>();
  PKCS12_free(p12);
  for (int i = 0; ok && i < copies; ++i) {
    ok = WriteDER(dir + "/peer" + std::to_string(i) + ".pfx", der);
  }
  return ok;
}

bool PeerPEM(const Fixture& f, const std::string& dir) {
  PeerInputs in(f);
  if (in.key == nullptr) return false;
  X509_ALGOR* pbe = PKCS5_pbe2_set_iv_ex(EVP_aes_256_cbc(), 210000, nullptr, 0, nullptr,
                                         NID_hmacWithSHA256, nullptr);
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(in.key);
  const std::string pass(kPassword);
  X509_SIG* sig = pbe != nullptr && p8 != nullptr
                      ? PKCS8_set0_pbe_ex(pass.c_str(), static_cast<int>(pass.size()), p8, pbe,
                                          nullptr, nullptr)
                      : nullptr;
  if (sig == nullptr) X509_ALGOR_free(pbe);
  PKCS8_PRIV_KEY_INFO_free(p8);
  BIO* out = BIO_new_file((dir + "/peer-key.pem").c_str(), "wb");
  const bool ok = sig != nullptr && out != nullptr && PEM_write_bio_PKCS8(out, sig) == 1;
  BIO_free(out);
  X509_SIG_free(sig);
  return ok;
}

bool PeerP7B(const Fixture& f, const std::string& dir) {
  PeerInputs in(f, false);
  if (in.certs.empty()) return false;
  PKCS7* p7 = PKCS7_new();
  bool ok = p7 != nullptr && PKCS7_set_type(p7, NID_pkcs7_signed) == 1;
  if (ok) {
    p7->d.sign->contents->type = OBJ_nid2obj(NID_pkcs7_data);
    ok = ASN1_INTEGER_set(p7->d.sign->version, 1) == 1;
  }
  for (X509* x : in.certs) ok = ok && PKCS7_add_certificate(p7, x) == 1;
  ok = ok && WriteDER(dir + "/peer.p7b", Encode<PKCS7, i2d_PKCS7>(p7));
  PKCS7_free(p7);
  return ok;
}

bool PeerThree(const Fixture& f, const std::string& dir) {
  return PeerPEM(f, dir) && PeerPFX(f, dir, 1) && PeerP7B(f, dir);
}

// One Apply of a plan with one output of each of `kinds` into `dir`-<kind>.
bool Ours(const Fixture& f, const std::vector<std::string>& kinds, const std::string& dir) {
  BenchSecrets secrets;
  config::Deployment plan;
  plan.id = "bench";
  for (const std::string& kind : kinds) {
    config::Output o;
    o.id = kind;
    o.kind = kind;
    o.name = "web";
    o.directory = dir + "-" + kind;
    plan.outputs.push_back(o);
  }
  auto [result, ok] =
      apply(base::Context::Background(), plan, "g1", f.chain, f.key, f.domains, secrets, native);
  return static_cast<bool>(ok);
}

// `same_dir`: every delivery of ours goes into the one folder, whose key stays the same.
void Run(benchmark::State& state, const std::vector<std::string>& kinds, int names, bool same_dir,
         const std::function<bool(const Fixture&, const std::string&)>& peer) {
  Fixture f(names);
  platform::testing::TempDir tmp;
  if (same_dir && !Ours(f, kinds, tmp.Join("same"))) {
    state.SkipWithError("the first delivery failed");
    return;
  }
  bench::Interleaved pairs;
  int round = 0;
  for (auto _ : state) {
    const std::string tag = std::to_string(round++);
    const std::string ours_dir = same_dir ? tmp.Join("same") : tmp.Join("ours" + tag);
    const std::string peer_dir = tmp.Join("peer" + tag);
    if (!platform::testing::MakeDirectory(peer_dir)) {
      state.SkipWithError("no folder");
      return;
    }
    if (!pairs.Pair(
            state, [&] { return Ours(f, kinds, ours_dir); }, [&] { return peer(f, peer_dir); })) {
      state.SkipWithError("a delivery failed");
      return;
    }
  }
  pairs.Report(state);
}

void BM_PEMNewKey(benchmark::State& state) { Run(state, {"pem"}, 1, false, PeerPEM); }
void BM_PEMSameKey(benchmark::State& state) { Run(state, {"pem"}, 1, true, PeerPEM); }
void BM_PFX(benchmark::State& state) {
  Run(state, {"pfx"}, 1, false,
      [](const Fixture& f, const std::string& d) { return PeerPFX(f, d, 1); });
}
void BM_CentralSSL20(benchmark::State& state) {
  Run(state, {"centralssl"}, 20, false,
      [](const Fixture& f, const std::string& d) { return PeerPFX(f, d, 20); });
}
void BM_P7B(benchmark::State& state) { Run(state, {"p7b"}, 1, false, PeerP7B); }
void BM_ApplyThreeOutputs(benchmark::State& state) {
  Run(state, {"pem", "pfx", "p7b"}, 1, false, PeerThree);
}

BENCHMARK(BM_PEMNewKey)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PEMSameKey)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PFX)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CentralSSL20)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_P7B)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyThreeOutputs)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::deploy
