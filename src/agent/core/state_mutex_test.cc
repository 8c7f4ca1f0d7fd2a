/*
 * Exercises StateMutex from the holding thread and from a second one, since the answer must differ
 * between them while the lock is held.
 */
#include "agent/core/state_mutex.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

namespace corvane::agent {
namespace {

// Whether another thread finds the lock held by itself.
bool HeldByAnotherThread(const StateMutex& mu) {
  return std::async(std::launch::async, [&mu] { return mu.heldByThisThread(); }).get();
}

TEST(StateMutexTest, KnowsWhetherTheCallingThreadHoldsIt) {
  StateMutex mu;
  EXPECT_FALSE(mu.heldByThisThread());
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(mu.heldByThisThread());
    EXPECT_FALSE(HeldByAnotherThread(mu));
  }
  EXPECT_FALSE(mu.heldByThisThread());

  ASSERT_TRUE(mu.try_lock());
  EXPECT_TRUE(mu.heldByThisThread());
  // Tried from another thread because std::mutex leaves a try_lock by its own holder undefined.
  EXPECT_FALSE(std::async(std::launch::async, [&mu] { return mu.try_lock(); }).get());
  EXPECT_TRUE(mu.heldByThisThread()) << "a refused try_lock changes nothing";
  mu.unlock();

  // Held by another thread: not by this one.
  std::promise<void> locked, release;
  std::thread holder([&] {
    std::lock_guard lock(mu);
    locked.set_value();
    release.get_future().wait();
  });
  // Waits until the holder owns the lock, which it keeps until `release` is set, so the check
  // cannot run too early or too late.
  locked.get_future().wait();
  EXPECT_FALSE(mu.heldByThisThread());
  release.set_value();
  holder.join();
}

TEST(StateMutexTest, RequireNotHeldAbortsOnlyForTheHolder) {
  if (!StateMutex::checked()) GTEST_SKIP() << "built without lock checks";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  StateMutex mu;
  mu.requireNotHeld("not held: passes");
  // The statement runs in a child process, so `mu` stays free in this one and can be locked below.
  EXPECT_DEATH(
      {
        std::lock_guard lock(mu);
        mu.requireNotHeld("the rule's text");
      },
      "lock rule broken: the rule's text");
  std::lock_guard lock(mu);
  std::async(std::launch::async, [&mu] {
    mu.requireNotHeld("held by another thread: passes");
  }).get();
}

}  // namespace
}  // namespace corvane::agent
