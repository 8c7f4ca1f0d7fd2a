/*
 * Exercises the three functions that turn an identity and some instants into one reproducible
 * instant. Window is tested first because Renewal and Retry compute a span and delegate the choice
 * within it. Known-instant tests pin the exact hash arithmetic, loops over many identities check
 * that results stay inside their half-open ranges, and extreme inputs check that sums and
 * differences saturate or go through 128 bits instead of overflowing.
 */
#include "schedule/window.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "base/int128.h"

namespace corvane::schedule {
namespace {

using base::Duration;
using base::kHour;
using base::kMinute;
using base::kSecond;
using base::Time;

// The far ends of what base::Time can hold; the arithmetic here must saturate, not wrap.
const Time kFarPast = Time::Unix(INT64_MIN / 2);
// The two ends lie about INT64_MAX seconds apart, while a Duration counts nanoseconds in 64 bits,
// so the difference between them saturates at about 292 years.
const Time kFarFuture = Time::Unix(INT64_MAX / 2);

// Window has to refuse these before it computes the offset: an empty span would mean a modulo by
// zero, and a negative one would turn into a huge unsigned number.
TEST(WindowTest, RejectsEmptyAndReversedSpans) {
  const Time t = Time::Date(2025, 1, 1);
  struct Case {
    const char* name;
    Time start, end;
  } cases[] = {
      {"equal", t, t},
      {"reversed by 1ns", t.Add(Duration(1)), t},
      {"reversed by centuries", kFarFuture, kFarPast},
      {"zero instants", Time(), Time()},
  };
  for (const auto& c : cases) {
    auto got = Window("id", c.start, c.end);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(got.error().Is(kErrInvalidRenewalWindow)) << c.name;
    EXPECT_EQ(got.error().message(), "invalid renewal window") << c.name;
  }
}

// Expected offsets are the first 8 bytes of SHA-256(identity), big-endian, modulo the span,
// computed independently of this code.
TEST(WindowTest, KnownInstants) {
  // These values fix the digest, the byte order and the modulo together. A change to any of them
  // would still pass the range tests but would move the instants that restarted services
  // recompute. The first row, for example, lands about 3018.9 seconds into its hour.
  const Time start = Time::Date(2025, 1, 1);
  struct Case {
    std::string identity;
    Duration span;
    int64_t offset_ns;
  } cases[] = {
      {"www.example.com", kHour, 3018873952184},
      {"", kHour, 2032824261652},
      {"caf\xc3\xa9", kHour * 24, 39613419552649},
      {"anything", Duration(1), 0},  // a 1 ns span leaves only its start
  };
  for (const auto& c : cases) {
    auto got = Window(c.identity, start, start.Add(c.span));
    ASSERT_TRUE(got.has_value()) << c.identity;
    EXPECT_EQ(*got, start.Add(Duration(c.offset_ns))) << c.identity;
  }
}

TEST(WindowTest, ReproducibleAndInsideSpan) {
  struct Span {
    const char* name;
    Time start, end;
  } spans[] = {
      {"one minute", Time::Date(2025, 6, 1), Time::Date(2025, 6, 1, 0, 1)},
      {"2 ns", Time::Date(2025, 6, 1), Time::Date(2025, 6, 1).Add(Duration(2))},
      {"from the zero instant", Time(), Time::Date(1, 1, 2)},
      {"before 1970", Time::Date(1901, 1, 1), Time::Date(1901, 1, 1, 1)},
      // Longer than the largest duration: the span counts as ~292 years from start.
      {"far past to far future", kFarPast, kFarFuture},
  };
  for (const auto& s : spans) {
    // For the far pair this is the largest duration, not the true distance, which matches how
    // Window measures its span.
    const Duration span = s.end.Sub(s.start);
    for (int i = 0; i < 200; i++) {
      const std::string id = "host-" + std::to_string(i);
      auto first = Window(id, s.start, s.end);
      auto second = Window(id, s.start, s.end);
      ASSERT_TRUE(first.has_value()) << s.name << " " << id;
      ASSERT_TRUE(second.has_value());
      EXPECT_EQ(*first, *second) << s.name << " " << id;
      EXPECT_GE(*first, s.start) << s.name << " " << id;
      EXPECT_LT(*first, s.end) << s.name << " " << id;
      // Tighter than the check against the end for the far pair: the offset must stay within about
      // 292 years of the start, although the end is much further away.
      EXPECT_LT(first->Sub(s.start), span) << s.name << " " << id;
    }
  }
}

TEST(WindowTest, IdentitiesSpreadOverTheSpan) {
  const Time start = Time::Date(2025, 1, 1);
  const Time end = start.Add(kHour);
  // An even spread puts about 200 of the 400 identities in the first half hour. The identities are
  // fixed, so the count is the same on every run and the bounds of 100 and 300 cannot fail at
  // random.
  int first_half = 0;
  for (int i = 0; i < 400; i++) {
    auto got = Window("cert-" + std::to_string(i), start, end);
    ASSERT_TRUE(got.has_value());
    if (got->Before(start.Add(kMinute * 30))) first_half++;
  }
  // Not a statistical test, just a guard against a constant or degenerate offset.
  EXPECT_GT(first_half, 100);
  // Both bounds are needed: an offset stuck in the first half would give 400, one stuck in the
  // second half 0.
  EXPECT_LT(first_half, 300);
}

// For 90 days the allowed range runs from day 45 to day 60; the expected offset is about 47.1 days
// after the start.
TEST(RenewalTest, KnownInstant) {
  const Time nb = Time::Date(2025, 1, 1);
  auto got = Renewal("cert-1", nb, nb.Add(kHour * 24 * 90));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, nb.Add(Duration(4072782854967940)));
}

// The 3 ns row is the shortest lifetime that works: half rounds down to 1 and two thirds is
// exactly 2, so the range holds a single instant.
TEST(RenewalTest, BetweenHalfAndTwoThirdsOfValidity) {
  struct Case {
    const char* name;
    Time not_before, not_after;
  } cases[] = {
      {"90 days", Time::Date(2025, 1, 1), Time::Date(2025, 4, 1)},
      {"one year", Time::Date(2024, 2, 29), Time::Date(2025, 3, 1)},
      {"3 ns", Time::Date(2025, 1, 1), Time::Date(2025, 1, 1).Add(Duration(3))},
      // Over ~146 years 2 * life no longer fits 64 bits.
      {"200 years", Time::Date(2000, 1, 1), Time::Date(2200, 1, 1)},
      {"year 1 to year 9999", Time(), Time::Date(9999, 12, 31, 23, 59, 59)},
      {"saturated lifetime", kFarPast, kFarFuture},
      {"largest duration exactly", Time::Date(2000, 1, 1),
       Time::Date(2000, 1, 1).Add(Duration::Max())},
  };
  for (const auto& c : cases) {
    // Widened before the multiplication below, because the test would otherwise overflow on the
    // same long lifetimes it is checking. 200 years is about 6.3e18 ns, and twice that exceeds
    // INT64_MAX.
    const base::int128 life = c.not_after.Sub(c.not_before).Nanoseconds();
    const Time from = c.not_before.Add(Duration(static_cast<int64_t>(life / 2)));
    const Time to = c.not_before.Add(Duration(static_cast<int64_t>(life * 2 / 3)));
    // Guards the table itself: with an empty range, no result could satisfy both bounds below.
    ASSERT_LT(from, to) << c.name;
    for (int i = 0; i < 50; i++) {
      const std::string id = "cert-" + std::to_string(i);
      auto got = Renewal(id, c.not_before, c.not_after);
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_GE(*got, from) << c.name << " " << id;
      EXPECT_LT(*got, to) << c.name << " " << id;
      EXPECT_EQ(*got, *Renewal(id, c.not_before, c.not_after)) << c.name;
    }
  }
}

// The two errors come from different steps. A lifetime of zero or less is refused by Renewal
// itself, while 1 and 2 ns pass that check and fail in Window: for 2 ns, half is 1 and two thirds
// of it, 4 / 3, is also 1.
TEST(RenewalTest, Errors) {
  const Time t = Time::Date(2025, 1, 1);
  struct Case {
    const char* name;
    Time not_before, not_after;
    const base::Error* want;
  } cases[] = {
      {"zero lifetime", t, t, &kErrInvalidCertificateLifetime},
      {"negative lifetime", t, t.Add(-kSecond), &kErrInvalidCertificateLifetime},
      {"reversed far instants", kFarFuture, kFarPast, &kErrInvalidCertificateLifetime},
      // half and two thirds of 1 or 2 ns coincide, so the window is empty.
      {"1 ns", t, t.Add(Duration(1)), &kErrInvalidRenewalWindow},
      {"2 ns", t, t.Add(Duration(2)), &kErrInvalidRenewalWindow},
  };
  for (const auto& c : cases) {
    auto got = Renewal("cert", c.not_before, c.not_after);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(got.error().Is(*c.want)) << c.name << ": " << got.error().message();
  }
  EXPECT_EQ(Renewal("cert", t, t).error().message(), "invalid certificate lifetime");
}

// Each range is [d/2, d) for a delay d of one minute doubled per attempt. Attempt 3 gives 8
// minutes, so 4 to 8. Attempt 9 gives 512 minutes, still under the cap, but attempt 10 gives 1024
// and is cut to 12 hours. Negative attempts behave as 0, and those above 10 as 10, which also
// keeps the shift count valid for 64 and INT64_MAX.
TEST(RetryTest, RangeByAttempt) {
  const Time now = Time::Date(2025, 3, 1, 10, 0, 0, 250'000'000);
  struct Case {
    int64_t attempt;
    Duration low, high;  // the result lies in [now + low, now + high)
  } cases[] = {
      {INT64_MIN, kSecond * 30, kMinute}, {-3, kSecond * 30, kMinute},
      {0, kSecond * 30, kMinute},         {1, kMinute, kMinute * 2},
      {2, kMinute * 2, kMinute * 4},      {3, kMinute * 4, kMinute * 8},
      {4, kMinute * 8, kMinute * 16},     {5, kMinute * 16, kMinute * 32},
      {6, kMinute * 32, kMinute * 64},    {7, kMinute * 64, kMinute * 128},
      {8, kMinute * 128, kMinute * 256},  {9, kMinute * 256, kMinute * 512},
      {10, kHour * 6, kHour * 12},        {11, kHour * 6, kHour * 12},
      {63, kHour * 6, kHour * 12},        {64, kHour * 6, kHour * 12},
      {500, kHour * 6, kHour * 12},       {INT64_MAX, kHour * 6, kHour * 12},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < 20; i++) {
      const std::string id = "op-" + std::to_string(i);
      // A zero retry-after points at `now`, which is before the jittered instant, so only the
      // jitter is measured.
      const Time got = Retry(id, c.attempt, now, Duration());
      EXPECT_GE(got, now.Add(c.low)) << "attempt " << c.attempt << " " << id;
      EXPECT_LT(got, now.Add(c.high)) << "attempt " << c.attempt << " " << id;
      EXPECT_EQ(got, Retry(id, c.attempt, now, Duration())) << "attempt " << c.attempt;
    }
  }
}

