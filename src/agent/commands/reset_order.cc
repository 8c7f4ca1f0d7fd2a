// acme.reset-order: an administrator abandons a certificate order that is in progress, uncertain
// or failed. The issuance engine does the reset under its own lock; this command makes sure that
// no work pass and no job of the certificate can interfere, and records the reset.
//
// Locks: `work` is held for the whole command, so the work pass cannot start an issuance of the
// certificate in between; `mu` only for the checks before and the hold removal after the reset,
// never while the engine works.
#include <algorithm>
#include <mutex>
#include <string>

#include "agent/commands/dispatch.h"
#include "agent/commands/payloads.h"
#include "agent/core/agent.h"

namespace corvane::agent {

ipc::Response Agent::resetOrder(const CommandCall& call) {
  IDPayload target;
  if (std::optional<ipc::Response> refused = decode(call, target)) return std::move(*refused);
  const std::unique_lock pass(work, std::try_to_lock);
  if (!pass.owns_lock())
    return bad("busy", "agent is working; retry when the current job finishes");

  bool configured = false;
  bool job_pending = false;
  {
    const std::lock_guard lock(mu);
    configured = std::any_of(cfg.certificates.begin(), cfg.certificates.end(),
                             [&](const config::Certificate& c) { return c.id == target.id; });
    job_pending = std::any_of(state.jobs.begin(), state.jobs.end(), [&](const Job& job) {
      return job.certificate_id == target.id &&
             (job.phase == kJobQueued || job.phase == kJobRunning);
    });
  }
  if (!configured) return bad("not-found", "certificate policy unavailable");
  if (job_pending) {
    return bad("busy", "a job for this certificate is queued or running; wait for it to finish");
  }

  base::Result<acmeengine::State> before = neighbours.issuance->LoadFull(target.id);
  if (!before) return bad("storage", "certificate state unavailable");
  base::Result<acmeengine::State> after = neighbours.issuance->ResetOrder(target.id);
  if (!after) return bad("invalid", after.error().message());

  {
    // A hold that still applies after the reset is reported again.
    const std::lock_guard lock(mu);
    renewal.operatorHolds.erase(target.id);
  }
  if (after->Phase == acmeengine::kPhaseIssued) {
    event("order-reset", target.id,
          "Abandoned the " + before->Phase +
              " certificate order and returned to the issued certificate (generation " +
              after->Generation + "); renewal continues on its schedule");
  } else {
    event("order-reset", target.id,
          "Abandoned the " + before->Phase +
              " certificate order; the certificate is configured and will be issued again");
  }
  return good(after->Public());
}

}  // namespace corvane::agent
