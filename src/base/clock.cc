#include "base/clock.h"

#include <chrono>

namespace corvane::base {
namespace {

class RealClock final : public Clock {
 public:
  Time Now() const override { return Time::FromChrono(std::chrono::system_clock::now()); }

  Status Sleep(const Context& ctx, Duration d) override {
    if (auto err = ctx.Err(); !err) return err;
    if (d <= Duration()) return Ok();
    ctx.WaitFor(d);
    return ctx.Err();
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

Time SimulatedClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

Status SimulatedClock::Sleep(const Context& ctx, Duration d) {
  if (auto err = ctx.Err(); !err) return err;
  if (d <= Duration()) return Ok();
  // Wake the wait below when the context is cancelled. Registered before taking mu_, since a
  // context that is already done runs the callback at once on this thread.
  CancelRegistration reg = ctx.OnCancel([this] {
    std::lock_guard inner(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  const Time wake = now_.Add(d);
  sleepers_++;
  cv_.notify_all();
  cv_.wait(lock, [&] { return now_ >= wake || ctx.Done(); });
  sleepers_--;
  const bool reached = now_ >= wake;
  lock.unlock();
  reg.Reset();
  if (!reached) return ctx.Err();
  return Ok();
}

void SimulatedClock::Set(Time t) {
  {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  cv_.notify_all();
}

void SimulatedClock::Advance(Duration d) {
  {
    std::lock_guard lock(mu_);
    now_ = now_.Add(d);
  }
  cv_.notify_all();
}

bool SimulatedClock::WaitForSleepers(int n, Duration timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout.Chrono(), [&] { return sleepers_ >= n; });
}

}  // namespace corvane::base
