// The configuration lock as the service sees it: a cached reading of config.lock with a
// caller-chosen age, each change announced as an activity event and carried by the next heartbeat
// within 30 s, and the once-per-revision reports that an assignment waiting for approval is
// blocked by the lock.
//
// Threading: configLockState takes `mu` for the cache only and reads the file and records the
// event without it; syncAssignmentLockReportsLocked runs under `mu` held by the caller.
#include "agent/connection/config_lock.h"

#include <chrono>
#include <mutex>
#include <set>
#include <string>

#include "agent/core/agent.h"

namespace corvane::agent {
namespace {

// A changed lock reaches the platform with the heartbeat at most this much later.
constexpr base::Duration kLockHeartbeatDelay = std::chrono::seconds(30);

// " by <by> (<reason>); <error>", each part only when set.
std::string lockDetail(const configlock::State& lock) {
  std::string detail;
  if (!lock.by.empty()) detail += " by " + lock.by;
  if (!lock.reason.empty()) detail += " (" + lock.reason + ")";
  if (!lock.error.empty()) detail += "; " + lock.error;
  return detail;
}

}  // namespace

void queueLockedAssignmentReport(assignments::AssignmentRecord& record, base::Time now) {
  assignments::Report report;
  report.revision = record.assignment.revision;
  report.state = "awaiting_approval";
  report.decided_by = "agent";
  report.reason = std::string(kLockedAssignmentReason);
  report.certificate_id = record.certificate_id;
  report.workflow_id = record.workflow_id;
  report.reported_at = now;
  record.pending_report = assignments::AssignmentReport{
      .report = assignments::Bounded(std::move(report)), .queued_at = now};
}

configlock::State Agent::configLockState(base::Duration max_age) {
  const base::Time now = clock->Now();
  {
    std::lock_guard lock(mu);
    if (configLockCache.known && max_age > base::Duration() &&
        now.Sub(configLockCache.readAt) < max_age && !now.Before(configLockCache.readAt)) {
      return configLockCache.state;
    }
  }
  // The file is read without `mu`: a slow disk must not hold up the state.
  configlock::State read = configlock::Read(configLockCache.path);

  configlock::State previous;
  bool first = false;
  bool changed = false;
  {
    std::lock_guard lock(mu);
    previous = configLockCache.state;
    first = !configLockCache.known;
    configLockCache.state = read;
    configLockCache.readAt = now;
    configLockCache.known = true;
    changed = !first && !previous.Equal(read);
    if (changed) {
      const base::Time soon = now.Add(kLockHeartbeatDelay);
      if (approval.heartbeatNext.After(soon)) approval.heartbeatNext = soon;
    }
  }
  if (changed) {
    const std::string detail = lockDetail(read);
    if (read.locked && !previous.locked) {
      eventForJob("config-lock-on", "", "",
                  "Configuration lock turned on" + detail +
                      "; dashboard-assigned workflows are blocked on this agent");
    } else if (!read.locked) {
      eventForJob("config-lock-off", "", "",
                  "Configuration lock turned off; dashboard-assigned workflows can be approved "
                  "again");
    } else {
      eventForJob("config-lock-changed", "", "", "Configuration lock changed" + detail);
    }
  }
  if (first && read.locked) {
    Log.Info("Configuration lock is on; dashboard-assigned workflows are blocked on this agent",
             {{"locked_by", read.by}, {"error", read.error}});
  }
  return read;
}

bool Agent::syncAssignmentLockReportsLocked(std::vector<assignments::AssignmentRecord>& records,
                                            bool locked, base::Time now) {
  std::map<std::string, int64_t>& reported_revisions = configLockCache.lockReported;
  std::set<std::string> seen;
  bool changed = false;
  for (assignments::AssignmentRecord& record : records) {
    if (record.state != "awaiting_approval") continue;
    const std::string& id = record.assignment.id;
    seen.insert(id);
    const auto it = reported_revisions.find(id);
    const bool reported =
        it != reported_revisions.end() && it->second == record.assignment.revision;
    if (locked && !reported) {
      queueLockedAssignmentReport(record, now);
      record.auto_apply_pending = false;
      reported_revisions[id] = record.assignment.revision;
      changed = true;
    } else if (locked && reported) {
      if (record.auto_apply_pending) {
        record.auto_apply_pending = false;
        changed = true;
      }
    } else if (!locked && reported) {
      // The ordinary report replaces the locked one.
      assignments::queueAssignmentReport(record, now);
      reported_revisions.erase(id);
      changed = true;
    }
  }
  std::erase_if(reported_revisions, [&](const auto& entry) { return !seen.contains(entry.first); });
  return changed;
}

}  // namespace corvane::agent
