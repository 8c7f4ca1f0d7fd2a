// The jittered wait between attempts at a platform request.
#pragma once

#include <cstdint>
#include <functional>

#include "base/time.h"

namespace corvane::cloud {

// Draws an integer uniformly from [0, n] (n >= 0, bounds included). Must be safe to call from
// several threads at once. Tests inject a fixed one; production uses DefaultJitter().
using Jitter = std::function<int64_t(int64_t n)>;

// An ordinary (non-cryptographic) generator, one per thread, seeded from the system.
const Jitter& DefaultJitter();

// With the attempt clamped to 0..10 and b = 2^attempt × 0.5 s: b plus a uniformly drawn
// duration in [0, b] at nanosecond grain, so attempt 0 waits 0.5 s to 1 s and attempt 10 (and
// above) 512 s to 1024 s.
base::Duration Backoff(int attempt);
base::Duration Backoff(int attempt, const Jitter& jitter);

}  // namespace corvane::cloud
