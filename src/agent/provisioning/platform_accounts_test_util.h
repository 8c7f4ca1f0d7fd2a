// Test support for the organization ACME accounts: the provisioning fixture with the fake
// platform's account route, listed accounts as the platform writes them, and helpers that read,
// sync, bind the cache to the current connection and give the assignments seam its consent.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/agent.h"
#include "agent/provisioning/platform_accounts.h"
#include "agent/provisioning/private_ca_cache.h"
#include "agent/provisioning/provisioning_test_util.h"
#include "config/eab.h"

namespace corvane::agent::testing {

inline constexpr std::string_view kAccountsPath = "/api/v1/acme-accounts/agent/all";
inline constexpr char kDirectoryA[] = "https://ca-a.example.com/directory";
inline constexpr char kDirectoryB[] = "https://ca-b.example.com/directory";
// An EAB HMAC key as a CA hands it out (base64url of 48 bytes).
inline constexpr char kHMAC[] = "zWNDZM6eQGHWpSRTPal5eIUYFTu7EajVIoguysqZ9wG44nMEtx3MUAsUDkMTQ12W";
inline constexpr char kOtherHMAC[] =
    "HjudV5qnbreN-n9WyFSH-t4HHuJWsOkoBRVq3zqRpOgKcd1G6pMOJ8kiQkuakW9u";

// One account as the platform lists it.
struct Listed {
  std::string id;
  std::string name = "";
  std::string directory = kDirectoryA;
  std::string email = "pki@example.com";
  std::string eab_key_id = "";
  std::string eab_hmac = "";

  std::string JSON() const {
    std::string out = R"({"id":")" + id + R"(","name":")" + name + R"(","directory":")" +
                      directory + R"(","email":")" + email + R"(","terms_agreed":true)";
    if (!eab_key_id.empty()) {
      out += R"(,"eab_key_id":")" + eab_key_id + R"(","eab_hmac":")" + eab_hmac + R"(")";
    }
    return out + "}";
  }
  // The configuration account it becomes.
  config::Account Account() const {
    return {.id = id,
            .name = name,
            .directory = directory,
            .email = email,
            .terms_agreed = true,
            .eab_key_id = eab_key_id,
            .source = "platform"};
  }
};

// The test's simulated time for the platform client, whose retry waits pass at once: a reading
// that the client retries costs neither simulated nor real time.
class NoWaitClock final : public base::Clock {
 public:
  explicit NoWaitClock(base::Clock& time) : time_(time) {}
  base::Time Now() const override { return time_.Now(); }
  base::Status Sleep(const base::Context& ctx, base::Duration) override { return ctx.Err(); }

 private:
  base::Clock& time_;
};

class PlatformAccountsFixture : public ProvisioningFixture {
 protected:
  void SetUp() override {
    ProvisioningFixture::SetUp();
    if (HasFatalFailure()) return;
    agent_->Cloud.clock = &cloudClock_;
  }
  void Reopen() {
    ProvisioningFixture::Reopen();
    if (agent_) agent_->Cloud.clock = &cloudClock_;
  }

  // The account route answers these accounts.
  void Offer(const std::vector<Listed>& accounts) {
    std::string body = "[";
    for (const Listed& account : accounts) {
      if (body.size() > 1) body += ",";
      body += account.JSON();
    }
    platform_.Answer("GET", std::string(kAccountsPath), {.body = body + "]"});
  }
  size_t Readings() { return platform_.Requests("GET", kAccountsPath).size(); }

  base::Result<std::vector<cloud::PlatformACMEAccount>> Fetch() {
    return fetchPlatformAccounts(*agent_, base::Context::Background(), agent_->Config());
  }
  // A sync as the assignment cycle runs it, under `work`.
  void Sync() {
    std::lock_guard held(agent_->work);
    syncPlatformAccounts(*agent_, base::Context::Background(), agent_->Config());
  }
  void MaybeSync() {
    std::lock_guard held(agent_->work);
    maybeSyncPlatformAccounts(*agent_, base::Context::Background(), agent_->Config());
  }
  platformAccountsCache Cache() {
    std::lock_guard lock(agent_->mu);
    return agent_->platformAccounts.cache;
  }
  // Puts a cache with `status` and `accounts` bound to the current connection.
  void Bind(std::string status, std::vector<config::Account> accounts) {
    const config::Config config = agent_->Config();
    std::lock_guard lock(agent_->mu);
    auto owner = privateCAOwnerLocked(*agent_, config);
    ASSERT_TRUE(owner.has_value());
    agent_->platformAccounts.cache =
        platformAccountsCache{.APIBase = config.api_base,
                              .Owner = *owner,
                              .Status = std::move(status),
                              .CheckedAt = clock_.Now(),
                              .NextSync = clock_.Now().Add(base::kHour),
                              .Accounts = std::move(accounts)};
  }
  // The assignment cache is bound to the organization and the local policy auto-applies to it.
  void Consent() {
    AssignmentsView view;
    view.bound = true;
    view.organization_id = std::string(kOrganization);
    assignments_->Set(std::move(view));
    Configure([&](config::Config& c) {
      c.dashboard_assignments =
          config::DashboardAssignmentPolicy{.auto_apply = true,
                                            .organization_id = std::string(kOrganization),
                                            .api_base = platform_.Origin()};
    });
  }
  void LockConfiguration() {
    std::lock_guard lock(agent_->mu);
    agent_->configLockCache.state.locked = true;
    agent_->configLockCache.known = true;
    agent_->configLockCache.readAt = clock_.Now();
  }
  // The stored EAB key of `account`, or "" when none is stored.
  std::string StoredEAB(const config::Account& account) {
    auto ref = config::EABSecretRef(account);
    EXPECT_TRUE(ref.has_value());
    if (!ref) return "";
    auto stored = agent_->Secrets->Get(*ref);
    if (!stored) return "";
    return std::string(stored->view());
  }
  bool HasSecret(std::string_view ref) {
    auto stored = agent_->Secrets->Get(ref);
    return stored.has_value();
  }
  bool HasFile(std::string_view name) {
    return agent_->Files->Read(name, int64_t{1} << 20).has_value();
  }

  NoWaitClock cloudClock_{clock_};
};

}  // namespace corvane::agent::testing
