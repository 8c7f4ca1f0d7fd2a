#include "testing/pebble.h"

#include <fmt/format.h>
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/json/writer.h"
#include "platform/dns_transport.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "platform/test_support.h"
#include "testing/pki.h"

namespace corvane::testing {
namespace {

using base::Fail;
using base::Result;

constexpr std::string_view kPebbleProgram = "/usr/bin/pebble";
constexpr auto kStartTimeout = std::chrono::seconds(60);

std::string Config(const PebbleOptions& options, int port, int management_port,
                   const std::string& dir) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("pebble");
  w.BeginObject();
  w.Key("listenAddress");
  w.String(fmt::format("127.0.0.1:{}", port));
  w.Key("managementListenAddress");
  w.String(fmt::format("127.0.0.1:{}", management_port));
  w.Key("certificate");
  w.String(dir + "/cert.pem");
  w.Key("privateKey");
  w.String(dir + "/key.pem");
  // Ports pebble would dial for HTTP-01 and TLS-ALPN-01; the tests use DNS-01 only.
  w.Key("httpPort");
  w.Int(5002);
  w.Key("tlsPort");
  w.Int(5001);
  w.Key("ocspResponderURL");
  w.String("");
  w.Key("externalAccountBindingRequired");
  w.Bool(options.eab_required);
  if (!options.eab_keys.empty()) {
    w.Key("externalAccountMACKeys");
    w.BeginObject();
    for (const auto& [kid, key] : options.eab_keys) {
      w.Key(kid);
      w.String(key);
    }
    w.EndObject();
  }
  if (!options.domain_blocklist.empty()) {
    w.Key("domainBlocklist");
    w.BeginArray();
    for (const auto& name : options.domain_blocklist) w.String(name);
    w.EndArray();
  }
  w.EndObject();
  w.EndObject();
  return w.Take();
}

}  // namespace

struct Pebble::State {
  platform::testing::TempDir dir;
  // The DNS server pebble is given when the test names none: held closed for pebble's life, so
  // that its queries are refused and never reach another program that took the port.
  std::optional<platform::testing::ClosedLoopbackPort> dead_dns;
  std::optional<platform::Process> process;
  int port = 0;
  int management_port = 0;
  std::string root_pem;
  std::unique_ptr<platform::HttpClient> http;

  Result<std::string> Get(std::string url) const {
    auto answer = http->Do(base::Context::Background(), {.url = std::move(url)});
    if (!answer) return Fail(answer.error());
    if (answer->status != 200) {
      return Fail(fmt::format("pebble answered {}: {}", answer->status, answer->body.view()));
    }
    return std::string(answer->body.view());
  }
};

Pebble::Pebble(std::unique_ptr<State> state) : state_(std::move(state)) {}

Pebble::~Pebble() { Stop(); }

Result<std::unique_ptr<Pebble>> Pebble::Start(PebbleOptions options) {
  // Pebble's configuration names its ports, so they are picked free and released before pebble
  // binds them, and any program on the machine may take one in between; pebble then exits. Such a
  // start is tried again on other ports.
  constexpr int kAttempts = 5;
  for (int attempt = 1;; attempt++) {
    auto pebble = StartOnce(options);
    if (pebble || attempt == kAttempts ||
        pebble.error().message().find("address already in use") == std::string::npos) {
      return pebble;
    }
  }
}

