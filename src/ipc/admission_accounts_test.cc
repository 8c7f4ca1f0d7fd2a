// Connection admission on a served endpoint, with callers of real accounts: this test program as
// root, and the corvane-test-call program acting as an ordinary account.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "ipc/call.h"
#include "ipc/caller.h"
#include "ipc/server_test_util.h"
#include "platform/connection_poller.h"

namespace corvane::ipc {
namespace {

using testing::Envelope;
using testing::Gate;
using testing::Options;
using testing::PostText;
using testing::RawClient;
using testing::TestServer;

constexpr std::string_view kUser1000 = "S-1-22-1-1000";
constexpr std::string_view kUser1001 = "S-1-22-1-1001";
constexpr std::string_view kUser1002 = "S-1-22-1-1002";

std::string GroupOf(std::string_view user) { return "S-1-22-2-" + std::string(user.substr(9)); }

// Exit codes of a child's call.
enum CallCode { kAnswered = 0, kUnavailable = 1, kRejected = 2, kOther = 3 };

class AdmissionAccountsTest : public ::testing::Test {
 protected:
  AdmissionAccountsTest()
      : server_(
            [this](const base::Context& ctx, Request request) {
              if (request.command == "hold") gate_.Enter(ctx);
              return testing::EchoCommand(ctx, std::move(request));
            },
            Options([](ServeOptions& o) {
              o.Identify = [](platform::Connection& c) { return IdentifyCaller(c); };
              // Connections whose head never completes stay until the test lets them go.
              o.headerTimeout = base::kSecond * 20;
              o.readTimeout = base::kSecond * 20;
            })) {}

  ~AdmissionAccountsTest() override { gate_.Open(); }

  // `n` connections of this process (root), each with a held request.
  std::vector<RawClient> HoldAsRoot(int n) {
    std::vector<RawClient> clients;
    for (int i = 0; i < n; i++) {
      auto client = RawClient::Dial(server_.endpoint());
      EXPECT_TRUE(client.has_value());
      EXPECT_TRUE(client->Send(PostText(Envelope("hold"))));
      clients.push_back(std::move(*client));
    }
    return clients;
  }

  // `n` programs acting as `user` call "hold" at once, each on a connection of its own; ready
  // with the number of them answered ok.
  std::future<int> HoldAs(std::string_view user, int n) {
    std::vector<std::future<base::Result<testing::ProgramCall>>> calls;
    for (int i = 0; i < n; i++) {
      calls.push_back(std::async(std::launch::async, [this, user = std::string(user)] {
        return server_.CallAs(user, GroupOf(user), {}, "hold");
      }));
    }
    return std::async(std::launch::deferred, [calls = std::move(calls)]() mutable {
      int answered = 0;
      for (auto& call : calls) {
        auto done = call.get();
        if (done && done->answer && done->answer->ok) answered++;
      }
      return answered;
    });
  }

  // `user` calls once from a program of its own, through the client and its check of the server.
  base::Result<int> CallAs(std::string_view user, std::string_view command) {
    auto call = server_.CallAs(user, GroupOf(user), {}, command);
    if (!call) return base::Fail(call.error());
    switch (call->exit_code) {
      case corvane::testing::kTestCallAnswered:
        return call->answer->ok ? int{kAnswered} : int{kOther};
      case corvane::testing::kTestCallUnavailable:
        return int{kUnavailable};
      case corvane::testing::kTestCallRejected:
        return int{kRejected};
      default:
        return int{kOther};
    }
  }

  base::Result<Response> CallAsRoot(std::string_view command) {
    return Call(base::Context::Background(), server_.endpoint(), command, base::SecretBuffer(),
                server_.check());
  }

  static void ExpectAnswered(std::vector<RawClient>& clients) {
    for (RawClient& client : clients) {
      auto answer = client.Read();
      ASSERT_TRUE(answer.has_value()) << answer.error().message();
      EXPECT_EQ(answer->status, 200);
    }
  }

