// The fixture of an issuance test: an engine over a temporary data directory and a DNS-01
// provider that publishes through the delegation of a DNS01World (testing/dns01_world.h), whose
// fake DNS server shows the published values (and is the one pebble validates against). The ACME
// server is the test's: pebble or the fake ACME server.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "acmeengine/engine.h"
#include "acmeengine/engine_test_util.h"
#include "dns01/lookup.h"
#include "dns01/provider.h"
#include "platform/http_client.h"
#include "testing/dns01_world.h"

namespace corvane::acmeengine::testing {

using ::corvane::testing::HurriedClock;
using ::corvane::testing::kDelegationCredential;
using ::corvane::testing::kDelegationID;
using ::corvane::testing::kDelegationTarget;
using ::corvane::testing::kDomain;
using ::corvane::testing::kNameServerAddress;

class IssuanceFixture : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    auto client = world_.PlatformClient("1.2.3");
    ASSERT_TRUE(client.has_value()) << client.error().message();
    provider_.Client = std::move(*client);
    provider_.Secrets = &*secrets_;
    provider_.Files = files_.get();
    provider_.clock = &hurried_;
    const dns01::DNSLookup lookup = world_.Lookup();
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

  config::Delegation Delegation() const { return world_.Delegation(); }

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
  // Declared before the provider: destroyed after the client's pooled connections.
  ::corvane::testing::DNS01World world_;
  ::corvane::testing::FakeDNS& dns_ = world_.dns;
  ::corvane::testing::FakePlatform& platform_ = world_.platform;
  ::corvane::testing::FakeDelegation& delegation_ = world_.delegation;
  dns01::Provider provider_;
  // Replaces the propagation check's TXT lookup when set.
  dns01::Provider::CheckTXTFunc txt_override_;
  std::mutex events_mu_;
  std::vector<std::string> events_;  // guarded by events_mu_
};

}  // namespace corvane::acmeengine::testing
