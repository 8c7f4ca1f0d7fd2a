// The main loop's two one-slot signals: `wake` (run a cycle now) and `updateWake` (run an update
// check now, carrying whether to install). Senders never wait: a send that finds its slot full is
// dropped (and reported as such). The main loop is the only receiver; it waits on the agent's
// clock and is woken by the first send.
//
// Thread safety: every method is safe from any thread.
#pragma once

#include <mutex>
#include <optional>

#include "base/context.h"

namespace corvane::agent {

class Signals {
 public:
  // Puts a wake signal in its slot; false when one was already pending.
  bool Wake();
  // Puts `install` in the update slot; false when a value was already pending.
  bool UpdateWake(bool install);
  bool UpdatePending();

  // Takes the pending wake signal; false when there is none.
  bool TakeWake();
  // Takes the pending update value.
  std::optional<bool> TakeUpdate();

  // Registers `cancel` to be called by the next send (or at once when a signal is pending), so
  // the receiver can wait for "a signal or the clock". Cleared with ClearWaiter. One waiter.
  void SetWaiter(base::CancelFunc cancel);
  void ClearWaiter();

 private:
  // Calls and clears the waiter; `lock` holds mu_ and is released before the call.
  void notify(std::unique_lock<std::mutex>& lock);

  std::mutex mu_;
  bool wake_ = false;           // guarded by mu_
  std::optional<bool> update_;  // guarded by mu_
  base::CancelFunc waiter_;     // guarded by mu_
};

}  // namespace corvane::agent
