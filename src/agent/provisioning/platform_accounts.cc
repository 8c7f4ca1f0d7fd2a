/*
 * Keeps a cached copy of the platform's ACME account list and merges it into the configuration.
 * The cache belongs to one API base and one owner; when either differs, readers treat it as
 * absent. A due cycle goes from the gate check through one platform reading into the cache, then
 * to a merge that either applies or only reports what is held back. Heartbeat digests and
 * approvals can ask for a reading between cycles. EAB keys are stored before the configuration
 * that needs them, and leftovers of old accounts are removed only after the new configuration has
 * been applied.
 */
#include "agent/provisioning/platform_accounts.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "acmeengine/account.h"
#include "agent/connection/credential_custody.h"
#include "agent/core/agent.h"
#include "agent/provisioning/private_ca_cache.h"
#include "agent/provisioning/sealing_key.h"
#include "base/format.h"
#include "base/strings.h"
#include "cloud/errors.h"
#include "config/accessors.h"
#include "config/assignment_policy.h"
#include "config/eab.h"
#include "config/identifiers.h"
#include "config/validate.h"
#include "safeio/store.h"
#include "schedule/window.h"

namespace corvane::agent {
namespace {

namespace json = base::json;

constexpr base::Duration kReadDeadline = std::chrono::seconds(30);
constexpr base::Duration kOnDemandGap = std::chrono::seconds(60);
constexpr base::Duration kLockReadingAge = std::chrono::seconds(60);
constexpr base::Duration kRegularSync = std::chrono::hours(1);
// Width of the window after the regular hour: a reading at 12:00 puts the next one between 13:00
// and 13:05.
constexpr base::Duration kSyncSpread = std::chrono::minutes(5);
constexpr base::Duration kPendingSync = std::chrono::minutes(15);
// Floor and, below, ceiling for the wait after a failed reading. A Retry-After from the platform
// may go beyond the ceiling but cannot undercut the floor.
constexpr base::Duration kSyncEarliestRetry = std::chrono::minutes(5);
constexpr base::Duration kSyncLatestRetry = std::chrono::hours(1);
constexpr base::Duration kApplyRetry = std::chrono::minutes(1);

// These status words are written to the cache file and to the status document, so changing one
// also changes how an existing cache file is understood.
constexpr std::string_view kAvailable = "available";
constexpr std::string_view kPending = "pending";
constexpr std::string_view kUnsupported = "unsupported";
constexpr std::string_view kError = "error";

constexpr std::string_view kPlatformSource = "platform";
constexpr std::string_view kChangeEvent = "platform-acme-account";

// The HMAC is not part of the comparison, only the key ID. A new HMAC under an unchanged key ID is
// therefore no "updated" change and reaches the secret store through storePlatformEAB alone.
bool sameAccount(const config::Account& a, const config::Account& b) {
  return a.id == b.id && a.name == b.name && a.directory == b.directory && a.email == b.email &&
         a.terms_agreed == b.terms_agreed && a.eab_key_id == b.eab_key_id && a.source == b.source;
}

// Tells the kinds that alter the account list from "kept", "directory-kept" and "collision", which
// leave the configured account as it was and only lead to a notice. A merge with none of the
// writing kinds does not touch the configuration.
bool writes(const platformAccountChange& change) {
  return change.Kind == "added" || change.Kind == "updated" || change.Kind == "removed";
}

// Guards what is taken from disk: a cached account can enter the view used for assignments, so it
// must carry the "org-" prefix, the platform source and an HTTPS directory.
bool validCachedAccount(const config::Account& account) {
  return config::ValidID(account.id) && account.id.starts_with("org-") &&
         account.source == kPlatformSource && config::HTTPS(account.directory).has_value();
}

std::vector<config::Account> converted(const std::vector<cloud::PlatformACMEAccount>& listed) {
  std::vector<config::Account> out;
  out.reserve(listed.size());
  for (const cloud::PlatformACMEAccount& account : listed) out.push_back(account.Account());
  return out;
}

// The spread regular sync time after a reading at `t`.
base::Time hourlyWindow(std::string_view host, base::Time t) {
  // The host name is part of the key given to the scheduler. If no window can be computed, the
  // next reading falls exactly one hour after `t`.
  const base::Time start = t.Add(kRegularSync);
  return schedule::Window(std::string(host) + "acme-accounts", start, start.Add(kSyncSpread))
      .value_or(start);
}

// The next reading after a failed one: the back-off between 5 min and 1 h, unless the platform
// asked for a later time.
base::Time retryTime(std::string_view host, int64_t attempts, base::Time t,
                     const cloud::HTTPError* http) {
  const base::Time backoff =
      schedule::Retry(std::string(host) + "acme-accounts", attempts, t, base::Duration{});
  // Clamps the back-off to between 5 minutes and 1 hour after `t`: a computed wait of 90 seconds
  // becomes 5 minutes, one of 3 hours becomes 1 hour.
  base::Time next = std::min(std::max(backoff, t.Add(kSyncEarliestRetry)), t.Add(kSyncLatestRetry));
  if (http != nullptr && http->RetryAfter > base::Duration{}) {
    // Applied after the clamp, so a requested 2 hours wins over the 1 hour ceiling, while a
    // requested 1 minute changes nothing.
    const base::Time asked = t.Add(http->RetryAfter);
    if (asked.After(next)) next = asked;
  }
  return next;
}

// Called only when the status or the binding of the cache changed, which keeps a lasting outage
// from logging a warning at every retry.
void logOffer(Agent& agent, const platformAccountsCache& next) {
  if (next.Status == kPending) {
    agent.Log.Info("Organization ACME accounts are read once an administrator approves this agent");
  } else if (next.Status == kAvailable) {
    agent.Log.Info("Organization ACME accounts are available from the platform",
                   {{"accounts", static_cast<int64_t>(next.Accounts.size())}});
  } else if (next.Status == kUnsupported) {
    agent.Log.Info("The platform does not offer organization ACME accounts to this agent",
                   {{"detail", next.Detail}});
  } else {
    agent.Log.Warn("Organization ACME accounts could not be read; retrying later",
                   {{"error", next.Detail}});
  }
}

// The first certificate (enabled or not) that issues from ACME with account `id`.
const config::Certificate* accountUser(const config::Config& config, std::string_view id) {
  for (const config::Certificate& certificate : config.certificates) {
    if (config::IssuerKind(certificate) == "acme" && certificate.account_id == id) {
      return &certificate;
    }
  }
  return nullptr;
}

}  // namespace

const json::Table<platformAccountsCache>& platformAccountsCache::JsonTable() {
  static const json::Table<platformAccountsCache> table{
      json::Field("api_base", &platformAccountsCache::APIBase),
      json::Field("owner", &platformAccountsCache::Owner),
      json::Field("status", &platformAccountsCache::Status),
      json::Optional("detail", &platformAccountsCache::Detail),
      json::Optional("sha256", &platformAccountsCache::SHA256),
      json::Optional("checked_at", &platformAccountsCache::CheckedAt),
      json::Optional("next_sync", &platformAccountsCache::NextSync),
      json::Optional("attempts", &platformAccountsCache::Attempts),
      json::Optional("accounts", &platformAccountsCache::Accounts),
  };
  return table;
}

const json::Table<PlatformAccountsStatus>& PlatformAccountsStatus::JsonTable() {
  static const json::Table<PlatformAccountsStatus> table{
      json::Field("status", &PlatformAccountsStatus::Status),
      json::Optional("detail", &PlatformAccountsStatus::Detail),
      json::Field("auto_sync", &PlatformAccountsStatus::AutoSync),
      json::Field("listed", &PlatformAccountsStatus::Listed),
      json::Field("synced", &PlatformAccountsStatus::Synced),
      json::Optional("checked_at", &PlatformAccountsStatus::CheckedAt),
      json::Optional("next_sync", &PlatformAccountsStatus::NextSync),
  };
  return table;
}

std::string platformAccountChange::message() const {
  std::string label = Account.id;
  // The name is added only when it tells more than the ID: "org-1 (Main)", but plain "org-1" when
  // the name is empty or also "org-1".
  if (!Account.name.empty() && Account.name != Account.id) label += " (" + Account.name + ")";
  const std::string prefix = "Platform ACME account " + label;
  if (Kind == "added") return prefix + " added";
  if (Kind == "removed") return prefix + " removed";
  if (Kind == "updated") return prefix + " updated";
  if (Kind == "kept") {
    return prefix + " was removed on the platform but is still used by certificate " + Certificate +
           "; it is kept until no certificate uses it";
  }
  if (Kind == "directory-kept") {
    return prefix + " now uses directory " + Account.directory +
           " on the platform, but certificate " + Certificate + " still uses " +
           Previous.directory + "; the account keeps its directory until no certificate uses it";
  }
  // Reached by "collision" and by any kind not matched above, so a new kind needs its own branch
  // before this line.
  return "The platform lists ACME account " + label +
         ", but a local account has the same ID; the local account is kept";
}

void loadPlatformAccountsCache(Agent& agent) {
  base::Result<std::string> data =
      agent.Files->Read(kPlatformAccountsCacheFile, kMaxPlatformAccountsCacheBytes);
  if (!data) {
    // A missing file is the normal first start and stays silent; other read errors are logged. In
    // both cases the empty cache is unbound, which makes a sync due.
    if (!data.error().Is(safeio::kErrNotExist)) {
      agent.Log.Warn(
          "Organization ACME account cache is unreadable; it will be read again from the platform",
          {{"error", data.error()}});
    }
    return;
  }
  platformAccountsCache cache;
  // Parsing and account checks count as one verdict: a single bad account discards the whole
  // cache, since a partial list would look like accounts removed on the platform.
  bool valid = json::Strict(*data, cache, kMaxPlatformAccountsCacheBytes).has_value();
  for (const config::Account& account : cache.Accounts)
    valid = valid && validCachedAccount(account);
  if (!valid) {
    agent.Log.Warn(
        "Organization ACME account cache is invalid; it will be read again from the platform");
    return;
  }
  // The zero time lies before any current time, so the stored schedule is dropped and the first
  // cycle reads again. Until then the restored accounts can already serve the view.
  cache.NextSync = base::Time();
  std::lock_guard lock(agent.mu);
  agent.platformAccounts.cache = std::move(cache);
}

base::Status savePlatformAccountsCacheLocked(Agent& agent) {
  const std::string encoded = json::Marshal(agent.platformAccounts.cache);
  // The size limit is the one the loader uses, so a file that could not be read back is not
  // written. The cache in memory stays in use after a refusal.
  if (encoded.size() > kMaxPlatformAccountsCacheBytes) {
    return base::Fail("organization ACME account cache size limit");
  }
  return agent.Files->Write(kPlatformAccountsCacheFile, encoded);
}

void resetPlatformAccountsLocked(Agent& agent) {
  PlatformAccountsMemory& memory = agent.platformAccounts;
  // An empty APIBase makes the cache unbound, so the next cycle finds a sync due whatever NextSync
  // held before. The digest and the on-demand gate are cleared too, as they belong to the old
  // connection.
  memory.cache = platformAccountsCache{};
  memory.reported.clear();
  memory.onDemandAt = base::Time();
  (void)agent.Files->Remove(kPlatformAccountsCacheFile);
  // `mu` is held, which the sealing key's lock allows (mu before sealingKeyMu).
  removeSealingKey(agent);
  agent.neighbours.assignments->forgetCapabilitiesLocked(agent);
}

// Both parts must match: the API base the cache was read from and the owner derived for the
// present connection. If the owner cannot be determined the cache counts as unbound, so accounts
// of one connection are not offered to another.
bool platformAccountsBoundLocked(Agent& agent, const config::Config& config) {
  const platformAccountsCache& cache = agent.platformAccounts.cache;
  if (cache.APIBase.empty() || cache.APIBase != config.api_base) return false;
  base::Result<std::string> owner = privateCAOwnerLocked(agent, config);
  return owner && *owner == cache.Owner;
}

// Consent needs a bound assignments view as well as the local policy, because the policy is
// evaluated for the organization that view names.
bool platformAccountsConsentLocked(Agent& agent, const config::Config& config) {
  const AssignmentsView view = agent.neighbours.assignments->assignmentsViewLocked(agent, config);
  return view.bound &&
         config::AutoApplies(config.dashboard_assignments, view.organization_id, config.api_base);
}

// True when a missing account may still turn up in a later reading, so its absence is not final. A
// bound cache with no failed attempts and the status "available" or "unsupported" is a definite
// answer and gives false.
bool platformAccountsTransientLocked(Agent& agent, const config::Config& config) {
  if (!platformAccountsBoundLocked(agent, config)) return true;
  const platformAccountsCache& cache = agent.platformAccounts.cache;
  // A failed reading can leave the status "available" from an earlier success, so the status alone
  // does not show that the list may be stale; the attempt count does.
  if (cache.Attempts > 0) return true;
  return cache.Status != kAvailable && cache.Status != kUnsupported;
}

// Gives a copy of the configuration in which cached accounts not yet configured also appear, so an
// assignment can be judged against them. Nothing is stored; without a bound and available cache
// the configuration comes back unchanged.
config::Config platformAccountsViewLocked(Agent& agent, const config::Config& config) {
  if (!platformAccountsBoundLocked(agent, config) ||
      agent.platformAccounts.cache.Status != kAvailable) {
    return config;
  }
  config::Config view = config;
  std::vector<config::Account> accounts = config.accounts;
  for (const config::Account& cached : agent.platformAccounts.cache.Accounts) {
    // A configured account wins over a cached one with the same ID, whatever its source, so the
    // view does not show a platform change before it has been applied.
    const bool configured =
        std::any_of(config.accounts.begin(), config.accounts.end(),
                    [&](const config::Account& a) { return a.id == cached.id; });
    if (!configured) accounts.push_back(cached);
  }
  view.accounts = std::move(accounts);
  return view;
}

// A true result also uses up the on-demand allowance: the time is recorded here, before the
// reading, so a reading that then fails counts against the gap as well.
bool assignmentsNeedPlatformAccounts(Agent& agent, base::Time now, const config::Config& config,
                                     const std::vector<assignments::Assignment>& list) {
  std::lock_guard lock(agent.mu);
  const config::Config view = platformAccountsViewLocked(agent, config);
  const bool needed = std::any_of(list.begin(), list.end(), [&](const assignments::Assignment& a) {
    return !missingPlatformAccount(a, view).empty();
  });
  if (!needed) return false;
  base::Time& last = agent.platformAccounts.onDemandAt;
  // With the last request at 12:00:00, one at 12:00:45 is refused and one at 12:01:00 passes. A
  // recorded time later than `now`, as after the clock was set back, does not block.
  if (!last.IsZero() && !last.After(now) && now.Sub(last) < kOnDemandGap) return false;
  last = now;
  return true;
}

void maybeSyncPlatformAccounts(Agent& agent, const base::Context& ctx,
                               const config::Config& config) {
  {
    // The lock covers only the checks and ends with this block, because syncPlatformAccounts takes
    // `mu` itself.
    std::lock_guard lock(agent.mu);
    const State& state = agent.stateLocked();
    // No reading while the credential is rejected or about to be removed, an enrolment is pending
    // or the saved state is uncertain. The cache and its schedule stay as they are, so an overdue
    // sync runs in the first cycle after the obstacle is gone.
    if (config.api_base.empty() || agent.persistence.stateUncertain ||
        state.pending_credential_removal || state.pending_enrollment ||
        state.credential_rejected.has_value()) {
      return;
    }
    // An unbound cache is due regardless of its schedule, so a change of connection does not wait
    // up to an hour for the new list.
    const bool due = !platformAccountsBoundLocked(agent, config) ||
                     !agent.clock->Now().Before(agent.platformAccounts.cache.NextSync);
    if (!due) return;
  }
  syncPlatformAccounts(agent, ctx, config);
}

base::Result<std::vector<cloud::PlatformACMEAccount>> fetchPlatformAccounts(
    Agent& agent, const base::Context& ctx, const config::Config& config) {
  if (config.api_base.empty() || !agent.credentialPresent(config.api_base)) {
    return base::Fail(std::string(kNotConnected));
  }
  std::string owner;
  std::string reported;
  // The lambda limits the life of the credential buffer to the request; only the owner and the
  // digest leave it.
  base::Result<std::vector<cloud::PlatformACMEAccount>> listed = [&] {
    base::Result<base::SecretBuffer> key = agent.Secrets->Get(cloudCredentialRef(config.api_base));
    if (!key || key->empty()) {
      return base::Result<std::vector<cloud::PlatformACMEAccount>>(
          base::Fail("platform credential is unavailable"));
    }
    // Derived from the very key that makes the request, so the result is bound to the credential
    // that read it even if the stored one is replaced meanwhile.
    owner = reportingOwner(*key, config);
    {
      std::lock_guard lock(agent.mu);
      // Taken before the request. If a heartbeat brings a newer digest while the request runs, the
      // cache records the older one, and the next comparison asks for another reading instead of
      // taking this list for the newer.
      reported = agent.platformAccounts.reported;
    }
    auto [bounded, cancel] = base::WithTimeout(ctx, kReadDeadline);
    auto answer = cloud::ACMEAccounts(agent.Cloud, bounded, config.api_base, *key);
    cancel();
    return answer;
  }();
  if (owner.empty()) return listed;  // the key was unreadable: the cache is not touched
  // Cancellation by the caller is no answer from the platform, so it neither counts as an attempt
  // nor moves the schedule. The 30 second deadline sits on `bounded`, so its expiry is treated as
  // a failed reading below.
  if (ctx.Done()) return base::Fail(ctx.Err().error());

  const base::Time now = agent.clock->Now();
  const std::string& host = agent.hostName;
  const cloud::HTTPError* http = listed ? nullptr : listed.error().As<cloud::HTTPError>();
  bool approved = false;
  bool changed = false;
  platformAccountsCache logged;
  {
    std::lock_guard lock(agent.mu);
    PlatformAccountsMemory& memory = agent.platformAccounts;
    const platformAccountsCache& previous = memory.cache;
    const bool bound = previous.APIBase == config.api_base && previous.Owner == owner;
    // Starts from an empty record, so a success or an "unsupported" answer resets the attempt
    // count and the detail, and "unsupported" also drops the cached accounts.
    platformAccountsCache next{.APIBase = config.api_base, .Owner = owner, .CheckedAt = now};
    if (bound) next.SHA256 = previous.SHA256;
    if (listed) {
      next.Status = kAvailable;
      next.SHA256 = reported;
      next.NextSync = hourlyWindow(host, now);
      next.Accounts = converted(*listed);
    } else if (http != nullptr && http->Status == cloud::kApprovalRequiredStatus) {
      // Waiting for approval keeps the accounts already known for this binding; those of a
      // different API base or owner are cleared below.
      next = previous;
      next.APIBase = config.api_base;
      next.Owner = owner;
      next.CheckedAt = now;
      next.Status = kPending;
      next.Detail = "Waiting for administrator approval in the Corvane dashboard (" +
                    listed.error().message() + ")";
      next.NextSync = now.Add(kPendingSync);
      if (!bound) next.Accounts.clear();
    } else if (cloud::ACMEAccountsUnsupported(listed.error())) {
      next.Status = kUnsupported;
      next.Detail = listed.error().message();
      next.NextSync = hourlyWindow(host, now);
    } else {
      // A failed reading does not degrade an earlier answer: a cache that was "available" with
      // three accounts keeps both after two failures, with Attempts at 2. Only an unbound or empty
      // cache, or one already in error, gets the status "error".
      if (bound && !previous.Status.empty() && previous.Status != kError) {
        next = previous;
        next.CheckedAt = now;
      } else {
        next.Status = kError;
      }
      next.Attempts = previous.Attempts + 1;
      next.Detail =
          "the organization ACME account list could not be read: " + listed.error().message();
      next.NextSync = retryTime(host, next.Attempts, now, http);
    }
    // A list that is not offered is an answer to this agent too: beyond the rule for every
    // answer (platformAnswered), it ends a wait for approval.
    if (next.Status == kUnsupported) approved = agent.noteApprovedLocked(kPlatformAccountsRoute);
    // Must come before the move below: `previous` refers to memory.cache and would show the new
    // record afterwards, so no change would be seen.
    changed = !bound || next.Status != previous.Status;
    memory.cache = std::move(next);
    if (base::Status saved = savePlatformAccountsCacheLocked(agent); !saved) {
      agent.Log.Warn("Organization ACME account cache could not be saved",
                     {{"error", saved.error()}});
    }
    if (approved) agent.persistApprovalLocked();
    // Copied under the lock so that the logging can happen after `mu` is released.
    if (changed) logged = memory.cache;
  }
  if (approved) agent.approvalEvents(false, true, kPlatformAccountsRoute);
  if (changed) logOffer(agent, logged);
  return listed;
}

void syncPlatformAccounts(Agent& agent, const base::Context& ctx, const config::Config& config) {
  base::Result<std::vector<cloud::PlatformACMEAccount>> listed =
      fetchPlatformAccounts(agent, ctx, config);
  // The reading has already logged a change of status and set the retry time, so there is nothing
  // left to do here.
  if (!listed) return;
  bool consent = false;
  {
    std::lock_guard lock(agent.mu);
    consent = platformAccountsConsentLocked(agent, config);
  }
  // Asked with `mu` released. Consent and lock are both settled before anything is written,
  // including EAB keys.
  const bool locked = agent.configLockState(kLockReadingAge).locked;
  if (!consent || locked) {
    // A trial merge whose account list is discarded; it only shows whether anything would have
    // been written. Without such a change the user gets no notice.
    const auto [merged, changes] = mergePlatformAccounts(agent.Config(), converted(*listed));
    if (std::any_of(changes.begin(), changes.end(), writes)) {
      platformAccountsNotice(
          agent, locked ? "Organization ACME account changes from the platform are held: the "
                          "configuration is locked"
                        : "Organization ACME accounts from the platform are not written to the "
                          "configuration automatically: the local auto-apply policy for dashboard "
                          "assignments is off; approving an assignment adds the account it names");
    }
    return;
  }
  if (base::Status applied = applyPlatformAccounts(agent, *listed); !applied) {
    agent.Log.Warn("Organization ACME accounts could not be applied; retrying shortly",
                   {{"error", applied.error()}});
    std::lock_guard lock(agent.mu);
    platformAccountsCache& cache = agent.platformAccounts.cache;
    // The reading itself succeeded and set the next sync about an hour ahead, so a failed apply
    // has to bring it forward. The cleared digest also lets the next heartbeat that carries one
    // signal a change, since it no longer equals the cached value.
    cache.NextSync = agent.clock->Now().Add(kApplyRetry);
    cache.SHA256.clear();
    (void)savePlatformAccountsCacheLocked(agent);
  }
}

void platformAccountsNotice(Agent& agent, std::string_view message) {
  {
    std::lock_guard lock(agent.mu);
    std::string& last = agent.platformAccounts.lastNotice;
    // Comparing and storing under one lock keeps two callers from both logging the same text. Only
    // direct repeats are dropped: A, A, B, A logs A, B and A.
    if (last == message) return;
    last = std::string(message);
  }
  agent.Log.Info(message);
}

// Works on its arguments alone, without touching the agent, so it serves both the trial run and
// the real one. Configured accounts keep their order and new ones follow in the order listed. The
// map points into `listed`, which outlives it here.
std::pair<std::vector<config::Account>, std::vector<platformAccountChange>> mergePlatformAccounts(
    const config::Config& config, const std::vector<config::Account>& listed) {
  std::map<std::string, const config::Account*, std::less<>> by_id;
  for (const config::Account& account : listed) by_id.emplace(account.id, &account);
  std::map<std::string, bool, std::less<>> configured;

  std::vector<config::Account> accounts;
  std::vector<platformAccountChange> changes;
  for (const config::Account& account : config.accounts) {
    configured[account.id] = true;
    const auto found = by_id.find(account.id);
    const config::Account* next = found == by_id.end() ? nullptr : found->second;
    // An account from another source belongs to the local configuration: it stays untouched even
    // if the platform lists the same ID, which is then reported as a collision.
    if (account.source != kPlatformSource) {
      accounts.push_back(account);
      if (next != nullptr) changes.push_back({.Kind = "collision", .Account = *next});
      continue;
    }
    const config::Certificate* user = accountUser(config, account.id);
    if (next == nullptr) {
      if (user != nullptr) {
        accounts.push_back(account);
        changes.push_back({.Kind = "kept", .Account = account, .Certificate = user->id});
      } else {
        changes.push_back({.Kind = "removed", .Account = account});
      }
    } else if (next->directory != account.directory && user != nullptr) {
      accounts.push_back(account);
      changes.push_back({.Kind = "directory-kept",
                         .Account = *next,
                         .Previous = account,
                         .Certificate = user->id});
    } else {
      accounts.push_back(*next);
      if (!sameAccount(*next, account)) {
        changes.push_back({.Kind = "updated", .Account = *next, .Previous = account});
      }
    }
  }
  // IDs seen in the first loop are skipped whatever became of them, so a colliding or kept account
  // is not added a second time.
  for (const config::Account& account : listed) {
    if (configured.contains(account.id)) continue;
    accounts.push_back(account);
    changes.push_back({.Kind = "added", .Account = account});
  }
  return {std::move(accounts), std::move(changes)};
}

base::Status storePlatformEAB(Agent& agent, const base::SecretBuffer& hmac,
                              const config::Account& account) {
  // Without a key ID or an HMAC there is nothing to store, which counts as success: external
  // account binding is optional in ACME.
  if (account.eab_key_id.empty() || hmac.empty()) return base::Ok();
  base::Result<std::string> ref = config::EABSecretRef(account);
  if (!ref) return base::Fail(ref.error());
  {
    base::Result<base::SecretBuffer> stored = agent.Secrets->Get(*ref);
    if (stored && *stored == hmac) return base::Ok();
  }
  return agent.Secrets->Put(*ref, hmac);
}

void forgetPlatformAccount(Agent& agent, const config::Account& previous,
                           const config::Account* next) {
  // The account key reference contains the directory, so a new directory leaves the old key and
  // registration behind. With the directory unchanged, a new EAB key ID removes just the old EAB
  // secret, and a new email removes nothing.
  const bool directory_changed = next == nullptr || next->directory != previous.directory;
  if (!previous.eab_key_id.empty() &&
      (directory_changed || next->eab_key_id != previous.eab_key_id)) {
    if (base::Result<std::string> ref = config::EABSecretRef(previous)) {
      (void)agent.Secrets->Remove(*ref);
    }
  }
  if (directory_changed) {
    (void)agent.Secrets->Remove(acmeengine::accountKeyRef(previous.id, previous.directory));
    (void)agent.Files->Remove(acmeengine::accountFile(previous.id));
  }
}

base::Status applyPlatformAccounts(Agent& agent,
                                   const std::vector<cloud::PlatformACMEAccount>& listed) {
  // One snapshot serves for the merge, the revision check and the later cleanup, so all three
  // speak of the same starting point.
  const config::Config before = agent.Config();
  config::Config next = before;
  auto [merged, changes] = mergePlatformAccounts(before, converted(listed));

  for (const cloud::PlatformACMEAccount& offered : listed) {
    const config::Account account = offered.Account();
    // Only accounts the merge took over exactly as listed get their key stored. A collision or a
    // kept directory differs from the offer, and storing its key would leave a secret no
    // configured account refers to.
    const bool adopted = std::any_of(merged.begin(), merged.end(), [&](const config::Account& a) {
      return sameAccount(a, account);
    });
    if (!adopted) continue;
    // Comes before the early return for unchanged lists, so a renewed HMAC is stored even when the
    // configuration stays the same. A failure ends the apply with the configuration not yet
    // touched.
    if (base::Status stored = storePlatformEAB(agent, offered.EABHMAC, account); !stored) {
      return base::Fail(
          base::Wrapf(stored.error(), "the EAB key of {} could not be stored", account.id));
    }
  }

  std::string notice;
  for (const platformAccountChange& change : changes) {
    if (writes(change)) continue;
    if (!notice.empty()) notice += "; ";
    notice += change.message();
  }
  if (!notice.empty()) platformAccountsNotice(agent, notice);

  if (!std::any_of(changes.begin(), changes.end(), writes)) return base::Ok();
  next.accounts = std::move(merged);
  if (base::Status valid = config::Validate(next); !valid) {
    return base::Fail(base::Wrapf(valid.error(), "the resulting configuration is invalid"));
  }
  {
    std::lock_guard lock(agent.mu);
    // The merge ran without `mu`, so the configuration may have changed since. If the snapshot had
    // revision 7 and the running one is now 8, applying would overwrite that edit; the caller
    // retries with a fresh merge instead.
    if (agent.configLocked().revision != next.revision) {
      return base::Fail(
          "conflict: the configuration changed while organization ACME accounts were being "
          "applied");
    }
    ipc::Response applied = agent.platformAccounts.applyConfigLocked(next);
    if (!applied.ok) return base::Fail(applied.code + ": " + applied.message);
  }
  // Read again after the apply, so the cleanup follows what is really configured. Secrets go only
  // now, because a rejected configuration would still need them.
  const config::Config after = agent.Config();
  for (const config::Account& previous : before.accounts) {
    if (previous.source != kPlatformSource) continue;
    const auto now = std::find_if(after.accounts.begin(), after.accounts.end(),
                                  [&](const config::Account& a) { return a.id == previous.id; });
    if (now == after.accounts.end()) {
      forgetPlatformAccount(agent, previous, nullptr);
    } else if (!sameAccount(*now, previous)) {
      forgetPlatformAccount(agent, previous, &*now);
    }
  }
  for (const platformAccountChange& change : changes) {
    if (writes(change)) agent.event(kChangeEvent, change.Account.id, change.message());
  }
  return base::Ok();
}

Provisioning::AccountForApproval platformAccountForApproval(Agent& agent, const base::Context& ctx,
                                                            const config::Config& config,
                                                            std::string_view account_id) {
  base::Result<std::vector<cloud::PlatformACMEAccount>> listed =
      fetchPlatformAccounts(agent, ctx, config);
  if (!listed) {
    if (cloud::ACMEAccountsUnsupported(listed.error())) {
      return {.status = base::Fail(
                  base::Errorf("ACME account {} is not configured and the platform does not offer "
                               "organization ACME accounts to this agent",
                               base::Quote(account_id)))};
    }
    // `unavailable` marks failures that may pass, such as an unreachable platform or a secret that
    // could not be stored. A list that is not offered, or one without the account, is returned
    // without it as a definite refusal.
    return {
        .unavailable = true,
        .status = base::Fail(base::Wrapf(
            listed.error(), "the organization ACME account {} could not be read from the platform",
            account_id))};
  }
  for (const cloud::PlatformACMEAccount& offered : *listed) {
    if (offered.ID != account_id) continue;
    config::Account account = offered.Account();
    // The key is stored before the account is handed back, so a configuration that takes the
    // account in finds its EAB secret in place.
    if (base::Status stored = storePlatformEAB(agent, offered.EABHMAC, account); !stored) {
      return {.unavailable = true,
              .status = base::Fail(base::Wrapf(
                  stored.error(), "the EAB key of {} could not be stored", account.id))};
    }
    return {.account = std::move(account)};
  }
  return {.status = base::Fail(
              base::Errorf("ACME account {} is not configured and the platform no longer offers it",
                           base::Quote(account_id)))};
}

std::string platformAccountsSignalLocked(Agent& agent, const config::Config& config,
                                         const cloud::HeartbeatResponse& answer) {
  std::string digest = base::ToLowerASCII(answer.ACMEAccountsSHA256);
  // Accepts exactly 64 hex digits after lowering the case; a missing or malformed digest gives no
  // signal and leaves the remembered one alone.
  if (digest.size() != 64 || !std::all_of(digest.begin(), digest.end(), base::IsLowerHexDigit)) {
    return {};
  }
  PlatformAccountsMemory& memory = agent.platformAccounts;
  // Remembered even while the cache is unbound, so that the first reading can record the digest
  // its list belongs to.
  memory.reported = digest;
  if (!platformAccountsBoundLocked(agent, config)) return {};
  const platformAccountsCache& cache = memory.cache;
  if (cache.Status == kAvailable && cache.SHA256 == digest) return {};
  // While in error the heartbeat must not bypass the back-off, or each one would trigger another
  // failing request. A pending cache is not held back this way.
  if (cache.Status == kError && agent.clock->Now().Before(cache.NextSync)) return {};
  return "the platform reports a changed organization ACME account list";
}

PlatformAccountsStatus platformAccountsStatusLocked(Agent& agent, const config::Config& config) {
  PlatformAccountsStatus status;
  // Counted from the configuration, not the cache, so it holds even when the connection has
  // changed and the remaining fields keep their defaults. It can differ from Listed, for example
  // while changes are held or an ID collides.
  status.Synced =
      std::count_if(config.accounts.begin(), config.accounts.end(),
                    [](const config::Account& a) { return a.source == kPlatformSource; });
  if (!platformAccountsBoundLocked(agent, config)) return status;
  const platformAccountsCache& cache = agent.platformAccounts.cache;
  status.Status = cache.Status;
  status.Detail = cache.Detail;
  status.CheckedAt = cache.CheckedAt;
  status.NextSync = cache.NextSync;
  status.Listed = static_cast<int64_t>(cache.Accounts.size());
  status.AutoSync = platformAccountsConsentLocked(agent, config);
  return status;
}

void makeAccountSyncDueLocked(Agent& agent) {
  agent.platformAccounts.cache.NextSync = base::Time();
}

}  // namespace corvane::agent
