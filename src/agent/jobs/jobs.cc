// The job queue: enqueue, and the description of a job with the live configuration.
#include "agent/jobs/jobs.h"

#include <algorithm>
#include <array>
#include <string>

#include "agent/core/agent.h"
#include "agent/jobs/texts.h"
#include "base/format.h"
#include "platform/random.h"

namespace corvane::agent {
// Queues a command, or hands back the active job that already covers it. The whole method holds
// `mu`, so two callers at once can't queue the same work twice, and the first check that fails
// decides the error.
base::Result<Job> Agent::enqueue(std::string_view command, std::string_view certificate_id) {
  std::lock_guard lock(mu);
  if (base::Status s = persistenceReadyLocked(); !s) return base::Fail(s.error());
  if (state.pending_credential_removal) return base::Fail(errCredentialRemovalPending);
  if (!credentialStateLocked(cfg.api_base).present) return base::Fail(errSetupRequired);
  // A scan needs no certificate; with any other command the ID must match a configured one
  // exactly.
  if (command != kCommandScan &&
      std::none_of(cfg.certificates.begin(), cfg.certificates.end(),
                   [&](const config::Certificate& c) { return c.id == certificate_id; })) {
    return base::Fail(errUnknownCertificate);
  }
  for (const Job& job : state.jobs) {
    if (job.command == command && job.certificate_id == certificate_id && activeJob(job)) {
      return job;
    }
  }

  // Pruning works on a copy, so a refusal below leaves the finished jobs in the live list.
  std::vector<Job> jobs = state.jobs;
  // With 127 entries one more is taken, making 128. At 128 the finished jobs are dropped first,
  // and the queue counts as full only if 128 active ones remain.
  if (jobs.size() > kMaxQueuedJobs) std::erase_if(jobs, [](const Job& j) { return !activeJob(j); });
  if (jobs.size() > kMaxQueuedJobs) return base::Fail(errJobQueueFull);

  std::array<uint8_t, 16> raw{};
  base::Status random = jobRun.randomBytes ? jobRun.randomBytes(raw) : platform::RandomBytes(raw);
  if (!random) return base::Fail(random.error());
  Job job;
  job.id = base::Hex(raw);
  job.command = std::string(command);
  job.certificate_id = std::string(certificate_id);
  // runJob compares this with the configuration in force when the job starts.
  job.revision = cfg.revision;
  job.phase = std::string(kJobQueued);
  job.queued_at = clock->Now();
  jobs.push_back(job);

  if (base::Status s =
          changeStateLocked<&State::jobs>([&](State& live) { live.jobs = std::move(jobs); });
      !s) {
    return base::Fail(s.error());
  }
  wake();
  const auto stored = std::find_if(state.jobs.begin(), state.jobs.end(),
                                   [&](const Job& j) { return j.id == job.id; });
  return stored != state.jobs.end() ? *stored : job;
}

std::string Agent::jobDescription(const Job& job) { return agent::jobDescription(job, Config()); }

}  // namespace corvane::agent
