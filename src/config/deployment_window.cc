/*
 * Cleans up, checks and describes deployment windows, and picks the one that applies to a
 * certificate. Normalize has to run before Validate, which compares day names and clock times
 * exactly and does no trimming. Validate hands the zone name to LoadTimezone, so both accept the
 * same names.
 */
#include "config/deployment_window.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/strings.h"

namespace corvane::config {
namespace {

// In bytes and inclusive; longer names are refused before any lookup.
constexpr size_t kMaxTimezoneNameBytes = 64;

// Case-sensitive: "Monday" passes only after Normalize has lower-cased it.
bool IsWeekday(std::string_view day) {
  return std::find(Weekdays.begin(), Weekdays.end(), day) != Weekdays.end();
}

base::Error BadTimezone(std::string_view name) {
  return base::Errorf(
      "deployment window time zone {} is not an IANA time zone name such as Europe/London",
      base::Quote(name));
}

}  // namespace

void Normalize(DeploymentWindow& window) {
  for (std::string& day : window.days) day = base::ToLowerASCII(base::TrimSpace(day));
  window.start = std::string(base::TrimSpace(window.start));
  window.end = std::string(base::TrimSpace(window.end));
  window.timezone = std::string(base::TrimSpace(window.timezone));
}

void Normalize(std::optional<DeploymentWindow>& window) {
  if (window.has_value()) Normalize(*window);
}

base::Status Validate(const DeploymentWindow& window) {
  if (window.days.empty() || window.days.size() > Weekdays.size()) {
    return base::Fail("a deployment window needs at least one weekday");
  }
  for (size_t i = 0; i < window.days.size(); i++) {
    const std::string& day = window.days[i];
    if (!IsWeekday(day)) {
      return base::Fail(base::Errorf(
          "deployment window day {} is not a lowercase English weekday name such as saturday",
          base::Quote(day)));
    }
    // Searches only the days before position i. For monday, friday, monday the third finds the
    // first and is refused.
    if (std::find(window.days.begin(), window.days.begin() + i, day) != window.days.begin() + i) {
      return base::Fail(base::Errorf("deployment window day {} is listed twice", day));
    }
  }
  if (!validClock(window.start) || !validClock(window.end)) {
    return base::Fail("deployment window start and end must be HH:MM times");
  }
  // Both texts are valid HH:MM here, so equal strings mean equal times. A start later than the
  // end, such as 22:00 to 02:00, is accepted.
  if (window.start == window.end) {
    return base::Fail("deployment window start and end must differ");
  }
  if (auto zone = LoadTimezone(window.timezone); !zone.has_value()) {
    return base::Fail(zone.error());
  }
  // Zero passes and stands for the default, as MarginHours resolves it.
  if (window.expiry_margin_hours < 0 || window.expiry_margin_hours > kMaxExpiryMarginHours) {
    return base::Fail(base::Errorf(
        "deployment window expiry margin must be 1\u2013{} hours (0 uses the default of {})",
        kMaxExpiryMarginHours, kDefaultExpiryMarginHours));
  }
  return base::Ok();
}

std::string Describe(const DeploymentWindow& window) {
  return fmt::format(
      "{} {}\u2013{} {} (deploy outside the window when the installed certificate expires within "
      "{} hours)",
      fmt::join(window.days, ","), window.start, window.end, window.timezone, MarginHours(window));
}

int64_t MarginHours(const DeploymentWindow& window) {
  return window.expiry_margin_hours == 0 ? kDefaultExpiryMarginHours : window.expiry_margin_hours;
}

base::Duration Margin(const DeploymentWindow& window) { return base::kHour * MarginHours(window); }

base::Result<const TimeZone*> LoadTimezone(std::string_view name) {
  // The explicit length of 4 is needed because the set begins with NUL, which would otherwise end
  // it at once.
  if (name.empty() || base::EqualFoldASCII(name, "local") || name.size() > kMaxTimezoneNameBytes ||
      name.find_first_of(std::string_view("\0\r\n\\", 4)) != std::string_view::npos) {
    return base::Fail(BadTimezone(name));
  }
  // "localtime" names the host's own zone on many hosts; it is no zone of the IANA database and
  // would make the window differ from host to host.
  if (name == "localtime") return base::Fail(BadTimezone(name));
  const TimeZone* zone = TimeZone::Find(name);
  if (zone == nullptr) return base::Fail(BadTimezone(name));
  return zone;
}

bool validClock(std::string_view text) {
  auto digit = [&](size_t i) { return base::IsDigit(text[i]); };
  // The size test comes first, so the indexing after it stays within the text.
  if (text.size() != 5 || text[2] != ':' || !digit(0) || !digit(1) || !digit(3) || !digit(4)) {
    return false;
  }
  // For "23:59" this gives 23 and 59, the largest values accepted; "24:00" fails on the hour.
  const int hour = (text[0] - '0') * 10 + (text[1] - '0');
  const int minute = (text[3] - '0') * 10 + (text[4] - '0');
  return hour <= 23 && minute <= 59;
}

EffectiveWindow EffectiveDeploymentWindow(const Config& config, const Certificate& certificate) {
  auto agent_wide = [&]() -> EffectiveWindow {
    if (config.deployment_window.has_value()) return {&*config.deployment_window, "agent"};
    return {};
  };
  // A workflow without its own window, or an id matching no workflow, falls back to the agent-wide
  // window.
  if (!certificate.workflow_id.empty()) {
    for (const Workflow& workflow : config.workflows) {
      if (workflow.id == certificate.workflow_id && workflow.deployment_window.has_value()) {
        return {&*workflow.deployment_window, "workflow"};
      }
    }
    return agent_wide();
  }
  // Outside a workflow, the agent-wide window applies only if the certificate names a deployment,
  // in either the list or the single field.
  if (!certificate.deployment_ids.empty() || !certificate.deployment_id.empty()) {
    return agent_wide();
  }
  return {};
}

}  // namespace corvane::config
