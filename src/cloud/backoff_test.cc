/*
 * Pins the range of the wait for several attempts by replacing the random draw with fixed ones,
 * then samples the real source to see that it stays within the same bounds.
 */
#include "cloud/backoff.h"

#include <gtest/gtest.h>

namespace corvane::cloud {
namespace {

const Jitter kLowest = [](int64_t) { return int64_t{0}; };
const Jitter kHighest = [](int64_t n) { return n; };

TEST(BackoffTest, BoundsByAttempt) {
  struct Case {
    int attempt;
    base::Duration low;
  };
  // Attempt -3 is clamped to 0 and 25 to 10, so they share the bounds of those attempts.
  const Case cases[] = {
      {-3, base::kMillisecond * 500}, {0, base::kMillisecond * 500}, {1, base::kSecond},
      {2, base::kSecond * 2},         {10, base::kSecond * 512},     {25, base::kSecond * 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempt);
    EXPECT_EQ(Backoff(c.attempt, kLowest), c.low);
    EXPECT_EQ(Backoff(c.attempt, kHighest), c.low * 2);
    for (int i = 0; i < 200; i++) {
      base::Duration d = Backoff(c.attempt);
      ASSERT_GE(d, c.low);
      ASSERT_LE(d, c.low * 2);
    }
  }
}

TEST(BackoffTest, DrawsAtNanosecondGrainAndClampsOddJitter) {
  EXPECT_EQ(Backoff(0, [](int64_t) { return int64_t{7}; }),
            base::kMillisecond * 500 + base::kNanosecond * 7);
  // A source that strays out of [0, n] cannot move the result out of [b, 2b].
  EXPECT_EQ(Backoff(0, [](int64_t) { return int64_t{-5}; }), base::kMillisecond * 500);
  // The draw of 1.5 s is cut to 0.5 s, which on top of the base of 0.5 s gives 1 s.
  EXPECT_EQ(Backoff(0, [](int64_t n) { return n * 3; }), base::kSecond);
}

TEST(BackoffTest, DefaultJitterIsUniformOverTheWholeRange) {
  // Both halves of a small range are reached, and nothing outside it.
  bool low = false, high = false;
  // With ten equally likely values, 1000 draws all falling in one half is practically impossible,
  // so the check does not flake.
  for (int i = 0; i < 1000; i++) {
    int64_t v = DefaultJitter()(9);
    ASSERT_GE(v, 0);
    ASSERT_LE(v, 9);
    low = low || v < 5;
    high = high || v >= 5;
  }
  EXPECT_TRUE(low && high);
  EXPECT_EQ(DefaultJitter()(0), 0);
}

}  // namespace
}  // namespace corvane::cloud
