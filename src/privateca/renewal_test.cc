/*
 * Checks RenewalTime in both of its modes, and with a lifetime that does not run forward, on one
 * certificate valid for 90 days from 1 January to 1 April 2026.
 */
#include "privateca/renewal.h"

#include <gtest/gtest.h>

#include "privateca/test_fixtures.h"
#include "schedule/window.h"

namespace corvane::privateca {
namespace {

using fixtures::ErrorText;

const base::Time kStart = base::Time::Date(2026, 1, 1);
const base::Time kEnd = kStart.Add(base::kHour * 24 * 90);

TEST(RenewalTimeTest, DaysBeforeTheEnd) {
  EXPECT_EQ(RenewalTime("g1", kStart, kEnd, 30).value(), base::Time::Date(2026, 3, 2));
  EXPECT_EQ(RenewalTime("g1", kStart, kEnd, 89).value(), base::Time::Date(2026, 1, 2));
  // Longer than the lifetime, or exactly as long: one hour after the start.
  EXPECT_EQ(RenewalTime("g1", kStart, kEnd, 90).value(), kStart.Add(base::kHour));
  EXPECT_EQ(RenewalTime("g1", kStart, kEnd, 825).value(), kStart.Add(base::kHour));
}

TEST(RenewalTimeTest, LifetimeRuleByGeneration) {
  // Zero and a negative number select the lifetime rule alike.
  for (int64_t days : {0, -5}) {
    auto at = RenewalTime("generation-7", kStart, kEnd, days);
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(*at, schedule::Renewal("generation-7", kStart, kEnd).value());
    // The accepted window is half to two thirds of the 90 days: day 45 included, day 60 excluded.
    EXPECT_GE(*at, kStart.Add(base::kHour * 24 * 45));
    EXPECT_LT(*at, kStart.Add(base::kHour * 24 * 60));
  }
  EXPECT_NE(RenewalTime("generation-7", kStart, kEnd, 0).value(),
            RenewalTime("generation-8", kStart, kEnd, 0).value());
}

TEST(RenewalTimeTest, InvalidLifetime) {
  EXPECT_EQ(ErrorText(RenewalTime("g", kEnd, kStart, 30)), "invalid certificate lifetime");
  // Equal bounds fail as well, and they do so before the day count picks a mode.
  EXPECT_EQ(ErrorText(RenewalTime("g", kStart, kStart, 0)), "invalid certificate lifetime");
}

}  // namespace
}  // namespace corvane::privateca
