/*
 * Asks the platform which private CAs this agent may use, turns the answer or the failure into one
 * status record, and serves that record to the rest of the agent. maybeProbePrivateCA decides
 * whether the record is due and hands over to probePrivateCA, where a manual probe must first pass
 * a time gate. A probe reads the key under the lock, sends the request without it, then locks
 * again to build, store and save the new record. Readers go through privateCABoundLocked, so a
 * record read under another API base or key shows no CAs.
 */
#include "agent/provisioning/private_ca_cache.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "agent/connection/credential_custody.h"
#include "agent/core/agent.h"
#include "agent/provisioning/private_ca_rotations.h"
#include "agent/provisioning/private_ca_trust.h"
#include "cloud/errors.h"
#include "cloud/private_ca.h"
#include "safeio/store.h"
#include "schedule/window.h"

namespace corvane::agent {
namespace {

namespace json = base::json;

// Doubles as a threshold: a retry-after of 5 s or less leaves the manual gate as it is, a longer
// one moves the gate out to the time the platform asked for.
constexpr base::Duration kManualGate = std::chrono::seconds(5);
constexpr base::Duration kListDeadline = std::chrono::seconds(30);
constexpr base::Duration kPendingProbe = std::chrono::minutes(15);
constexpr base::Duration kRegularProbe = std::chrono::hours(1);
constexpr base::Duration kRegularSpread = std::chrono::minutes(5);
// Floor of the computed back-off, as kLatestRetry is its ceiling. Neither limits a retry-after
// that is taken over from the platform.
constexpr base::Duration kEarliestRetry = std::chrono::minutes(5);
constexpr base::Duration kLatestRetry = std::chrono::hours(1);
constexpr int kNotOfferedStatus = 404;

// The spread regular probe time after an answer at `t`.
base::Time regularProbe(std::string_view host, base::Time t) {
  // An answer at 12:00 is due again from 13:00 on and before 13:05. If Window yields no time, the
  // start, 13:00, is used, so a record is never left without a next probe.
  const base::Time start = t.Add(kRegularProbe);
  return schedule::Window(host, start, start.Add(kRegularSpread)).value_or(start);
}

void logOffer(Agent& agent, const privateCACache& next) {
  const std::string_view status = next.Status;
  if (status == kOfferPending) {
    agent.Log.Info(
        "Corvane Private CA availability is unknown until an administrator approves this agent");
  } else if (status == kOfferAvailable) {
    agent.Log.Info("Corvane Private CA issuance is available to this agent",
                   {{"cas", static_cast<int64_t>(next.CAs.size())}});
  } else if (status == kOfferForbidden) {
    agent.Log.Info("Corvane Private CA issuance is not enabled for this agent",
                   {{"detail", next.Detail}});
  } else if (status == kOfferUnsupported) {
    agent.Log.Info("This Corvane platform does not offer Private CA issuance");
  } else {
    agent.Log.Warn("Corvane Private CA availability could not be determined; retrying later",
                   {{"error", next.Detail}});
  }
}

}  // namespace

const json::Table<privateCACache>& privateCACache::JsonTable() {
  // The order of the entries is the key order in the file. json::Strict refuses a file with a key
  // that is not listed here, so renaming or dropping an entry makes files written before the
  // change invalid at load.
  static const json::Table<privateCACache> table{
      json::Field("api_base", &privateCACache::APIBase),
      json::Field("owner", &privateCACache::Owner),
      json::Field("status", &privateCACache::Status),
      json::Optional("detail", &privateCACache::Detail),
      json::Optional("checked_at", &privateCACache::CheckedAt),
      json::Optional("next_probe", &privateCACache::NextProbe),
      json::Optional("attempts", &privateCACache::Attempts),
      json::Optional("cas", &privateCACache::CAs),
  };
  return table;
}

const json::Table<PrivateCAStatus>& PrivateCAStatus::JsonTable() {
  // Optional entries are left out when empty, while the three plain ones are written even for an
  // unknown offer: status, available and an empty cas list.
  static const json::Table<PrivateCAStatus> table{
      json::Field("status", &PrivateCAStatus::Status),
      json::Field("available", &PrivateCAStatus::Available),
      json::Optional("detail", &PrivateCAStatus::Detail),
      json::Optional("checked_at", &PrivateCAStatus::CheckedAt),
      json::Optional("next_probe", &PrivateCAStatus::NextProbe),
      json::Field("cas", &PrivateCAStatus::CAs),
      json::Optional("trust_hint", &PrivateCAStatus::TrustHint),
      json::Optional("trust", &PrivateCAStatus::Trust),
  };
  return table;
}

void loadPrivateCACache(Agent& agent) {
  base::Result<std::string> data = agent.Files->Read(kPrivateCACacheFile, kMaxPrivateCACacheBytes);
  if (!data) {
    if (!data.error().Is(safeio::kErrNotExist)) {
      agent.Log.Warn("Private CA availability cache is unreadable; it will be probed again",
                     {{"error", data.error()}});
    }
    return;
  }
  privateCACache cache;
  if (!json::Strict(*data, cache, kMaxPrivateCACacheBytes)) {
    agent.Log.Warn("Private CA availability cache is invalid; it will be probed again");
    return;
  }
  // One CA that fails validation discards the whole file. Nothing has reached agent.privateCA yet,
  // so each early return leaves the memory as it was.
  for (privateca::CA& ca : cache.CAs) {
    if (!ca.Validate()) {
      agent.Log.Warn("Private CA availability cache holds an invalid CA; it will be probed again");
      return;
    }
  }
  // A zero time lies before the clock's present, which makes the first work pass ask the platform
  // again while the restored list can already be used.
  cache.NextProbe = base::Time();
  std::lock_guard lock(agent.mu);
  agent.privateCA.cache = std::move(cache);
}

base::Status savePrivateCACacheLocked(Agent& agent) {
  std::string encoded = json::Marshal(agent.privateCA.cache);
  // Checked before the write, so an oversized record leaves the previous file in place. The limit
  // is the one the load passes to Read.
  if (encoded.size() > kMaxPrivateCACacheBytes) return base::Fail("Private CA cache size limit");
  return agent.Files->Write(kPrivateCACacheFile, encoded);
}

base::Result<std::string> privateCAOwnerLocked(Agent& agent, const config::Config& config) {
  if (!config.api_base.empty()) {
    // Looks the key up on every call, so a changed or removed key shows at the next binding check
    // without anyone having to clear the cache.
    base::Result<base::SecretBuffer> key = agent.Secrets->Get(cloudCredentialRef(config.api_base));
    if (key && !key->empty()) return reportingOwner(*key, config);
  }
  return base::Fail("platform credential is unavailable");
}

bool privateCABoundLocked(Agent& agent, const config::Config& config) {
  const privateCACache& cache = agent.privateCA.cache;
  // A default record has an empty APIBase and is therefore never bound, which is how a cleared
  // cache counts as due.
  if (cache.APIBase.empty() || cache.APIBase != config.api_base) return false;
  base::Result<std::string> owner = privateCAOwnerLocked(agent, config);
  return owner && *owner == cache.Owner;
}

void maybeProbePrivateCA(Agent& agent, const base::Context& ctx, const config::Config& config) {
  {
    std::lock_guard lock(agent.mu);
    // Due also at the exact time of NextProbe, since only a clock still before it holds the probe
    // back. The binding comes first because the schedule of another connection's record means
    // nothing here.
    const bool due = !privateCABoundLocked(agent, config) ||
                     !agent.clock->Now().Before(agent.privateCA.cache.NextProbe);
    if (!due) return;
  }
  // The block above has released `mu`, which probePrivateCA takes itself. Rotations are followed
  // even when the probe failed, but not in a pass that was not due.
  probePrivateCA(agent, ctx, config, false);
  followPrivateCARotations(agent, ctx, config);
}

PrivateCAProbe probePrivateCA(Agent& agent, const base::Context& ctx, const config::Config& config,
                              bool manual) {
  std::optional<base::SecretBuffer> key;
  {
    std::lock_guard lock(agent.mu);
    const base::Time now = agent.clock->Now();
    // Only manual probes are held back. Two seconds after an answer the gate is still 3 s away, so
    // the current view is returned with a wait of 3 s and nothing is sent.
    if (manual && now.Before(agent.privateCA.manualNext)) {
      return {privateCAStatusLocked(agent, config), agent.privateCA.manualNext.Sub(now)};
    }
    if (agent.credentialStateLocked(config.api_base).present) {
      base::Result<base::SecretBuffer> read =
          agent.Secrets->Get(cloudCredentialRef(config.api_base));
      if (read && !read->empty()) key = std::move(*read);
    }
    // A key that is absent, unreadable or empty ends the probe without a request. The old offer is
    // dropped as well, so the returned view says "unknown".
    if (!key) {
      agent.resetPrivateCALocked();
      return {privateCAStatusLocked(agent, config), {}};
    }
  }

  // Computed from the key that is sent, not looked up again afterwards. If the key changes during
  // the request, the record carries the old owner and simply counts as unbound.
  const std::string owner = reportingOwner(*key, config);
  base::Result<std::vector<privateca::CA>> listed = [&] {
    auto [bounded, cancel] = base::WithTimeout(ctx, kListDeadline);
    auto answer = cloud::PrivateCAs(agent.Cloud, bounded, config.api_base, *key);
    cancel();
    return answer;
  }();
  key.reset();

  // Tests the caller's context, not the bounded one: a request that hits the 30 s limit is
  // recorded as a failure, while an ended caller leaves record, gate and attempt count untouched.
  if (ctx.Done()) {
    std::lock_guard lock(agent.mu);
    return {privateCAStatusLocked(agent, config), {}};
  }

  const base::Time t = agent.clock->Now();
  const std::string& host = agent.hostName;
  bool approved = false;
  PrivateCAProbe out;
  {
    std::lock_guard lock(agent.mu);
    PrivateCAMemory& memory = agent.privateCA;
    // Copied only now, because the record may have changed while `mu` was free for the request.
    const privateCACache previous = memory.cache;
    const bool bound = previous.APIBase == config.api_base && previous.Owner == owner;
    // Attempts, Detail and CAs start out empty, so an answer of any class resets the failure count
    // without further code.
    privateCACache next{.APIBase = config.api_base, .Owner = owner, .CheckedAt = t};
    memory.manualNext = t.Add(kManualGate);

    const cloud::HTTPError* http = listed ? nullptr : listed.error().As<cloud::HTTPError>();
    const cloud::PrivateCAAvailability* refusal =
        listed ? nullptr : listed.error().As<cloud::PrivateCAAvailability>();
    if (listed) {
      next.Status = kOfferAvailable;
      next.CAs = std::move(*listed);
      next.NextProbe = regularProbe(host, t);
    } else if (http != nullptr && http->Status == cloud::kApprovalRequiredStatus) {
      next.Status = kOfferPending;
      next.Detail =
          "Waiting for administrator approval in the Corvane dashboard (" + http->Error() + ")";
      next.NextProbe = t.Add(kPendingProbe);
    } else if (refusal != nullptr) {
      if (refusal->Status == kNotOfferedStatus) {
        next.Status = kOfferUnsupported;
      } else {
        next.Status = kOfferForbidden;
        next.Detail = refusal->Detail;
      }
      next.NextProbe = regularProbe(host, t);
    } else {
      // A failed read says nothing new about the offer, so the last real answer for this
      // connection keeps its status and CAs. CheckedAt still moves on and therefore dates the last
      // attempt, not the list.
      if (bound && !previous.Status.empty() && previous.Status != kOfferError) {
        next = previous;
        next.CheckedAt = t;
      } else {
        next.Status = kOfferError;
      }
      next.Attempts = previous.Attempts + 1;
      next.Detail = "the Private CA list could not be read: " + listed.error().message();
      // The platform's own retry-after wins over the back-off it is later than, also inside the
      // back-off's bounds: a platform that asks for two minutes is asked again after two.
      const base::Time backoff =
          schedule::Retry(host + "private-ca", next.Attempts, t, base::Duration{});
      next.NextProbe = std::min(std::max(backoff, t.Add(kEarliestRetry)), t.Add(kLatestRetry));
      if (http != nullptr && http->RetryAfter > base::Duration{}) {
        const base::Time asked = t.Add(http->RetryAfter);
        // Compared with the raw back-off, not the limited one. With a raw back-off of 1 minute and
        // a retry-after of 2, the next probe is in 2 minutes; with a raw back-off of 3 it is in 5,
        // the floor, though the manual gate still opens after 2.
        if (asked.After(backoff)) next.NextProbe = asked;
        if (http->RetryAfter > kManualGate) memory.manualNext = asked;
      }
    }

    // A refused or unoffered list is an answer to this agent too: beyond the rule for every
    // answer (platformAnswered), it ends a wait for approval.
    if (next.Status == kOfferForbidden || next.Status == kOfferUnsupported) {
      // Noted before the new record is stored, so a NextProbe cleared by the approval belongs to
      // the old record and the new schedule stands.
      approved = agent.noteApprovedLocked(kPrivateCARoute);
    }
    // Compares status and number of CAs only; a list of equal length with other CAs is stored but
    // not logged.
    const bool changed = !bound || next.Status != previous.Status ||
                         next.CAs.size() != previous.CAs.size();
    memory.cache = std::move(next);
    // A failed save does not undo the probe: the new record stays in use in memory.
    if (base::Status saved = savePrivateCACacheLocked(agent); !saved) {
      agent.Log.Warn("Private CA availability cache could not be saved",
                     {{"error", saved.error()}});
    }
    if (approved) agent.persistApprovalLocked();
    if (changed) logOffer(agent, memory.cache);
    out.view = privateCAStatusLocked(agent, config);
  }
  // Runs after the block has released `mu`; the flag carries the result out of it.
  if (approved) agent.approvalEvents(false, true, kPrivateCARoute);
  return out;
}

PrivateCAStatus privateCAStatusLocked(Agent& agent, const config::Config& config) {
  PrivateCAStatus view;
  if (!privateCABoundLocked(agent, config)) return view;
  const PrivateCAMemory& memory = agent.privateCA;
  const privateCACache& cache = memory.cache;
  view.Status = cache.Status;
  view.Available = cache.Status == kOfferAvailable;
  view.Detail = cache.Detail;
  view.CheckedAt = cache.CheckedAt;
  view.NextProbe = cache.NextProbe;
  if (view.Available) view.TrustHint = std::string(kPrivateCATrustHint);
  for (const privateca::CA& ca : cache.CAs) view.CAs.push_back(ca.Summary());
  // The trust reading has a binding of its own and is shown only while that matches, so results
  // for an earlier state are not shown beside the present CAs.
  if (memory.trust.lastBinding == privateCATrustBindingLocked(agent)) {
    view.Trust = memory.trust.last;
  }
  return view;
}

std::optional<std::vector<privateca::CA>> privateCAAvailableCAs(Agent& agent,
                                                                const config::Config& config) {
  std::lock_guard lock(agent.mu);
  // An empty vector means the offer stands but has no active CA; nullopt means there is no usable
  // offer. Callers must keep the two apart.
  if (!privateCABoundLocked(agent, config) || agent.privateCA.cache.Status != kOfferAvailable) {
    return std::nullopt;
  }
  std::vector<privateca::CA> active;
  for (const privateca::CA& ca : agent.privateCA.cache.CAs) {
    if (ca.Active()) active.push_back(ca);
  }
  return active;
}

void resetPrivateCAMemoryLocked(Agent& agent) {
  agent.privateCA.cache = privateCACache{};
  // Without this a retry-after asked of the old connection would hold back the first manual probe
  // of a new one.
  agent.privateCA.manualNext = base::Time();
}

// Leaves the manual gate alone and does not save; the file needs no update because a load clears
// NextProbe anyway.
void makeProbeDueLocked(Agent& agent) { agent.privateCA.cache.NextProbe = base::Time(); }

}  // namespace corvane::agent
