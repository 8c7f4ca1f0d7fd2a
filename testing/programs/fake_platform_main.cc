// corvane-fake-platform: the fake platform of the tests as a program of its own, for the demo and
// for trying the agent by hand. It serves, over TLS on 127.0.0.1 with a test CA made at start-up:
// the key's identity and the agent routes a registered agent calls, for one fixed demo API key;
// one DNS-01 delegation per demo name (its credential route and its TXT API); and, in the same
// process, an authoritative DNS server that publishes the delegations' CNAME records and TXT
// values, for an ACME server's DNS-01 validation (pebble's -dnsserver).
//
// It prints one line per address and delegation, then "ready", and serves until it is asked to
// stop (SIGTERM or Ctrl-C), when it shuts down in order and exits 0.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "base/secret_buffer.h"
#include "base/strings.h"
#include "platform/random.h"
#include "platform/signals.h"
#include "testing/fake_delegation.h"
#include "testing/fake_dns.h"
#include "testing/fake_platform.h"
#include "testing/fake_private_ca.h"

namespace corvane::testing {
namespace {

constexpr std::string_view kUsage =
    R"(usage: corvane-fake-platform --api-key-file FILE --ca-file FILE [--dns-port PORT]
                             [--name NAME]... [--update-request ID=VERSION]

A stand-in for the Corvane platform on 127.0.0.1, for demonstrations and manual tests.

  --api-key-file FILE  the demo API key (first line of FILE) that the identity and agent routes
                       accept; any other key is answered 401
  --ca-file FILE       where the test CA of the API's TLS certificate is written (PEM)
  --dns-port PORT      the DNS server's port on 127.0.0.1 (default: one the system chooses);
                       53 where resolvers and the agent's DNS checks must find it
  --name NAME          a DNS-01 delegation for NAME (repeat for several names; default
                       www.demo.test and demo.test)
  --update-request ID=VERSION
                       the heartbeat answer carries this update request (ID a UUID; VERSION is
                       sent as given, so that malformed targets can be tried)
  --help               this text

Printed on standard output, one line each, then "ready":
  listening api=https://127.0.0.1:PORT
  listening dns=127.0.0.1:PORT
  delegation domain=NAME id=UUID api_base=URL cname_target=NAME
and, while serving, one line for each install-token exchange, report accepted and update
request status received:
  install-token-exchange
  report route=ROUTE body=BODY
  update-request-status id=ID body=BODY

Routes, under /api/v1 (X-Api-Key: the demo key):
  POST install-tokens/exchange                  any install token (X-Install-Token, no API key)
                                                is exchanged for the demo key
  GET  auth/me                                  the key's identity
  POST agents/heartbeat, agents/unregister
  GET  agents/branding                          the organization's branding (theme "default")
  POST checkins, checkins/start, renewals, renewals/enrich, internal-certs, crl-monitors/report
                                                reports, each accepted
  GET  trusted-cas/ignored.json                 the organization's ignored certificates (none)
  GET  private-cas/agent/all                    one private CA (a test root and an issuing CA
                                                made at start-up)
  POST private-cas/ID/issue                     a certificate of that CA for the request
  POST agents/dns-delegations/ID/credential     the delegation's credential
  GET, PUT, DELETE dns-delegations/ID/txt       the delegation's TXT values (X-Api-Key: its
                                                credential), published in DNS at its CNAME target
  POST agents/update-requests/ID/status         the status of the --update-request, accepted and
                                                printed
The DNS server answers authoritatively for each NAME (a zone of its own) and the delegation zone
dns01.corvane.test: the NS record of each zone and the address (127.0.0.1) of their server
ns.dns01.corvane.test, each NAME's "_acme-challenge." CNAME, the delegation targets and their
TXT values. SIGTERM or Ctrl-C stops the program (exit status 0).
)";

constexpr std::string_view kTenantID = "7a3c1e52-4f0b-4d8e-9a61-2b5d0c8e4f17";
constexpr std::string_view kOrganizationID = "0f6b2d94-8c1a-4e3f-b7d5-6a9e1c3f2b80";
constexpr std::string_view kKeyID = "5d2e8a41-9b3c-4f6e-a1d7-3c8b2e9f4a06";
// Where the delegation targets live: a zone of the fake DNS server of its own.
constexpr std::string_view kDelegationZone = "dns01.corvane.test";
// The name server of every zone the program serves: itself.
constexpr std::string_view kNameServer = "ns.dns01.corvane.test";
constexpr size_t kMaxKeyFileBytes = 4096;
constexpr std::string_view kVersionCharacters =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-+";

