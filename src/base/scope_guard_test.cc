/*
 * Counts how often a guard's function runs when its scope is left by an early return, a normal
 * return or an exception, and checks that an empty std::function is tolerated.
 */
#include "base/scope_guard.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace corvane::base {
namespace {

TEST(ScopeGuardTest, RunsOnceOnEveryWayOut) {
  int runs = 0;
  const auto leave = [&](bool early) {
    ScopeGuard guard([&] { ++runs; });
    if (early) return 1;
    return 2;
  };
  EXPECT_EQ(leave(true), 1);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(leave(false), 2);
  EXPECT_EQ(runs, 2);
  // Unwinding destroys the guard before the catch block is entered, so the third run is already
  // counted.
  try {
    ScopeGuard guard([&] { ++runs; });
    throw std::runtime_error("out");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(runs, 3);
}

// Calling an empty std::function throws, and a throw out of the destructor would end the program,
// so getting past the first block is itself the check.
TEST(ScopeGuardTest, EmptyFunctionIsSkipped) {
  { ScopeGuard guard(std::function<void()>{}); }
  int runs = 0;
  {
    ScopeGuard guard(std::function<void()>([&] { ++runs; }));
  }
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace corvane::base
