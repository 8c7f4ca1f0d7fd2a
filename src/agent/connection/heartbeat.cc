// The heartbeat: tells the platform that the agent is alive, carries the status blocks it cannot
// learn otherwise (computer name, capability digest, configuration lock, managed certificates,
// private CA root trust), and reacts to the answer's signals by making other periodic work due.
// It is also how the agent notices a refused key (401/403) and, as every platform answer does
// (platformAnswered), a pending approval (428) or its end.
//
// Threading: maybeHeartbeat holds `work` (tried, never waited for) for the whole heartbeat. `mu`
// is held only for the checks before the exchange, for reading the capability digest and the
// block's due state, and for recording the outcome; never across the exchange or while the lock
// file, the issuance states or the trust status are read.
#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <string>

#include "agent/connection/credential_custody.h"
#include "agent/core/agent.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "cloud/errors.h"

namespace corvane::agent {
namespace {

constexpr std::string_view kRoute = "agents/heartbeat";
// `work` stays held during the exchange, so this also bounds how long a silent platform can keep
// it.
constexpr base::Duration kExchangeLimit = std::chrono::seconds(10);
constexpr base::Duration kLockMaxAge = std::chrono::seconds(60);
constexpr base::Duration kRegularInterval = std::chrono::hours(1);
constexpr base::Duration kUnsupportedInterval = std::chrono::hours(6);
constexpr base::Duration kFailureInterval = std::chrono::minutes(15);
// An unchanged managed-certificate block is sent again after this long.
constexpr base::Duration kManagedResend = std::chrono::hours(24);

constexpr int kApprovalRequired = 428;

// Values of `outcome`, which otherwise holds an error message, or is empty after an accepted
// heartbeat. They are compared with the last outcome to decide whether to log.
constexpr std::string_view kUnsupported = "unsupported";
constexpr std::string_view kApprovalPending = "approval-pending";

}  // namespace

// When `work` is taken, the heartbeat is dropped without touching its next time, so it is still
// due at the next call. heartbeat() does not take `work` itself.
void Agent::maybeHeartbeat(const base::Context& ctx) {
  std::unique_lock held(work, std::try_to_lock);
  if (!held.owns_lock()) return;
  heartbeat(ctx, Config());
}

// Gathers the request, sends it, then records the outcome under `mu`. The early returns before the
// exchange leave heartbeatNext as it is, so a heartbeat held back by a missing key or a pending
// enrollment goes out at the first call after that ends.
void Agent::heartbeat(const base::Context& ctx, const config::Config& config) {
  const base::Time now = clock->Now();
  {
    std::lock_guard lock(mu);
    // A zero heartbeatNext, as in a new agent, counts as due. While credential_rejected is set
    // nothing is sent from here; revalidateCredential is what tests the key again.
    if (now.Before(approval.heartbeatNext) || config.api_base.empty() ||
        persistence.stateUncertain || state.pending_credential_removal ||
        state.pending_enrollment || state.credential_rejected) {
      return;
    }
  }
  base::Result<base::SecretBuffer> key = Secrets->Get(cloudCredentialRef(config.api_base));
  if (!key || key->empty()) return;
  // Declared after `key`, so it runs before the buffer is destroyed, and it covers the returns
  // further down, including the one taken when the service stops.
  base::ScopeGuard wipe([&] { key->Clear(); });

  cloud::HeartbeatRequest request;
  request.ComputerName = hostName;
  const configlock::State lock_state = configLockState(kLockMaxAge);
  request.Locked = lock_state.locked;
  // A lock can be on without a known time, for example when its file is unreadable. The field then
  // stays unset and is left out of the body.
  if (lock_state.locked && !lock_state.since.IsZero()) request.LockedSince = lock_state.since;
  ManagedCertificatesBlock managed = managedCertificates(config);
  PrivateCATrustForHeartbeat trust =
      neighbours.provisioning->privateCATrustForHeartbeat(*this, config, now);
  bool managed_due = false;
  {
    std::lock_guard lock(mu);
    request.CapabilitiesSHA256 =
        neighbours.assignments->assignmentsViewLocked(*this, config).capabilities_digest;
    // Nothing is acknowledged at first, so the first heartbeat carries the block. The decision is
    // kept in a local because the acknowledgement after the exchange must match what this request
    // really contained.
    managed_due = managed.Digest != heartbeatMemory.certificatesAcknowledged ||
                  now.Sub(heartbeatMemory.certificatesSentAt) >= kManagedResend;
  }
  if (managed_due) {
    request.ManagedCertificatesComplete = managed.Complete;
    // The items are moved out, but managed.Digest is still needed when the acceptance is recorded.
    request.ManagedCertificates = std::move(managed.Items);
  }
  if (trust.send) {
    request.PrivateCATrustComplete = trust.complete;
    request.PrivateCATrust = std::move(trust.items);
  }

  // The limited context derives from ctx, so a stopping service ends the exchange early too.
  // Running into the limit alone does not mark ctx as done, and is therefore recorded below as an
  // ordinary failure.
  base::Result<cloud::HeartbeatResponse> answer = [&] {
    auto [limited, cancel] = base::WithTimeout(ctx, kExchangeLimit);
    base::Result<cloud::HeartbeatResponse> out =
        cloud::HeartbeatWith(Cloud, limited, config.api_base, *key, request);
    cancel();
    return out;
  }();
  // The service is stopping: nothing of an exchange it cut short is recorded.
  if (ctx.Done()) return;

  {
    std::lock_guard lock(mu);
    // Read again because the exchange may have taken seconds; the waits below count from the
    // answer, not from the start.
    const base::Time now2 = clock->Now();
    std::string outcome;
    if (!answer) {
      const base::Error& err = answer.error();
      const cloud::HTTPError* http = err.As<cloud::HTTPError>();
      if (cloud::HeartbeatUnsupported(err)) {
        approval.heartbeatNext = now2.Add(kUnsupportedInterval);
        outcome = kUnsupported;
      } else if (http != nullptr && http->Status == kApprovalRequired) {
        // A 428 is an expected answer, so it takes the normal schedule and not the failure
        // interval. While the approval is pending nextHeartbeatLocked can return an earlier time
        // than the hour passed in, at first 60 to 75 seconds ahead.
        approval.heartbeatNext = nextHeartbeatLocked(hostName, now2, kRegularInterval);
        outcome = kApprovalPending;
      } else {
        outcome = err.message();
        base::Duration wait = kFailureInterval;
        // Retry-After can lengthen the wait but not shorten it: 7200 seconds give two hours, while
        // 60 seconds leave the 15 minutes.
        if (http != nullptr && http->RetryAfter > wait) wait = http->RetryAfter;
        approval.heartbeatNext = now2.Add(wait);
        if (const AuthRejection refused = authRejection(err); refused.rejected) {
          // The rejection stands whatever the write does; the next write that succeeds stores it.
          base::Status written = changeStateLocked(
              [&](State&) { recordCredentialRejectionLocked(refused.status, kRoute); });
          if (!written) {
            Log.Error("credential rejection could not be persisted", {{"error", written.error()}});
          }
        }
      }
    } else {
      // Set before the state write below, so a failing write does not make the heartbeat due again
      // at once.
      approval.heartbeatNext = nextHeartbeatLocked(hostName, now2, kRegularInterval);
      // The acknowledgements stay in memory even when the state write below fails.
      if (managed_due) {
        heartbeatMemory.certificatesAcknowledged = managed.Digest;
        heartbeatMemory.certificatesSentAt = now2;
      }
      if (trust.send)
        neighbours.provisioning->notePrivateCATrustSentLocked(*this, trust.digest, now2);
      base::Status written =
          changeStateLocked<&State::last_checkin>([&](State& live) { live.last_checkin = now2; });
      if (!written) {
        Log.Error("heartbeat acknowledgement persistence failed", {{"error", written.error()}});
      }
      const cloud::HeartbeatResponse& signal = *answer;
      // The four signal checks from here on are independent of each other, so one answer can
      // trigger several of them.
      if (std::string reason = privateCASignalDisagreesLocked(config, signal); !reason.empty()) {
        Log.Info(
            "The platform's heartbeat reports a changed Private CA permission; probing "
            "availability now",
            {{"reason", reason}});
        neighbours.provisioning->makeProbeDueLocked(*this);
        wake();
      }
      if (std::string reason =
              neighbours.provisioning->platformAccountsSignalLocked(*this, config, signal);
          !reason.empty()) {
        Log.Info("The platform's heartbeat reports changed organization ACME accounts; syncing now",
                 {{"reason", reason}});
        neighbours.provisioning->makeAccountSyncDueLocked(*this);
        wake();
      }
      if (neighbours.updates->noteUpdateRequestLocked(*this, signal.UpdateRequest)) {
        Log.Info("The platform's heartbeat carries an update request; the agent decides on it now",
                 {{"target_version",
                   signal.UpdateRequest ? signal.UpdateRequest->TargetVersion : std::string()}});
        wake();
      }
      // Judged against the digest that this request carried, because the platform's answer refers
      // to that report.
      if (std::string reason = assignmentSignalLocked(request.CapabilitiesSHA256, config, signal);
          !reason.empty()) {
        Log.Info("The platform's heartbeat asks for a dashboard assignment check; polling now",
                 {{"reason", reason}});
        neighbours.assignments->makePollDueLocked(*this);
        wake();
      }
    }

    // Logs on a change of outcome only. Two equal failures give one line, a failure with another
    // message gives a second, and since the remembered outcome starts empty, a first success logs
    // nothing.
    if (outcome != heartbeatMemory.problem) {
      heartbeatMemory.problem = outcome;
      if (outcome.empty()) {
        Log.Info("Platform heartbeat accepted");
      } else if (outcome == kUnsupported) {
        Log.Info(
            "The platform does not offer agent heartbeats yet; this agent is shown as active only "
            "when it reports");
      } else if (outcome == kApprovalPending) {
        Log.Info(
            "Waiting for administrator approval in the Corvane dashboard; the heartbeat keeps "
            "checking");
      } else {
        Log.Warn("Platform heartbeat failed; retrying later", {{"error", outcome}});
      }
    }
  }
}

// Compares the answer with the cached status and returns the reason for a new probe, or an empty
// string when they agree or the platform sent no issuance field.
std::string Agent::privateCASignalDisagreesLocked(const config::Config& config,
                                                  const cloud::HeartbeatResponse& answer) {
  if (!answer.PrivateCAIssuanceEnabled) return {};
  const Provisioning::PrivateCASummary cached =
      neighbours.provisioning->privateCASummaryLocked(*this, config);
  const bool available = cached.status == "available";
  // With issuance off, any cached status other than "available" counts as agreement, so "unknown"
  // causes no probe.
  if (!*answer.PrivateCAIssuanceEnabled) {
    if (available) {
      return "the platform no longer allows Private CA issuance but the cached status is "
             "available";
    }
    return {};
  }
  if (!available) {
    return "the platform allows Private CA issuance but the cached status is " + cached.status;
  }
  // The counts are compared only when the platform sent one. With 2 reported and 1 cached a probe
  // is due; with no count, 3 cached CAs are accepted as they are.
  if (answer.PrivateCAsActive && *answer.PrivateCAsActive != cached.active) {
    return fmt::format("the platform reports {} active CA(s) but {} are cached",
                       *answer.PrivateCAsActive, cached.active);
  }
  return {};
}

// Returns the first reason that applies, so the order of the tests matters: an unbound cache comes
// first, because the later tests compare with what the cache holds.
std::string Agent::assignmentSignalLocked(std::string_view capabilities_digest,
                                          const config::Config& config,
                                          const cloud::HeartbeatResponse& answer) {
  // Tests whether the fields are present, not their values. An answer with neither gives no
  // reason, even if its organization differs.
  if (!answer.CapabilitiesKnown && !answer.WorkflowAssignmentsPending) return {};
  const AssignmentsView view = neighbours.assignments->assignmentsViewLocked(*this, config);
  if (!view.bound) return "the dashboard assignment cache is not bound to the current credential";
  // An absent field does not equal false, so this needs an explicit false from the platform. With
  // an empty digest this agent reported nothing the platform could be missing.
  if (answer.CapabilitiesKnown == false && !capabilities_digest.empty()) {
    neighbours.assignments->clearCapabilitiesAcknowledgedLocked(*this);
    return "the platform does not hold this agent's capabilities report";
  }
  if (answer.WorkflowAssignmentsPending && *answer.WorkflowAssignmentsPending > 0) {
    return fmt::format("{} assignment(s) await this agent", *answer.WorkflowAssignmentsPending);
  }
  // An empty ID on either side means unknown and is no difference. Letter case is ignored, so the
  // same ID in capitals matches.
  if (!answer.OrganizationID.empty() && !view.organization_id.empty() &&
      !base::EqualFoldASCII(answer.OrganizationID, view.organization_id)) {
    return "the platform reports a different organization for this agent's key";
  }
  return {};
}

}  // namespace corvane::agent
