// What the work pass does about the platform credential when it cannot use it: revalidating a key
// the platform refused, at most every 15 minutes, and noting a key that cannot be read, at most
// hourly.
//
// Threading: both run on the work pass. `mu` is held only for the reads and writes of the state,
// never across the key check with the platform; the events are recorded after it is released.
#include <chrono>
#include <mutex>

#include "agent/connection/credential_custody.h"
#include "agent/core/agent.h"
#include "cloud/enrollment.h"

namespace corvane::agent {
namespace {

constexpr base::Duration kRecheckInterval = std::chrono::minutes(15);
constexpr base::Duration kValidateLimit = std::chrono::seconds(20);
constexpr base::Duration kUnreadableNoticeInterval = std::chrono::hours(1);
constexpr std::string_view kRejectedText =
    "the platform rejected the agent credential (401/403); reporting is paused until it "
    "validates again or the key is replaced";

}  // namespace

bool Agent::revalidateCredential(const base::Context& ctx, const config::Config& config) {
  {
    std::lock_guard lock(mu);
    if (!state.credential_rejected) return true;
    if (clock->Now() < credential.recheckNext) return false;
  }
  base::Result<base::SecretBuffer> key = Secrets->Get(cloudCredentialRef(config.api_base));
  if (!key || key->empty()) return false;
  base::Status valid;
  {
    auto [check, cancel] = base::WithTimeout(ctx, kValidateLimit);
    valid = cloud::Validate(Cloud, check, config.api_base, *key);
    cancel();
  }
  {
    std::lock_guard lock(mu);
    credential.recheckNext = clock->Now().Add(kRecheckInterval);
    if (!valid) return false;
    // The acceptance stands whatever the write does; the next write that succeeds stores it.
    base::Status written = changeStateLocked([&](State& live) {
      clearCredentialRejectionLocked();
      if (live.reporting_error == kRejectedText) live.reporting_error.clear();
    });
    if (!written) {
      Log.Error("credential acceptance could not be persisted", {{"error", written.error()}});
    }
    Log.Info("The platform accepted this agent's credential again; cloud work resumes");
  }
  return true;
}

void Agent::noteCredentialUnreadable(std::string_view api_base) {
  {
    std::lock_guard lock(mu);
    const base::Time now = clock->Now();
    if (!credential.unreadableNoted.IsZero() &&
        now.Sub(credential.unreadableNoted) < kUnreadableNoticeInterval) {
      return;
    }
    credential.unreadableNoted = now;
  }
  eventForJob("credential-unreadable", "", "",
              "The stored platform credential for " + std::string(api_base) +
                  " cannot be read on this host (protected secret cannot be decoded, or the "
                  "service lost access to its data directory). Renewal reporting, heartbeats and "
                  "platform work are paused. Restore the data directory permissions, or run "
                  "unregister and enroll again; a cloned or re-imaged computer must be "
                  "unregistered before cloning.");
}

}  // namespace corvane::agent
