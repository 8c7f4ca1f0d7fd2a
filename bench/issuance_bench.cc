// One ACME issuance of one DNS-01 name by the engine, against pebble, the fake platform's
// delegation API and the fake DNS server; driven by scripts/bench-issuance, which measures each
// run's wall time, CPU time and peak memory from outside and times lego beside it.
//
//   issuance_bench peers ENVFILE   starts pebble (validation sleep off, real DNS-01 validation),
//                                  the fake platform with one delegation and the fake DNS server,
//                                  writes pebble's process id to ENVFILE.pids as soon as it runs
//                                  (so that the caller can stop it whatever happens to this
//                                  process), their coordinates to ENVFILE as shell assignments,
//                                  and serves until its standard input closes.
//   issuance_bench once DATADIR ID one issuance with the coordinates from the environment; prints
//                                  "<fixed waits> <other waits> <cpu> <peak KiB>": in seconds the
//                                  time spent in the waits the order pipeline fixes (2 s order
//                                  polls, propagation check intervals), in the engine's other
//                                  waits, and the processor time of the issuance itself (the
//                                  process's start-up, which a service pays once, left out); then
//                                  how far the issuance raised the resident memory above what
//                                  was resident before it.
//   issuance_bench startup         loads the program and ends: the start-up share of a run.
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#include "acmeengine/engine.h"
#include "dns01/lookup.h"
#include "dns01/provider.h"
#include "platform/http_client.h"
#include "platform/machine_protect.h"
#include "platform/resource_usage.h"
#include "safeio/store.h"
#include "secrets/store.h"
#include "testing/fake_delegation.h"
#include "testing/fake_dns.h"
#include "testing/fake_platform.h"
#include "testing/pebble.h"

