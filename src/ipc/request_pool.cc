#include "ipc/request_pool.h"

#include <system_error>
#include <utility>

namespace corvane::ipc {

RequestPool::RequestPool(int limit, std::chrono::steady_clock::duration idle_lifetime)
    : limit_(limit), idle_lifetime_(idle_lifetime) {}

RequestPool::~RequestPool() { Stop(); }

bool RequestPool::TryRun(std::function<void()> work, std::function<void()> done) {
  std::lock_guard lock(mu_);
  JoinEndedLocked();
  if (stopped_ || running_ >= limit_) return false;
  Task task{std::move(work), std::move(done)};
  if (idle_ > 0) {
    // One idle thread is spoken for; whichever wakes first takes the task.
    idle_--;
    running_++;
    queue_.push_back(std::move(task));
    wake_.notify_one();
    return true;
  }
  const uint64_t id = next_id_++;
  try {
    threads_.emplace(id, std::thread([this, id, t = std::move(task)]() mutable {
                       Work(id, std::move(t));
                     }));
  } catch (const std::system_error&) {
    return false;
  }
  running_++;
  return true;
}

void RequestPool::Work(uint64_t id, Task task) {
  for (;;) {
    task.work();
    {
      std::lock_guard lock(mu_);
      running_--;
      idle_++;
    }
    task.done();
    task = Task{};
    std::unique_lock lock(mu_);
    if (!wake_.wait_for(lock, idle_lifetime_, [&] { return !queue_.empty() || stopped_; }) ||
        queue_.empty()) {
      // Idle for its lifetime, or the pool stops: this thread ends.
      idle_--;
      ended_.push_back(id);
      return;
    }
    task = std::move(queue_.front());
    queue_.pop_front();
  }
}

void RequestPool::JoinEndedLocked() {
  for (uint64_t id : ended_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    it->second.join();
    threads_.erase(it);
  }
  ended_.clear();
}

void RequestPool::Stop() {
  std::map<uint64_t, std::thread> threads;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    wake_.notify_all();
    // Queued tasks were given to threads that are idle and will take them before they see the
    // stop: a queue is never left behind (the wait's condition takes the queue first).
    threads.swap(threads_);
    ended_.clear();
  }
  for (auto& [id, thread] : threads) thread.join();
}

int RequestPool::Threads() {
  std::lock_guard lock(mu_);
  JoinEndedLocked();
  return static_cast<int>(threads_.size());
}

}  // namespace corvane::ipc
