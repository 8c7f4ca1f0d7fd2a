#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace corvane::base {
namespace {

TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(kMillisecond));
}

TEST(ContextTest, CancelReachesDescendantsNotAncestors) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);

  cancel_child();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  ASSERT_FALSE(grandchild.Err().has_value());
  EXPECT_TRUE(grandchild.Err().error().Is(kErrCanceled));
  EXPECT_EQ(grandchild.Err().error().message(), "context canceled");
  cancel_parent();
  cancel_grandchild();
}

TEST(ContextTest, WithoutCancelKeepsValuesAndDropsCancellationAndDeadline) {
  struct Caller {
    std::string name;
  };
  auto [timed, cancel_timed] = WithTimeout(WithValue(Context::Background(), Caller{"step"}),
                                           kHour);
  cancel_timed();
  ASSERT_TRUE(timed.Done());
  Context closing = WithoutCancel(timed);
  EXPECT_FALSE(closing.Done());
  EXPECT_FALSE(closing.Deadline().has_value());
  ASSERT_NE(closing.Value<Caller>(), nullptr);
  EXPECT_EQ(closing.Value<Caller>()->name, "step");
}

TEST(ContextTest, DeadlineCancelsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kMillisecond * 20);
  ASSERT_TRUE(ctx.Deadline().has_value());
  std::atomic<bool> called{false};
  CancelRegistration reg = ctx.OnCancel([&] { called = true; });
  ctx.Wait();
  EXPECT_TRUE(ctx.Err().error().Is(kErrDeadlineExceeded));
  // The timer thread runs callbacks shortly after the deadline.
  for (int i = 0; i < 500 && !called; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(called);
  cancel();
}

TEST(ContextTest, FarOffTimeoutHasNoDeadline) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), Duration::Max());
  EXPECT_FALSE(ctx.Deadline().has_value());
  EXPECT_FALSE(ctx.Done());
  auto [negative, cancel_negative] = WithTimeout(Context::Background(), -kSecond);
  EXPECT_TRUE(negative.Done());
  cancel();
  cancel_negative();
}

TEST(ContextTest, ChildInheritsEarlierDeadline) {
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), kHour);
  auto [child, cancel_child] = WithTimeout(parent, kHour * 5);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  auto [cancel_only, cancel3] = WithCancel(parent);
  EXPECT_EQ(cancel_only.Deadline(), parent.Deadline());
  cancel_parent();
  EXPECT_TRUE(child.Err().error().Is(kErrCanceled));
  cancel_child();
  cancel3();
}

TEST(ContextTest, CallbacksRunOnceAndCanBeUnregistered) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int kept = 0, dropped = 0;
  CancelRegistration a = ctx.OnCancel([&] { kept++; });
  {
    CancelRegistration b = ctx.OnCancel([&] { dropped++; });
  }
  cancel();
  cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  CancelRegistration c = ctx.OnCancel([&] { late++; });
  EXPECT_EQ(late, 1);  // runs at once on a done context
}

// The owner of a registration may destroy what the callback uses once the registration is gone,
// while another thread is cancelling the context: a callback not yet run never runs, and one
// running is waited for.
TEST(ContextTest, DroppedRegistrationNeverLeavesItsCallbackRunning) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false, returned = false;
  std::atomic<bool> second_ran = false;
  auto first = std::make_unique<CancelRegistration>(ctx.OnCancel([&] {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    returned = true;
  }));
  auto second = std::make_unique<CancelRegistration>(ctx.OnCancel([&] { second_ran = true; }));

  std::thread canceller([cancel = cancel] { cancel(); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  second.reset();  // taken by the cancel, not yet run
  std::thread releaser([&] {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  });
  first.reset();  // running on the canceller's thread
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(returned);
  }
  canceller.join();
  releaser.join();
  EXPECT_FALSE(second_ran);
}

TEST(ContextTest, WaitWithoutEndReturnsWhenDone) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(ctx.WaitFor(Duration::Max()));
}

TEST(ContextTest, CancelWakesWaiterOnAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread waiter([ctx = ctx] { ctx.Wait(); });
  cancel();
  waiter.join();
  EXPECT_TRUE(ctx.Done());
}

