// The Agent's state lock `mu`: a mutex that also knows whether the calling thread holds it, so that
// a rule such as "no platform request while `mu` is held" fails loudly where it is broken instead
// of deadlocking later, when the answer's observer takes `mu`.
//
// Threading: lock, try_lock and unlock behave as std::mutex's (the type meets Lockable, so
// std::lock_guard, std::unique_lock and std::scoped_lock take it); heldByThisThread and
// requireNotHeld may be called from any thread.
#pragma once

#include <atomic>
#include <mutex>
#include <string_view>
#include <thread>

namespace corvane::agent {

class StateMutex {
 public:
  void lock() {
    mu_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  bool try_lock() {
    if (!mu_.try_lock()) return false;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }
  void unlock() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mu_.unlock();
  }

  // Whether the calling thread holds the lock. Exact for the caller whatever other threads do:
  // only a thread itself ever stores its own id, and it clears it before it unlocks.
  bool heldByThisThread() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

  // In builds with lock checks (checked()): when the calling thread holds the lock, writes
  // "lock rule broken: " and `rule` to standard error and aborts. Otherwise does nothing.
  void requireNotHeld(std::string_view rule) const;

  // Whether this build checks: debug builds and every build with tests do (their RelWithDebInfo
  // defines NDEBUG, so an assert would not), a release build does not.
  static bool checked();

 private:
  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};
};

}  // namespace corvane::agent
