/*
 * Drives the connection pool with fake connections and a hand-moved clock, so reuse, expiry and
 * limits are checked without sockets or sleeping. The fixture's counters record how many
 * connections were made and destroyed, and tests compare them with the pool's idle count after
 * each step. Connections move into the pool on release, so a test keeps a raw pointer when it
 * later needs to recognise one.
 */
#include "platform/linux/connection_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"

namespace corvane::platform {
namespace {

using std::chrono::seconds;

// Stands for an open connection; `closed` counts the ones destroyed.
struct FakeConnection {
  explicit FakeConnection(int* closed) : closed(closed) {}
  // Runs when the last shared reference goes, so the count also shows that the pool kept no hidden
  // reference.
  ~FakeConnection() { ++*closed; }
  int* closed;
};

class ConnectionPoolTest : public ::testing::Test {
 protected:
  // The pool's callbacks read the fixture's members at call time, so changing now_ or fail_make_
  // affects a pool that already exists.
  std::unique_ptr<ConnectionPool<FakeConnection>> Pool(int per_host = 2, size_t max_idle = 8,
                                                       seconds lifetime = seconds(90)) {
    return std::make_unique<ConnectionPool<FakeConnection>>(
        per_host, max_idle, lifetime,
        [this] {
          made_++;
          return fail_make_ ? nullptr : std::make_shared<FakeConnection>(&closed_);
        },
        [this] { return now_; });
  }

  std::shared_ptr<FakeConnection> Take(ConnectionPool<FakeConnection>& pool,
                                       const std::string& key) {
    auto conn = pool.Acquire(ctx_, key);
    EXPECT_TRUE(conn.has_value()) << conn.error().message();
    return conn ? *conn : nullptr;
  }

  base::Context ctx_ = base::Context::Background();
  std::chrono::steady_clock::time_point now_{};
  int made_ = 0;
  int closed_ = 0;
  bool fail_make_ = false;
};

TEST_F(ConnectionPoolTest, ReusesAnIdleConnectionOfTheSameHostOnly) {
  auto pool = Pool();
  auto a = Take(*pool, "https://a:443");
  FakeConnection* first = a.get();
  pool->Release(std::move(a), "https://a:443");
  now_ += seconds(10);
  auto b = Take(*pool, "https://b:443");
  EXPECT_NE(b.get(), first);
  auto again = Take(*pool, "https://a:443");
  EXPECT_EQ(again.get(), first);
  // Three acquisitions but two connections made: the third came from a's idle list. With closed_
  // at 0, the pointer match cannot be a new object at a reused address.
  EXPECT_EQ(made_, 2);
  EXPECT_EQ(closed_, 0);
}

// An idle connection past its lifetime is closed when the pool is next touched, by any host.
TEST_F(ConnectionPoolTest, ClosesConnectionsIdlePastTheirLifetimeOnTheNextUse) {
  struct Case {
    seconds idle;
    // Pins the boundary: a connection is kept while its idle time is below the 90 second lifetime,
    // so 89 is reused and exactly 90 is closed.
    bool reused;
  } cases[] = {{seconds(0), true}, {seconds(89), true}, {seconds(90), false}, {seconds(600), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.idle.count());
    // Reset on each pass because the previous pass destroyed its connections at the end of its
    // scope, which raised closed_.
    made_ = closed_ = 0;
    auto pool = Pool();
    pool->Release(Take(*pool, "https://a:443"), "https://a:443");
    now_ += c.idle;
    auto other = Take(*pool, "https://b:443");  // touches the pool, not host a
    EXPECT_EQ(closed_, c.reused ? 0 : 1);
    EXPECT_EQ(pool->IdleCount(), c.reused ? 1u : 0u);
    auto again = Take(*pool, "https://a:443");
    // One connection for a and one for b, plus a third when a's first had expired.
    EXPECT_EQ(made_, c.reused ? 2 : 3);
  }
}

TEST_F(ConnectionPoolTest, KeepsAtMostMaxIdleClosingTheOldest) {
  // Four slots let three connections be in use at once, so the idle limit of 2 is what gets
  // tested.
  auto pool = Pool(/*per_host=*/4, /*max_idle=*/2);
  std::vector<std::shared_ptr<FakeConnection>> conns;
  for (int i = 0; i < 3; i++) conns.push_back(Take(*pool, "https://a:443"));
  FakeConnection* newest = conns[2].get();
  // Releases happen at seconds 0, 1 and 2. The third makes three idle, one over the limit, so the
  // one from second 0 is closed; all are far younger than the lifetime.
  for (auto& conn : conns) {
    pool->Release(std::move(conn), "https://a:443");
    now_ += seconds(1);
  }
  EXPECT_EQ(closed_, 1);
  EXPECT_EQ(pool->IdleCount(), 2u);
  // Reuse takes the most recently released connection, which is the last one made here.
  EXPECT_EQ(Take(*pool, "https://a:443").get(), newest);
}

// TakeIdle empties the idle lists of every host at once, whatever their age; a connection in use
// is not touched and is pooled again when released.
TEST_F(ConnectionPoolTest, TakeIdleClosesEveryIdleConnectionAndLeavesTheOnesInUse) {
  auto pool = Pool();
  auto busy = Take(*pool, "https://a:443");
  // The busy connection is not idle, so this makes a second one for a, filling both of its default
  // slots.
  pool->Release(Take(*pool, "https://a:443"), "https://a:443");
  pool->Release(Take(*pool, "https://b:443"), "https://b:443");
  now_ += seconds(1);

  // The returned vector is a temporary that dies with this statement, which is what closes the two
  // connections counted next.
  EXPECT_EQ(pool->TakeIdle().size(), 2u);
  EXPECT_EQ(closed_, 2);
  EXPECT_EQ(pool->IdleCount(), 0u);

  FakeConnection* kept = busy.get();
  pool->Release(std::move(busy), "https://a:443");
  EXPECT_EQ(pool->IdleCount(), 1u);
  EXPECT_EQ(Take(*pool, "https://a:443").get(), kept);
  EXPECT_EQ(made_, 3);
}

TEST_F(ConnectionPoolTest, AFailedConnectionGivesItsSlotBack) {
  auto pool = Pool(/*per_host=*/1);
  fail_make_ = true;
  // Acquire takes the slot before making the connection and must return it on failure; otherwise
  // the next Take, whose context has no end, would wait forever.
  auto failed = pool->Acquire(ctx_, "https://a:443");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Is(kErrHttpTransport));
  fail_make_ = false;
  EXPECT_NE(Take(*pool, "https://a:443"), nullptr);  // the one slot is free again
}

TEST_F(ConnectionPoolTest, AWaiterForAFullHostEndsWithItsContext) {
  auto pool = Pool(/*per_host=*/1);
  // Held to the end of the test so that a's single slot stays taken and the waiter cannot succeed.
  auto held = Take(*pool, "https://a:443");
  auto [ctx, cancel] = base::WithCancel(ctx_);
  auto waiter = std::async(std::launch::async,
                           [&, ctx = ctx] { return pool->Acquire(ctx, "https://a:443"); });
  // The cancel may land before or after the other thread starts waiting. Both orders give the same
  // error, since the pool checks the context before it looks for a free slot.
  cancel();
  auto result = waiter.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(base::kErrCanceled));
  // Another host is not bounded by host a's slots.
  EXPECT_NE(Take(*pool, "https://b:443"), nullptr);
}

}  // namespace
}  // namespace corvane::platform
