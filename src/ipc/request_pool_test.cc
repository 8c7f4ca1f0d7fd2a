#include "ipc/request_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace corvane::ipc {
namespace {

using namespace std::chrono_literals;

// Runs one task to its `done` and gives the id of the thread it ran on.
std::thread::id RunOne(RequestPool& pool) {
  std::promise<std::thread::id> ran;
  std::promise<void> finished;
  EXPECT_TRUE(pool.TryRun([&] { ran.set_value(std::this_thread::get_id()); },
                          [&] { finished.set_value(); }));
  finished.get_future().wait();
  return ran.get_future().get();
}

TEST(RequestPoolTest, AnIdleThreadServesTheNextTask) {
  RequestPool pool(4, 1h);
  const std::thread::id first = RunOne(pool);
  for (int i = 0; i < 20; i++) EXPECT_EQ(RunOne(pool), first);
  EXPECT_EQ(pool.Threads(), 1);
}

TEST(RequestPoolTest, AtTheLimitATaskIsRefusedUntilOneFinishes) {
  constexpr int kLimit = 3;
  RequestPool pool(kLimit, 1h);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  std::vector<std::promise<void>> done(kLimit);
  for (int i = 0; i < kLimit; i++) {
    ASSERT_TRUE(pool.TryRun(
        [&, released] {
          started++;
          released.wait();
        },
        [&done, i] { done[i].set_value(); }));
  }
  bool ran = false;
  EXPECT_FALSE(pool.TryRun([&] { ran = true; }, [] {}));
  release.set_value();
  for (auto& d : done) d.get_future().wait();
  EXPECT_EQ(started.load(), kLimit);
  EXPECT_FALSE(ran);
  // Each thread counts as free before its `done` runs: all of them take tasks again at once.
  std::promise<void> again;
  std::atomic<int> count{0};
  for (int i = 0; i < kLimit; i++) {
    ASSERT_TRUE(pool.TryRun([&] { count++; }, [&] {
      if (++count == 2 * kLimit) again.set_value();
    }));
  }
  again.get_future().wait();
  EXPECT_EQ(pool.Threads(), kLimit);
}

TEST(RequestPoolTest, StopWaitsForRunningTasksAndRefusesLaterOnes) {
  RequestPool pool(4, 1h);
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> finished{false};
  ASSERT_TRUE(pool.TryRun(
      [&] {
        entered.set_value();
        release.get_future().wait();
      },
      [&] { finished = true; }));
  entered.get_future().wait();
  std::thread stopper([&] { pool.Stop(); });
  release.set_value();
  stopper.join();
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(pool.Threads(), 0);
  EXPECT_FALSE(pool.TryRun([] {}, [] {}));
}

TEST(RequestPoolTest, AThreadIdleForItsLifetimeEnds) {
  RequestPool pool(4, 0ms);
  (void)RunOne(pool);
  // The thread ends as soon as it finds no task; waiting for that event, not for a time.
  while (pool.Threads() != 0) std::this_thread::yield();
  // A new task gets a new thread.
  (void)RunOne(pool);
}

}  // namespace
}  // namespace corvane::ipc
