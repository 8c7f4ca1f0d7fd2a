/*
 * Checks the window searches and RenewalSlot against fixed calendar dates, so each expected
 * instant can be worked out by hand. Most tests build a small window list, pass a null zone to
 * read it in UTC, and ask several functions about the same instant to show that their answers
 * agree. The cases concentrate on edges: starts and ends, midnight, ties, invalid entries and a
 * zone with summer time.
 */
#include "schedule/renewal_window.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvane::schedule {
namespace {

using base::Duration;
using base::kHour;
using base::Time;

// Strings are stored without any check, so the tests can build windows with a bad day or clock.
config::RenewalWindow W(std::string day, std::string start, std::string end) {
  config::RenewalWindow w;
  w.day = std::move(day);
  w.start = std::move(start);
  w.end = std::move(end);
  return w;
}

// 2025-06-07 is a Saturday. Tests run in UTC (null zone) unless they say otherwise.
const std::vector<config::RenewalWindow> kSaturdayNight = {W("saturday", "22:00", "02:00")};

// The rows pin a half-open occurrence: 22:00 is inside and 02:00 is already outside. At Sunday
// 01:30 the occurrence is found through offset -1, and the next window is that very instant
// because one is open. At Sunday 02:00 the search moves on to Saturday the 14th, offset 6.
TEST(RenewalWindowTest, CrossingMidnight) {
  struct Case {
    const char* name;
    Time now;
    bool in;
    Time next;                          // NextRenewalWindow
    std::optional<Occurrence> current;  // CurrentRenewalWindow
  } cases[] = {
      {"saturday before", Time::Date(2025, 6, 7, 21, 59), false, Time::Date(2025, 6, 7, 22),
       std::nullopt},
      {"saturday start", Time::Date(2025, 6, 7, 22), true, Time::Date(2025, 6, 7, 22),
       Occurrence{Time::Date(2025, 6, 7, 22), Time::Date(2025, 6, 8, 2)}},
      {"sunday 01:30, after midnight", Time::Date(2025, 6, 8, 1, 30), true,
       Time::Date(2025, 6, 8, 1, 30),
       Occurrence{Time::Date(2025, 6, 7, 22), Time::Date(2025, 6, 8, 2)}},
      {"sunday 02:00, ended", Time::Date(2025, 6, 8, 2), false, Time::Date(2025, 6, 14, 22),
       std::nullopt},
      {"wednesday", Time::Date(2025, 6, 4, 12), false, Time::Date(2025, 6, 7, 22), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InRenewalWindow(c.now, kSaturdayNight, nullptr), c.in) << c.name;
    EXPECT_EQ(NextRenewalWindow(c.now, kSaturdayNight, nullptr), c.next) << c.name;
    EXPECT_EQ(CurrentRenewalWindow(c.now, kSaturdayNight, nullptr), c.current) << c.name;
  }
}

TEST(RenewalWindowTest, TodaysWindowCurrentOrNextWeek) {
  // 2025-06-04 is a Wednesday.
  const std::vector<config::RenewalWindow> windows = {W("wednesday", "09:00", "17:00")};
  const Occurrence today{Time::Date(2025, 6, 4, 9), Time::Date(2025, 6, 4, 17)};
  const Occurrence next_week{Time::Date(2025, 6, 11, 9), Time::Date(2025, 6, 11, 17)};

  const Time during = Time::Date(2025, 6, 4, 12);
  EXPECT_EQ(CurrentRenewalWindow(during, windows, nullptr), today);
  // The window open at noon began at 09:00, which is not after `during`, so offset 7 supplies the
  // answer: June 4 plus seven days.
  EXPECT_EQ(NextRenewalWindowAfter(during, windows, nullptr), next_week);

  const Time after = Time::Date(2025, 6, 4, 17);
  EXPECT_FALSE(InRenewalWindow(after, windows, nullptr));
  EXPECT_EQ(CurrentRenewalWindow(after, windows, nullptr), std::nullopt);
  EXPECT_EQ(NextRenewalWindowAfter(after, windows, nullptr), next_week);
  EXPECT_EQ(NextRenewalWindow(after, windows, nullptr), next_week.start);

  // Before opening time, offset 0 still yields a start in the future, so today's occurrence wins
  // over next week's.
  const Time before = Time::Date(2025, 6, 4, 8);
  EXPECT_EQ(NextRenewalWindowAfter(before, windows, nullptr), today);
}

// An end clock equal to the start clock means the next day, not an empty window. Tuesday 05:59
// therefore still belongs to Monday's occurrence, and Tuesday 06:00 is the first instant outside.
TEST(RenewalWindowTest, EqualClocksLastADay) {
  const std::vector<config::RenewalWindow> windows = {W("monday", "06:00", "06:00")};
  // 2025-06-09 is a Monday; the window runs to Tuesday 06:00.
  const Occurrence want{Time::Date(2025, 6, 9, 6), Time::Date(2025, 6, 10, 6)};
  EXPECT_EQ(CurrentRenewalWindow(Time::Date(2025, 6, 10, 5, 59), windows, nullptr), want);
  EXPECT_FALSE(InRenewalWindow(Time::Date(2025, 6, 10, 6), windows, nullptr));
}

// An empty list and a list with only invalid windows mean opposite things. The first places no
// restriction, so the slot is the due instant itself; the second never opens, so there is no slot.
// NextRenewalWindow returns the zero instant for both, so its result alone cannot tell them apart.
TEST(RenewalWindowTest, EmptyAndInvalidLists) {
  const Time now = Time::Date(2025, 6, 4, 12);
  struct Case {
    const char* name;
    std::vector<config::RenewalWindow> windows;
    bool in;
    Time next;
    std::optional<Time> slot;
  } cases[] = {
      {"empty", {}, true, Time(), now},
      {"capital day", {W("Saturday", "22:00", "02:00")}, false, Time(), std::nullopt},
      {"start 25:00", {W("saturday", "25:00", "02:00")}, false, Time(), std::nullopt},
      {"end with one minute digit", {W("saturday", "22:00", "2:0")}, false, Time(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InRenewalWindow(now, c.windows, nullptr), c.in) << c.name;
    EXPECT_EQ(NextRenewalWindow(now, c.windows, nullptr), c.next) << c.name;
    EXPECT_EQ(RenewalSlot("gen-1", now, c.windows, nullptr), c.slot) << c.name;
    // Holds for the empty list too: InRenewalWindow counts it as inside, yet there is no
    // occurrence to return.
    EXPECT_EQ(CurrentRenewalWindow(now, c.windows, nullptr), std::nullopt) << c.name;
    EXPECT_EQ(NextRenewalWindowAfter(now, c.windows, nullptr), std::nullopt) << c.name;
  }
}

// The invalid entry is listed first, so the search has to continue past it to reach Friday.
TEST(RenewalWindowTest, InvalidWindowsAreSkippedNotFatal) {
  const std::vector<config::RenewalWindow> windows = {W("Sunday", "01:00", "02:00"),
                                                      W("friday", "10:00", "11:00")};
  EXPECT_EQ(NextRenewalWindow(Time::Date(2025, 6, 4), windows, nullptr),
            Time::Date(2025, 6, 6, 10));
}

// Covers both selection rules when several windows compete. The list order is deliberate input:
// ties are settled by position, while the Sunday window, listed last, must still win from Saturday
// the 14th because it starts a day before the Monday ones.
TEST(RenewalWindowTest, OverlapsAndTies) {
  // 2025-06-09 is a Monday.
  const std::vector<config::RenewalWindow> windows = {
      W("monday", "01:00", "03:00"),  W("monday", "00:00", "05:00"),  W("monday", "02:00", "05:00"),
      W("tuesday", "10:00", "11:00"), W("tuesday", "10:00", "12:00"), W("sunday", "23:00", "23:30"),
  };
  // Inside three windows: the one ending last, the first of the two ending at 05:00.
  EXPECT_EQ(CurrentRenewalWindow(Time::Date(2025, 6, 9, 2, 30), windows, nullptr),
            (Occurrence{Time::Date(2025, 6, 9, 0), Time::Date(2025, 6, 9, 5)}));
  // Two windows start at the same instant: the first in list order.
  EXPECT_EQ(NextRenewalWindowAfter(Time::Date(2025, 6, 9, 6), windows, nullptr),
            (Occurrence{Time::Date(2025, 6, 10, 10), Time::Date(2025, 6, 10, 11)}));
  // The earliest start over all windows, not the first window listed.
  EXPECT_EQ(NextRenewalWindow(Time::Date(2025, 6, 14), windows, nullptr),
            Time::Date(2025, 6, 15, 23));
}

TEST(RenewalSlotTest, InsideNextWindowAndReproducible) {
  const std::vector<config::RenewalWindow> windows = {W("saturday", "20:00", "00:00")};
  const Time due = Time::Date(2025, 6, 4, 12);
  const Time start = Time::Date(2025, 6, 7, 20);
  // An end clock of 00:00 is the midnight after the start, giving a four-hour span. The expected
  // offset below, about 12467 seconds, falls at roughly 23:27:47.
  const Time end = Time::Date(2025, 6, 8);
  // Seeded by "gen-7|2025-06-07T20:00:00Z"; offset computed independently.
  EXPECT_EQ(RenewalSlot("gen-7", due, windows, nullptr), start.Add(Duration(12467466558361)));
  // Moving the due instant by 30 hours reaches Thursday 18:00, still ahead of the same Saturday
  // window. The seed holds the window start and not the due instant, so the slot must not move.
  for (int i = 0; i < 50; i++) {
    const std::string id = "gen-" + std::to_string(i);
    const std::optional<Time> slot = RenewalSlot(id, due, windows, nullptr);
    ASSERT_TRUE(slot.has_value());
    EXPECT_GE(*slot, start) << id;
    EXPECT_LT(*slot, end) << id;
    // Another due instant before the same window gives the same slot.
    EXPECT_EQ(RenewalSlot(id, due.Add(kHour * 30), windows, nullptr), slot) << id;
  }
  // Due inside a window: no waiting.
  const Time inside = Time::Date(2025, 6, 7, 23);
  EXPECT_EQ(RenewalSlot("gen-7", inside, windows, nullptr), inside);
}

TEST(RenewalWindowTest, ReadInTheGivenZone) {
  // A null zone would be read as UTC, where 00:30 is outside the window, so the first expectation
  // below also shows that a real zone was found.
  const config::TimeZone* london = config::TimeZone::Find("Europe/London");
  const std::vector<config::RenewalWindow> windows = {W("monday", "01:00", "02:00")};
  // 00:30Z on Monday 2025-07-07 is 01:30 in London (summer time).
  const Time at = Time::Date(2025, 7, 7, 0, 30);
  EXPECT_TRUE(InRenewalWindow(at, windows, london));
  EXPECT_FALSE(InRenewalWindow(at, windows, nullptr));
  EXPECT_EQ(NextRenewalWindow(at, windows, nullptr), Time::Date(2025, 7, 7, 1));
  // The window is open in London time, so the due instant comes back unchanged and the identity
  // plays no part.
  EXPECT_EQ(RenewalSlot("gen-1", at, windows, london), at);
}

}  // namespace
}  // namespace corvane::schedule
