// Superseded Windows-store certificates: when a renewal installs a new generation into a Windows
// store ("My" or "WebHosting"), the certificate it replaced is remembered as a StorePredecessor
// in the state; the optional scheduled purge deletes those predecessors from their stores once
// they are old and outnumbered enough, unless a Windows consumer still uses them.
//
// Recording runs on the delivery's thread; the purge runs on the work pass's thread under
// `work`. Both follow the Agent's lock discipline (see the Agent members they implement).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/records.h"
#include "base/time.h"
#include "config/config.h"

namespace corvane::agent {

// Records kept at most; past it the oldest by superseded_at are forgotten.
inline constexpr size_t kMaxStorePredecessors = 512;

// The counts of one purge run.
struct storePurgeSummary {
  int Removed = 0;
  int Retained = 0;
  int Failed = 0;
  int Waiting = 0;
  int Dropped = 0;

  friend bool operator==(const storePurgeSummary&, const storePurgeSummary&) = default;
};

// The Windows stores the certificate installs into through its deployment plans and its
// workflow, each once (letter case ignored, first spelling kept), sorted in byte order.
std::vector<std::string> windowsStoresForRenewal(const config::Config& config,
                                                 const config::Certificate& certificate);

// Whether `record`, with `newer` generations after it in its store (counting the installed one),
// may be purged at `now` under the effective `settings`.
bool storePurgeEligible(const config::StorePurgeSettings& settings, int newer, base::Time now,
                        const StorePredecessor& record);

}  // namespace corvane::agent
