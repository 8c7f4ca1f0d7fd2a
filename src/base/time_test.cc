/*
 * Checks the text forms, saturation and calendar arithmetic of durations and instants. Most tests
 * walk a table of cases, and the round-trip ones format an instant, parse the text and compare the
 * result with the start. Expected instants are mostly built with Time::Date, so a mistake there
 * would show up in many tests at once.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace corvane::base {
namespace {

// The cases reach each unit choice of String, a zero minute or second after a larger unit, and
// both limits. Min() matters because its magnitude does not fit in a signed 64-bit integer.
TEST(DurationTest, String) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration(), "0s"},
      {Duration(1), "1ns"},
      {Duration(1'100), "1.1\u00b5s"},
      {kMillisecond * 450, "450ms"},
      {kSecond + kMillisecond * 500, "1.5s"},
      {kMinute + kSecond * 30, "1m30s"},
      {kHour * 2 + kMinute * 3, "2h3m0s"},
      {-(kMinute * 3), "-3m0s"},
      {Duration::Min(), "-2562047h47m16.854775808s"},
      {Duration::Max(), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.d.String(), c.want);
}

// Rejected texts cover an empty string, a number without a unit, an unknown unit and a value past
// the limit. The last case is accepted only because a negative total may reach 2^63.
TEST(DurationTest, Parse) {
  struct Case {
    const char* text;
    int64_t want;
    bool ok;
  } cases[] = {
      {"0", 0, true},
      {"300ms", 300'000'000, true},
      {"-1.5h", -5'400'000'000'000, true},
      {"2h45m", 9'900'000'000'000, true},
      {"1\u00b5s", 1'000, true},
      {"1us", 1'000, true},
      {".5s", 500'000'000, true},
      {"", 0, false},
      {"5", 0, false},
      {"1x", 0, false},
      {"3000000h", 0, false},
      {"-2562047h47m16.854775808s", INT64_MIN, true},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    // For rejected texts `want` is just a filler, so the value is compared only when parsing was
    // expected to work and did.
    if (got && c.ok) {
      EXPECT_EQ(got->Nanoseconds(), c.want) << c.text;
    }
  }
}

TEST(DurationTest, ArithmeticSaturates) {
  EXPECT_EQ(Duration::Max() + kSecond, Duration::Max());
  EXPECT_EQ(Duration::Min() - kSecond, Duration::Min());
  // The two products differ only in the sign of one factor, which must decide the limit chosen.
  EXPECT_EQ(kHour * INT64_MAX, Duration::Max());
  EXPECT_EQ(kHour * -INT64_MAX, Duration::Min());
}

// The default instant is year 1, not the Unix epoch, so Unix(0) must not count as zero.
TEST(TimeTest, ZeroIsYearOne) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Format(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(Time::Date(1, 1, 1), zero);
  EXPECT_FALSE(Time::Unix(0).IsZero());
}

// The table includes a leap day, a year that needs a leading zero, and fractions whose inner zeros
// must stay while trailing ones go.
TEST(TimeTest, FormatAndParseRoundTrip) {
  struct Case {
    Time t;
    const char* text;
  } cases[] = {
      {Time::Date(2026, 12, 14, 13, 58, 27), "2026-12-14T13:58:27Z"},
      {Time::Date(2026, 1, 2, 3, 4, 5, 500'000'000), "2026-01-02T03:04:05.5Z"},
      {Time::Date(2024, 2, 29, 23, 59, 59, 123'456'789), "2024-02-29T23:59:59.123456789Z"},
      {Time::Date(9999, 12, 31, 23, 59, 59), "9999-12-31T23:59:59Z"},
      {Time::Date(999, 3, 4, 5, 6, 7, 1'000), "0999-03-04T05:06:07.000001Z"},
      {Time::Date(2026, 10, 20, 0, 0, 0, 10), "2026-10-20T00:00:00.00000001Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.Format(), c.text);
    // The first 19 characters end with the seconds, so adding "Z" gives the expected text without
    // its fraction.
    EXPECT_EQ(c.t.FormatSeconds(), std::string(c.text, 19) + "Z");
    auto parsed = ParseTime(c.text);
    // Stops the test here on failure, since the next line dereferences the result.
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.t);
  }
}

TEST(TimeTest, ParseOffsetsAndRejects) {
  auto t = ParseTime("2026-07-01T12:00:00+02:00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Format(), "2026-07-01T10:00:00Z");
  // Each text breaks one rule: February 29 outside a leap year, a space for the "T", no offset,
  // hour 24, a point without digits, ten fraction digits, trailing text, then UTC instants out of
  // range.
  for (const char* bad :
       {"2026-02-29T00:00:00Z", "2026-07-01 12:00:00Z", "2026-07-01T12:00:00",
        "2026-07-01T24:00:00Z", "2026-07-01T12:00:00.Z", "2026-07-01T12:00:00.1234567890Z",
        "2026-07-01T12:00:00Zjunk",
        // Outside the years UTC text can hold once the offset is applied.
        "9999-12-31T23:59:59-23:59", "0001-01-01T00:00:00+00:01", "0000-12-31T23:00:00Z"}) {
    auto got = ParseTime(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().message(), std::string("parsing time \"") + bad + "\": not RFC 3339");
  }
  // A local year outside the range is fine when its UTC instant is inside.
  auto first = ParseTime("0000-12-31T23:00:00-01:00");
  // An offset of -01:00 moves 23:00 forward by an hour, exactly onto the first instant.
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(first->IsZero());
}

// Instants stay within years 1 to 9999, so every instant written reads back.
TEST(TimeTest, SaturatesAtTheEndsOfTheCalendar) {
  // The cases come at both ends from raw seconds, calendar fields, milliseconds and Add; the last
  // two must come through unclamped.
  const Time max = Time::Max();
  const Time min = Time::Min();
  struct Case {
    const char* name;
    Time got;
    Time want;
  } cases[] = {
      {"largest seconds", Time::Unix(INT64_MAX), max},
      {"largest seconds and nanoseconds", Time::Unix(INT64_MAX, 999'999'999), max},
      {"smallest seconds", Time::Unix(INT64_MIN), min},
      {"hour before year 1", Time::Date(0, 12, 31, 23), min},
      {"year 10000", Time::Date(10000, 1, 1), max},
      {"far future from a year-9999 instant", Time::Date(9999, 1, 1).Add(Duration::Max()), max},
      {"past the last instant", max.Add(kNanosecond), max},
      {"before the first instant", min.Add(-kNanosecond), min},
      {"far past from year 100", Time::Date(100, 1, 1).Add(Duration::Min()), min},
      {"milliseconds far out", Time::UnixMilli(INT64_MAX), max},
      {"last instant itself", Time::Date(9999, 12, 31, 23, 59, 59, 999'999'999), max},
      {"within range", max.Add(-kSecond), Time::Date(9999, 12, 31, 23, 59, 58, 999'999'999)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name << ": " << c.got.Format();
    // A clamped instant has to be writable and readable like any other, so every case makes the
    // round trip too.
    auto back = ParseTime(c.got.Format());
    ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error().message();
    EXPECT_EQ(*back, c.got) << c.name;
  }
  EXPECT_EQ(min.Format(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(max.Format(), "9999-12-31T23:59:59.999999999Z");
  EXPECT_TRUE(min.IsZero());
}

TEST(TimeTest, SubSaturatesAndTruncates) {
  Time zero;
  Time far = Time::Date(9999, 1, 1);
  // The gap is nearly ten thousand years, far beyond the roughly 292 a Duration can hold, so it
  // clamps in both directions.
  EXPECT_EQ(far.Sub(zero), Duration::Max());
  EXPECT_EQ(zero.Sub(far), Duration::Min());
  Time t = Time::Date(2026, 3, 1, 10, 17, 42, 5);
  // The zero instant falls on a full hour, so truncating by an hour agrees with the UTC clock; the
  // 5 nanoseconds go as well.
  EXPECT_EQ(t.Truncate(kHour), Time::Date(2026, 3, 1, 10));
  EXPECT_EQ(t.Add(kHour * 24).UTC().day, 2);
  EXPECT_EQ(Time::Date(2026, 12, 14).UTC().weekday, 1);  // a Monday
}

}  // namespace
}  // namespace corvane::base