Result<std::unique_ptr<Pebble>> Pebble::StartOnce(const PebbleOptions& options) {
  auto state = std::make_unique<State>();
  Cert ca = MakeCA("Corvane Test Pebble Listener CA");
  Cert leaf = MakeCert({.subject = {{"CN", "localhost"}},
                        .dns_names = {"localhost"},
                        .ip_addresses = {"127.0.0.1"},
                        .ext_key_usage = "serverAuth"},
                       &ca);
  state->root_pem = ca.PEM();
  const std::string& dir = state->dir.path();
  if (auto st = platform::testing::WriteFile(dir + "/cert.pem", leaf.PEM()); !st) {
    return Fail(st.error());
  }
  if (auto st = platform::testing::WriteFile(dir + "/key.pem", leaf.key().PKCS8PEM()); !st) {
    return Fail(st.error());
  }
  auto port = platform::testing::FreeLoopbackTCPPort();
  auto management_port = platform::testing::FreeLoopbackTCPPort();
  if (!port || !management_port) return Fail("no free loopback port for pebble");
  state->port = *port;
  state->management_port = *management_port;
  if (auto st = platform::testing::WriteFile(dir + "/config.json",
                                             Config(options, *port, *management_port, dir));
      !st) {
    return Fail(st.error());
  }
  std::string dns = options.dns_server;
  if (dns.empty()) {
    auto dead = platform::testing::ClosedLoopbackPort::UDP();
    if (!dead) return Fail(dead.error());
    dns = dead->Address();
    state->dead_dns = std::move(*dead);
  }

  std::vector<std::string> env = {
      "PEBBLE_VA_NOSLEEP=1",
      fmt::format("PEBBLE_WFE_NONCEREJECT={}", options.nonce_reject_percent),
      fmt::format("PEBBLE_AUTHZREUSE={}", options.authz_reuse_percent),
  };
  if (options.always_valid) env.push_back("PEBBLE_VA_ALWAYS_VALID=1");
  if (options.alternate_roots > 0) {
    env.push_back(fmt::format("PEBBLE_ALTERNATE_ROOTS={}", options.alternate_roots));
  }
  auto process =
      platform::Process::Start({.program = std::string(kPebbleProgram),
                                .args = {"-config", dir + "/config.json", "-dnsserver", dns},
                                .env = std::move(env),
                                .working_directory = dir,
                                .stdout_path = dir + "/pebble.log",
                                .stderr_path = dir + "/pebble.err"});
  if (!process) return Fail(process.error());
  state->process = std::move(*process);

  auto http =
      platform::NewHttpClient({.extra_roots_pem = state->root_pem, .only_extra_roots = true});
  if (!http) return Fail(http.error());
  state->http = std::move(*http);

  std::unique_ptr<Pebble> pebble(new Pebble(std::move(state)));
  // Pebble reports no readiness: poll its directory and its management API until both answer (it
  // binds them one after the other, and exits when either port was taken), or it exits. Only
  // pebble holds the key of the listener's certificate, so no other program passes as either.
  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (true) {
    if (pebble->state_->Get(pebble->DirectoryURL()) && pebble->Root()) return pebble;
    auto ended = pebble->state_->process->TryWait();
    if (ended && *ended) {
      return Fail(fmt::format("pebble exited at start: {}", pebble->Log()));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(fmt::format("pebble did not answer within 60 s: {}", pebble->Log()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string Pebble::Origin() const { return fmt::format("https://127.0.0.1:{}", state_->port); }

std::string Pebble::DirectoryURL() const { return Origin() + "/dir"; }

int Pebble::port() const { return state_->port; }

const std::string& Pebble::RootPEM() const { return state_->root_pem; }

int64_t Pebble::pid() const { return state_->process ? state_->process->pid() : -1; }

Result<std::string> Pebble::Root(int index) const {
  return state_->Get(fmt::format("https://127.0.0.1:{}/roots/{}", state_->management_port, index));
}

Result<std::string> Pebble::Intermediate(int index) const {
  return state_->Get(
      fmt::format("https://127.0.0.1:{}/intermediates/{}", state_->management_port, index));
}

Result<std::string> Pebble::CertStatusBySerial(std::string_view serial_hex) const {
  return state_->Get(fmt::format("https://127.0.0.1:{}/cert-status-by-serial/{}",
                                 state_->management_port, serial_hex));
}

std::string Pebble::Log() const {
  std::string out;
  for (const char* name : {"/pebble.log", "/pebble.err"}) {
    std::ifstream in(state_->dir.path() + name);
    std::stringstream s;
    s << in.rdbuf();
    out += s.str();
  }
  return out;
}

void Pebble::Stop() {
  if (!state_->process || !state_->process->running()) return;
  (void)state_->process->Terminate();
  auto ended = state_->process->WaitFor(base::kSecond * 5);
  if (!ended || !*ended) {
    (void)state_->process->Kill();
    (void)state_->process->Wait();
  }
}

struct ChallTestSrv::State {
  platform::testing::TempDir dir;
  std::optional<platform::Process> process;
  int dns_port = 0;
  int management_port = 0;

  base::Status Post(std::string_view path, std::string_view host, std::string_view value) {
    std::string fqdn(host);
    if (!fqdn.ends_with('.')) fqdn += '.';
    base::json::Writer w;
    w.BeginObject();
    w.Key("host");
    w.String(fqdn);
    if (!value.empty()) {
      w.Key("value");
      w.String(value);
    }
    w.EndObject();
    httplib::Client client("127.0.0.1", management_port);
    auto res = client.Post(std::string(path), w.text(), "application/json");
    if (!res) return Fail(fmt::format("challtestsrv {} failed", path));
    if (res->status != 200)
      return Fail(fmt::format("challtestsrv {} answered {}", path, res->status));
    return base::Ok();
  }
};

ChallTestSrv::ChallTestSrv(std::unique_ptr<State> state) : state_(std::move(state)) {}

ChallTestSrv::~ChallTestSrv() { Stop(); }

Result<std::unique_ptr<ChallTestSrv>> ChallTestSrv::Start() {
  // As pebble's: the ports are named on the command line, picked free and released first, and a
  // start that found one taken is tried again on other ports.
  constexpr int kAttempts = 5;
  for (int attempt = 1;; attempt++) {
    auto srv = StartOnce();
    if (srv || attempt == kAttempts ||
        srv.error().message().find("address already in use") == std::string::npos) {
      return srv;
    }
  }
}

namespace {

// A query for "ready.test." A, which challtestsrv answers by default with 127.0.0.1.
constexpr std::string_view kReadyQuery{
    "\x52\x54\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
    "\x05ready\x04test\x00\x00\x01\x00\x01",
    28};

}  // namespace

Result<std::unique_ptr<ChallTestSrv>> ChallTestSrv::StartOnce() {
  auto state = std::make_unique<State>();
  auto dns = platform::testing::FreeLoopbackTCPPort();
  auto management = platform::testing::FreeLoopbackTCPPort();
  if (!dns || !management) return Fail("no free loopback port for challtestsrv");
  state->dns_port = *dns;
  state->management_port = *management;
  const std::string& dir = state->dir.path();
  auto process =
      platform::Process::Start({.program = "/usr/bin/pebble-challtestsrv",
                                .args = {"-dns01", fmt::format("127.0.0.1:{}", *dns), "-management",
                                         fmt::format("127.0.0.1:{}", *management), "-http01", "",
                                         "-https01", "", "-tlsalpn01", ""},
                                .working_directory = dir,
                                .stdout_path = dir + "/challtestsrv.log",
                                .stderr_path = dir + "/challtestsrv.err"});
  if (!process) return Fail(process.error());
  state->process = std::move(*process);
  std::unique_ptr<ChallTestSrv> srv(new ChallTestSrv(std::move(state)));
  auto log = [&srv] {
    std::string out;
    for (const char* name : {"/challtestsrv.log", "/challtestsrv.err"}) {
      std::ifstream in(srv->state_->dir.path() + name);
      std::stringstream s;
      s << in.rdbuf();
      out += s.str();
    }
    return out;
  };
  // challtestsrv does not exit when a port is taken: it says so and serves on without it, so a
  // start whose log says so is given up. Ready is when its management API answers and its DNS
  // server answers a query over UDP and over TCP, which a program that took a DNS port would not.
  const auto answers = [&srv](bool stream) {
    const std::string server = srv->DNSAddress();
    const auto any = [](std::string_view) { return true; };
    const base::Context ctx = base::Context::Background();
    return stream
               ? platform::ExchangeStream(ctx, server, kReadyQuery, base::kSecond, any).has_value()
               : platform::ExchangeDatagram(ctx, server, kReadyQuery, base::kSecond, any)
                     .has_value();
  };
  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (true) {
    if (const std::string said = log(); said.find("address already in use") != std::string::npos) {
      return Fail(fmt::format("challtestsrv could not listen: {}", said));
    }
    // Clearing a record that does not exist is harmless and proves the API answers.
    if (srv->ClearTXT("ready.test") && answers(false) && answers(true) &&
        log().find("address already in use") == std::string::npos) {
      return srv;
    }
    auto ended = srv->state_->process->TryWait();
    if (ended && *ended) return Fail(fmt::format("challtestsrv exited at start: {}", log()));
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(fmt::format("challtestsrv did not answer within 60 s: {}", log()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string ChallTestSrv::DNSAddress() const {
  return fmt::format("127.0.0.1:{}", state_->dns_port);
}

int64_t ChallTestSrv::pid() const { return state_->process ? state_->process->pid() : -1; }

base::Status ChallTestSrv::AddTXT(std::string_view host, std::string_view value) {
  return state_->Post("/set-txt", host, value);
}

base::Status ChallTestSrv::ClearTXT(std::string_view host) {
  return state_->Post("/clear-txt", host, "");
}

void ChallTestSrv::Stop() {
  if (!state_->process || !state_->process->running()) return;
  (void)state_->process->Terminate();
  auto ended = state_->process->WaitFor(base::kSecond * 5);
  if (!ended || !*ended) {
    (void)state_->process->Kill();
    (void)state_->process->Wait();
  }
}

}  // namespace corvane::testing
