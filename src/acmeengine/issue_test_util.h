// The world of an issuance test: an engine over a temporary data directory, a DNS-01 provider
// that publishes through the fake platform's delegation routes, and a fake authoritative DNS
// server that shows the published values (and that pebble validates against). The ACME server is
// the test's: pebble or the fake ACME server.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "acmeengine/engine.h"
#include "acmeengine/engine_test_util.h"
#include "dns01/lookup.h"
#include "dns01/provider.h"
#include "platform/http_client.h"
#include "testing/fake_delegation.h"
#include "testing/fake_dns.h"
#include "testing/fake_platform.h"

namespace corvane::acmeengine::testing {

// The wall clock, whose waits pass at once in the clock's own time (they advance it) and take at
// most a few milliseconds of real time, so that a peer working in real time makes progress while
// the engine polls it. The fixed waits of an issuance (order polls, propagation checks) cost no
// real time; Waited() tells how much of the clock's time they took.
class HurriedClock final : public base::Clock {
 public:
  base::Time Now() const override {
    std::lock_guard lock(mu_);
    return base::Time::FromChrono(std::chrono::system_clock::now()).Add(ahead_);
  }
  base::Status Sleep(const base::Context& ctx, base::Duration d) override {
    if (base::Status s = ctx.Err(); !s) return s;
    if (d <= base::Duration()) return base::Ok();
    ctx.WaitFor(std::min(d, base::Duration(5'000'000)));
    if (base::Status s = ctx.Err(); !s) return s;
    std::lock_guard lock(mu_);
    ahead_ += d;
    waited_ += d;
    return base::Ok();
  }
  base::Duration Waited() const {
    std::lock_guard lock(mu_);
    return waited_;
  }

 private:
  mutable std::mutex mu_;
  base::Duration ahead_{};   // guarded by mu_
  base::Duration waited_{};  // guarded by mu_
};

inline constexpr char kDelegationID[] = "3f2b8c1e-9d4a-4c6b-8e2f-1a2b3c4d5e6f";
inline constexpr char kDelegationCredential[] = "delegation-secret-key";
inline constexpr char kDelegationTarget[] = "abc.dns01.example.net";
inline constexpr char kDomain[] = "example.org";
// The address under which the fake DNS server is announced as the zones' name server.
inline constexpr char kNameServerAddress[] = "192.0.2.1";

class IssuanceFixture : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    dns_.AddNS(kDomain, "ns.example.net");
    dns_.AddNS("dns01.example.net", "ns.example.net");
    dns_.AddA("ns.example.net", kNameServerAddress);
    dns_.AddCNAME(std::string("_acme-challenge.") + kDomain, kDelegationTarget);

    auto http =
        platform::NewHttpClient({.extra_roots_pem = platform_.RootPEM(), .only_extra_roots = true});
    ASSERT_TRUE(http.has_value());
    provider_.Client =
        cloud::Client{.HTTP = std::shared_ptr<platform::HttpClient>(std::move(*http)),
                      .Version = "1.2.3",
                      .jitter = [](int64_t) { return int64_t{0}; }};
    provider_.Secrets = &*secrets_;
    provider_.Files = files_.get();
    provider_.clock = &hurried_;
    dns01::DNSLookup lookup;
    lookup.Servers = {dns_.Address()};
    const std::string address = dns_.Address();
    lookup.Exchange = [address](const base::Context& ctx, const dns01::Message& query,
                                std::string_view server) {
      return dns01::NetworkExchange(
          ctx, query, server == std::string(kNameServerAddress) + ":53" ? address : server);
    };
    provider_.LookupCNAME = [lookup](const base::Context& ctx, std::string_view name) {
      return lookup.CNAME(ctx, name);
    };
    provider_.CheckTXT = [this, lookup](const base::Context& ctx, std::string_view name,
                                        std::string_view value) -> base::Status {
      if (txt_override_) return txt_override_(ctx, name, value);
      return lookup.TXT(ctx, name, value);
    };
    const config::Delegation delegation = Delegation();
    PutSecret(dns01::SecretRef(delegation), kDelegationCredential);
    provider_.SetDelegations({delegation});
  }

  void TearDown() override {
    engine_.reset();
    provider_.Client.HTTP.reset();
  }

  config::Delegation Delegation() const {
    return {kDelegationID, kDomain, delegation_.APIBase(), kDelegationTarget};
  }

  // Rebuilds the engine to talk to an ACME server whose listener certificate comes from
  // `root_pem`, with the DNS-01 provider and the hurried clock.
  void UseCA(const std::string& root_pem) {
    auto http = platform::NewHttpClient({.extra_roots_pem = root_pem, .only_extra_roots = true});
    ASSERT_TRUE(http.has_value()) << http.error().message();
    EngineOptions o = engine_->options();
    o.HTTP = std::shared_ptr<platform::HttpClient>(std::move(*http));
    o.DNS = &provider_;
    o.Clock = &hurried_;
    engine_ = std::make_unique<Engine>(std::move(o));
  }

  static config::Account Account(std::string directory) {
    config::Account a;
    a.id = "main";
    a.directory = std::move(directory);
    a.email = "ops@example.org";
    a.terms_agreed = true;
    return a;
  }
  static config::Certificate Certificate(std::vector<std::string> domains = {kDomain},
                                         std::string key_type = "ec256") {
    config::Certificate c;
    c.id = "web";
    c.account_id = "main";
    c.domains = std::move(domains);
    c.key_type = std::move(key_type);
    c.enabled = true;
    return c;
  }

  Outcome Issue(const config::Certificate& c, const config::Account& a, IssueOptions o = {}) {
    o.Progress = [this](const ProgressEvent& e) {
      std::lock_guard lock(events_mu_);
      events_.push_back(e.Type);
    };
    return engine_->IssueWithOptions(base::Context::Background(), c, a, o);
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(events_mu_);
    return events_;
  }
  static std::string Error(const Outcome& o) { return o.status ? "" : o.status.error().message(); }

  HurriedClock hurried_;
  ::corvane::testing::FakeDNS dns_;
  // Declared before the provider: destroyed after the client's pooled connections.
  ::corvane::testing::FakePlatform platform_;
  ::corvane::testing::FakeDelegation delegation_{platform_,
                                                 {.id = kDelegationID,
                                                  .credential = kDelegationCredential,
                                                  .cname_target = kDelegationTarget,
                                                  .dns = &dns_}};
  dns01::Provider provider_;
  // Replaces the propagation check's TXT lookup when set.
  dns01::Provider::CheckTXTFunc txt_override_;
  std::mutex events_mu_;
  std::vector<std::string> events_;  // guarded by events_mu_
};

}  // namespace corvane::acmeengine::testing
