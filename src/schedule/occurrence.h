// Occurrences of weekly wall-clock windows ("saturday 22:00-02:00") in a time zone. Shared by the
// renewal windows (host zone) and the deployment windows (their own IANA zone). `Occurrence` is
// the result type of the public functions; the functions here are for this package's own use.
//
// Wall-clock times that a daylight-saving change skips or repeats are resolved so that a window
// covers every instant whose local clock reads inside it: a start or end inside a gap becomes the
// instant the clocks jump; a repeated start is taken at its first occurrence and a repeated end
// at its last.
#pragma once

#include <optional>
#include <string_view>

#include "base/time.h"
#include "config/time_zone.h"

namespace corvane::schedule {

// One occurrence of a weekly window: start < end.
struct Occurrence {
  base::Time start;
  base::Time end;

  bool operator==(const Occurrence&) const = default;
};

// Day number (0 = Sunday ... 6 = Saturday) of an exact lower-case English day name; no trimming,
// no case folding, no abbreviations.
std::optional<int> weekdays(std::string_view day);

struct ClockTime {
  int hour;
  int minute;
};

// "H:MM" or "HH:MM" with hour 0-23 and minute 00-59, nothing before or after.
std::optional<ClockTime> clock(std::string_view text);

// The occurrence of the window (`day`, `start_clock`..`end_clock`) that starts on the first
// `day` on or after the local date of `now` plus `day_offset` calendar days, in `zone` (UTC when
// null). An end clock at or before the start clock ends on the following day; equal clocks give a
// whole day. Nothing when the day or a clock is invalid, or when the window lies wholly inside a
// daylight-saving gap or past the last instant there is (base::Time::Max).
std::optional<Occurrence> occurrenceIn(base::Time now, const config::TimeZone* zone,
                                       std::string_view day, std::string_view start_clock,
                                       int day_offset, std::string_view end_clock);

}  // namespace corvane::schedule
