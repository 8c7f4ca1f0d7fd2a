// The organization's ACME accounts that the platform provisions: read from the platform into a
// cache bound to the connection that read it ("platform-acme-accounts.json"), merged into the
// configuration as accounts of source "platform" when the local auto-apply policy for dashboard
// assignments consents and the configuration lock is off, with their EAB keys in the secret
// store. What a removed or changed account leaves behind (EAB secret, account key, registration
// file) is cleaned up; an account a certificate still uses is kept.
//
// The cache and its gates live in the Agent's `platformAccounts` (components.h), guarded by `mu`.
// `mu` is never held across the platform request, the configuration-lock reading or the removal
// of secrets and files. "Locked" operations need the caller to hold it; the others take it
// themselves where they need it and must be called without it. The sync runs under `work`.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/core/seams.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json/bind.h"
#include "base/time.h"
#include "cloud/acme_accounts.h"
#include "config/config.h"

namespace corvane::agent {

class Agent;

inline constexpr std::string_view kPlatformAccountsCacheFile = "platform-acme-accounts.json";
inline constexpr size_t kMaxPlatformAccountsCacheBytes = 262144;
// The route whose answers note the platform's approval of this agent.
inline constexpr std::string_view kPlatformAccountsRoute = "acme-accounts/agent/all";
// The text of every operation that needs a platform connection the configuration lacks.
inline constexpr std::string_view kNotConnected =
    "the agent is not connected to a Corvane platform";

// The "platform_acme_accounts" block of the status document.
struct PlatformAccountsStatus {
  std::string Status = "unknown";
  std::string Detail{};
  bool AutoSync = false;
  int64_t Listed = 0;
  int64_t Synced = 0;
  base::Time CheckedAt{};
  base::Time NextSync{};

  static const base::json::Table<PlatformAccountsStatus>& JsonTable();
};

// One entry of a merge of the listed accounts into the configured ones. Kinds: "added",
// "updated", "removed", "kept", "directory-kept", "collision".
struct platformAccountChange {
  std::string Kind{};
  config::Account Account{};   // the account concerned (the listed one where there is one)
  config::Account Previous{};  // the configured account before, for "updated" and "directory-kept"
  std::string Certificate{};  // the certificate that keeps the account, "kept" and "directory-kept"

  // The change as one log and event text.
  std::string message() const;
};

// Restores the cache at start; a missing file leaves it empty, an unreadable or invalid one too
// with a warning. A restored cache is due at once. Called by Open before the Agent is shared.
void loadPlatformAccountsCache(Agent& agent);
// Writes the cache; an encoding over 256 KiB is refused.
base::Status savePlatformAccountsCacheLocked(Agent& agent);
// Forgets the cache with its gates and file, the sealing key and the cached capability document.
void resetPlatformAccountsLocked(Agent& agent);

bool platformAccountsBoundLocked(Agent& agent, const config::Config& config);
bool platformAccountsConsentLocked(Agent& agent, const config::Config& config);
bool platformAccountsTransientLocked(Agent& agent, const config::Config& config);
config::Config platformAccountsViewLocked(Agent& agent, const config::Config& config);
bool assignmentsNeedPlatformAccounts(Agent& agent, base::Time now, const config::Config& config,
                                     const std::vector<assignments::Assignment>& list);

// The assignment cycle's step: a sync when one is due and the connection allows it.
void maybeSyncPlatformAccounts(Agent& agent, const base::Context& ctx,
                               const config::Config& config);
// One reading into the cache; the listed accounts or the platform's error.
base::Result<std::vector<cloud::PlatformACMEAccount>> fetchPlatformAccounts(
    Agent& agent, const base::Context& ctx, const config::Config& config);
// One reading, applied with consent and no lock; otherwise only the notice that changes are held.
void syncPlatformAccounts(Agent& agent, const base::Context& ctx, const config::Config& config);
// Logs `message` at info level unless it repeats the last notice.
void platformAccountsNotice(Agent& agent, std::string_view message);

// The configured accounts after taking in the listed ones, and the changes, in order.
std::pair<std::vector<config::Account>, std::vector<platformAccountChange>> mergePlatformAccounts(
    const config::Config& config, const std::vector<config::Account>& listed);
// Stores the EAB key of `account` under EABSecretRef, only when it differs from the stored one.
base::Status storePlatformEAB(Agent& agent, const base::SecretBuffer& hmac,
                              const config::Account& account);
// Removes what `previous` leaves behind when it is gone (`next` null) or changed into `next`.
void forgetPlatformAccount(Agent& agent, const config::Account& previous,
                           const config::Account* next);
// Merges the listed accounts into the running configuration and applies it. Caller holds
// `work`, not `mu`.
base::Status applyPlatformAccounts(Agent& agent,
                                   const std::vector<cloud::PlatformACMEAccount>& listed);

Provisioning::AccountForApproval platformAccountForApproval(Agent& agent, const base::Context& ctx,
                                                            const config::Config& config,
                                                            std::string_view account_id);

std::string platformAccountsSignalLocked(Agent& agent, const config::Config& config,
                                         const cloud::HeartbeatResponse& answer);
PlatformAccountsStatus platformAccountsStatusLocked(Agent& agent, const config::Config& config);
// Makes the next sync due at once. Caller holds `mu`.
void makeAccountSyncDueLocked(Agent& agent);

}  // namespace corvane::agent
