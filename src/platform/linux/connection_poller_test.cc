/*
 * Checks which socket events end a poller's wait and which watches they mark ready, using real
 * local sockets. A test connects a client and server or opens a listener, wraps it in a watch,
 * causes an event and calls Wait. Waits expected to find nothing use a deadline that has already
 * passed; the others have no deadline, so a lost event shows as a hang rather than a failed check.
 */
#include "platform/connection_poller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/test_support.h"

namespace corvane::platform {
namespace {

// A connected pair of host connections.
struct Pair {
  // Declared first and so destroyed last: the sockets close before the directory holding the
  // socket file goes away.
  testing::TempDir tmp;
  std::unique_ptr<LocalListener> listener;
  std::unique_ptr<LocalConnection> client;
  std::unique_ptr<LocalConnection> server;

  Pair() {
    auto l = ListenLocal(tmp.Join("s.sock"), "");
    EXPECT_TRUE(l.has_value());
    listener = std::move(*l);
    // Dialing finishes before Accept is called on this same thread; the connection waits in the
    // listener's queue meanwhile.
    auto c = DialLocal(base::Context::Background(), tmp.Join("s.sock"));
    EXPECT_TRUE(c.has_value());
    client = std::move(*c);
    auto s = listener->Accept();
    EXPECT_TRUE(s.has_value());
    server = std::move(*s);
  }
};

// By the time Wait reads the clock no time is left, so its poll timeout is 0 and it just samples
// the sockets.
IoDeadline Now() { return std::chrono::steady_clock::now(); }

TEST(ConnectionPollerTest, ReadableAndHangUp) {
  auto poller = ConnectionPoller::Create();
  ASSERT_TRUE(poller.has_value());
  Pair a, b;
  PollWatch watches[] = {
      {.target = ConnectionPoller::Target(*a.server),
       .interest = PollInterest::kReadable,
       .ready = false},
      {.target = ConnectionPoller::Target(*b.server),
       .interest = PollInterest::kHangUp,
       .ready = false},
  };
  // Nothing yet: the deadline (already passed) ends the wait.
  ASSERT_TRUE((*poller)->Wait(watches, Now()));
  EXPECT_FALSE(watches[0].ready);
  EXPECT_FALSE(watches[1].ready);

  // Data is readable, but not a hang-up.
  ASSERT_TRUE(a.client->Write("x"));
  ASSERT_TRUE(b.client->Write("x"));
  ASSERT_TRUE((*poller)->Wait(watches, std::nullopt));
  EXPECT_TRUE(watches[0].ready);
  // The byte sent to a ends this wait. The hang-up watch does not ask for input, so b's unread
  // byte leaves it unmarked.
  EXPECT_FALSE(watches[1].ready);

  ASSERT_TRUE(b.client->Close());
  // Leaves out the first watch, whose unread byte would end the wait whether or not the hang-up
  // was noticed.
  ASSERT_TRUE((*poller)->Wait(std::span(watches).subspan(1), std::nullopt));
  EXPECT_TRUE(watches[1].ready);
}

TEST(ConnectionPollerTest, EndOfStreamIsReadable) {
  auto poller = ConnectionPoller::Create();
  ASSERT_TRUE(poller.has_value());
  Pair a;
  PollWatch watch{.target = ConnectionPoller::Target(*a.server),
                  .interest = PollInterest::kReadable,
                  .ready = false};
  ASSERT_TRUE(a.client->Close());
  ASSERT_TRUE((*poller)->Wait(std::span(&watch, 1), std::nullopt));
  // No data was sent: the peer's close alone makes the socket readable, as a read would return at
  // once with end of stream.
  EXPECT_TRUE(watch.ready);
}

TEST(ConnectionPollerTest, WakeEndsTheWait) {
  auto poller = ConnectionPoller::Create();
  ASSERT_TRUE(poller.has_value());
  Pair a;
  PollWatch watch{.target = ConnectionPoller::Target(*a.server),
                  .interest = PollInterest::kReadable,
                  .ready = false};
  // A wake before the wait ends it at once; the next wait waits again.
  (*poller)->Wake();
  ASSERT_TRUE((*poller)->Wait(std::span(&watch, 1), std::nullopt));
  EXPECT_FALSE(watch.ready);
  // The thread may signal before or after the poll begins; the wait ends in both orders.
  std::thread waker([&] { (*poller)->Wake(); });
  ASSERT_TRUE((*poller)->Wait(std::span(&watch, 1), std::nullopt));
  waker.join();
  // A wake marks no watch, which is how a caller can tell it from socket activity.
  EXPECT_FALSE(watch.ready);
}

// A listener is readable while a connection waits; TryAccept takes it, then finds none.
TEST(ConnectionPollerTest, ListenerAndTryAccept) {
  auto poller = ConnectionPoller::Create();
  ASSERT_TRUE(poller.has_value());
  testing::TempDir tmp;
  auto listener = ListenLocal(tmp.Join("s.sock"), "");
  ASSERT_TRUE(listener.has_value());
  PollWatch watch{.target = ConnectionPoller::Target(**listener),
                  .interest = PollInterest::kReadable,
                  .ready = false};
  auto none = (*listener)->TryAccept();
  ASSERT_TRUE(none.has_value());
  // An empty queue is a success holding null, so the caller can go back to waiting without
  // treating it as an error.
  EXPECT_EQ(*none, nullptr);
  ASSERT_TRUE((*poller)->Wait(std::span(&watch, 1), Now()));
  EXPECT_FALSE(watch.ready);

  auto client = DialLocal(base::Context::Background(), tmp.Join("s.sock"));
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE((*poller)->Wait(std::span(&watch, 1), std::nullopt));
  EXPECT_TRUE(watch.ready);
  auto accepted = (*listener)->TryAccept();
  ASSERT_TRUE(accepted.has_value());
  EXPECT_NE(*accepted, nullptr);
  auto again = (*listener)->TryAccept();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, nullptr);

  (*listener)->Close();
  auto closed = (*listener)->TryAccept();
  ASSERT_FALSE(closed.has_value());
  // After Close the answer becomes an error instead of null, so a polling loop can tell it should
  // stop.
  EXPECT_TRUE(closed.error().Is(kErrClosed));
}

}  // namespace
}  // namespace corvane::platform
