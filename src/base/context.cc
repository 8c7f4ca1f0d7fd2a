#include "base/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane::base {

const Error kErrCanceled = Error::Sentinel("context canceled");
const Error kErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

namespace detail {

// Where a context's deadline sits in the timer's queue: its time and a number unique per entry.
using TimerKey = std::pair<Context::Clock::time_point, uint64_t>;
void RemoveTimerEntry(const TimerKey& key);

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::optional<Context::Clock::time_point> deadline;
  std::atomic<bool> done{false};

  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;                             // guarded by mu
  uint64_t next_id = 1;                                 // guarded by mu
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  // While Cancel runs the callbacks: those not yet run, and the one running and its thread, so
  // that a registration dropped meanwhile can take its callback out or wait for it to return.
  std::map<uint64_t, std::function<void()>> to_run;     // guarded by mu
  uint64_t running_id = 0;                              // guarded by mu
  std::thread::id running_thread;                       // guarded by mu
  CancelRegistration parent_registration;               // guarded by mu
  // The deadline's entry in the timer, while there is one; guarded by mu.
  std::optional<TimerKey> timer_entry;

  ~ContextState() {
    // A context dropped without being cancelled has nobody left to cancel.
    if (timer_entry) RemoveTimerEntry(*timer_entry);
  }

  void Cancel(const Error& cause) {
    CancelRegistration from_parent;
    std::optional<TimerKey> entry;
    {
      std::lock_guard lock(mu);
      if (done.load()) return;
      err = cause;
      done.store(true);
      to_run.swap(callbacks);
      from_parent = std::move(parent_registration);
      entry = std::exchange(timer_entry, std::nullopt);
    }
    cv.notify_all();
    // A finished context's deadline entry goes at once: a service that makes many long timeouts
    // and finishes early must not keep them all until their time.
    if (entry) RemoveTimerEntry(*entry);
    std::unique_lock lock(mu);
    while (!to_run.empty()) {
      auto callback = to_run.extract(to_run.begin());
      running_id = callback.key();
      running_thread = std::this_thread::get_id();
      lock.unlock();
      callback.mapped()();
      callback = {};
      lock.lock();
      running_id = 0;
      cv.notify_all();
    }
    lock.unlock();
    // Dropping the registration detaches this context from its parent's callbacks.
  }
};

namespace {

// One thread cancels contexts whose deadline passed. An entry holds only a weak reference and
// leaves as soon as its context is done or gone, so the queue holds live deadlines only.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // never destroyed: outlives all contexts
    return *timer;
  }

  TimerKey Add(Context::Clock::time_point at, std::weak_ptr<ContextState> state) {
    TimerKey key{at, 0};
    {
      std::lock_guard lock(mu_);
      key.second = next_id_++;
      entries_.emplace(key, std::move(state));
      if (!started_) {
        started_ = true;
        std::thread([this] { Run(); }).detach();
      }
    }
    cv_.notify_one();
    return key;
  }

  // Removes the entry if it is still queued. A timer thread waiting for its time wakes then and
  // goes on with the next entry.
  void Remove(const TimerKey& key) {
    std::lock_guard lock(mu_);
    entries_.erase(key);
  }

  size_t Size() {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      if (Context::Clock::now() < first->first.first) {
        // Woken by a new entry, or at the time of this one; an entry removed meanwhile is
        // simply no longer first. The wait reads its time again after waking, when the entry
        // may be gone: it waits on a copy.
        const Context::Clock::time_point until = first->first.first;
        cv_.wait_until(lock, until);
        continue;
      }
      std::weak_ptr<ContextState> weak = std::move(first->second);
      entries_.erase(first);
      lock.unlock();
      if (auto state = weak.lock()) state->Cancel(kErrDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<TimerKey, std::weak_ptr<ContextState>> entries_;
  uint64_t next_id_ = 1;
  bool started_ = false;
};

}  // namespace

void RemoveTimerEntry(const TimerKey& key) { DeadlineTimer::Get().Remove(key); }

}  // namespace detail

size_t pendingDeadlines() { return detail::DeadlineTimer::Get().Size(); }

using detail::ContextState;

