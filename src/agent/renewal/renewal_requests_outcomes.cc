// The follow-up of accepted dashboard renewal requests: the end of their forced renewal job
// (with a new job after a revision drift), the closing of the requests it served, and the
// reconciliation at start-up of requests whose job ended, or vanished, while the service was down.
#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/core/agent.h"
#include "agent/core/bounded_text.h"
#include "agent/jobs/jobs.h"
#include "agent/renewal/renewal_requests.h"
#include "base/strings.h"
#include "redact/text.h"

namespace corvane::agent {
namespace {

// Follows accepted renewal requests to the end of their job. When a job ends, its ID selects the
// accepted entries it serves. After a revision drift those entries move to a newly queued job and
// stay accepted; otherwise they are closed as succeeded or failed, which makes them due for a new
// report. At start-up the same steps are driven from the stored jobs instead. The entries are
// shared state under mu, and mu is released before one step calls the next, because these methods
// take it themselves.
bool acceptedFor(const renewalRequestRecord& entry, std::string_view job_id) {
  return entry.State == kRequestAccepted && entry.JobID == job_id;
}

}  // namespace

// An empty failure means the job succeeded. The text is compared whole with the drift message, so
// a drift has to arrive here unaltered, without a prefix or a cut.
void Agent::renewalJobFinished(std::string_view failure, const Job& job) {
  {
    std::lock_guard lock(mu);
    loadRenewalRequestsLocked();
    const auto& handled = renewals.record.Handled;
    if (std::none_of(handled.begin(), handled.end(),
                     [&](const renewalRequestRecord& e) { return acceptedFor(e, job.id); })) {
      return;  // not a job a dashboard request started
    }
  }

  std::string outcome(failure);
  if (failure == errJobRevisionDrift.message()) {
    base::Result<Job> again = enqueue(kCommandForceRenew, job.certificate_id);
    if (again) {
      std::lock_guard lock(mu);
      // The entries are matched afresh, because mu was free while the new job was queued. Only
      // JobID changes: an acceptance already reported stays reported, and At keeps its time.
      std::vector<renewalRequestRecord> moved;
      for (const renewalRequestRecord& entry : renewals.record.Handled) {
        if (!acceptedFor(entry, job.id)) continue;
        moved.push_back(entry);
        moved.back().JobID = again->id;
      }
      if (base::Status s = saveRenewalRequestsLocked(std::move(moved)); !s) {
        Log.Error("Renewal request state could not be saved",
                  {{"job", again->id}, {"error", s.error()}});
      }
      return;
    }
    outcome =
        "The configuration changed before the renewal ran, and it could not be queued again: " +
        again.error().message();
  }
  closeRenewalRequests(job.id, job.certificate_id, outcome);
}

void Agent::closeRenewalRequests(std::string_view job_id, std::string_view certificate_id,
                                 std::string_view failure) {
  std::string fingerprint;
  if (failure.empty()) {
    // The fingerprint is optional: if the state cannot be loaded or has no Facts, the request
    // still succeeds, with an empty fingerprint.
    base::Result<acmeengine::State> issued = neighbours.issuance->LoadFull(certificate_id);
    if (issued && issued->Facts) fingerprint = base::ToLowerASCII(issued->Facts->SHA256);
  }
  // Failure texts can be long; the platform takes 512 bytes of a reason, and the record's read
  // cap must hold 128 of them.
  const std::string reason =
      base::BoundedUTF8(redact::Text(failure), kMaxRenewalRequestReasonBytes);

  std::vector<renewalRequestRecord> closed;
  {
    std::lock_guard lock(mu);
    loadRenewalRequestsLocked();
    const base::Time now = clock->Now();
    for (const renewalRequestRecord& entry : renewals.record.Handled) {
      if (!acceptedFor(entry, job_id)) continue;
      renewalRequestRecord next = entry;
      // A new At restarts the 24-hour reporting limit, and clearing Reported makes the outcome due
      // even though the acceptance was already sent.
      next.At = now;
      next.Reported = false;
      if (failure.empty()) {
        next.State = kRequestSucceeded;
        next.FingerprintSHA256 = fingerprint;
      } else {
        next.State = kRequestFailed;
        next.Reason = reason;
      }
      // A back-off earned while reporting the acceptance would otherwise delay the outcome, by up
      // to 30 minutes.
      renewals.retryAt.erase(next.ID);
      renewals.attempts.erase(next.ID);
      closed.push_back(std::move(next));
    }
    if (closed.empty()) return;
    // Passed without a move, since the events below still read the list.
    if (base::Status s = saveRenewalRequestsLocked(closed); !s) {
      Log.Error("Renewal request state could not be saved",
                {{"job", job_id}, {"error", s.error()}});
    }
  }
  for (const renewalRequestRecord& entry : closed) {
    if (entry.State == kRequestSucceeded) {
      eventForJob("renewal-request-succeeded", entry.ID, job_id,
                  "Dashboard renewal request: " + entry.CertificateID + " renewed");
    } else {
      eventForJob("renewal-request-failed", entry.ID, job_id,
                  "Dashboard renewal request: renewing " + entry.CertificateID +
                      " failed: " + entry.Reason);
    }
  }
}

void Agent::reconcileRenewalRequests() {
  struct Outcome {
    Job job;  // as stored, or only its ID and certificate when no longer stored
    std::string failure;
  };
  std::vector<Outcome> outcomes;
  {
    std::lock_guard lock(mu);
    loadRenewalRequestsLocked();
    // Requests may share a job, and one outcome settles them all. The state is tested first, so a
    // closed entry does not hide a later accepted one with the same job.
    std::set<std::string> seen;
    for (const renewalRequestRecord& entry : renewals.record.Handled) {
      if (entry.State != kRequestAccepted || !seen.insert(entry.JobID).second) continue;
      const auto stored = std::find_if(state.jobs.begin(), state.jobs.end(),
                                       [&](const Job& j) { return j.id == entry.JobID; });
      if (stored == state.jobs.end()) {
        Job gone;
        gone.id = entry.JobID;
        gone.certificate_id = entry.CertificateID;
        outcomes.push_back(
            {std::move(gone),
             "The renewal job is no longer known to this agent; request the renewal again."});
      } else if (stored->phase == kJobFailed) {
        // A failed job without a text needs one here: an empty failure would close its requests as
        // succeeded.
        outcomes.push_back(
            {*stored, stored->error.empty() ? "The renewal job failed." : stored->error});
      } else if (stored->phase == kJobCompleted) {
        outcomes.push_back({*stored, ""});
      }
      // Queued or running: the work pass reports its end.
    }
  }
  for (const Outcome& o : outcomes) {
    // A drift takes the path that queues a replacement job; every other outcome closes directly.
    if (o.failure == errJobRevisionDrift.message()) {
      renewalJobFinished(o.failure, o.job);
    } else {
      closeRenewalRequests(o.job.id, o.job.certificate_id, o.failure);
    }
  }
}

}  // namespace corvane::agent
