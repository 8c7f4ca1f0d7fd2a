// `unregister`: tells the platform that the agent's API keys are given up, removes them, detaches
// the reporting state from the credential that owned it and forgets the platform caches. A
// credential-removal intent, persisted before anything is removed, makes the command resumable:
// a failed run leaves it, and the next run continues from it.
//
// The whole command holds `work` (tried) and `mu`, the platform notifications included: each is
// bounded by 10 s inside the request's deadline, and holding `mu` keeps enqueue and enrollment
// from changing the pending enrollment between the notification and the detachment. The
// notifications go through a copy of the platform client without its observer, which takes `mu`:
// they give up the agent's identity, so their answers say nothing of an approval of it, and the
// detachment ends any wait for one.
#include <openssl/crypto.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/commands/dispatch.h"
#include "agent/connection/credential_custody.h"
#include "agent/core/agent.h"
#include "agent/core/connection.h"
#include "cloud/enrollment.h"

namespace corvane::agent {
namespace {

constexpr base::Duration kNotificationLimit = std::chrono::seconds(10);

constexpr std::string_view kAllNotified =
    "Local credentials removed; every relevant platform credential was notified";
constexpr std::string_view kNotificationUncertain =
    "Local credentials removed; one or more platform notifications could not be confirmed, so "
    "revoke any remaining API key manually";

bool sameDigest(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

ipc::Response storageFailure(const base::Error& error) { return bad("storage", error.message()); }

// The removal intent of a first run: the configured API base, then the pending enrollment's
// when it differs; nothing when neither is set. A pending enrollment whose key exchange had not
// finished leaves the platform's side in doubt from the start.
std::optional<CredentialRemovalIntent> newIntent(
    const std::string& configured, const std::optional<EnrollmentIntent>& enrollment) {
  std::vector<std::string> bases;
  bases.reserve(2);
  if (!configured.empty()) bases.push_back(configured);
  if (enrollment && !enrollment->api_base.empty() &&
      std::find(bases.begin(), bases.end(), enrollment->api_base) == bases.end()) {
    bases.push_back(enrollment->api_base);
  }
  if (bases.empty()) return std::nullopt;
  CredentialRemovalIntent intent;
  intent.api_bases = std::move(bases);
  intent.notification_uncertain = enrollment.has_value() && enrollment->key_hash.empty();
  return intent;
}

struct Notified {
  bool attempted = false;
  bool failed = false;
};

// Tells the platform of each base that its key is given up, each call within 10 s of `ctx`. A
// base whose key cannot be read, a failed call and a key that is not the one the pending
// enrollment received all leave the outcome in doubt. The caller holds `work` and `mu`.
Notified notifyPlatformLocked(Agent& agent, const base::Context& ctx,
                              const CredentialRemovalIntent& intent,
                              const std::optional<EnrollmentIntent>& enrollment) {
  Notified out{.attempted = false, .failed = intent.notification_uncertain};
  const cloud::Client notifier = agent.Cloud.unobserved();
  for (const std::string& api_base : intent.api_bases) {
    base::Result<base::SecretBuffer> key = agent.Secrets->Get(cloudCredentialRef(api_base));
    if (!key || key->empty()) {
      out.failed = true;
      continue;
    }
    bool mismatch = false;
    if (enrollment && enrollment->api_base == api_base) {
      mismatch =
          enrollment->key_hash.empty() || !sameDigest(enrollment->key_hash, keyDigest(key->span()));
    }
    auto [notify_ctx, cancel] = base::WithTimeout(ctx, kNotificationLimit);
    const base::Status notified = cloud::Unregister(notifier, notify_ctx, api_base, *key);
    cancel();
    key->Clear();
    if (!notified) {
      agent.Log.Error("platform unregister notification failed; local credential still removed",
                      {{"error", notified.error()}});
      out.failed = true;
    } else {
      out.failed = out.failed || mismatch;
    }
    out.attempted = true;
  }
  return out;
}

// Detaches the reporting state from the credential that owned it and persists it with `intent`:
// the outbox emptied, every configured certificate's delivery and reporting run discarded (those
// of certificates no longer configured dropped), the pending enrollment removed, a wait for the
// platform's approval ended. A failed write puts every value back. The caller holds `mu`.
base::Status detachReportingStateLocked(Agent& agent,
                                        const std::optional<CredentialRemovalIntent>& intent) {
  const config::Config& cfg = agent.configLocked();
  const State& state = agent.stateLocked();
  std::string owner(kLegacyUnowned);
  if (base::Result<base::SecretBuffer> key = agent.Secrets->Get(cloudCredentialRef(cfg.api_base));
      key && !key->empty()) {
    owner = reportingOwner(*key, cfg);
    key->Clear();
  }

  std::map<std::string, Delivery> deliveries;
  std::map<std::string, ReportingRun> runs;
  bool unreadable = false;
  for (const config::Certificate& certificate : cfg.certificates) {
    const std::string& id = certificate.id;
    std::optional<Delivery> delivery;
    if (auto it = state.deliveries.find(id); it != state.deliveries.end()) {
      delivery = it->second;
      delivery->pending_report.reset();
      if (delivery->owner.empty()) delivery->owner = kLegacyUnowned;
      delivery->discarded = true;
    }
    ReportingRun run;
    if (auto it = state.reporting_runs.find(id); it != state.reporting_runs.end()) {
      run = it->second;
      if (run.owner.empty()) run.owner = kLegacyUnowned;
    } else {
      run.owner = owner;
    }
    base::Result<IssuanceState> issued = agent.neighbours.issuance->Load(id);
    if (!issued) {
      run.owner = kLegacyUnowned;
      unreadable = true;
    } else {
      run.run_id = issued->run_id;
      run.generation = issued->generation;
      // An issued generation is never delivered for the credential given up.
      if (!issued->generation.empty() &&
          !(delivery && delivery->generation == issued->generation)) {
        delivery.emplace();
        delivery->generation = issued->generation;
        delivery->owner = run.owner;
        delivery->discarded = true;
      }
    }
    if (delivery) deliveries[id] = std::move(*delivery);
    run.discarded = true;
    runs[id] = std::move(run);
  }

  return agent.changeStateLocked<&State::outbox, &State::deliveries, &State::reporting_runs,
                                 &State::pending_enrollment, &State::pending_credential_removal,
                                 &State::legacy_unowned_reporting, &State::last_checkin,
                                 &State::reporting_error, &State::approval_pending_since>(
      [&](State& live) {
        live.outbox.clear();
        live.deliveries = std::move(deliveries);
        live.reporting_runs = std::move(runs);
        live.pending_enrollment.reset();
        live.pending_credential_removal = intent;
        live.legacy_unowned_reporting = unreadable;
        live.last_checkin = base::Time();
        live.reporting_error = "locally unregistered";
        live.approval_pending_since = base::Time();
      });
}

// Replaces the persisted intent with `next`, or removes it when `next` is empty; a failed write
// puts the previous one back. The caller holds `mu`.
base::Status storeIntentLocked(Agent& agent, std::optional<CredentialRemovalIntent> next) {
  return agent.changeStateLocked<&State::pending_credential_removal>(
      [&](State& live) { live.pending_credential_removal = std::move(next); });
}

}  // namespace

ipc::Response Agent::unregister(const base::Context& ctx) {
  std::unique_lock held(work, std::try_to_lock);
  if (!held.owns_lock()) return bad("busy", "agent is working");
  const std::lock_guard lock(mu);

  if (base::Status ready = persistenceReadyLocked(); !ready) return storageFailure(ready.error());

  const std::optional<EnrollmentIntent> enrollment = state.pending_enrollment;
  const bool resumed = state.pending_credential_removal.has_value();
  std::optional<CredentialRemovalIntent> intent =
      resumed ? state.pending_credential_removal : newIntent(cfg.api_base, enrollment);
  if (base::Status bound = validateCredentialRemovalBinding(intent, cfg.api_base); !bound) {
    return storageFailure(bound.error());
  }

  Notified notified;
  if (intent) {
    notified = notifyPlatformLocked(*this, ctx, *intent, enrollment);
    if (notified.failed) intent->notification_uncertain = true;
  }

  if (resumed &&
      state.pending_credential_removal->notification_uncertain != intent->notification_uncertain) {
    if (base::Status s = storeIntentLocked(*this, intent); !s) return storageFailure(s.error());
  }
  if (!resumed) {
    if (base::Status s = detachReportingStateLocked(*this, intent); !s) {
      return storageFailure(s.error());
    }
  }

  if (intent) {
    for (const std::string& api_base : intent->api_bases) {
      if (base::Status removed = removeCredentialVerified(cloudCredentialRef(api_base)); !removed) {
        // The intent stays, so that the next run resumes from it.
        return storageFailure(removed.error());
      }
    }
  }
  if (state.pending_credential_removal) {
    if (base::Status s = storeIntentLocked(*this, std::nullopt); !s) {
      return storageFailure(s.error());
    }
  }

  resetBrandingLocked();
  resetPrivateCALocked();
  resetPlatformAccountsLocked();
  resetAssignmentsLocked();
  clearCredentialRejectionLocked();

  return good(
      std::string(notified.attempted && !notified.failed ? kAllNotified : kNotificationUncertain));
}

}  // namespace corvane::agent
