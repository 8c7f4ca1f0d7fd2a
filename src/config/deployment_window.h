// Deployment windows (`deployment_window`, agent-wide and per workflow): normalisation,
// validation, the one-line description shown to operators, the loading of their IANA time zone,
// and the choice of the window that applies to a certificate. When a window is open in time is
// computed by schedule/deployment_window.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "config/config.h"
#include "config/time_zone.h"

namespace corvane::config {

// The day names a window accepts, in display order.
inline constexpr std::array<std::string_view, 7> Weekdays = {
    "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};

// The margin used when expiry_margin_hours is 0, and the largest one accepted.
inline constexpr int64_t kDefaultExpiryMarginHours = 72;
inline constexpr int64_t kMaxExpiryMarginHours = 720;

// Trims white space around every field and lower-cases the days; the zone keeps its letter case.
// Validate expects a normalised window. An absent window is left alone.
void Normalize(DeploymentWindow& window);
void Normalize(std::optional<DeploymentWindow>& window);

// Checks a normalised window; the first rule broken gives the error. The message has no prefix:
// callers add theirs ("agent default ...", "workflow <id>: ...").
base::Status Validate(const DeploymentWindow& window);

// One line for operators, e.g.
// "monday,friday 01:00–05:00 Europe/London (deploy outside the window when the installed
// certificate expires within 72 hours)".
std::string Describe(const DeploymentWindow& window);

// expiry_margin_hours, or 72 when it is 0.
int64_t MarginHours(const DeploymentWindow& window);
// MarginHours as a duration (saturating for values validation would refuse).
base::Duration Margin(const DeploymentWindow& window);

// The zone of an IANA name, from the zone database built into the program. Names that would
// follow the host's own setting ("local", "localtime") are refused, so a window means the same on
// every host. The zone lives for the whole program.
base::Result<const TimeZone*> LoadTimezone(std::string_view name);

// True for exactly "HH:MM" with hours 00-23 and minutes 00-59 (leading zeros required).
bool validClock(std::string_view text);

// The window that applies to `certificate`, and where it comes from ("workflow", "agent", or ""
// when none applies). `window` points into `config` and is valid as long as it is.
struct EffectiveWindow {
  const DeploymentWindow* window = nullptr;
  std::string_view source;
};
EffectiveWindow EffectiveDeploymentWindow(const Config& config, const Certificate& certificate);

}  // namespace corvane::config
