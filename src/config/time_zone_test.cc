/*
 * Checks the zone lookup and both directions of conversion against known clock changes. Tests get
 * a zone from Find, then compare LocalSeconds, FromLocal or Abbreviation with fixed expected
 * values. Local readings are written as Time values and turned into plain seconds, which is the
 * form FromLocal takes. Zones live for the whole program, so the tests hold raw pointers and free
 * nothing.
 */
#include "config/time_zone.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace corvane::config {
namespace {

using base::Time;

// Seconds of the local reading `time` as if it were UTC.
int64_t Local(Time time) { return time.UnixSeconds(); }

// Years after 2037 are included because they depend on the recurring rules, and Sydney because its
// summer time falls in January. OffsetAt answers 0 when ICU reports an error, so the rows with a
// nonzero offset are the ones that show the rules at work.
TEST(TimeZoneTest, OffsetsFollowTheRulesOfEveryYear) {
  const TimeZone* london = TimeZone::Find("Europe/London");
  const TimeZone* sydney = TimeZone::Find("Australia/Sydney");
  ASSERT_NE(london, nullptr);
  ASSERT_NE(sydney, nullptr);
  const struct {
    const char* name;
    const TimeZone* zone;
    Time at;
    int64_t offset;  // seconds east of UTC
  } cases[] = {
      {"London july 2025", london, Time::Date(2025, 7, 2, 12), 3600},
      {"London july 2040", london, Time::Date(2040, 7, 2, 12), 3600},
      {"London january 2040", london, Time::Date(2040, 1, 2, 12), 0},
      {"London july 2100", london, Time::Date(2100, 7, 5, 12), 3600},
      {"London january 2100", london, Time::Date(2100, 1, 4, 12), 0},
      {"Sydney january 2100", sydney, Time::Date(2100, 1, 4, 12), 11 * 3600},
      {"Sydney july 2100", sydney, Time::Date(2100, 7, 5, 12), 10 * 3600},
      {"London last instant", london, Time::Max(), 0},
  };
  for (const auto& c : cases) {
    // The difference is the offset itself: at 12:00 UTC in July London reads 13:00, which gives
    // 3600.
    EXPECT_EQ(c.zone->LocalSeconds(c.at) - c.at.UnixSeconds(), c.offset) << c.name;
  }
}

TEST(TimeZoneTest, SkippedAndRepeatedReadings) {
  const TimeZone* london = TimeZone::Find("Europe/London");
  ASSERT_NE(london, nullptr);
  using R = TimeZone::Repeated;
  // `local` is a wall-clock reading and `want` a UTC instant. For the skipped 01:30, the two
  // offsets give 01:30 and 00:30 UTC; neither reads back as 01:30, so the next transition after
  // 00:30, at 01:00 UTC, is the answer for both choices. For the repeated 01:30, the candidates
  // 00:30 and 01:30 UTC both read back, and `repeated` picks the smaller or the larger.
  const struct {
    const char* name;
    Time local;
    R repeated;
    Time want;
  } cases[] = {
      // 2040-03-25: 01:00 GMT becomes 02:00 BST; readings in between are skipped.
      {"skipped, earliest", Time::Date(2040, 3, 25, 1, 30), R::kEarliest,
       Time::Date(2040, 3, 25, 1)},
      {"skipped, latest", Time::Date(2040, 3, 25, 1, 30), R::kLatest, Time::Date(2040, 3, 25, 1)},
      {"first after the jump", Time::Date(2040, 3, 25, 2), R::kEarliest,
       Time::Date(2040, 3, 25, 1)},
      {"last before the jump", Time::Date(2040, 3, 25, 0, 59), R::kLatest,
       Time::Date(2040, 3, 25, 0, 59)},
      // 2040-10-28: 02:00 BST becomes 01:00 GMT; readings from 01:00 to 02:00 come twice.
      {"repeated, earliest", Time::Date(2040, 10, 28, 1, 30), R::kEarliest,
       Time::Date(2040, 10, 28, 0, 30)},
      {"repeated, latest", Time::Date(2040, 10, 28, 1, 30), R::kLatest,
       Time::Date(2040, 10, 28, 1, 30)},
      {"plain summer reading", Time::Date(2040, 7, 2, 1, 30), R::kLatest,
       Time::Date(2040, 7, 2, 0, 30)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(london->FromLocal(Local(c.local), c.repeated), c.want)
        << c.name << ": " << london->FromLocal(Local(c.local), c.repeated).Format();
  }
}

// "Etc/GMT+5" is a real database zone although it looks like an offset, while "GMT+05:00" is a
// custom id that ICU can parse but does not report as a system zone, so Find refuses it.
TEST(TimeZoneTest, NamesOfTheDatabaseOnly) {
  const struct {
    const char* name;
    bool found;
  } cases[] = {
      {"Europe/London", true},
      {"Etc/GMT+5", true},
      {"UTC", true},
      {"GMT+05:00", false},
      {"Europe/Nowhere", false},
      {"Etc/Unknown", false},
      {"europe/london", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const TimeZone* zone = TimeZone::Find(c.name);
    EXPECT_EQ(zone != nullptr, c.found) << c.name;
    if (zone != nullptr) {
      // The zone keeps the name it was asked for, not ICU's canonical id.
      EXPECT_EQ(zone->name(), c.name);
      // Find returns the entry kept in its map, so a second lookup gives the same pointer and
      // callers may compare zones by address.
      EXPECT_EQ(TimeZone::Find(c.name), zone) << "one zone per name";
    }
  }
  // The host's zone, when it has one, is a zone of the database.
  if (const TimeZone* host = TimeZone::Host(); host != nullptr) {
    // Host gets its zone through Find, so it shares the same entry.
    EXPECT_EQ(TimeZone::Find(host->name()), host);
  }
}

}  // namespace
}  // namespace corvane::config

namespace corvane::config {
namespace {

// The daylight saving part of the offset at the given instant selects the name: zero in January
// gives "EST", one hour in July gives "EDT".
TEST(TimeZoneTest, AbbreviationFollowsDaylightSaving) {
  const TimeZone* york = TimeZone::Find("America/New_York");
  ASSERT_NE(york, nullptr);
  EXPECT_EQ(york->Abbreviation(base::Time::Date(2026, 1, 15)), "EST");
  EXPECT_EQ(york->Abbreviation(base::Time::Date(2026, 7, 15)), "EDT");
  const TimeZone* utc = TimeZone::Find("UTC");
  ASSERT_NE(utc, nullptr);
  // Only a non-empty text is required, since the exact wording for UTC comes from ICU's locale
  // data.
  EXPECT_FALSE(utc->Abbreviation(base::Time::Date(2026, 1, 15)).empty());
}

}  // namespace
}  // namespace corvane::config
