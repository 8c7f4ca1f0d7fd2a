/*
 * Tests the admission counters alone, then single connections over a real local socket, then the
 * listener. The counter tests record a run of acquires as a string of 1s and 0s. The connection
 * tests wrap the accepted end with a scripted identify, write from the client end to trigger
 * admission, and measure the effect by taking the places that are left and putting them back.
 */
#include "ipc/admission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/local_socket.h"
#include "platform/test_support.h"

namespace corvane::ipc {
namespace {

Caller Of(Role role, std::string sid) {
  Caller caller;
  caller.role = role;
  caller.user_sid = std::move(sid);
  return caller;
}

const Caller kSystem = Of(RoleSystem, "S-1-5-18");
const Caller kAdmin = Of(RoleAdmin, "S-1-22-1-1002");
const Caller kUserA = Of(RoleUser, "S-1-22-1-1000");
const Caller kUserB = Of(RoleUser, "S-1-22-1-1001");
const Caller kLimitedC = Of(RoleLimitedAdmin, "S-1-22-1-1003");
// The same zero caller that initializeOnce passes to acquire when identification fails.
const Caller kUnidentified;

// Acquires for each caller in turn, keeping what was admitted; "1" admitted, "0" refused.
std::string Admit(connectionAdmission& admission, const std::vector<Caller>& callers,
                  std::vector<connectionAdmission::ReleaseFunc>& held) {
  std::string got;
  for (const Caller& caller : callers) {
    auto release = admission.acquire(caller);
    got += release ? '1' : '0';
    // A refusal takes nothing and does not end the run, so a later caller with another key can
    // still be admitted.
    if (release) held.push_back(std::move(*release));
  }
  return got;
}

std::vector<Caller> Times(int n, const Caller& caller) { return std::vector<Caller>(n, caller); }

std::vector<Caller> Join(std::initializer_list<std::vector<Caller>> parts) {
  std::vector<Caller> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(ConnectionAdmissionTest, Limits) {
  struct Case {
    std::string name;
    int total, reserve, per_caller;
    std::vector<Caller> callers;
    std::string want;
  };
  // Each case gets fresh counters, and limits of 0 select the defaults, which leave 16 - 4 = 12
  // ordinary places. With total 4 and reserve 4 the reserve becomes 3: user A takes the one
  // ordinary place, user B is refused, three administrators fill the total and the fourth is
  // refused. With 6, 2 and 3 there are 4 ordinary places: user A stops at its own limit of 3, user
  // B gets the fourth and no more, and the system account gets the 2 places left of the total.
  const Case cases[] = {
      {"16 system callers, then anyone", 0, 0, 0,
       Join({Times(16, kSystem), {kSystem, kAdmin, kUserA}}), std::string(16, '1') + "000"},
      {"a ninth connection of one user", 0, 0, 0, Join({Times(9, kUserA), {kUserB}}),
       std::string(8, '1') + "01"},
      {"12 ordinary places, then 4 privileged", 0, 0, 0,
       Join({Times(6, kUserA), Times(6, kUserB), {kLimitedC}, Times(4, kAdmin), {kSystem}}),
       std::string(12, '1') + "0" + "1111" + "0"},
      {"unidentified callers share a key", 0, 0, 0, Join({Times(9, kUnidentified), {kUserA}}),
       std::string(8, '1') + "01"},
      {"administrators have no per-key cap", 0, 0, 0, Times(16, kAdmin), std::string(16, '1')},
      {"limited administrators are ordinary", 0, 0, 0, Times(9, kLimitedC),
       std::string(8, '1') + "0"},
      {"a reserve not below the total leaves one ordinary place",
       4,
       4,
       0,
       {kUserA, kUserB, kAdmin, kAdmin, kAdmin, kAdmin},
       "101110"},
      {"a total below 2 is the default", 1, 0, 0, Times(17, kSystem), std::string(16, '1') + "0"},
      {"custom limits", 6, 2, 3, Join({Times(4, kUserA), Times(2, kUserB), Times(3, kSystem)}),
       "1110"
       "10"
       "110"},
  };
  for (const Case& c : cases) {
    auto admission = newConnectionAdmission(c.total, c.reserve, c.per_caller);
    std::vector<connectionAdmission::ReleaseFunc> held;
    EXPECT_EQ(Admit(*admission, c.callers, held), c.want) << c.name;
  }
}

TEST(ConnectionAdmissionTest, ReleaseActsOnceAndAtOnce) {
  auto admission = newConnectionAdmission(0, 0, 0);
  std::vector<connectionAdmission::ReleaseFunc> held;
  ASSERT_EQ(Admit(*admission, Times(8, kUserA), held), "11111111");
  EXPECT_EQ(Admit(*admission, {kUserA}, held), "0");
  // One release, called three times, frees exactly one place of the key.
  held[0]();
  held[0]();
  held[0]();
  // Had each of the three calls counted, both attempts would be admitted.
  EXPECT_EQ(Admit(*admission, {kUserA, kUserA}, held), "10");
  // The refused attempts took nothing: the ordinary places are 8 of user A's and 4 more.
  EXPECT_EQ(Admit(*admission, Times(5, kUserB), held), "11110");
  // held has 8 + 1 + 4 = 13 functions by now. The first is spent and does nothing more; the other
  // 12 return the 12 places in use.
  for (auto& release : held) release();
  held.clear();
  EXPECT_EQ(Admit(*admission, Times(16, kSystem), held), std::string(16, '1'));
}

// A connected pair of host connections; `server` is the accepted end.
struct Pair {
  // Declared first and so destroyed last: the directory object outlives the listener and both
  // ends.
  platform::testing::TempDir tmp;
  std::unique_ptr<platform::LocalListener> listener;
  std::unique_ptr<platform::LocalConnection> client;
  std::unique_ptr<platform::LocalConnection> server;

  Pair() {
    auto l = platform::ListenLocal(tmp.Join("s.sock"), "");
    EXPECT_TRUE(l.has_value());
    listener = std::move(*l);
    // The dial completes before Accept is called, since the new connection waits in the listener's
    // queue, so one thread can do both.
    auto c = platform::DialLocal(base::Context::Background(), tmp.Join("s.sock"));
    EXPECT_TRUE(c.has_value());
    client = std::move(*c);
    auto s = listener->Accept();
    EXPECT_TRUE(s.has_value());
    server = std::move(*s);
  }
};

class AdmissionConnTest : public ::testing::Test {
 protected:
  // Wraps the server end of a new pair; `identify` answers `caller`, or fails when it is absent.
  std::unique_ptr<admissionConn> Wrap(Pair& pair, std::optional<Caller> caller) {
    // The connection keeps its own copy of this function, so the caller is captured by value. The
    // counter is reached through this, so the fixture must outlive the connection.
    auto identify = [this, caller](platform::Connection&) -> base::Result<Caller> {
      identified_++;
      if (!caller) return base::Fail(base::Error("pipe caller identity unavailable"));
      return *caller;
    };
    return std::make_unique<admissionConn>(std::move(pair.server), identify, admission_);
  }

  // How many connections of `caller` could still be admitted now (each let go at once).
  int Free(const Caller& caller) {
    // Acquires until refused, so the result is the tightest limit for this caller: for the system
    // account what is left of the total, for an ordinary one also bounded by its key and the
    // ordinary places. It holds all of these for a moment, so nothing else may seek admission
    // meanwhile.
    std::vector<connectionAdmission::ReleaseFunc> held;
    for (;;) {
      auto release = admission_->acquire(caller);
      if (!release) break;
      held.push_back(std::move(*release));
    }
    for (auto& release : held) release();
    return static_cast<int>(held.size());
  }

  // The test framework builds a new fixture for each test, so each one starts with all places
  // free.
  std::shared_ptr<connectionAdmission> admission_ = newConnectionAdmission(0, 0, 0);
  std::atomic<int> identified_{0};
};

TEST_F(AdmissionConnTest, IdentifiesOnTheFirstDataOnly) {
  Pair pair;
  auto conn = Wrap(pair, kUserA);
  EXPECT_EQ(conn->identifiedCaller().error().message(),
            "local caller is not permitted to manage the agent");
  // Connected and silent: nothing identified, no place taken.
  EXPECT_EQ(identified_.load(), 0);
  EXPECT_EQ(Free(kSystem), 16);

  ASSERT_TRUE(pair.client->Write("ab"));
  // A buffer of one byte splits "ab" over two reads, so the second read shows that identification
  // is not repeated.
  char buffer[1];
  EXPECT_EQ(conn->Read(buffer), size_t{1});
  EXPECT_EQ(conn->Read(buffer), size_t{1});
  EXPECT_EQ(identified_.load(), 1);
  auto caller = conn->identifiedCaller();
  ASSERT_TRUE(caller.has_value());
  EXPECT_EQ(caller->user_sid, "S-1-22-1-1000");
  // The one connection counts against both limits: 8 - 1 for user A's key and 16 - 1 for the
  // total.
  EXPECT_EQ(Free(kUserA), 7);
  EXPECT_EQ(Free(kSystem), 15);

  // Closing gives the places back, once.
  EXPECT_TRUE(conn->Close());
  EXPECT_TRUE(conn->Close());
  EXPECT_EQ(Free(kUserA), 8);
  EXPECT_EQ(Free(kSystem), 16);
  // The destructor calls Close a third time. A place given back twice would show as 17 here.
  conn.reset();
  EXPECT_EQ(Free(kSystem), 16);
}

TEST_F(AdmissionConnTest, EndOfStreamIdentifiesNothing) {
  Pair pair;
  auto conn = Wrap(pair, kUserA);
  ASSERT_TRUE(pair.client->Close());
  char buffer[8];
  // Read returns the 0 before it gets to initialize, so a peer that leaves without sending costs
  // no place.
  EXPECT_EQ(conn->Read(buffer), size_t{0});
  EXPECT_EQ(identified_.load(), 0);
  EXPECT_EQ(Free(kSystem), 16);
}

TEST_F(AdmissionConnTest, FailedIdentificationTakesAnOrdinaryPlace) {
  Pair pair;
  auto conn = Wrap(pair, std::nullopt);
  ASSERT_TRUE(pair.client->Write("x"));
  char buffer[8];
  // The read succeeds although identification failed: that error is kept apart from the admission
  // error and comes out through identifiedCaller.
  EXPECT_EQ(conn->Read(buffer), size_t{1});
  EXPECT_EQ(conn->identifiedCaller().error().message(), "pipe caller identity unavailable");
  EXPECT_EQ(Free(kUnidentified), 7);
  conn.reset();  // destruction releases like Close
  EXPECT_EQ(Free(kUnidentified), 8);
}

TEST_F(AdmissionConnTest, RefusedConnectionIsClosed) {
  std::vector<connectionAdmission::ReleaseFunc> held;
  ASSERT_EQ(Admit(*admission_, Times(8, kUserA), held), "11111111");
  Pair pair;
  auto conn = Wrap(pair, kUserA);
  ASSERT_TRUE(pair.client->Write("x"));
  char buffer[8];
  // This is user A's ninth connection. The byte does arrive, but the refusal replaces the count in
  // the result, and initializeOnce has closed the wrapped end by then.
  auto n = conn->Read(buffer);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Is(errIPCCapacity));
  EXPECT_EQ(n.error().message(), "local IPC capacity exhausted");
  EXPECT_TRUE(conn->identifiedCaller().error().Is(errIPCCapacity));
  // The client sees the stream end; the refusal took nothing.
  EXPECT_EQ(pair.client->Read(buffer), size_t{0});
  for (auto& release : held) release();
  held.clear();
  conn.reset();
  // A count left behind by the refused attempt would make this 7.
  EXPECT_EQ(Free(kUserA), 8);
}

TEST_F(AdmissionConnTest, ClosedWhileBeingAdmitted) {
  Pair pair;
  admissionConn* self = nullptr;
  auto conn = std::make_unique<admissionConn>(
      std::move(pair.server),
      [&](platform::Connection&) -> base::Result<Caller> {
        (void)self->Close();  // another thread's Close, between identification and admission
        return kUserA;
      },
      admission_);
  // Set after construction, which is early enough because identify first runs inside Read.
  self = conn.get();
  ASSERT_TRUE(pair.client->Write("x"));
  char buffer[8];
  // Close runs inside identify, which works only because mu_ is not held there. It finds no
  // release function and just marks the connection closed; acquire then succeeds, and
  // initializeOnce hands the places back and records kErrClosed.
  auto n = conn->Read(buffer);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Is(platform::kErrClosed)) << n.error().message();
  // conn is still alive, so the full counts come from that hand-back and not from its destructor.
  EXPECT_EQ(Free(kUserA), 8);
  EXPECT_EQ(Free(kSystem), 16);
}

TEST(AdmissionListenerTest, WrapsAcceptedConnections) {
  platform::testing::TempDir tmp;
  auto listener = platform::ListenLocal(tmp.Join("s.sock"), "");
  ASSERT_TRUE(listener.has_value());
  auto admission = newConnectionAdmission(0, 0, 0);
  // The wrapper holds only a reference to the listener, which must therefore outlive it.
  admissionListener wrapped(
      **listener, [](platform::Connection&) { return base::Result<Caller>(kSystem); }, admission);
  auto client = platform::DialLocal(base::Context::Background(), tmp.Join("s.sock"));
  ASSERT_TRUE(client.has_value());
  auto conn = wrapped.Accept();
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE((*client)->Write("x"));
  char buffer[8];
  // Accept identifies nobody; this read does, and the role checked next is known only after it.
  EXPECT_EQ((*conn)->Read(buffer), size_t{1});
  EXPECT_EQ((*conn)->identifiedCaller()->role, RoleSystem);
  (*listener)->Close();
  // The host listener was closed directly, and its error reaches the caller through the wrapper.
  auto closed = wrapped.Accept();
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().Is(platform::kErrClosed));
}

}  // namespace
}  // namespace corvane::ipc
