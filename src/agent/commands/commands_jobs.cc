// The job commands: acme.issue, acme.renew, acme.force-renew, acme.revoke, deployment.retry and
// scan queue a job for the work pass.
#include <string>

#include "agent/commands/dispatch.h"
#include "agent/commands/payloads.h"
#include "agent/core/agent.h"

namespace corvane::agent {

ipc::Response jobCommand(Agent& agent, const CommandCall& call) {
  IDPayload target;
  if (std::optional<ipc::Response> refused = decode(call, target)) return std::move(*refused);
  base::Result<Job> job = agent.enqueue(call.request.command, target.id);
  if (!job) return bad("invalid", job.error().message());
  // Also for a job that was already waiting: each request leaves its own trace.
  agent.eventForJob("job-queued", job->id, job->id, agent.jobDescription(*job) + " queued");
  return good(*job);
}

}  // namespace corvane::agent
