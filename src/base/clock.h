// The source of "now" and of waits measured in the agent's time. Everything whose behaviour
// depends on time takes a Clock, so tests drive time with a SimulatedClock instead of sleeping.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/context.h"
#include "base/time.h"

namespace corvane::base {

// Thread safety: implementations are safe to use from any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  // Waits until `d` has passed on this clock. Returns the context's error when the context is
  // done first, Ok otherwise. A zero or negative duration returns at once (after checking ctx).
  virtual Status Sleep(const Context& ctx, Duration d) = 0;
};

// The host's wall clock; waits use the steady clock.
Clock& SystemClock();

// A clock that moves only when told to. Sleepers wake when Advance or Set reaches their time.
class SimulatedClock final : public Clock {
 public:
  explicit SimulatedClock(Time start = Time::Date(2026, 1, 1)) : now_(start) {}

  Time Now() const override;
  Status Sleep(const Context& ctx, Duration d) override;

  void Set(Time t);
  void Advance(Duration d);
  // Blocks (in real time, up to `timeout`) until at least `n` callers are inside Sleep; lets a
  // test advance time only once the code under test is waiting. Returns false on time-out.
  bool WaitForSleepers(int n, Duration timeout = kSecond * 10);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Time now_;          // guarded by mu_
  int sleepers_ = 0;  // guarded by mu_
};

}  // namespace corvane::base
