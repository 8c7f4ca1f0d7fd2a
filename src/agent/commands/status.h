// The parts of the `status` document that are plain values: the configuration-lock object, the
// renewal-window summary, the branding status and the cleaned copy of the persisted state. The
// Agent assembles them (Status in status.cc); everything here is a pure function, safe from any
// thread, and callers that read the live state hold `mu`.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/core/components.h"
#include "agent/core/state.h"
#include "agent/renewal/renewal_plan.h"
#include "base/json/value.h"
#include "base/time.h"
#include "cloud/branding.h"
#include "config/config.h"
#include "config/time_zone.h"
#include "configlock/configlock.h"

namespace corvane::agent {

class Workflows;

// How old a cached configuration-lock state the status document shows.
inline constexpr base::Duration kStatusConfigLockAge = std::chrono::seconds(5);

inline constexpr std::string_view kStateErrorPhase = "state-error";
inline constexpr std::string_view kStateUnreadableText = "Stored certificate state is unreadable";

// {"locked", "since" (UTC, or null when zero), "by", "reason", "error"}.
base::json::Value configLockStatus(const configlock::State& lock);

// The zone's abbreviation at `now`, a blank and its offset from UTC ("CET +01:00"); a null zone
// is UTC.
std::string zoneText(base::Time now, const config::TimeZone* zone);

// {"configured", "active", "timezone"[, "next"]} of the renewal windows at `now`.
base::json::Value renewalWindowStatus(base::Time now,
                                      std::span<const config::RenewalWindow> windows,
                                      const config::TimeZone* zone);

// The copy of the state the status document shows: decoded from `marshalled` (the state as
// MarshalJSON wrote it), workflow runs scrubbed by `workflows`, no outbox (the document shows
// null in its place), no reporting owners, pending reports, reporting runs, credential intents or
// job discoveries, an empty ignored-certificate policy, and each deferred installation of a
// current generation shown as its certificate's delivery. `issued` maps certificate IDs whose
// issuance state is "issued" to their generation. Needs no lock: every argument is the caller's
// own copy.
State statusStateCopy(std::string_view marshalled, Workflows& workflows,
                      const std::map<std::string, std::string>& issued,
                      const std::map<std::string, DeploymentDeferral>& deferrals);

}  // namespace corvane::agent
