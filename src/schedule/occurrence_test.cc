/*
 * Checks the parsing of day names and clock texts, then the step that turns them into a pair of
 * instants. Each test walks a local table of inputs and wanted results, and streams the input or
 * row name into a failure so the row can be found. The parser tables matter to the last one too,
 * since occurrenceIn gives nothing as soon as the day or either clock fails to parse. Wanted
 * instants are written in UTC, whatever zone the row uses.
 */
#include "schedule/occurrence.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corvane::schedule {
namespace {

using base::Time;

// The pointer goes straight into occurrenceIn, which reads null as UTC, so a null here would
// quietly turn a London row into a UTC one.
const config::TimeZone* Zone(const char* name) { return config::TimeZone::Find(name); }

// Zero is a valid result (sunday), so the table holds optionals: a failed lookup must stay
// distinct from day 0.
TEST(WeekdaysTest, ExactLowerCaseNamesOnly) {
  struct Case {
    const char* day;
    std::optional<int> want;
  } cases[] = {
      {"sunday", 0},
      {"monday", 1},
      {"tuesday", 2},
      {"wednesday", 3},
      {"thursday", 4},
      {"friday", 5},
      {"saturday", 6},
      {"Saturday", std::nullopt},
      {"SATURDAY", std::nullopt},
      {"sat", std::nullopt},
      {" saturday", std::nullopt},
      {"saturday ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(weekdays(c.day), c.want) << c.day;
}

// The rejected texts fail at different checks. "123:00" has its colon at index 3, "09:05:00" has 8
// characters where a colon at index 2 requires 5, "+9:05" passes both of those and fails on the
// digit test, and "24:00" fails only on the range.
TEST(ClockTest, Texts) {
  struct Case {
    const char* text;
    bool ok;
    // Read only when ok is true; the zeros in rejected rows are filler.
    int hour, minute;
  } cases[] = {
      {"9:05", true, 9, 5},    {"09:05", true, 9, 5},     {"0:00", true, 0, 0},
      {"23:59", true, 23, 59}, {"24:00", false, 0, 0},    {"9:60", false, 0, 0},
      {"09:5", false, 0, 0},   {"09:05:00", false, 0, 0}, {" 09:05", false, 0, 0},
      {"09:05 ", false, 0, 0}, {"", false, 0, 0},         {":05", false, 0, 0},
      {"123:00", false, 0, 0}, {"+9:05", false, 0, 0},    {"-1:00", false, 0, 0},
      {"09-05", false, 0, 0},  {"9:0a", false, 0, 0},     {"a9:05", false, 0, 0},
  };
  for (const auto& c : cases) {
    const std::optional<ClockTime> got = clock(c.text);
    // Stops the test at the first row whose validity is wrong, so later rows do not run; the hour
    // and minute checks below let the loop go on.
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (got) {
      EXPECT_EQ(got->hour, c.hour) << c.text;
      EXPECT_EQ(got->minute, c.minute) << c.text;
    }
  }
}

// Worked row: from Wednesday 4 June (3) to saturday (6) is (6 - 3 + 7) % 7 = 3 days, so the start
// is 7 June 22:00. The end clock 02:00 is not after 22:00, so it moves to 8 June.
TEST(OccurrenceInTest, Table) {
  // 2025-06-04 is a Wednesday. London is on summer time (UTC+1) from 2025-03-30 01:00Z to
  // 2025-10-26 01:00Z; New York (UTC-4 in summer) is behind UTC.
  struct Case {
    const char* name;
    // Only the local date of this instant counts, not its time of day, so an occurrence may start
    // before it: the "today" row asks at 12:00 and gets 09:00. In the New York row, 02:00Z on 7
    // June is still Friday 6 June locally, so friday matches with no days added.
    Time now;
    const char* zone;  // null: UTC
    const char* day;
    const char* start;
    // Moves the date the search starts from, not the result. From Wednesday 4 June, offset 1
    // starts at Thursday and adds 6 days, offset 7 starts at 11 June and adds none; both give 11
    // June.
    int offset;
    const char* end;
    // Empty for unparsable input and for windows that shrink to nothing: in the spring gap 01:10
    // and 01:50 both resolve to the jump at 01:00Z, so the start is not before the end.
    std::optional<Occurrence> want;
  } cases[] = {
      {"later this week", Time::Date(2025, 6, 4, 12), nullptr, "saturday", "22:00", 0, "02:00",
       Occurrence{Time::Date(2025, 6, 7, 22), Time::Date(2025, 6, 8, 2)}},
      {"today", Time::Date(2025, 6, 4, 12), nullptr, "wednesday", "9:00", 0, "10:30",
       Occurrence{Time::Date(2025, 6, 4, 9), Time::Date(2025, 6, 4, 10, 30)}},
      {"yesterday's with offset -1", Time::Date(2025, 6, 8, 1, 30), nullptr, "saturday", "22:00",
       -1, "02:00", Occurrence{Time::Date(2025, 6, 7, 22), Time::Date(2025, 6, 8, 2)}},
      {"offset 7 is next week", Time::Date(2025, 6, 4, 12), nullptr, "wednesday", "09:00", 7,
       "10:00", Occurrence{Time::Date(2025, 6, 11, 9), Time::Date(2025, 6, 11, 10)}},
      {"offset 1 skips today", Time::Date(2025, 6, 4, 12), nullptr, "wednesday", "09:00", 1,
       "10:00", Occurrence{Time::Date(2025, 6, 11, 9), Time::Date(2025, 6, 11, 10)}},
      {"equal clocks last a day", Time::Date(2025, 6, 4, 12), nullptr, "friday", "06:00", 0,
       "06:00", Occurrence{Time::Date(2025, 6, 6, 6), Time::Date(2025, 6, 7, 6)}},
      {"year rolls over", Time::Date(2025, 12, 31, 12), nullptr, "friday", "08:00", 0, "09:00",
       Occurrence{Time::Date(2026, 1, 2, 8), Time::Date(2026, 1, 2, 9)}},
      {"ends after new year's midnight", Time::Date(2025, 12, 30), nullptr, "wednesday", "23:00", 0,
       "01:00", Occurrence{Time::Date(2025, 12, 31, 23), Time::Date(2026, 1, 1, 1)}},
      {"leap day", Time::Date(2028, 2, 27), nullptr, "tuesday", "10:00", 0, "11:00",
       Occurrence{Time::Date(2028, 2, 29, 10), Time::Date(2028, 2, 29, 11)}},
      {"from the zero instant", Time(), nullptr, "monday", "00:00", 0, "01:00",
       Occurrence{Time::Date(1, 1, 1), Time::Date(1, 1, 1, 1)}},  // 0001-01-01 was a Monday
      {"local date, not UTC date", Time::Date(2025, 6, 7, 2), "America/New_York", "friday", "21:00",
       0, "23:00", Occurrence{Time::Date(2025, 6, 7, 1), Time::Date(2025, 6, 7, 3)}},
      {"London summer", Time::Date(2025, 7, 7), "Europe/London", "monday", "01:00", 0, "05:00",
       Occurrence{Time::Date(2025, 7, 7, 0), Time::Date(2025, 7, 7, 4)}},
      {"London winter", Time::Date(2025, 1, 6), "Europe/London", "monday", "01:00", 0, "05:00",
       Occurrence{Time::Date(2025, 1, 6, 1), Time::Date(2025, 1, 6, 5)}},
      // Clocks go forward at 01:00 GMT: 00:30-03:00 local lasts 1.5 h.
      {"spring day shorter", Time::Date(2025, 3, 29), "Europe/London", "sunday", "00:30", 0,
       "03:00", Occurrence{Time::Date(2025, 3, 30, 0, 30), Time::Date(2025, 3, 30, 2)}},
      // Clocks go back at 02:00 BST: 00:30-03:00 local lasts 3.5 h.
      {"autumn day longer", Time::Date(2025, 10, 25), "Europe/London", "sunday", "00:30", 0,
       "03:00", Occurrence{Time::Date(2025, 10, 25, 23, 30), Time::Date(2025, 10, 26, 3)}},
      // 01:30 does not exist on the spring day: the window opens when the clocks jump.
      {"start in the gap", Time::Date(2025, 3, 29), "Europe/London", "sunday", "01:30", 0, "03:00",
       Occurrence{Time::Date(2025, 3, 30, 1), Time::Date(2025, 3, 30, 2)}},
      // 01:30 happens twice on the autumn day: the start takes the first, the end the second.
      {"start repeated", Time::Date(2025, 10, 25), "Europe/London", "sunday", "01:30", 0, "03:00",
       Occurrence{Time::Date(2025, 10, 26, 0, 30), Time::Date(2025, 10, 26, 3)}},
      {"end repeated", Time::Date(2025, 10, 25), "Europe/London", "sunday", "00:00", 0, "01:30",
       Occurrence{Time::Date(2025, 10, 25, 23), Time::Date(2025, 10, 26, 1, 30)}},
      // A window entirely inside the skipped hour does not happen that day...
      {"wholly in the gap", Time::Date(2025, 3, 29), "Europe/London", "sunday", "01:10", 0, "01:50",
       std::nullopt},
      // ...and happens as usual the next week.
      {"gap window next week", Time::Date(2025, 3, 29), "Europe/London", "sunday", "01:10", 7,
       "01:50", Occurrence{Time::Date(2025, 4, 6, 0, 10), Time::Date(2025, 4, 6, 0, 50)}},
      {"invalid day", Time::Date(2025, 6, 4), nullptr, "Saturday", "01:00", 0, "02:00",
       std::nullopt},
      {"invalid start", Time::Date(2025, 6, 4), nullptr, "saturday", "25:00", 0, "02:00",
       std::nullopt},
      {"invalid end", Time::Date(2025, 6, 4), nullptr, "saturday", "01:00", 0, "2:0", std::nullopt},
      {"beyond the calendar", Time::Unix(INT64_MAX), nullptr, "saturday", "01:00", 0, "02:00",
       std::nullopt},
      // Instants saturate at year 1; London's clocks then kept local mean time (-0:01:15).
      {"first instant", Time::Unix(INT64_MIN), "Europe/London", "saturday", "01:00", 0, "02:00",
       Occurrence{Time::Date(1, 1, 6, 1, 1, 15), Time::Date(1, 1, 6, 2, 1, 15)}},
      {"last instant", Time::Max(), "Europe/London", "friday", "23:00", 0, "23:30",
       Occurrence{Time::Date(9999, 12, 31, 23), Time::Date(9999, 12, 31, 23, 30)}},
  };
  for (const auto& c : cases) {
    const config::TimeZone* zone = c.zone ? Zone(c.zone) : nullptr;
    // The offset sits between the two clocks, and both clocks are text, so swapping them would
    // still compile and ask for a different window.
    const std::optional<Occurrence> got =
        occurrenceIn(c.now, zone, c.day, c.start, c.offset, c.end);
    // Must come before the field checks: once it passes, a value in got means c.want holds one too
    // and can be dereferenced.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->start, c.want->start) << c.name << ": " << got->start.Format();
      EXPECT_EQ(got->end, c.want->end) << c.name << ": " << got->end.Format();
    }
  }
}

}  // namespace
}  // namespace corvane::schedule