struct Options {
  std::string api_key_file;
  std::string ca_file;
  std::vector<std::string> names;
  uint16_t dns_port = 0;
  std::string update_request_id;  // lower case; empty without --update-request
  std::string update_request_version;
};

// The options, or nothing after printing why not (or the usage, for --help: `help` is set).
std::optional<Options> Parse(int argc, char** argv, bool& help) {
  Options options;
  help = false;
  for (int i = 1; i < argc; i++) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      help = true;
      return std::nullopt;
    }
    std::string* value = nullptr;
    std::string name_value;
    std::string port_value;
    std::string request_value;
    if (arg == "--api-key-file") {
      value = &options.api_key_file;
    } else if (arg == "--ca-file") {
      value = &options.ca_file;
    } else if (arg == "--name") {
      value = &name_value;
    } else if (arg == "--dns-port") {
      value = &port_value;
    } else if (arg == "--update-request") {
      value = &request_value;
    } else {
      std::fprintf(stderr, "corvane-fake-platform: unknown option %s (see --help)\n", argv[i]);
      return std::nullopt;
    }
    if (i + 1 >= argc || std::string_view(argv[i + 1]).empty()) {
      std::fprintf(stderr, "corvane-fake-platform: %s needs a value\n", argv[i]);
      return std::nullopt;
    }
    *value = argv[++i];
    if (value == &name_value) options.names.push_back(base::ToLowerASCII(name_value));
    if (value == &request_value) {
      // Only characters that need no escaping in JSON and in the printed lines.
      const size_t eq = request_value.find('=');
      const std::string id = base::ToLowerASCII(request_value.substr(0, eq));
      const std::string version = eq == std::string::npos ? "" : request_value.substr(eq + 1);
      if (id.size() != 36 || id.find_first_not_of("0123456789abcdef-") != std::string::npos ||
          version.empty() || version.size() > 64 ||
          version.find_first_not_of(kVersionCharacters) != std::string::npos) {
        std::fprintf(stderr, "corvane-fake-platform: --update-request %s is not ID=VERSION\n",
                     request_value.c_str());
        return std::nullopt;
      }
      options.update_request_id = id;
      options.update_request_version = version;
    }
    if (value == &port_value) {
      unsigned port = 0;
      const bool digits =
          port_value.size() <= 5 && port_value.find_first_not_of("0123456789") == std::string::npos;
      if (digits) port = static_cast<unsigned>(std::stoul(port_value));
      if (!digits || port == 0 || port > 65535) {
        std::fprintf(stderr, "corvane-fake-platform: --dns-port %s is not a port number\n",
                     port_value.c_str());
        return std::nullopt;
      }
      options.dns_port = static_cast<uint16_t>(port);
    }
  }
  if (options.api_key_file.empty() || options.ca_file.empty()) {
    std::fprintf(stderr, "corvane-fake-platform: --api-key-file and --ca-file are required\n");
    return std::nullopt;
  }
  if (options.names.empty()) options.names = {"www.demo.test", "demo.test"};
  for (const std::string& name : options.names) {
    // The name goes into DNS records and the printed lines: letters, digits, '-' and dots only.
    bool plain =
        name.size() <= 200 &&
        name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-.") == std::string::npos;
    for (size_t start = 0; plain && start <= name.size();) {
      const size_t dot = std::min(name.find('.', start), name.size());
      plain = dot > start && dot - start <= 63;  // a label of 1 to 63 characters
      start = dot + 1;
    }
    if (!plain) {
      std::fprintf(stderr, "corvane-fake-platform: --name %s is not a plain DNS name\n",
                   name.c_str());
      return std::nullopt;
    }
  }
  return options;
}

// The first line of the key file, without surrounding white space.
std::optional<base::SecretBuffer> ReadKey(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMaxKeyFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  std::optional<base::SecretBuffer> key;
  if (text.size() <= kMaxKeyFileBytes) {
    const std::string_view line =
        base::TrimSpace(std::string_view(text).substr(0, text.find('\n')));
    if (!line.empty()) key.emplace(line);
  }
  base::CleanseString(text);
  return key;
}

bool WriteText(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  return static_cast<bool>(out);
}

std::string RandomHex(size_t bytes) {
  std::vector<uint8_t> raw(bytes);
  if (!platform::RandomBytes(raw)) {
    std::fprintf(stderr, "corvane-fake-platform: no random source\n");
    std::exit(1);
  }
  return base::Hex(raw);
}

FakeAnswer JSON(int status, std::string body) {
  return FakeAnswer{.status = status, .body = std::move(body)};
}

