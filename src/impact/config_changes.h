// The configuration change review: every security-sensitive difference between the configuration
// the service runs with and a proposed replacement, as review items in a fixed order. The approval
// broker shows their texts before it forwards a new configuration, and an empty list means no
// confirmation is needed. The service runs ConfigChangesWithRotations before it moves a
// certificate to a successor private CA on its own, and goes ahead only when nothing is listed.
//
// Pure computation on the callers' copies; each call builds its own action registry, so calls may
// run on any threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/time.h"
#include "config/config.h"
#include "impact/items.h"

namespace corvane::impact {

// A move of one certificate from a retiring private CA to its successor that the service has
// already accepted.
struct PrivateCARotation {
  std::string CertificateID;
  std::string FromCAID;
  std::string ToCAID;
};

// Lengthening an interval up to these values is routine and needs no review.
inline constexpr int64_t MaxRoutineScanIntervalHours = 72;
inline constexpr base::Duration MaxRoutineRenewalCheckInterval = std::chrono::hours(12);
inline constexpr base::Duration MaxRoutineManagedCheckInterval = std::chrono::hours(12);
// Turning off this many monitors in one change is reviewed; fewer are not.
inline constexpr size_t MassDisableThreshold = 3;

// The review items of replacing `current` with `proposed`; empty when nothing needs review. Never
// fails: a value that cannot be compared counts as changed. Validating `proposed` is the caller's.
std::vector<Item> ConfigChanges(config::Config current, config::Config proposed);

// ConfigChanges after the accepted moves are applied to (a copy of) `current`: a move by itself
// gives no item, any other change still does.
std::vector<Item> ConfigChangesWithRotations(config::Config current, config::Config proposed,
                                             const std::vector<PrivateCARotation>& rotations);

}  // namespace corvane::impact
