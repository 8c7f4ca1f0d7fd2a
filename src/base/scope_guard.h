// A scope guard: runs a function on every way out of the scope it is made in (return, error
// return, exception). Not copyable or movable, so it runs exactly once, in the scope that made it.
#pragma once

#include <functional>
#include <type_traits>
#include <utility>

namespace corvane::base {

template <class F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F fn) : fn_(std::move(fn)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  // An empty std::function is skipped, so a guard may hold "nothing to undo".
  ~ScopeGuard() {
    if constexpr (std::is_same_v<F, std::function<void()>>) {
      if (!fn_) return;
    }
    fn_();
  }

 private:
  F fn_;
};

}  // namespace corvane::base
