/*
 * Decides whether an instant lies in a weekly renewal window, which occurrence is current or next,
 * and when a due renewal may run. The searches turn configured windows into concrete occurrences
 * by trying day offsets around the given instant, skip the offsets that yield none, and keep the
 * best match. RenewalSlot joins them: a due instant passes unchanged when there are no windows or
 * one is open, and otherwise the next occurrence goes to Window, which picks a point in it. No
 * state is kept between calls.
 */
#include "schedule/renewal_window.h"

#include <string>

#include "schedule/window.h"

namespace corvane::schedule {
namespace {

// Offsets -1 and 0 find the occurrences that began yesterday or today; 0 to 7 cover every start
// of the coming week, including today's when it is still ahead.
constexpr int kCurrentFirst = -1;
// One day back is enough because an occurrence lasts at most 24 hours, the case of equal clocks.
// On Sunday at 01:30, offset -1 finds the window that opened on Saturday at 22:00.
constexpr int kCurrentLast = 0;
constexpr int kNextFirst = 0;
// Offset 7 matters once today's start has passed: on Wednesday at 12:00, a Wednesday 09:00 window
// next starts seven days later.
constexpr int kNextLast = 7;

std::optional<Occurrence> occurrence(base::Time now, const config::RenewalWindow& window,
                                     int day_offset, const config::TimeZone* zone) {
  return occurrenceIn(now, zone, window.day, window.start, day_offset, window.end);
}

}  // namespace

const config::TimeZone* HostZone() { return config::TimeZone::Host(); }

bool InRenewalWindow(base::Time now, std::span<const config::RenewalWindow> windows,
                     const config::TimeZone* zone) {
  if (windows.empty()) return true;
  for (const config::RenewalWindow& w : windows) {
    for (int offset = kCurrentFirst; offset <= kCurrentLast; offset++) {
      const std::optional<Occurrence> o = occurrence(now, w, offset, zone);
      if (o && o->start <= now && now < o->end) return true;
    }
  }
  return false;
}

base::Time NextRenewalWindow(base::Time now, std::span<const config::RenewalWindow> windows,
                             const config::TimeZone* zone) {
  // Must come before the next check: InRenewalWindow is true for an empty list, so `now` would be
  // returned instead.
  if (windows.empty()) return base::Time();
  if (InRenewalWindow(now, windows, zone)) return now;
  const std::optional<Occurrence> next = NextRenewalWindowAfter(now, windows, zone);
  return next ? next->start : base::Time();
}

std::optional<Occurrence> CurrentRenewalWindow(base::Time at,
                                               std::span<const config::RenewalWindow> windows,
                                               const config::TimeZone* zone) {
  std::optional<Occurrence> best;
  for (const config::RenewalWindow& w : windows) {
    for (int offset = kCurrentFirst; offset <= kCurrentLast; offset++) {
      const std::optional<Occurrence> o = occurrence(at, w, offset, zone);
      if (!o || at < o->start || at >= o->end) continue;
      // The strict comparison keeps the earlier list entry when two occurrences end together.
      if (!best || o->end > best->end) best = o;
    }
  }
  return best;
}

std::optional<Occurrence> NextRenewalWindowAfter(base::Time at,
                                                 std::span<const config::RenewalWindow> windows,
                                                 const config::TimeZone* zone) {
  std::optional<Occurrence> best;
  for (const config::RenewalWindow& w : windows) {
    for (int offset = kNextFirst; offset <= kNextLast; offset++) {
      const std::optional<Occurrence> o = occurrence(at, w, offset, zone);
      if (!o || o->start <= at) continue;
      if (!best || o->start < best->start) best = o;
    }
  }
  return best;
}

std::optional<base::Time> RenewalSlot(std::string_view identity, base::Time due,
                                      std::span<const config::RenewalWindow> windows,
                                      const config::TimeZone* zone) {
  // The empty list needs its own test, since CurrentRenewalWindow finds no occurrence in it.
  if (windows.empty() || CurrentRenewalWindow(due, windows, zone)) return due;
  const std::optional<Occurrence> next = NextRenewalWindowAfter(due, windows, zone);
  if (!next) return std::nullopt;
  // Seeding with the window start as well spreads renewals of one certificate differently in each
  // week, while a restart inside the same week finds the same slot.
  std::string seed(identity);
  seed += '|';
  seed += next->start.FormatSeconds();
  return Window(seed, next->start, next->end).value_or(next->start);
}

}  // namespace corvane::schedule