const FakeAnswer& Unauthorized() {
  static const FakeAnswer answer = JSON(401, R"({"detail":"invalid API key"})");
  return answer;
}

struct Delegation {
  std::string domain;
  std::string id;
  std::string cname_target;
  std::unique_ptr<FakeDelegation> api;
};

class Server {
 public:
  Server(const Options& options, base::SecretBuffer key)
      : key_(std::move(key)),
        dns_(options.dns_port),
        update_request_id_(options.update_request_id),
        update_request_version_(options.update_request_version) {
    // Each zone's authoritative server is this one, as the agent's propagation checks find it:
    // the zone's NS record, then that server's address (they ask it on port 53).
    dns_.AddNS(kDelegationZone, kNameServer);
    dns_.AddA(kNameServer, "127.0.0.1");
    for (size_t i = 0; i < options.names.size(); i++) {
      const std::string& name = options.names[i];
      Delegation d;
      d.domain = name;
      // Fixed per position, so that a configuration written for the demo stays valid.
      d.id = fmt::format("5d1e0a3b-7c2f-4e96-8b14-{:012x}", i + 1);
      // The name under the delegation zone: unique per name, with labels no longer than its own.
      d.cname_target = fmt::format("{}.{}", name, kDelegationZone);
      d.api = std::make_unique<FakeDelegation>(
          platform_, FakeDelegationOptions{.id = d.id,
                                           .credential = "dlg_" + RandomHex(24),
                                           .cname_target = d.cname_target,
                                           .prefix = "/api/v1",
                                           .dns = &dns_});
      dns_.AddNS(name, kNameServer);
      dns_.AddCNAME("_acme-challenge." + name, d.cname_target);
      delegations_.push_back(std::move(d));
    }
    InstallRoutes();
  }

  void Print() const {
    std::printf("listening api=%s\n", platform_.Origin().c_str());
    std::printf("listening dns=%s\n", dns_.Address().c_str());
    for (const Delegation& d : delegations_) {
      std::printf("delegation domain=%s id=%s api_base=%s cname_target=%s\n", d.domain.c_str(),
                  d.id.c_str(), d.api->APIBase().c_str(), d.cname_target.c_str());
    }
    std::printf("ready\n");
    std::fflush(stdout);
  }

  const std::string& RootPEM() const { return platform_.RootPEM(); }

  // Stops serving before the routes' state goes away.
  void Stop() {
    platform_.Stop();
    dns_.Stop();
  }

 private:
  bool Authorized(const FakeRequest& request) const {
    // The header may be sent once only: two values would let a check and a use disagree.
    if (request.HeaderCount("X-Api-Key") != 1) return false;
    return base::SecretBuffer(request.Header("X-Api-Key")) == key_;
  }

  // Installs `answer` for `method` `path`, behind the demo key.
  void Route(std::string method, std::string path,
             std::function<FakeAnswer(const FakeRequest&)> answer) {
    platform_.Handle(std::move(method), "/api/v1/" + path,
                     [this, answer = std::move(answer)](const FakeRequest& request) {
                       return Authorized(request) ? answer(request) : Unauthorized();
                     });
  }

