// The weekly renewal windows of the configuration (`renewal_windows`): wall-clock times of the
// host, so every function takes the zone they are read in. Callers pass HostZone(); tests pass a
// fixed zone. A null zone means UTC.
//
// Invalid windows (unknown day, bad clock) never occur and never cause an error. All functions are
// pure and safe to call from any thread.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "base/time.h"
#include "config/config.h"
#include "schedule/occurrence.h"

namespace corvane::schedule {

// The host's local time zone, or null (UTC) when the host's setting cannot be read or names no
// zone of the program's zone database.
const config::TimeZone* HostZone();

// True when `windows` is empty or `now` lies inside an occurrence of one of them (one that began
// today or yesterday, so windows crossing midnight count after midnight).
bool InRenewalWindow(base::Time now, std::span<const config::RenewalWindow> windows,
                     const config::TimeZone* zone);

// `now` when inside a window; otherwise the earliest occurrence start after `now`. The zero
// instant when the list is empty or no window is valid.
base::Time NextRenewalWindow(base::Time now, std::span<const config::RenewalWindow> windows,
                             const config::TimeZone* zone);

// The occurrence that contains `at` and ends last (the first in list order on ties).
std::optional<Occurrence> CurrentRenewalWindow(base::Time at,
                                               std::span<const config::RenewalWindow> windows,
                                               const config::TimeZone* zone);

// The occurrence with the earliest start strictly after `at` (the first in list order on ties).
std::optional<Occurrence> NextRenewalWindowAfter(base::Time at,
                                                 std::span<const config::RenewalWindow> windows,
                                                 const config::TimeZone* zone);

// When a renewal that became due at `due` may run: `due` itself when there are no windows or
// `due` is inside one; otherwise an instant inside the next window, spread by `identity` (the
// same for the same identity and window start). Nothing when no window ever occurs.
std::optional<base::Time> RenewalSlot(std::string_view identity, base::Time due,
                                      std::span<const config::RenewalWindow> windows,
                                      const config::TimeZone* zone);

}  // namespace corvane::schedule
