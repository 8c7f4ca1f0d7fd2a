/*
 * One mutex covers both slots and the waiter, so a send and a registration cannot miss each other:
 * whichever takes the lock second sees what the first left and fires the callback.
 */
#include "agent/core/signals.h"

#include <utility>

namespace corvane::agent {

bool Signals::Wake() {
  std::unique_lock lock(mu_);
  if (wake_) return false;
  wake_ = true;
  notify(lock);
  return true;
}

bool Signals::UpdateWake(bool install) {
  std::unique_lock lock(mu_);
  if (update_.has_value()) return false;
  update_ = install;
  notify(lock);
  return true;
}

bool Signals::UpdatePending() {
  std::lock_guard lock(mu_);
  return update_.has_value();
}

bool Signals::TakeWake() {
  std::lock_guard lock(mu_);
  return std::exchange(wake_, false);
}

std::optional<bool> Signals::TakeUpdate() {
  std::lock_guard lock(mu_);
  return std::exchange(update_, std::nullopt);
}

void Signals::SetWaiter(base::CancelFunc cancel) {
  std::unique_lock lock(mu_);
  waiter_ = std::move(cancel);
  if (wake_ || update_.has_value()) notify(lock);
}

void Signals::ClearWaiter() {
  std::lock_guard lock(mu_);
  waiter_ = nullptr;
}

// Emptying waiter_ under the lock lets a registration fire at most once. Unlocking before the call
// lets the callback use this class without deadlocking on mu_.
void Signals::notify(std::unique_lock<std::mutex>& lock) {
  base::CancelFunc waiter = std::exchange(waiter_, nullptr);
  lock.unlock();
  if (waiter) waiter();
}

}  // namespace corvane::agent