// The seed is the identity followed by `now` in RFC 3339 with the fraction trimmed.
TEST(RetryTest, KnownInstants) {
  // Attempt 2 has a delay of 4 minutes, so the jitter starts 2 minutes after `now`, and the
  // expected offset of about 60.3 seconds lies within the remaining 2 minutes.
  const Time with_fraction = Time::Date(2025, 3, 1, 10, 0, 0, 250'000'000);
  EXPECT_EQ(Retry("report", 2, with_fraction, Duration()),
            with_fraction.Add(kMinute * 2).Add(Duration(60333078086)));
  const Time whole = Time::Date(2025, 3, 1, 10);
  EXPECT_EQ(Retry("report", 0, whole, Duration()),
            whole.Add(kSecond * 30).Add(Duration(15863889007)));
}

// The comparison is with the jittered instant, not with the full delay. 10 seconds loses to
// attempt 0 because the jitter starts at 30 seconds, and 13 hours beats any attempt because the
// jitter ends before 12 hours.
TEST(RetryTest, RetryAfterWinsOnlyWhenLater) {
  const Time now = Time::Date(2025, 3, 1, 10);
  struct Case {
    const char* name;
    int64_t attempt;
    Duration retry_after;
    bool retry_after_wins;
  } cases[] = {
      {"13h beats attempt 0", 0, kHour * 13, true},
      {"13h beats the 12h cap", 500, kHour * 13, true},
      {"10s loses to attempt 0", 0, kSecond * 10, false},
      {"zero", 3, Duration(), false},
      {"negative", 3, -kHour, false},
      {"most negative", 3, Duration::Min(), false},
      {"largest", 3, Duration::Max(), true},
  };
  for (const auto& c : cases) {
    const Time got = Retry("op", c.attempt, now, c.retry_after);
    // The same identity, attempt and `now` with no retry-after reproduce the jittered instant that
    // the call above compared against.
    const Time jittered = Retry("op", c.attempt, now, Duration());
    if (c.retry_after_wins) {
      EXPECT_EQ(got, now.Add(c.retry_after)) << c.name;
    } else {
      EXPECT_EQ(got, jittered) << c.name;
    }
  }
}

