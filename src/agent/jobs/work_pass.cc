// The work pass: one queued job, then the periodic work that is due, in its fixed order; and
// the DNS-01 clean-up it ends with.
#include <chrono>
#include <set>
#include <string>

#include "agent/core/agent.h"
#include "agent/core/work_steps.h"
#include "agent/jobs/jobs.h"
#include "agent/jobs/texts.h"
#include "config/accessors.h"
#include "schedule/window.h"

namespace corvane::agent {
namespace {

// How far past their interval the next endpoint checks and local scan may fall.
constexpr base::Duration kScheduleSpread = std::chrono::minutes(5);
// Bounds the recovery call in cleanupDNS, which runs while process still holds `work`.
constexpr base::Duration kDNSCleanupTimeout = std::chrono::seconds(60);

// Phases of an ACME order whose DNS-01 records are still needed.
bool orderInProgress(std::string_view phase) {
  // An "uncertain" order counts as in progress, so its records are kept while its result is
  // unknown.
  return phase == "creating-order" || phase == "order-known" || phase == "validating" ||
         phase == "finalizing" || phase == "uncertain";
}

}  // namespace

// Runs one pass: a leftover result, then at most one queued job, then the periodic work. Losing
// certainty about stored state ends the pass early, because later steps would build on state that
// may not survive a restart.
void Agent::process(const base::Context& ctx) {
  // Held for the whole pass, so passes can't overlap. `mu` is taken inside it for short stretches
  // only; enqueue needs just `mu` and can add jobs between them.
  std::lock_guard work_lock(work);
  if (!persistenceReady()) {
    Log.Error("agent state durability is uncertain; restart required before work can continue");
    return;
  }
  // One snapshot serves the whole pass, so its steps agree on the configuration even if the live
  // one changes meanwhile.
  const config::Config config = Config();
  // A result a previous pass could not write goes first; until it is stored no job is taken, but
  // the pass's periodic work goes on (the result stays for the next pass).
  const bool result_pending = jobRun.unsavedJobResult && !storeUnsavedJobResult(ctx, config);
  if (result_pending && !persistenceReady()) return;

  CredentialState credential;
  {
    std::lock_guard lock(mu);
    credential = credentialStateLocked(config.api_base);
  }
  // Without a credential, queued jobs stay queued and no periodic work runs. Only an unreadable
  // credential is reported; an absent one ends the pass silently.
  if (!credential.present) {
    if (credential.unreadable) {
      neighbours.reporting->noteCredentialUnreadable(*this, config.api_base);
    }
    return;
  }
  (void)neighbours.reporting->revalidateCredential(*this, ctx, config);

  std::optional<Job> job;
  State due;  // the due times as the pass found them
  {
    std::lock_guard lock(mu);
    std::vector<Job> jobs = state.jobs;
    // enqueue appends, so the first queued entry is the one that has waited longest.
    const auto queued =
        std::find_if(jobs.begin(), jobs.end(), [](const Job& j) { return j.phase == kJobQueued; });
    if (!result_pending && queued != jobs.end()) {
      queued->phase = std::string(kJobRunning);
      queued->started_at = clock->Now();
      job = *queued;
      // Kept so that a failed save can put the old value back; the job then doesn't run in this
      // pass.
      const std::string previous = jobRun.activeJobID;
      jobRun.activeJobID = job->id;
      if (base::Status s =
              changeStateLocked<&State::jobs>([&](State& live) { live.jobs = std::move(jobs); });
          !s) {
        jobRun.activeJobID = previous;
        Log.Error("work state could not be persisted", {{"error", s.error()}});
        return;
      }
    }
    // Copied before the job runs, so changes to the schedule during the job don't alter what this
    // pass treats as due. Only these four fields of `due` are filled.
    due.next_scan = state.next_scan;
    due.next_managed_scan = state.next_managed_scan;
    due.next_renewal_check = state.next_renewal_check;
    due.next_store_purge = state.next_store_purge;
  }
  if (job && !runJob(ctx, config, *job)) return;
  periodicWork(ctx, config, due);
}

// Runs a job already marked as running, stores its result and does the follow-ups. The return
// value tells process whether the periodic work may go on, not whether the job succeeded.
bool Agent::runJob(const base::Context& ctx, const config::Config& config, const Job& job) {
  const std::string description = agent::jobDescription(job, config);
  event("job-started", job.id, description + " started");

  // If certainty about the stored state was lost since the job was taken, that error becomes the
  // job's result and no step runs.
  base::Status outcome = persistenceReady();
  if (outcome) {
    // A job queued under another revision still runs when its assignment is current; otherwise it
    // fails with the drift error before any work is done.
    if (job.revision != config.revision &&
        !neighbours.assignments->assignmentJobCurrent(*this, job, config)) {
      outcome = base::Fail(errJobRevisionDrift);
    } else if (job.command == kCommandScan) {
      neighbours.reporting->refreshIgnoredPolicy(*this, ctx, config);
      // Checked again because the policy refresh comes between the first check and the scan.
      outcome = persistenceReady();
      if (outcome) outcome = steps.scan(*this, ctx, config);
    } else {
      outcome = steps.certificate(*this, ctx, job.certificate_id, job.command, true, config);
    }
  }

  const UnsavedJobResult result{
      .job_id = job.id,
      .phase = std::string(outcome ? kJobCompleted : kJobFailed),
      .error = outcome ? "" : outcome.error().message(),
      .completed_at = clock->Now(),
      .outcome = outcome,
  };
  Job stored;
  // A job that has left the list also counts as not saved here. Its result is remembered, and the
  // next pass finds it gone and drops it.
  const bool saved = storeJobResult(result, stored) == Stored::kYes;
  if (saved) {
    const std::string elapsed = elapsedText(stored.started_at, result.completed_at);
    if (outcome) {
      event("job-completed", job.id, description + " completed" + elapsed);
    } else {
      event("job-failed", job.id, description + " failed" + elapsed + ": " + result.error);
    }
  } else {
    // Remembered for the next pass; a restart before that runs the job again.
    jobRun.unsavedJobResult = result;
  }
  {
    std::lock_guard lock(mu);
    jobRun.activeJobID.clear();
  }
  // `stored` is reliable only after a successful save; otherwise the follow-ups get the job as it
  // was taken.
  return jobFollowUps(ctx, config, saved ? stored : job, outcome, saved);
}

bool Agent::storeUnsavedJobResult(const base::Context& ctx, const config::Config& config) {
  // A copy, because the optional is emptied before the events and follow-ups use the result.
  const UnsavedJobResult result = *jobRun.unsavedJobResult;
  Job stored;
  switch (storeJobResult(result, stored)) {
    case Stored::kNo:
      return false;
    case Stored::kGone:
      // There is no job left to update, so the result is dropped without event or follow-up, and
      // true lets this pass take a new job.
      jobRun.unsavedJobResult.reset();
      return true;
    case Stored::kYes:
      break;
  }
  // Cleared as soon as the result is stored, so a later pass can't report it or run its follow-ups
  // twice.
  jobRun.unsavedJobResult.reset();
  const std::string description = agent::jobDescription(stored, config);
  const std::string elapsed = elapsedText(stored.started_at, result.completed_at);
  if (result.phase == kJobCompleted) {
    // runJob cleared the active job ID when it left this result behind, so the job's ID is passed
    // explicitly.
    eventForJob("job-completed", stored.id, stored.id, description + " completed" + elapsed);
  } else {
    eventForJob("job-failed", stored.id, stored.id,
                description + " failed" + elapsed + ": " + result.error);
  }
  return jobFollowUps(ctx, config, stored, result.outcome, true);
}

// Writes the result into a copy of the list and saves that. `stored` is filled before the save, so
// callers may rely on it only for kYes.
Agent::Stored Agent::storeJobResult(const UnsavedJobResult& result, Job& stored) {
  std::lock_guard lock(mu);
  std::vector<Job> jobs = state.jobs;
  const auto it =
      std::find_if(jobs.begin(), jobs.end(), [&](const Job& j) { return j.id == result.job_id; });
  if (it == jobs.end()) return Stored::kGone;
  it->phase = result.phase;
  it->error = result.error;
  it->completed_at = result.completed_at;
  stored = *it;
  if (base::Status s =
          changeStateLocked<&State::jobs>([&](State& live) { live.jobs = std::move(jobs); });
      !s) {
    Log.Error("job result persistence failed", {{"job_id", result.job_id}, {"error", s.error()}});
    return Stored::kNo;
  }
  return Stored::kYes;
}

bool Agent::jobFollowUps(const base::Context& ctx, const config::Config& config, const Job& job,
                         const base::Status& outcome, bool stored) {
  const std::string_view failure = outcome ? std::string_view() : outcome.error().message();
  // The assignment and renewal follow-ups wait for a stored result. After a failed save they run
  // in the later pass that manages to store it.
  if (stored && job.command == kCommandIssue) {
    neighbours.assignments->assignmentJobOutcome(*this, outcome, job);
  }
  if (stored && job.command == kCommandForceRenew) steps.renewalJobFinished(*this, failure, job);
  if (!persistenceReady()) return false;
  // Replanning doesn't depend on `stored`, so it also follows a job whose result is still waiting
  // to be saved.
  if (!job.certificate_id.empty() && !ctx.Done()) steps.replanRenewalCheck(*this, config);
  return true;
}

// Does the due work in a fixed order. A failed scan is reported but doesn't stop the later tasks;
// only cancellation or uncertain state does.
void Agent::periodicWork(const base::Context& ctx, const config::Config& config, const State& due) {
  if (ctx.Done()) return;
  // A suspended credential skips just the policy refresh and the private CA probe; the steps below
  // still get their turn.
  if (!credentialSuspended()) {
    neighbours.reporting->refreshIgnoredPolicy(*this, ctx, config);
    if (!persistenceReady()) return;
    neighbours.provisioning->maybeProbePrivateCA(*this, ctx, config);
  }
  if (ctx.Done()) return;

  // The next run of a scan-like task: seeded by the bare host name, within 5 minutes after the
  // interval.
  const auto nextRun = [&](base::Time now, base::Duration interval) {
    // With an interval of 6 hours and a run that ended at 10:20, the window is 16:20 to 16:25; if
    // no time can be picked, the run falls on 16:20.
    const base::Time start = now.Add(interval);
    return schedule::Window(hostName, start, start.Add(kScheduleSpread)).value_or(start);
  };

  // A due time equal to the current time already counts as due.
  if (!clock->Now().Before(due.next_managed_scan)) {
    if (base::Status s = steps.scanManaged(*this, ctx, config); !s) {
      steps.cloudCheckFailed(*this, "managed-checks-failed", "managed-endpoints",
                             "Internal TLS Probe - Cloud check failed", s.error());
    }
    // Read after the scan, so the interval counts from its end. The new time is set after a
    // failure too, so a failing scan waits a full interval instead of repeating on each pass.
    const base::Time now = clock->Now();
    std::lock_guard lock(mu);
    if (base::Status s = setScheduleLocked<&State::next_managed_scan, &State::last_managed_scan>(
            nextRun(now, config::ManagedCheckInterval(config)), now);
        !s) {
      Log.Error("Internal TLS Probe - Cloud scan schedule persistence failed",
                {{"error", s.error()}});
    }
  }
  if (!persistenceReady()) return;

  if (!clock->Now().Before(due.next_scan)) {
    if (base::Status s = steps.scan(*this, ctx, config); !s) {
      event("scan-failed", "", s.error().message());
    }
    const base::Time now = clock->Now();
    std::lock_guard lock(mu);
    if (base::Status s = setScheduleLocked<&State::next_scan, &State::last_scan>(
            nextRun(now, std::chrono::hours(config.scan_interval_hours)), now);
        !s) {
      Log.Error("scan schedule persistence failed", {{"error", s.error()}});
    }
  }
  if (!persistenceReady()) return;

  if (!clock->Now().Before(due.next_renewal_check)) {
    steps.evaluateRenewals(*this, ctx, config);
    const base::Time now = clock->Now();
    // Planned before `mu` is taken, so the lock covers only the schedule update.
    const base::Time next = steps.planRenewalCheck(*this, now, config);
    std::lock_guard lock(mu);
    if (base::Status s =
            setScheduleLocked<&State::next_renewal_check, &State::last_renewal_check>(next, now);
        !s) {
      Log.Error("renewal check schedule persistence failed", {{"error", s.error()}});
    }
  }

  if (!persistenceReady()) return;
  steps.runStorePurgeIfDue(*this, ctx, due.next_store_purge, config);
  if (!persistenceReady()) return;

  neighbours.reporting->flush(*this, ctx, config);

  if (!ctx.Done() && persistenceReady()) {
    if (base::Status s = cleanupDNS(ctx, config); !s) {
      Log.Warn("DNS cleanup remains pending", {{"error", s.error()}});
    }
  }
}

// Collects the domains of orders still under way and has the DNS-01 records recovered for
// everything except those.
base::Status Agent::cleanupDNS(const base::Context& ctx, const config::Config& config) {
  std::set<std::string> active;
  for (const config::Certificate& certificate : config.certificates) {
    base::Result<IssuanceState> issued = neighbours.issuance->Load(certificate.id);
    // One unreadable issuance state stops the clean-up, since the set would lack names whose
    // records may still be needed.
    if (!issued) return base::Fail(issued.error());
    if (issued->issuer == config::kIssuerPrivateCA ||
        certificate.issuer == config::kIssuerPrivateCA) {
      continue;
    }
    if (!orderInProgress(issued->phase)) continue;
    for (std::string_view name : certificate.domains) {
      // A wildcard is validated at its base name, so "*.example.com" is entered as "example.com";
      // the set merges it with a plain entry of that name.
      if (name.starts_with("*.")) name.remove_prefix(2);
      active.emplace(name);
    }
  }
  auto [deadline, cancel] = base::WithTimeout(ctx, kDNSCleanupTimeout);
  base::Status s = neighbours.issuance->RecoverExcept(deadline, active);
  cancel();
  return s;
}

}  // namespace corvane::agent
