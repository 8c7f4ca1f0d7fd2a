// Cancellation and deadlines passed down every blocking call.
//
// A Context is a cheap, copyable handle on shared state. Cancelling a context cancels every
// context derived from it; a derived context never outlives its parent's cancellation. Callbacks
// registered with OnCancel run once, on the thread that cancels (or on the deadline timer thread),
// outside every internal lock; they must be quick and must not block (wake a wait, abort a
// transfer, shut a socket, kill a process group).
//
// A context may also carry values for the code below it (the caller of a request, say), one per
// type: WithValue attaches a value, Value<T> finds the nearest one. Values are immutable once
// attached and are shared by every context derived from the one that carries them. A package keeps
// its values private by keying them with a type of its own.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/time.h"

namespace corvane::base {

// The error of a context cancelled by its cancel function, and of one whose deadline passed.
extern const Error kErrCanceled;
extern const Error kErrDeadlineExceeded;

class Context;
namespace detail {
struct ContextState;

// One attached value; the values of a context form an immutable list, nearest first.
struct ContextValue {
  const void* key;
  std::shared_ptr<const void> value;
  std::shared_ptr<const ContextValue> next;
};

// A distinct address per type, the key its values are found by.
template <class T>
inline constexpr char kContextValueKey = 0;
}  // namespace detail
using CancelFunc = std::function<void()>;

// Unregisters its callback when destroyed (or on Reset), unless the callback already ran.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& o) noexcept { *this = std::move(o); }
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { Reset(); }
  void Reset();

 private:
  friend class Context;
  std::weak_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static Context Background();

  // True once the context is cancelled or its deadline has passed.
  bool Done() const;
  // Ok while the context is live; kErrCanceled or kErrDeadlineExceeded (or the cause given to
  // the cancel) once it is done.
  Status Err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline (zero when passed), or nullopt without a deadline.
  std::optional<Duration> Remaining() const;

  // Waits until the context is done or `timeout` has passed on the steady clock. Returns true
  // when the context is done.
  bool WaitFor(Duration timeout) const;
  // Waits until the context is done.
  void Wait() const;

  // Runs `callback` once when the context is cancelled; at once, on this thread, if it already
  // is. Keep the registration alive for as long as the callback may run.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> callback) const;

  // The value of type T nearest to this context (attached to it or to an ancestor), or nullptr.
  // The value lives as long as any context that carries it.
  template <class T>
  const T* Value() const {
    for (const detail::ContextValue* v = values_.get(); v != nullptr; v = v->next.get()) {
      if (v->key == &detail::kContextValueKey<T>) return static_cast<const T*>(v->value.get());
    }
    return nullptr;
  }

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point at);
  template <class T>
  friend Context WithValue(const Context& parent, T value);
  friend Context WithoutCancel(const Context& parent);

  Context(std::shared_ptr<detail::ContextState> state,
          std::shared_ptr<const detail::ContextValue> values)
      : state_(std::move(state)), values_(std::move(values)) {}

  std::shared_ptr<detail::ContextState> state_;
  std::shared_ptr<const detail::ContextValue> values_;  // null when none is attached
};

// A child context and the function that cancels it (and its descendants) with kErrCanceled.
// Call the cancel function when the work is done, to release the child's registration.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that is cancelled with kErrDeadlineExceeded at `at` (or earlier by its parent).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point at);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

// A context that carries `parent`'s values but is never cancelled and has no deadline: for the
// closing requests of an operation (a logout, a clean-up) that must still be sent after the
// operation itself was cancelled or timed out. Their own limits must bound them.
Context WithoutCancel(const Context& parent);

// Deadlines the timer still waits for: one per live context with a deadline of its own. For
// tests and diagnostics.
size_t pendingDeadlines();

// A context that is `parent` (same cancellation and deadline) and carries `value`, which hides any
// value of the same type further up.
template <class T>
Context WithValue(const Context& parent, T value) {
  auto node = std::make_shared<detail::ContextValue>(detail::ContextValue{
      .key = &detail::kContextValueKey<T>,
      .value = std::make_shared<const T>(std::move(value)),
      .next = parent.values_,
  });
  return Context(parent.state_, std::move(node));
}

}  // namespace corvane::base