  Gate gate_;
  TestServer server_;
};

TEST_F(AdmissionAccountsTest, SixteenRootConnectionsThenNone) {
  std::vector<RawClient> held = HoldAsRoot(16);
  ASSERT_TRUE(gate_.AwaitInside(16));

  auto seventeenth = CallAsRoot("status");
  ASSERT_FALSE(seventeenth.has_value());
  EXPECT_EQ(seventeenth.error().message(),
            "local agent unavailable or identity verification failed");
  // Closed before anything is answered.
  auto raw = RawClient::Dial(server_.endpoint());
  ASSERT_TRUE(raw.has_value());
  (void)raw->Send(PostText(Envelope("status")));
  EXPECT_TRUE(raw->AwaitClose());

  gate_.Open();
  ExpectAnswered(held);
  // Once the server has closed them, their places are free again: 16 more get in at once.
  for (RawClient& client : held) EXPECT_TRUE(client.AwaitClose());
  std::vector<RawClient> again = HoldAsRoot(16);
  ExpectAnswered(again);
}

TEST_F(AdmissionAccountsTest, NinthConnectionOfOneUser) {
  auto holder = HoldAs(kUser1000, 8);
  ASSERT_TRUE(gate_.AwaitInside(8));
  EXPECT_EQ(CallAs(kUser1000, "status"), int{kUnavailable});
  EXPECT_EQ(CallAs(kUser1001, "status"), int{kAnswered});
  gate_.Open();
  EXPECT_EQ(holder.get(), 8);
}

TEST_F(AdmissionAccountsTest, OrdinaryPlacesLeaveTheReserve) {
  auto first = HoldAs(kUser1000, 6);
  auto second = HoldAs(kUser1001, 6);
  ASSERT_TRUE(gate_.AwaitInside(12));
  EXPECT_EQ(CallAs(kUser1002, "status"), int{kUnavailable});
  std::vector<RawClient> root = HoldAsRoot(4);
  ASSERT_TRUE(gate_.AwaitInside(16));
  gate_.Open();
  ExpectAnswered(root);
  EXPECT_EQ(first.get(), 6);
  EXPECT_EQ(second.get(), 6);
}

// Callers that cannot be identified (here a sandboxed process, whose token is refused) share one
// key: eight are admitted, one of nine is closed (they are identified on threads of their own, so
// which one is not fixed).
TEST_F(AdmissionAccountsTest, UnidentifiedCallersShareOneKey) {
  platform::testing::ProgramAsOptions sandboxed;
  sandboxed.seccomp_sandbox = true;
  auto held = server_.HoldUnfinishedHeadsAs(kUser1000, GroupOf(kUser1000), 9, sandboxed);
  ASSERT_TRUE(held.has_value()) << held.error().message();
  EXPECT_EQ(held->exit_code, corvane::testing::kTestCallAnswered) << held->output;
  const std::string& out = held->output;
  EXPECT_TRUE(out.size() == 10 && out.starts_with("closed: ") && out[8] >= '0' && out[8] <= '8' &&
              out[9] == '\n')
      << out;
}

// Idle connections of other accounts never lock administrators out: an account the channel
// refuses anyway holds no waiting place, an ordinary account only a few, and root always finds
// one. The tests' caller program holds the idle connections as each account; it tells the test
// over a control socket once all of them are open, and lets go when the test closes that socket.
TEST_F(AdmissionAccountsTest, IdleConnectionsOfOtherAccountsNeverLockRootOut) {
  platform::testing::TempDir control_dir;
  const std::string control = control_dir.Join("control.sock");
  auto listener = platform::ListenLocal(control, "");
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  auto hold = [&](std::string user, std::string group, int n) {
    return std::async(std::launch::async, [this, &control, user, group, n] {
      auto held = server_.HoldIdleConnectionsAs(user, group, n, control);
      return held.has_value() ? held->exit_code : -1;
    });
  };
  auto nobody = hold(std::string(platform::testing::kNobodySID),
                     std::string(platform::testing::kNogroupSID), 400);
  auto ordinary = hold(std::string(kUser1000), GroupOf(kUser1000), 256);
  std::vector<std::unique_ptr<platform::LocalConnection>> holders;
  for (int i = 0; i < 2; i++) {
    auto holder = (*listener)->Accept();
    ASSERT_TRUE(holder.has_value()) << holder.error().message();
    char byte = 0;
    auto got = (*holder)->Read({&byte, 1});
    ASSERT_TRUE(got.has_value() && *got == 1);
    holders.push_back(std::move(*holder));
  }

  for (int i = 0; i < 20; i++) {
    auto answer = CallAsRoot("status");
    ASSERT_TRUE(answer.has_value()) << i << ": " << answer.error().message();
    EXPECT_TRUE(answer->ok);
  }
  holders.clear();  // the children let go and end
  EXPECT_EQ(nobody.get(), corvane::testing::kTestCallAnswered);
  EXPECT_EQ(ordinary.get(), corvane::testing::kTestCallAnswered);
}

TEST_F(AdmissionAccountsTest, SilentConnectionsTakeNoPlace) {
  std::vector<RawClient> silent;
  for (int i = 0; i < 20; i++) {
    auto client = RawClient::Dial(server_.endpoint());
    ASSERT_TRUE(client.has_value());
    silent.push_back(std::move(*client));
  }
  std::vector<RawClient> held = HoldAsRoot(16);
  ASSERT_TRUE(gate_.AwaitInside(16));
  gate_.Open();
  ExpectAnswered(held);
  for (RawClient& client : silent) EXPECT_FALSE(client.ClosedNow());
}

}  // namespace
}  // namespace corvane::ipc
