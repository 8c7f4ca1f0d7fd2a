// Test support for the private CA offer: the provisioning fixture with a private CA of the fake
// platform, a certificate store root of the test's own, and helpers that probe, read the cache and
// bind a cache to the current connection.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/agent.h"
#include "agent/provisioning/private_ca_cache.h"
#include "agent/provisioning/provisioning_test_util.h"
#include "base/json/bind.h"
#include "platform/process.h"
#include "platform/test_support.h"
#include "testing/fake_private_ca.h"

namespace corvane::agent::testing {

// A Private CA that is being retired, beside the active one of the fixtures.
inline constexpr std::string_view kRetiringID = "9b1e2c3d-4f5a-4b6c-8d7e-0f1a2b3c4d5e";

class PrivateCAFixture : public ProvisioningFixture {
 protected:
  void SetUp() override {
    ProvisioningFixture::SetUp();
    if (HasFatalFailure()) return;
    std::lock_guard lock(agent_->mu);
    agent_->privateCA.store.root = stores_.Join("stores");
  }

  // The CA record the fake publishes for `ca`, as the platform client reads it.
  static privateca::CA Record(const corvane::testing::FakePrivateCA& ca) {
    privateca::CA record;
    EXPECT_TRUE(base::json::DecodeLenient(ca.RecordJSON(), record));
    EXPECT_TRUE(record.Validate());
    return record;
  }
  // The list route answers these CAs.
  void Offer(const std::vector<const corvane::testing::FakePrivateCA*>& cas) {
    std::string body = "[";
    for (const auto* ca : cas) {
      if (body.size() > 1) body += ",";
      body += ca->RecordJSON();
    }
    platform_.Answer("GET", std::string(kListPath), {.body = body + "]"});
  }
  size_t ListRequests() { return platform_.Requests("GET", kListPath).size(); }

  PrivateCAProbe Probe(bool manual = false) {
    return probePrivateCA(*agent_, base::Context::Background(), agent_->Config(), manual);
  }
  privateCACache Cache() {
    std::lock_guard lock(agent_->mu);
    return agent_->privateCA.cache;
  }
  PrivateCAStatus View() {
    const config::Config config = agent_->Config();
    std::lock_guard lock(agent_->mu);
    return privateCAStatusLocked(*agent_, config);
  }
  // Puts `cas` into the cache as an "available" offer bound to the current connection.
  void BindOffer(std::vector<privateca::CA> cas) {
    const config::Config config = agent_->Config();
    std::lock_guard lock(agent_->mu);
    auto owner = privateCAOwnerLocked(*agent_, config);
    ASSERT_TRUE(owner.has_value());
    agent_->privateCA.cache = privateCACache{.APIBase = config.api_base,
                                             .Owner = *owner,
                                             .Status = std::string(kOfferAvailable),
                                             .CheckedAt = clock_.Now(),
                                             .NextProbe = clock_.Now().Add(base::kHour),
                                             .CAs = std::move(cas)};
  }
  // Stores another platform API key for the configured API base.
  void ChangeKey(std::string_view key) {
    ASSERT_TRUE(
        agent_->Secrets->Put(cloudCredentialRef(platform_.Origin()), base::SecretBuffer(key)));
  }
  std::string StoreRoot() { return stores_.Join("stores"); }
  // The SHA-256 fingerprint (lower-case hex) that `openssl x509` reads from the DER file of the
  // certificate with `thumbprint` in LocalMachine\Root.
  std::string OpenSSLFingerprint(std::string_view thumbprint) {
    const std::string out = stores_.Join("openssl.out");
    auto p = platform::Process::Start(
        {.program = "/usr/bin/openssl",
         .args = {"x509", "-inform", "DER", "-in",
                  StoreRoot() + "/LocalMachine/Root/" + std::string(thumbprint) + ".cer", "-noout",
                  "-fingerprint", "-sha256"},
         .stdout_path = out});
    EXPECT_TRUE(p.has_value());
    if (!p) return "";
    auto status = p->Wait();
    EXPECT_TRUE(status && status->exited && status->code == 0);
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    // "sha256 Fingerprint=AB:CD:..."
    const std::string printed = text.str();
    std::string hex;
    for (char ch : printed.substr(printed.find('=') + 1)) {
      if (std::isxdigit(static_cast<unsigned char>(ch))) {
        hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
      }
    }
    return hex;
  }

  static constexpr std::string_view kListPath = "/api/v1/private-cas/agent/all";

  platform::testing::TempDir stores_;
  corvane::testing::FakePrivateCA ca_{{.now = base::Time::Date(2026, 3, 1)}};
};

}  // namespace corvane::agent::testing
