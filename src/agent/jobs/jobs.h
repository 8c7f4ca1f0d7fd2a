// The job queue: the commands a job may carry and the errors of queueing and running one. The
// queue itself is the state's job list; `enqueue` and `process` of the Agent work on it.
#pragma once

#include <string_view>

#include "base/error.h"

namespace corvane::agent {

inline constexpr std::string_view kCommandScan = "scan";
inline constexpr std::string_view kCommandIssue = "acme.issue";
inline constexpr std::string_view kCommandRenew = "acme.renew";
inline constexpr std::string_view kCommandForceRenew = "acme.force-renew";
inline constexpr std::string_view kCommandRevoke = "acme.revoke";
inline constexpr std::string_view kCommandDeploymentRetry = "deployment.retry";

// A job queued before the configuration changed, unless its assignment still matches.
inline const base::Error errJobRevisionDrift =
    base::Error::Sentinel("configuration changed after job was queued; submit again");

// Refusals of enqueue (besides the readiness check's own error).
inline const base::Error errCredentialRemovalPending = base::Error::Sentinel(
    "credential removal is pending; retry unregister before starting agent work");
// Callers recognise it by its text up to "agent work"; what follows names the two ways to connect.
inline const base::Error errSetupRequired = base::Error::Sentinel(
    "setup required: connect with an install token before starting agent work (corvane enroll "
    "--api-base URL), or register an API key of the form crv_<id>.<secret> (corvane register "
    "--api-base URL)");
inline const base::Error errUnknownCertificate = base::Error::Sentinel("unknown certificate ID");
inline const base::Error errJobQueueFull = base::Error::Sentinel("job queue full");

// Jobs the queue holds at most before finished ones are dropped to make room.
inline constexpr size_t kMaxQueuedJobs = 127;

}  // namespace corvane::agent
