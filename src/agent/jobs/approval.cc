// Platform approval tracking: the wait for an administrator's approval after the platform answers
// HTTP 428, its two activity events, and the heartbeat cadence that notices approval quickly.
// Every answer to a request made with the agent's own credential passes through platformAnswered,
// the platform client's observer; the features that talk to the platform only add what their own
// answers mean besides. The DNS-01 delegation API's answers, to requests made with a delegation's
// credential, are not the agent's and never reach it; registration proves a candidate key without
// the observer and notes the platform's answer as an approval only once it keeps the key.
//
// Threading: the "Locked" operations run under `mu` held by the caller; platformAnswered,
// approvalEvents and cloudCheckFailed take `mu` only in their own short sections and must be
// called without it; platformRequesting checks that.
#include <chrono>
#include <mutex>
#include <string>

#include "agent/core/agent.h"
#include "cloud/errors.h"
#include "schedule/window.h"

namespace corvane::agent {

namespace {

// How long the fast heartbeat lasts after a wait starts and after approval.
constexpr base::Duration kApprovalFastPeriod = std::chrono::minutes(15);
constexpr base::Duration kFastEarliest = std::chrono::seconds(60);
constexpr base::Duration kFastLatest = std::chrono::seconds(75);
// The heartbeat cadence of a wait once the fast period is over.
constexpr base::Duration kWaitingInterval = std::chrono::minutes(15);
constexpr base::Duration kRegularSpread = std::chrono::minutes(5);

constexpr int kApprovalRequiredStatus = 428;
// The answer to a conditional request whose copy is still current: the platform served the agent.
constexpr int kNotModifiedStatus = 304;

bool Succeeded(int status) {
  return (status >= 200 && status <= 299) || status == kNotModifiedStatus;
}

}  // namespace

bool Agent::noteApprovalPendingLocked(std::string_view route) {
  if (!state.approval_pending_since.IsZero()) return false;
  const base::Time now = clock->Now();
  state.approval_pending_since = now;
  approval.fastUntil = now.Add(kApprovalFastPeriod);
  Log.Info(
      "The platform is waiting for an administrator to approve this agent; cloud checks resume "
      "after approval",
      {{"route", route}});
  return true;
}

bool Agent::noteApprovedLocked(std::string_view route) {
  if (state.approval_pending_since.IsZero()) return false;
  state.approval_pending_since = base::Time();
  approval.fastUntil = clock->Now().Add(kApprovalFastPeriod);
  approval.heartbeatNext = base::Time();
  neighbours.provisioning->makeProbeDueLocked(*this);
  neighbours.assignments->makePollDueLocked(*this);
  Log.Info("An administrator approved this agent; cloud checks resume", {{"route", route}});
  return true;
}

base::Time Agent::nextHeartbeatLocked(std::string_view host, base::Time now,
                                      base::Duration regular) {
  if (now.Before(approval.fastUntil)) {
    const base::Time earliest = now.Add(kFastEarliest);
    return schedule::Window(std::string(host) + "approval", earliest, now.Add(kFastLatest))
        .value_or(earliest);
  }
  if (!state.approval_pending_since.IsZero()) return now.Add(kWaitingInterval);
  const base::Time earliest = now.Add(regular);
  return schedule::Window(host, earliest, earliest.Add(kRegularSpread)).value_or(earliest);
}

void Agent::persistApprovalLocked() {
  if (!persistLocked()) Log.Error("approval state could not be persisted");
}

void Agent::approvalEvents(bool wait_started, bool approved, std::string_view route) {
  if (wait_started) {
    event("approval-pending", "",
          "Waiting for administrator approval in the Corvane dashboard (Corvane HTTP 428 from " +
              std::string(route) +
              "); Private CA, Internal TLS Probe - Cloud, AD CS and CRL cloud checks resume after "
              "approval");
  }
  if (approved) {
    event("approval-granted", "",
          "This agent was approved in the Corvane dashboard; cloud checks resume and the Private "
          "CA availability is being checked");
  }
}

void Agent::platformRequesting() const {
  mu.requireNotHeld(
      "a platform request through the agent's client while this thread holds the state lock "
      "(mu); the approval rule takes it when the answer arrives");
}

void Agent::platformAnswered(std::string_view route, int status) {
  const bool refused = status == kApprovalRequiredStatus;
  if (!refused && !Succeeded(status)) return;
  bool started = false;
  bool approved = false;
  {
    std::lock_guard lock(mu);
    if (refused) {
      started = noteApprovalPendingLocked(route);
    } else {
      approved = noteApprovedLocked(route);
    }
    if (started || approved) persistApprovalLocked();
  }
  if (approved) wake();
  if (started || approved) approvalEvents(started, approved, route);
}

void Agent::cloudCheckFailed(std::string_view type, std::string_view route,
                             std::string_view message, const base::Error& error) {
  const cloud::HTTPError* answer = error.As<cloud::HTTPError>();
  if (answer == nullptr || answer->Status != kApprovalRequiredStatus) {
    event(type, "", std::string(message) + ": " + error.message());
    return;
  }
  Log.Debug(std::string(message) +
                ": Waiting for administrator approval in the Corvane dashboard (" +
                error.message() + ")",
            {{"route", route}});
}

}  // namespace corvane::agent