  void InstallRoutes() {
    Route("GET", "auth/me", [](const FakeRequest&) {
      return JSON(
          200,
          fmt::format(R"({{"tenant_id":"{}","all_organizations":false,"organization_ids":["{}"]}})",
                      kTenantID, kOrganizationID));
    });
    Route("POST", "agents/heartbeat", [this](const FakeRequest&) {
      if (update_request_id_.empty()) {
        return JSON(200, fmt::format(R"({{"organization_id":"{}"}})", kOrganizationID));
      }
      return JSON(200, fmt::format(R"({{"organization_id":"{}","update_request":{{"id":"{}",)"
                                   R"("target_version":"{}"}}}})",
                                   kOrganizationID, update_request_id_, update_request_version_));
    });
    if (!update_request_id_.empty()) {
      Route("POST", "agents/update-requests/" + update_request_id_ + "/status",
            [this](const FakeRequest& request) {
              // One line per body: the JSON the agent sends has no raw line breaks.
              std::printf("update-request-status id=%s body=%s\n", update_request_id_.c_str(),
                          request.body.c_str());
              std::fflush(stdout);
              return JSON(200, "{}");
            });
    }
    Route("GET", "agents/branding", [](const FakeRequest&) {
      return JSON(200,
                  fmt::format(R"({{"tenant_id":"{}","theme":"default","density":"comfortable"}})",
                              kTenantID));
    });
    Route("POST", "agents/unregister",
          [](const FakeRequest&) { return FakeAnswer{.status = 204, .body = ""}; });
    for (std::string_view report : {"checkins", "checkins/start", "renewals", "renewals/enrich",
                                    "internal-certs", "crl-monitors/report"}) {
      Route("POST", std::string(report), [report](const FakeRequest& request) {
        // Printed before the answer leaves, so that a reader who sees the answer arrive finds the
        // line; the body is the agent's compact JSON, without raw line breaks.
        std::printf("report route=%.*s body=%s\n", static_cast<int>(report.size()), report.data(),
                    request.body.c_str());
        std::fflush(stdout);
        return JSON(200, "{}");
      });
    }
    Route("GET", "trusted-cas/ignored.json", [](const FakeRequest&) { return JSON(200, "[]"); });
    Route("GET", "private-cas/agent/all", [this](const FakeRequest&) {
      return JSON(200, "[" + private_ca_.RecordJSON() + "]");
    });
    Route("POST", "private-cas/" + base::ToLowerASCII(private_ca_.options().id) + "/issue",
          [this](const FakeRequest& request) { return private_ca_.Issue(request); });
    // The exchange carries the install token instead of an API key.
    platform_.Handle(
        "POST", "/api/v1/install-tokens/exchange",
        [this](const FakeRequest& request) -> FakeAnswer {
          if (request.HeaderCount("X-Install-Token") != 1 ||
              request.HeaderCount("X-Api-Key") != 0) {
            return Unauthorized();
          }
          // Counted by the tests that check that a token is never spent twice.
          std::printf("install-token-exchange\n");
          std::fflush(stdout);
          return JSON(200, fmt::format(R"({{"api_key":"{}","key_id":"{}","organization_id":"{}",)"
                                       R"("organization_slug":"demo"}})",
                                       key_.view(), kKeyID, kOrganizationID));
        });
    for (const Delegation& d : delegations_) {
      const FakeDelegation* api = d.api.get();
      Route("POST", "agents/dns-delegations/" + d.id + "/credential", [api](const FakeRequest&) {
        return JSON(
            200, fmt::format(R"({{"delegation_id":"{}","cname_target":"{}","secret":"{}",)"
                             R"("issued_at":"{}"}})",
                             api->options().id, api->options().cname_target,
                             api->options().credential, base::SystemClock().Now().FormatSeconds()));
      });
    }
  }

  // Declared before the platform, which is destroyed first: its route handlers use them until
  // it has stopped.
  base::SecretBuffer key_;
  FakeDNS dns_;
  const std::string update_request_id_;
  const std::string update_request_version_;
  std::vector<Delegation> delegations_;
  FakePrivateCA private_ca_{{.now = base::SystemClock().Now()}};
  FakePlatform platform_{{.keep_requests = false}};
};

int Main(int argc, char** argv) {
  bool help = false;
  std::optional<Options> options = Parse(argc, argv, help);
  if (help) {
    std::fputs(kUsage.data(), stdout);
    return 0;
  }
  if (!options) return 2;
  std::optional<base::SecretBuffer> key = ReadKey(options->api_key_file);
  if (!key) {
    std::fprintf(stderr, "corvane-fake-platform: %s holds no API key (or cannot be read)\n",
                 options->api_key_file.c_str());
    return 2;
  }
  // Before any server thread starts, so that every thread inherits it and only the wait below
  // receives the request.
  if (auto held = platform::HoldTerminationRequests(); !held) {
    std::fprintf(stderr, "corvane-fake-platform: %s\n", held.error().what());
    return 1;
  }
  std::unique_ptr<Server> started;
  try {
    started = std::make_unique<Server>(*options, std::move(*key));
  } catch (const std::exception& e) {
    // The DNS server's port was taken (it is chosen freely unless --dns-port names it).
    std::fprintf(stderr, "corvane-fake-platform: cannot serve DNS on 127.0.0.1:%u: %s\n",
                 unsigned{options->dns_port}, e.what());
    return 1;
  }
  Server& server = *started;
  if (!WriteText(options->ca_file, server.RootPEM())) {
    std::fprintf(stderr, "corvane-fake-platform: cannot write %s\n", options->ca_file.c_str());
    return 1;
  }
  server.Print();
  base::Result<std::string> request = platform::WaitForTerminationRequest();
  if (!request) {
    std::fprintf(stderr, "corvane-fake-platform: %s\n", request.error().what());
    return 1;
  }
  std::fprintf(stderr, "corvane-fake-platform: stopping (%s)\n", request->c_str());
  server.Stop();
  return 0;
}

}  // namespace
}  // namespace corvane::testing

int main(int argc, char** argv) { return corvane::testing::Main(argc, argv); }
