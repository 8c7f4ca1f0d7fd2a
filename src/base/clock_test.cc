/*
 * Runs SimulatedClock::Sleep on a second thread and ends it by moving time or by cancelling its
 * context. Results are read only after the join, which orders them after the sleeper's write.
 * SystemClock gets a plain plausibility check.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace corvane::base {
namespace {

TEST(SimulatedClockTest, SleepEndsWhenTimeIsAdvanced) {
  SimulatedClock clock(Time::Date(2026, 6, 1));
  Status result = Fail("not run");
  std::thread sleeper([&] { result = clock.Sleep(Context::Background(), kMinute); });
  // Sleep counts its wake time from the clock's value on entry, so advancing before the sleeper is
  // inside would leave it waiting and the join would hang.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(kSecond * 59);
  clock.Advance(kSecond);
  sleeper.join();
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(clock.Now(), Time::Date(2026, 6, 1, 0, 1));
}

TEST(SimulatedClockTest, SleepEndsWithContextError) {
  SimulatedClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  Status result;
  std::thread sleeper([&, ctx = ctx] { result = clock.Sleep(ctx, kHour); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel();
  sleeper.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(kErrCanceled));
}

TEST(SimulatedClockTest, DoneContextReturnsAtOnce) {
  SimulatedClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(clock.Sleep(ctx, kHour).has_value());
  EXPECT_TRUE(clock.Sleep(Context::Background(), Duration()).has_value());
}

TEST(SystemClockTest, NowIsRecent) {
  EXPECT_TRUE(SystemClock().Now().After(Time::Date(2024, 1, 1)));
}

}  // namespace
}  // namespace corvane::base
