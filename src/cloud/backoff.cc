/*
 * Computes the wait between attempts by doubling half a second per attempt and adding a random
 * draw of at most that much again.
 */
#include "cloud/backoff.h"

#include <algorithm>
#include <random>

namespace corvane::cloud {

const Jitter& DefaultJitter() {
  static const Jitter jitter = [](int64_t n) -> int64_t {
    if (n <= 0) return 0;
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return std::uniform_int_distribution<int64_t>(0, n)(generator);
  };
  return jitter;
}

base::Duration Backoff(int attempt) { return Backoff(attempt, DefaultJitter()); }

base::Duration Backoff(int attempt, const Jitter& jitter) {
  // Besides capping the wait, the clamp keeps the shift below valid, as shifting by a negative
  // count is undefined behaviour.
  attempt = std::clamp(attempt, 0, 10);
  const int64_t base_ns = (int64_t{1} << attempt) * base::kSecond.Nanoseconds() / 2;
  const int64_t drawn = std::clamp<int64_t>(jitter(base_ns), 0, base_ns);
  return base::Duration(base_ns + drawn);
}

}  // namespace corvane::cloud
