// The threads on which the command server serves its connections: at most a fixed number of
// them, made only when a connection finds none idle and kept for the next connection while they
// idle less than a set time. A burst of calls, each on a connection of its own as the
// command-line client makes them, then costs no thread creation per call, and an idle service
// holds no serving thread. Internal to the package.
//
// Threads: TryRun and Stop may be called from any thread. A task's `work` and `done` run on a
// pool thread, outside the pool's lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane::ipc {

class RequestPool {
 public:
  RequestPool(int limit, std::chrono::steady_clock::duration idle_lifetime);
  // Stops the pool (see Stop).
  ~RequestPool();
  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;

  // Runs `work` and then `done` on an idle thread, or on a new one. The thread counts as free
  // again before `done` runs, so that whatever `done` lets a caller see (a connection's end) finds
  // the thread available. False, with nothing run, when `limit` tasks are running, when no
  // thread could be made (the host's limits) or once stopped.
  bool TryRun(std::function<void()> work, std::function<void()> done);

  // Ends every idle thread and waits for each to finish, running tasks included; TryRun fails
  // from then on. Only the first call does anything.
  void Stop();

  // Threads alive now (idle and running); for tests.
  int Threads();

 private:
  struct Task {
    std::function<void()> work;
    std::function<void()> done;
  };

  void Work(uint64_t id, Task task);
  // Joins the threads that ended on their own. Caller holds mu_; the threads have released it.
  void JoinEndedLocked();

  const int limit_;
  const std::chrono::steady_clock::duration idle_lifetime_;

  std::mutex mu_;
  std::condition_variable wake_;
  bool stopped_ = false;                   // guarded by mu_
  int running_ = 0;                        // guarded by mu_; tasks given and not yet finished
  int idle_ = 0;                           // guarded by mu_; idle threads not yet given a task
  std::deque<Task> queue_;                 // guarded by mu_
  uint64_t next_id_ = 1;                   // guarded by mu_
  std::map<uint64_t, std::thread> threads_;  // guarded by mu_
  std::vector<uint64_t> ended_;            // guarded by mu_; returned from Work, not yet joined
};

}  // namespace corvane::ipc