TEST(RetryTest, NowOneNanosecondApartGivesUnrelatedInstants) {
  const Time now = Time::Date(2025, 3, 1, 10);
  const Time later = now.Add(Duration(1));
  const Time a = Retry("op", 5, now, Duration());
  const Time b = Retry("op", 5, later, Duration());
  // Offsets are compared relative to each call's own `now`; the absolute instants could differ by
  // the 1 ns shift alone.
  EXPECT_NE(a.Sub(now), b.Sub(later));
  for (auto [t, base_now] : {std::pair{a, now}, std::pair{b, later}}) {
    EXPECT_GE(t, base_now.Add(kMinute * 16));
    EXPECT_LT(t, base_now.Add(kMinute * 32));
  }
}

// Near the last representable instant both ends of the retry span saturate to the same value.
// Window then reports an empty span, and Retry falls back to the span's start.
TEST(RetryTest, ExtremeNowDoesNotWrap) {
  const Time near_end = Time::Unix(INT64_MAX, 999'999'999);
  const Time got = Retry("op", 3, near_end, Duration());
  // Equality has to be allowed, since there may be no later instant to return.
  EXPECT_GE(got, near_end);
  const Time zero = Time();
  const Time from_zero = Retry("op", 0, zero, Duration());
  EXPECT_GE(from_zero, zero.Add(kSecond * 30));
  EXPECT_LT(from_zero, zero.Add(kMinute));
}

}  // namespace
}  // namespace corvane::schedule