namespace {

// `now` plus `timeout` (a negative timeout counts as zero), or the clock's end when the sum would
// overflow: a wait that far off has no end.
Context::Clock::time_point SteadyAfter(Context::Clock::time_point now, Duration timeout) {
  const auto wait = std::max(timeout, Duration()).Chrono();
  if (wait >= Context::Clock::time_point::max() - now) return Context::Clock::time_point::max();
  return now + wait;
}

}  // namespace

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void CancelRegistration::Reset() {
  if (auto state = state_.lock()) {
    std::unique_lock lock(state->mu);
    state->callbacks.erase(id_);
    state->to_run.erase(id_);
    // A callback running on another thread may still use what its owner is about to destroy, so
    // the owner waits for it to return (and must not hold a lock the callback takes); a callback
    // that drops its own registration is not waited for.
    if (state->running_thread != std::this_thread::get_id()) {
      state->cv.wait(lock, [&] { return state->running_id != id_; });
    }
  }
  state_.reset();
  id_ = 0;
}

Context Context::Background() {
  static const std::shared_ptr<ContextState> background = std::make_shared<ContextState>();
  return Context(background, nullptr);
}

Context WithoutCancel(const Context& parent) {
  return Context(Context::Background().state_, parent.values_);
}

bool Context::Done() const {
  if (state_->done.load(std::memory_order_acquire)) return true;
  // The timer thread may lag a little behind the deadline; answer from the clock.
  return state_->deadline && Clock::now() >= *state_->deadline;
}

Status Context::Err() const {
  if (state_->done.load(std::memory_order_acquire)) {
    std::lock_guard lock(state_->mu);
    return Fail(*state_->err);
  }
  if (state_->deadline && Clock::now() >= *state_->deadline) {
    state_->Cancel(kErrDeadlineExceeded);
    std::lock_guard lock(state_->mu);
    return Fail(*state_->err);
  }
  return Ok();
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

std::optional<Duration> Context::Remaining() const {
  if (!state_->deadline) return std::nullopt;
  auto left = *state_->deadline - Clock::now();
  if (left.count() < 0) return Duration();
  return Duration(left);
}

bool Context::WaitFor(Duration timeout) const {
  auto until = SteadyAfter(Clock::now(), timeout);
  std::unique_lock lock(state_->mu);
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  state_->cv.wait_until(lock, until, [&] { return state_->done.load(); });
  lock.unlock();
  return Done();
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  if (state_->deadline) {
    state_->cv.wait_until(lock, *state_->deadline, [&] { return state_->done.load(); });
    lock.unlock();
    if (!Done()) Wait();
    return;
  }
  state_->cv.wait(lock, [&] { return state_->done.load(); });
}

CancelRegistration Context::OnCancel(std::function<void()> callback) const {
  CancelRegistration reg;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->done.load()) {
      reg.state_ = state_;
      reg.id_ = state_->next_id++;
      state_->callbacks.emplace(reg.id_, std::move(callback));
      return reg;
    }
  }
  callback();
  return reg;
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point at) {
  auto state = std::make_shared<ContextState>();
  state->deadline = at;
  if (parent.state_->deadline && *parent.state_->deadline < at) {
    state->deadline = parent.state_->deadline;
  }
  std::weak_ptr<ContextState> weak = state;
  CancelRegistration reg = parent.OnCancel([weak, parent_state = parent.state_.get()] {
    if (auto s = weak.lock()) {
      Error cause = kErrCanceled;
      {
        std::lock_guard lock(parent_state->mu);
        if (parent_state->err) cause = *parent_state->err;
      }
      s->Cancel(cause);
    }
  });
  {
    std::lock_guard lock(state->mu);
    if (!state->done.load()) state->parent_registration = std::move(reg);
  }
  if (state->deadline != Context::Clock::time_point::max()) {
    const detail::TimerKey key = detail::DeadlineTimer::Get().Add(*state->deadline, weak);
    bool finished = false;
    {
      // Cancel takes the entry under the same lock: whichever of the two comes second removes it.
      std::lock_guard lock(state->mu);
      finished = state->done.load();
      if (!finished) state->timer_entry = key;
    }
    if (finished) detail::RemoveTimerEntry(key);
  }
  if (at == Context::Clock::time_point::max() && !parent.state_->deadline) state->deadline.reset();
  return {Context(state, parent.values_), [weak] {
            if (auto s = weak.lock()) s->Cancel(kErrCanceled);
          }};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return WithDeadline(parent, Context::Clock::time_point::max());
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, SteadyAfter(Context::Clock::now(), timeout));
}

}  // namespace corvane::base
