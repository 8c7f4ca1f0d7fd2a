#include "agent/assignments/reports.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/assignments/store.h"
#include "agent/connection/credential_custody.h"
#include "agent/core/agent.h"
#include "assignments/records.h"
#include "cloud/assignments_api.h"
#include "cloud/errors.h"
#include "schedule/window.h"

namespace corvane::agent {
namespace {

// One report selected for sending: the record is found again by its position and checked to be
// unchanged before the outcome is applied, since `mu` is released around the send.
struct due {
  std::string id;
  size_t position = 0;
  assignments::Report report;
};

// The platform's answer while this agent waits for an administrator's approval.
constexpr int kApprovalPendingStatus = 428;

// After one send, whether the flush goes on.
enum class next { kGoOn, kStop };

// Whether the connection allows reports at all. Caller holds `mu`.
bool reportsAllowedLocked(Agent& agent, const config::Config& config) {
  const State& state = agent.stateLocked();
  if (config.api_base.empty() || agent.persistence.stateUncertain ||
      state.pending_credential_removal || state.pending_enrollment || state.credential_rejected) {
    return false;
  }
  return assignmentsBoundLocked(agent, config) &&
         agent.dashboardAssignments.cache.status != kAssignmentsUnsupported;
}

// Applies the outcome of one send to its record when the record is unchanged; returns whether the
// flush goes on and the activity event to record, if any. Caller holds `mu`.
next settleLocked(Agent& agent, const due& entry,
                  const base::Result<assignments::ReportResponse>& sent, base::Time now,
                  std::optional<std::pair<std::string, std::string>>& event) {
  const cloud::HTTPError* http = sent ? nullptr : sent.error().As<cloud::HTTPError>();
  const AuthRejection rejection = sent ? AuthRejection{} : authRejection(sent.error());
  const bool approval_pending = http != nullptr && http->Status == kApprovalPendingStatus;
  // A key rejection and a pending approval hold for every report; a failure without a platform
  // answer (transport, deadline, local check) most likely does too.
  const next decision = !sent && (rejection.rejected || approval_pending || http == nullptr)
                            ? next::kStop
                            : next::kGoOn;

  std::vector<assignments::AssignmentRecord>& records = agent.dashboardAssignments.cache.records;
  if (entry.position >= records.size()) return decision;
  assignments::AssignmentRecord& record = records[entry.position];
  if (record.assignment.id != entry.id || !record.pending_report ||
      record.pending_report->report != entry.report) {
    return decision;
  }
  assignments::AssignmentReport& pending = *record.pending_report;

  if (sent) {
    agent.Log.Info(
        "Dashboard assignment status reported",
        {{"assignment", entry.id}, {"state", entry.report.state}, {"platform_state", sent->state}});
    record.pending_report.reset();
  } else if (approval_pending) {
    pending.next_attempt = now.Add(kAssignmentReportApprovalWait);
  } else if (cloud::ReportRejected(sent.error())) {
    record.pending_report.reset();
    record.report_refused = true;
    event = {{"assignment-report-refused", "The platform refused the " + entry.report.state +
                                               " report for dashboard assignment " + entry.id +
                                               " (" + sent.error().message() +
                                               "); the local outcome stands"}};
  } else {
    if (rejection.rejected) {
      if (base::Status s = agent.changeStateLocked<>([&](State&) {
            agent.recordCredentialRejectionLocked(rejection.status, kAssignmentReportRoute);
          });
          !s) {
        agent.Log.Error("credential rejection could not be persisted", {{"error", s.error()}});
      }
    }
    if (now.Sub(pending.queued_at) <= kAssignmentReportLifetime) {
      pending.attempts++;
      base::Time at = schedule::Retry(agent.hostName + entry.id, pending.attempts, now, {});
      if (http != nullptr && http->RetryAfter > base::Duration{} &&
          now.Add(http->RetryAfter).After(at)) {
        at = now.Add(http->RetryAfter);
      }
      if (at.After(now.Add(kAssignmentReportMaxWait))) at = now.Add(kAssignmentReportMaxWait);
      pending.next_attempt = at;
    } else {
      record.pending_report.reset();
      event = {{"assignment-report-failed",
                "The " + entry.report.state + " report for dashboard assignment " + entry.id +
                    " could not be delivered for seven days and was dropped: " +
                    sent.error().message()}};
    }
  }
  saveAssignmentsCacheOrWarnLocked(agent);
  return decision;
}

}  // namespace

void flushAssignmentReports(Agent& agent, const base::Context& ctx, const config::Config& config) {
  std::vector<due> selected;
  {
    std::lock_guard lock(agent.mu);
    if (!reportsAllowedLocked(agent, config)) return;
    const base::Time now = agent.clock->Now();
    const auto& records = agent.dashboardAssignments.cache.records;
    for (size_t i = 0; i < records.size(); i++) {
      const auto& pending = records[i].pending_report;
      if (!pending || pending->next_attempt.After(now)) continue;
      selected.push_back({records[i].assignment.id, i, pending->report});
    }
  }
  if (selected.empty() || !agent.Secrets) return;

  // Wiped when it goes out of scope, whichever way the flush ends.
  base::Result<base::SecretBuffer> key = agent.Secrets->Get(cloudCredentialRef(config.api_base));
  if (!key || key->empty()) return;

  for (const due& entry : selected) {
    if (ctx.Done()) return;
    base::Result<assignments::ReportResponse> sent = [&] {
      auto [call, cancel] = base::WithTimeout(ctx, kAssignmentReportDeadline);
      auto answer = cloud::ReportWorkflowAssignment(agent.Cloud, call, config.api_base, *key,
                                                    entry.id, entry.report);
      cancel();
      return answer;
    }();
    std::optional<std::pair<std::string, std::string>> event;
    next decision;
    {
      const base::Time now = agent.clock->Now();
      std::lock_guard lock(agent.mu);
      decision = settleLocked(agent, entry, sent, now, event);
    }
    if (event) agent.eventForJob(event->first, entry.id, "", event->second);
    if (decision == next::kStop) return;
  }
}

}  // namespace corvane::agent
