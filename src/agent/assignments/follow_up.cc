/*
 * Moves dashboard assignment records from applying to applied or failed, or keeps them applying,
 * as their issuance jobs finish, drift or drop out. Record and job are tied by the job ID alone,
 * so an outcome whose ID no applying record carries changes nothing. The functions that change
 * records work in stages: copy what is needed under `mu`, release it to load issuance state or
 * queue a job, then lock, find the record again and write. Records that a failed job leaves
 * applying for the engine's own retries are picked up later by settleApplyingAssignments.
 */
#include "agent/assignments/follow_up.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "acmeengine/state.h"
#include "agent/assignments/apply.h"
#include "agent/assignments/store.h"
#include "agent/core/agent.h"
#include "agent/jobs/jobs.h"
#include "agent/jobs/texts.h"
#include "workflow/result.h"

namespace corvane::agent {
namespace {

using assignments::AssignmentRecord;

// The applying record that waits for job `job_id`; null for an empty ID or none. Caller holds
// `mu`.
AssignmentRecord* applyingRecordLocked(Agent& agent, std::string_view job_id) {
  // An applying record can have an empty job ID, as the settle pass allows for, and an empty
  // argument would match it.
  if (job_id.empty()) return nullptr;
  for (AssignmentRecord& r : agent.dashboardAssignments.cache.records) {
    // A settled record keeps its job ID, so the state is compared too; a second outcome for the
    // same job then finds nothing. The pointer leads into the cache's vector and must not be used
    // once `mu` is released.
    if (r.job_id == job_id && r.state == assignments::kApplying) return &r;
  }
  return nullptr;
}

// Queues the record's report and saves the store; a failed save is logged and the change stays.
// Caller holds `mu`.
void reportAndSaveLocked(Agent& agent, AssignmentRecord& record, base::Time now) {
  // The report carries the record's state, so callers set the new state before calling this, and
  // the report is queued before the save.
  assignments::queueAssignmentReport(record, now);
  saveAssignmentsCacheOrWarnLocked(agent);
}

// Whether the certificate is gone from the live configuration. Caller holds `mu`.
bool certificateGoneLocked(Agent& agent, std::string_view certificate_id) {
  // An empty digest stands for a certificate that is not configured; the workflow does not matter
  // here, so its ID is left empty.
  return assignmentTargetDigest(certificate_id, "", agent.configLocked()).empty();
}

// Reads the reason from the record, so the new reason must be set before the call.
std::string eventText(const AssignmentRecord& r) {
  return "Dashboard assignment " + r.assignment.id + " (" + r.assignment.Summary() + "): " +
         r.reason;
}

// Whether the engine will try the certificate again by itself after a failure.
bool engineRetries(const acmeengine::State& state) {
  // The attempt comparison is strict: with a limit of 12, a failure at 11 attempts is still
  // retried and one at 12 is not.
  return !state.PolicyRejected && !state.NextAttempt.IsZero() &&
         state.Attempts < acmeengine::kAttemptLimit;
}

// The certificate's last workflow run, kept under its ID. Caller holds `mu`.
std::optional<workflow::Result> lastWorkflowRunLocked(Agent& agent,
                                                      std::string_view certificate_id) {
  // The run is returned as a copy, so the settle pass can use it after releasing `mu`.
  const auto& runs = agent.stateLocked().workflow_runs;
  if (auto it = runs.find(std::string(certificate_id)); it != runs.end()) return it->second;
  return std::nullopt;
}

}  // namespace

bool assignmentJobCurrent(Agent& agent, const Job& job, const config::Config& config) {
  if (job.command != kCommandIssue) return false;
  std::lock_guard lock(agent.mu);
  const AssignmentRecord* record = applyingRecordLocked(agent, job.id);
  // A missing certificate also yields an empty digest, so an empty stored digest has to be refused
  // here; otherwise two empty values would compare equal and the job would count as current.
  if (record == nullptr || record->target_digest.empty() ||
      record->certificate_id != job.certificate_id) {
    return false;
  }
  return assignmentTargetDigest(record->certificate_id, record->workflow_id, config) ==
         record->target_digest;
}

void assignmentJobFinished(Agent& agent, const base::Status& outcome, const Job& job) {
  // Drift is handled first because issuance did not start, so the issuance state says nothing
  // about this job.
  if (!outcome && outcome.error().Is(errJobRevisionDrift)) {
    assignmentJobRequeue(agent, job);
    return;
  }
  std::string certificate_id;
  {
    std::lock_guard lock(agent.mu);
    const AssignmentRecord* record = applyingRecordLocked(agent, job.id);
    if (record == nullptr) return;
    certificate_id = record->certificate_id;
  }

  // A failed load does not stop the settling: a successful job still ends as applied with an empty
  // thumbprint, and a failed one counts as not retried.
  const base::Result<acmeengine::State> issued =
      agent.neighbours.issuance->LoadFull(certificate_id);
  const std::string failure = outcome ? std::string() : outcome.error().message();
  std::string thumbprint;
  bool retries = false;
  if (outcome) {
    if (issued && issued->Facts) thumbprint = issued->Facts->Thumbprint;
  } else {
    retries = issued && engineRetries(*issued);
  }

  std::string id;
  std::string type;
  std::string message;
  {
    const base::Time now = agent.clock->Now();
    std::lock_guard lock(agent.mu);
    // `mu` was free during the load, so the record may have been settled or replaced and must be
    // looked up again.
    AssignmentRecord* record = applyingRecordLocked(agent, job.id);
    if (record == nullptr) return;
    if (outcome) {
      record->state = std::string(assignments::kApplied);
      record->completed_at = now;
      record->thumbprint = thumbprint;
      type = "assignment-applied";
    } else if (retries) {
      // State and completion time stay as they are. The job itself is over, so a later settle pass
      // finds no active job and decides from the issuance state.
      record->reason = "issuance is being retried after a failed attempt: " + failure;
      type = "assignment-applying";
    } else {
      record->state = std::string(assignments::kFailed);
      record->completed_at = now;
      record->reason =
          "the certificate and workflow are configured, but the issuance job failed: " + failure;
      type = "assignment-failed";
    }
    reportAndSaveLocked(agent, *record, now);
    message = outcome ? "Dashboard assignment " + record->assignment.id + " applied: " +
                            record->assignment.Summary() + "; issued certificate thumbprint " +
                            displayThumbprint(thumbprint)
                      : eventText(*record);
    id = record->assignment.id;
  }
  agent.eventForJob(type, id, job.id, message);
  agent.wake();
}

void assignmentJobRequeue(Agent& agent, const Job& job) {
  std::string id;
  int64_t revision = 0;
  std::string certificate_id;
  bool configured = false;
  {
    std::lock_guard lock(agent.mu);
    const AssignmentRecord* record = applyingRecordLocked(agent, job.id);
    if (record == nullptr) return;
    id = record->assignment.id;
    revision = record->assignment.revision;
    certificate_id = record->certificate_id;
    configured = !certificateGoneLocked(agent, certificate_id);
  }

  // No value means queueing was not tried, an error means it failed, and a job is the new one;
  // `*queued` is read below only when `configured` is true.
  std::optional<base::Result<Job>> queued;
  if (configured) queued = agent.enqueue(kCommandIssue, certificate_id);

  std::string type = "assignment-failed";
  std::string message;
  std::string event_job;
  {
    const base::Time now = agent.clock->Now();
    std::lock_guard lock(agent.mu);
    // The record still carries the old job ID at this point. ID and revision must match as well,
    // so that a newer revision of the proposal does not receive a job queued for the earlier one.
    AssignmentRecord* record = applyingRecordLocked(agent, job.id);
    if (record == nullptr || record->assignment.id != id ||
        record->assignment.revision != revision) {
      return;
    }
    if (!configured) {
      record->state = std::string(assignments::kFailed);
      record->completed_at = now;
      record->reason = "certificate " + certificate_id +
                       " was removed from the configuration before its issuance job ran";
    } else if (!*queued) {
      record->state = std::string(assignments::kFailed);
      record->completed_at = now;
      record->reason =
          "the configuration changed before issuance started and issuance could not be queued "
          "again: " +
          queued->error().message();
    } else {
      // Job ID and digest change together: assignmentJobCurrent finds the record by the one and
      // compares the other, so a stale digest would make the new job look outdated.
      record->job_id = (*queued)->id;
      record->target_digest =
          assignmentTargetDigest(certificate_id, record->workflow_id, agent.configLocked());
      record->reason =
          "the certificate's configuration changed before issuance started; issuance was queued "
          "again as job " +
          record->job_id;
      type = "assignment-applying";
    }
    reportAndSaveLocked(agent, *record, now);
    message = eventText(*record);
    event_job = record->job_id;
  }
  agent.eventForJob(type, id, event_job, message);
  agent.wake();
}

void settleApplyingAssignments(Agent& agent) {
  struct candidate {
    std::string id;
    std::string job_id;
    std::string certificate_id;
    bool gone = false;
  };
  std::vector<candidate> candidates;
  {
    std::lock_guard lock(agent.mu);
    const std::vector<Job>& jobs = agent.stateLocked().jobs;
    for (const AssignmentRecord& r : agent.dashboardAssignments.cache.records) {
      if (r.state != assignments::kApplying || r.job_id.empty()) continue;
      // A job missing from the list counts as inactive just like a finished one, so its record is
      // settled too.
      const bool active = std::any_of(jobs.begin(), jobs.end(), [&](const Job& j) {
        return j.id == r.job_id && activeJob(j);
      });
      if (active) continue;
      candidates.push_back({.id = r.assignment.id,
                            .job_id = r.job_id,
                            .certificate_id = r.certificate_id,
                            .gone = certificateGoneLocked(agent, r.certificate_id)});
    }
  }

  for (const candidate& c : candidates) {
    bool applied = false;
    std::string thumbprint;
    std::optional<std::string> reason;
    if (c.gone) {
      reason = "certificate " + c.certificate_id +
               " was removed from the configuration before it was issued";
    } else {
      const base::Result<acmeengine::State> issued =
          agent.neighbours.issuance->LoadFull(c.certificate_id);
      // An unreadable state proves neither success nor failure, so the record waits for a later
      // pass.
      if (!issued) continue;
      std::optional<workflow::Result> run;
      {
        std::lock_guard lock(agent.mu);
        run = lastWorkflowRunLocked(agent, c.certificate_id);
      }
      // An issued certificate is not enough; its last workflow run must have succeeded too.
      if (issued->Phase == acmeengine::kPhaseIssued && issued->Facts && run &&
          run->status == workflow::kStatusSucceeded) {
        applied = true;
        // Issuance may still go on, so the record waits: 5 attempts with a next one planned end
        // here. An error with no next attempt falls through to failure even when attempts are
        // left.
        thumbprint = issued->Facts->Thumbprint;
      } else if (!issued->PolicyRejected && issued->Attempts < acmeengine::kAttemptLimit &&
                 (issued->Error.empty() || !issued->NextAttempt.IsZero())) {
        continue;
      } else {
        reason = "issuance stopped after repeated failures: " + issued->Error;
      }
    }

    std::string type;
    std::string message;
    {
      const base::Time now = agent.clock->Now();
      std::lock_guard lock(agent.mu);
      AssignmentRecord* record = applyingRecordLocked(agent, c.job_id);
      if (record == nullptr) continue;
      record->state = std::string(applied ? assignments::kApplied : assignments::kFailed);
      record->completed_at = now;
      record->thumbprint = thumbprint;
      // Only failures set a reason, so an applied record keeps the one it had.
      if (reason) record->reason = *reason;
      reportAndSaveLocked(agent, *record, now);
      if (applied) {
        type = "assignment-applied";
        message = "Dashboard assignment " + record->assignment.id +
                  " applied after a retried issuance: " + record->assignment.Summary() +
                  "; issued certificate thumbprint " + displayThumbprint(thumbprint);
      } else {
        type = "assignment-failed";
        message = eventText(*record);
      }
    }
    agent.eventForJob(type, c.id, "", message);
  }
}

}  // namespace corvane::agent
