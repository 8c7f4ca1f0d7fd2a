// The platform-leased endpoint checks: the bounds of the remembered endpoints and the results of
// the steps of one pass (managed_endpoints.cc, operations of Agent).
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/records.h"
#include "agent/core/work_steps.h"
#include "base/error.h"
#include "base/time.h"

namespace corvane::agent {

// Remembered endpoints: at most this many, seen within this time; labels cut to this length.
inline constexpr size_t kMaxManagedEndpoints = 500;
inline constexpr base::Duration kManagedEndpointMemory = std::chrono::hours(30 * 24);
inline constexpr size_t kManagedEndpointLabelBytes = 256;
// One pass claims at most this many batches.
inline constexpr int kMaxManagedBatches = 25;

inline constexpr std::string_view kManagedClaimRoute = "managed-checks/claim";
inline constexpr std::string_view kManagedLeaseExpiredText =
    "The scan lease expired before this agent could start the check; verify the agent and "
    "platform clocks.";
inline constexpr std::string_view kManagedSizeLimitText =
    "Observed certificate exceeds the platform report size limit.";

// One probed endpoint: its row (none when the lease was too short to probe) and the error that
// ends the pass.
struct ManagedProbe {
  std::optional<Observation> row;
  base::Status error;
};

// One result submission: whether it was a policy skip, and its error.
struct ManagedSubmission {
  bool skipped = false;
  base::Status error;
};

// The map with the entries whose key is a UUID and that were seen within the last 30 days before
// `now`, at most the 500 seen last (of equal times, the greater key goes first), labels bounded.
std::map<std::string, KnownManagedEndpoint> boundedManagedEndpoints(
    std::map<std::string, KnownManagedEndpoint> endpoints, base::Time now);

}  // namespace corvane::agent