// A deadline's timer entry lasts only as long as its context is live: a service that makes many
// long timeouts and finishes them early does not grow the timer without bound.
TEST(ContextTest, FinishedContextsLeaveNoTimerEntry) {
  const size_t before = pendingDeadlines();
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"cancelled",
       [] {
         auto [ctx, cancel] = WithTimeout(Context::Background(), kHour);
         cancel();
       }},
      {"dropped without cancelling",
       [] { auto dropped = WithTimeout(Context::Background(), kHour); }},
      {"cancelled through its parent",
       [] {
         auto [parent, cancel_parent] = WithCancel(Context::Background());
         auto [child, cancel_child] = WithTimeout(parent, kHour);
         cancel_parent();
         EXPECT_TRUE(child.Done());
         cancel_child();
       }},
      {"made under a parent already done",
       [] {
         auto [parent, cancel_parent] = WithCancel(Context::Background());
         cancel_parent();
         auto [child, cancel_child] = WithTimeout(parent, kHour);
         EXPECT_TRUE(child.Done());
         cancel_child();
       }},
      {"deadline passed, noticed by Err",
       [] {
         auto [ctx, cancel] = WithTimeout(Context::Background(), -kSecond);
         EXPECT_FALSE(ctx.Err().has_value());
         cancel();
       }},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < 1000; ++i) c.run();
    EXPECT_EQ(pendingDeadlines(), before) << c.name;
  }

  // A live context keeps its entry until it finishes.
  auto [live, cancel_live] = WithTimeout(Context::Background(), kHour);
  EXPECT_EQ(pendingDeadlines(), before + 1);
  cancel_live();
  EXPECT_EQ(pendingDeadlines(), before);
}

struct Tenant {
  std::string name;
};
struct Attempt {
  int number = 0;
};

TEST(ContextTest, ValuesAreFoundByTypeThroughDerivedContexts) {
  Context bg = Context::Background();
  EXPECT_EQ(bg.Value<Tenant>(), nullptr);

  Context with_tenant = WithValue(bg, Tenant{"north"});
  auto [child, cancel] = WithTimeout(WithValue(with_tenant, Attempt{2}), kHour);
  ASSERT_NE(child.Value<Tenant>(), nullptr);
  EXPECT_EQ(child.Value<Tenant>()->name, "north");
  ASSERT_NE(child.Value<Attempt>(), nullptr);
  EXPECT_EQ(child.Value<Attempt>()->number, 2);
  // An ancestor does not see what was attached below it.
  EXPECT_EQ(with_tenant.Value<Attempt>(), nullptr);
  EXPECT_EQ(bg.Value<Tenant>(), nullptr);

  // The nearest value of a type hides the ones above it.
  Context shadowed = WithValue(child, Tenant{"south"});
  EXPECT_EQ(shadowed.Value<Tenant>()->name, "south");
  EXPECT_EQ(child.Value<Tenant>()->name, "north");
  cancel();
}

TEST(ContextTest, ValueContextSharesItsParentsCancellation) {
  auto [parent, cancel] = WithCancel(Context::Background());
  Context carrying = WithValue(parent, Attempt{1});
  EXPECT_EQ(carrying.Deadline(), parent.Deadline());
  int called = 0;
  CancelRegistration reg = carrying.OnCancel([&] { called++; });
  cancel();
  EXPECT_TRUE(carrying.Done());
  EXPECT_TRUE(carrying.Err().error().Is(kErrCanceled));
  EXPECT_EQ(called, 1);
  // The value outlives the context it was attached through.
  const Attempt* attempt = nullptr;
  Context keep = Context::Background();
  {
    Context inner = WithValue(Context::Background(), Attempt{7});
    keep = inner;
  }
  attempt = keep.Value<Attempt>();
  ASSERT_NE(attempt, nullptr);
  EXPECT_EQ(attempt->number, 7);
}

// The timer waits for the first deadline while it has released its lock; the entry it waits for
// may leave meanwhile. Seen only by the address sanitizer when the wait kept a reference to it.
TEST(ContextTest, TheTimerSurvivesTheRemovalOfTheDeadlineItWaitsFor) {
  for (int i = 0; i < 20; ++i) {
    auto [far, cancel_far] = WithTimeout(Context::Background(), kHour);
    std::this_thread::yield();
    cancel_far();  // removes the entry the timer may be waiting for
    auto [near, cancel_near] = WithTimeout(Context::Background(), kMillisecond);
    near.Wait();  // the timer woke and went on
    EXPECT_FALSE(near.Err().has_value());
    cancel_near();
  }
}

}  // namespace
}  // namespace corvane::base
