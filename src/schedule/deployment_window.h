// Occurrences in time of a deployment window (config::DeploymentWindow): its weekdays and clocks
// read in its own IANA time zone. A window whose zone does not load never opens. The result
// depends only on the arguments and the time zone database; safe to call from any thread.
#pragma once

#include <optional>

#include "base/time.h"
#include "config/config.h"

namespace corvane::schedule {

// True when `at` lies inside an occurrence of the window (one that began on the local date of
// `at` or the day before).
bool InDeploymentWindow(base::Time at, const config::DeploymentWindow& window);

// `at` when inside the window; otherwise the earliest occurrence start after `at`. Nothing when
// the zone does not load or no day of the window is valid.
std::optional<base::Time> NextDeploymentWindow(base::Time at,
                                               const config::DeploymentWindow& window);

}  // namespace corvane::schedule
