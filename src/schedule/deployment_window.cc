#include "schedule/deployment_window.h"

#include <string>

#include "config/deployment_window.h"
#include "schedule/occurrence.h"

namespace corvane::schedule {
namespace {

// Calls visit(occurrence) for every occurrence of every day of the window with a day offset in
// [first, last], days in list order. False when the zone does not load or nothing occurred.
template <class Visit>
bool deploymentOccurrences(base::Time at, int first, int last, Visit&& visit,
                           const config::DeploymentWindow& window) {
  const base::Result<const config::TimeZone*> zone = config::LoadTimezone(window.timezone);
  if (!zone.has_value()) return false;
  bool found = false;
  for (const std::string& day : window.days) {
    for (int offset = first; offset <= last; offset++) {
      const std::optional<Occurrence> o =
          occurrenceIn(at, *zone, day, window.start, offset, window.end);
      if (!o) continue;
      found = true;
      visit(*o);
    }
  }
  return found;
}

}  // namespace

bool InDeploymentWindow(base::Time at, const config::DeploymentWindow& window) {
  bool inside = false;
  deploymentOccurrences(
      at, -1, 0,
      [&](const Occurrence& o) {
        if (o.start <= at && at < o.end) inside = true;
      },
      window);
  return inside;
}

std::optional<base::Time> NextDeploymentWindow(base::Time at,
                                               const config::DeploymentWindow& window) {
  if (InDeploymentWindow(at, window)) return at;
  std::optional<base::Time> best;
  const bool found = deploymentOccurrences(
      at, 0, 7,
      [&](const Occurrence& o) {
        if (o.start > at && (!best || o.start < *best)) best = o.start;
      },
      window);
  if (!found) return std::nullopt;
  return best;
}

}  // namespace corvane::schedule
