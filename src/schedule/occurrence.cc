#include "schedule/occurrence.h"

#include <array>
#include <chrono>
#include <utility>

#include "base/strings.h"

namespace corvane::schedule {
namespace {

constexpr int64_t kSecondsPerDay = 86'400;

int64_t FloorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Seconds since 1970-01-01T00:00 on the local clock of `zone`.
int64_t LocalSeconds(base::Time t, const config::TimeZone* zone) {
  return zone == nullptr ? t.UnixSeconds() : zone->LocalSeconds(t);
}

base::Time ToInstant(int64_t local_seconds, const config::TimeZone* zone,
                     config::TimeZone::Repeated repeated) {
  if (zone == nullptr) return base::Time::Unix(local_seconds);
  return zone->FromLocal(local_seconds, repeated);
}

}  // namespace

std::optional<int> weekdays(std::string_view day) {
  static constexpr std::array<std::pair<std::string_view, int>, 7> kTable = {{
      {"sunday", 0},
      {"monday", 1},
      {"tuesday", 2},
      {"wednesday", 3},
      {"thursday", 4},
      {"friday", 5},
      {"saturday", 6},
  }};
  for (const auto& [name, number] : kTable) {
    if (name == day) return number;
  }
  return std::nullopt;
}

std::optional<ClockTime> clock(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon != 1 && colon != 2) return std::nullopt;
  if (text.size() != colon + 3) return std::nullopt;
  int hour = 0;
  for (size_t i = 0; i < colon; i++) {
    if (!base::IsDigit(text[i])) return std::nullopt;
    hour = hour * 10 + (text[i] - '0');
  }
  if (!base::IsDigit(text[colon + 1]) || !base::IsDigit(text[colon + 2])) return std::nullopt;
  const int minute = (text[colon + 1] - '0') * 10 + (text[colon + 2] - '0');
  if (hour > 23 || minute > 59) return std::nullopt;
  return ClockTime{hour, minute};
}

std::optional<Occurrence> occurrenceIn(base::Time now, const config::TimeZone* zone,
                                       std::string_view day, std::string_view start_clock,
                                       int day_offset, std::string_view end_clock) {
  const std::optional<int> target = weekdays(day);
  const std::optional<ClockTime> start = clock(start_clock);
  const std::optional<ClockTime> end = clock(end_clock);
  if (!target || !start || !end) return std::nullopt;
  // Day counts are local calendar days, so stepping by one crosses midnight on the local clock
  // whatever the length of that day in absolute time. Instants lie in years 1 to 9999, so the
  // sums below stay far inside 64 bits.
  const int64_t base_day = FloorDiv(LocalSeconds(now, zone), kSecondsPerDay) + day_offset;
  const int64_t base_weekday = ((base_day + 4) % 7 + 7) % 7;  // 1970-01-01 was a Thursday
  const int64_t day_number = base_day + (*target - base_weekday + 7) % 7;
  const int64_t start_local = day_number * kSecondsPerDay + start->hour * 3600 + start->minute * 60;
  int64_t end_local = day_number * kSecondsPerDay + end->hour * 3600 + end->minute * 60;
  // Compared as wall-clock times, so a window keeps its calendar shape on daylight-saving days.
  if (end_local <= start_local) end_local += kSecondsPerDay;
  Occurrence o{ToInstant(start_local, zone, config::TimeZone::Repeated::kEarliest),
               ToInstant(end_local, zone, config::TimeZone::Repeated::kLatest)};
  // The whole window falls in a clock gap, or past the last instant there is.
  if (!o.start.Before(o.end)) return std::nullopt;
  return o;
}

}  // namespace corvane::schedule