namespace corvane {
namespace {

constexpr char kDelegationID[] = "3f2b8c1e-9d4a-4c6b-8e2f-1a2b3c4d5e6f";
constexpr char kCredential[] = "bench-delegation-key";
constexpr char kTarget[] = "abc.dns01.example.net";
constexpr char kDomain[] = "example.org";
constexpr char kNameServer[] = "192.0.2.1";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int Peers(const std::string& env_file) {
  testing::FakeDNS dns;
  testing::FakePlatform platform;
  testing::FakeDelegation delegation(
      platform,
      {.id = kDelegationID, .credential = kCredential, .cname_target = kTarget, .dns = &dns});
  dns.AddNS(kDomain, "ns.example.net");
  dns.AddNS("dns01.example.net", "ns.example.net");
  dns.AddA("ns.example.net", kNameServer);
  dns.AddCNAME(std::string("_acme-challenge.") + kDomain, kTarget);
  auto pebble = testing::Pebble::Start({.dns_server = dns.Address()});
  if (!pebble) {
    std::cerr << "pebble: " << pebble.error().message() << "\n";
    return 1;
  }
  if (!WriteFile(env_file + ".pids", fmt::format("{}\n", (*pebble)->pid()))) {
    std::cerr << "cannot write " << env_file << ".pids\n";
    return 1;
  }
  const std::string dir = env_file.substr(0, env_file.rfind('/') + 1);
  if (!WriteFile(dir + "pebble-ca.pem", (*pebble)->RootPEM()) ||
      !WriteFile(dir + "platform-ca.pem", platform.RootPEM()) ||
      !WriteFile(
          env_file + ".tmp",
          fmt::format("BENCH_DIRECTORY='{}'\nBENCH_PEBBLE_CA='{}pebble-ca.pem'\n"
                      "BENCH_PLATFORM_CA='{}platform-ca.pem'\nBENCH_API_BASE='{}'\n"
                      "BENCH_DELEGATION_URL='{}'\nBENCH_CREDENTIAL='{}'\nBENCH_DNS='{}'\n"
                      "BENCH_DOMAIN='{}'\n",
                      (*pebble)->DirectoryURL(), dir, dir, delegation.APIBase(),
                      platform.URL(delegation.Path()), kCredential, dns.Address(), kDomain)) ||
      std::rename((env_file + ".tmp").c_str(), env_file.c_str()) != 0) {
    std::cerr << "cannot write " << env_file << "\n";
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

// The wall clock whose waits really pass and are summed: those of the fixed lengths the order
// pipeline prescribes apart from the others.
class MeasuringClock final : public base::Clock {
 public:
  explicit MeasuringClock(base::Duration propagation_interval)
      : propagation_interval_(propagation_interval) {}
  base::Time Now() const override { return base::SystemClock().Now(); }
  base::Status Sleep(const base::Context& ctx, base::Duration d) override {
    const auto start = std::chrono::steady_clock::now();
    base::Status s = base::SystemClock().Sleep(ctx, d);
    const base::Duration took(std::chrono::steady_clock::now() - start);
    std::lock_guard lock(mu_);
    (d == acmeengine::kOrderPollInterval || d == propagation_interval_ ? fixed_ : other_) += took;
    return s;
  }
  base::Duration fixed() const {
    std::lock_guard lock(mu_);
    return fixed_;
  }
  base::Duration other() const {
    std::lock_guard lock(mu_);
    return other_;
  }

 private:
  const base::Duration propagation_interval_;
  mutable std::mutex mu_;
  base::Duration fixed_{};  // guarded by mu_
  base::Duration other_{};  // guarded by mu_
};

int Once(const std::string& data, const std::string& id) {
  auto fail = [](std::string_view what, const base::Error& e) {
    std::cerr << what << ": " << e.message() << "\n";
    return 1;
  };
  auto files = safeio::OpenState(data + "/state");
  if (!files) return fail("store", files.error());
  if (auto s = (*files)->OrganizeState(); !s) return fail("store", s.error());
  secrets::Store secrets =
      secrets::Store::New(**files, platform::MachineProtection(data + "/machine/key"));

  auto platformHTTP = platform::NewHttpClient(
      {.extra_roots_pem = ReadFile(Env("BENCH_PLATFORM_CA")), .only_extra_roots = true});
  if (!platformHTTP) return fail("platform client", platformHTTP.error());
  dns01::Provider provider;
  MeasuringClock clock(provider.Timeout().second);
  provider.Client = cloud::Client{
      .HTTP = std::shared_ptr<platform::HttpClient>(std::move(*platformHTTP)), .Version = "bench"};
  provider.Secrets = &secrets;
  provider.Files = files->get();
  provider.clock = &clock;
  dns01::DNSLookup lookup;
  const std::string dnsAddress = Env("BENCH_DNS");
  lookup.Servers = {dnsAddress};
  lookup.Exchange = [dnsAddress](const base::Context& ctx, const dns01::Message& query,
                                 std::string_view server) {
    return dns01::NetworkExchange(ctx, query,
                                  server == std::string(kNameServer) + ":53" ? dnsAddress : server);
  };
  provider.LookupCNAME = [lookup](const base::Context& ctx, std::string_view name) {
    return lookup.CNAME(ctx, name);
  };
  provider.CheckTXT = [lookup](const base::Context& ctx, std::string_view name,
                               std::string_view value) { return lookup.TXT(ctx, name, value); };
  const config::Delegation delegation{kDelegationID, kDomain, Env("BENCH_API_BASE"), kTarget};
  if (auto s = secrets.Put(dns01::SecretRef(delegation), base::SecretBuffer(kCredential)); !s) {
    return fail("credential", s.error());
  }
  provider.SetDelegations({delegation});

  auto acmeHTTP = platform::NewHttpClient(
      {.extra_roots_pem = ReadFile(Env("BENCH_PEBBLE_CA")), .only_extra_roots = true});
  if (!acmeHTTP) return fail("ACME client", acmeHTTP.error());
  acmeengine::Engine engine({.Files = files->get(),
                             .Secrets = &secrets,
                             .HTTP = std::shared_ptr<platform::HttpClient>(std::move(*acmeHTTP)),
                             .Version = "bench",
                             .DNS = &provider,
                             .Clock = &clock});
  config::Account account;
  account.id = "bench";
  account.directory = Env("BENCH_DIRECTORY");
  account.email = "bench@example.org";
  account.terms_agreed = true;
  config::Certificate certificate;
  certificate.id = id;
  certificate.account_id = "bench";
  certificate.domains = {kDomain};
  certificate.key_type = "ec256";
  certificate.enabled = true;
  platform::ResetPeakResident();
  const int64_t resident_before = platform::OwnResidentMemory().current_kib;
  const std::clock_t cpu = std::clock();
  acmeengine::Outcome out = engine.IssueWithOptions(base::Context::Background(), certificate,
                                                    account, {.ForceRenew = true});
  const double used = static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC;
  const int64_t peak_increase = platform::OwnResidentMemory().peak_kib - resident_before;
  if (!out.status) return fail("issuance", out.status.error());
  std::cout << fmt::format("{:.3f} {:.3f} {:.4f} {}\n", clock.fixed().SecondsF(),
                           clock.other().SecondsF(), used, peak_increase);
  return 0;
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "peers" && argc == 3) return corvane::Peers(argv[2]);
  if (mode == "once" && argc == 4) return corvane::Once(argv[2], argv[3]);
  if (mode == "startup" && argc == 2) return 0;
  std::cerr << "usage: issuance_bench peers ENVFILE | once DATADIR CERTIFICATE-ID | startup\n";
  return 2;
}
