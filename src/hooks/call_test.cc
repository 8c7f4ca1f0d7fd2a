/*
 * Drives Call over real local sockets and checks the response or the exact error text that comes
 * back. FakeRunner plays the far end: its constructor starts listening, then its thread accepts
 * one connection, reads the request line, runs the test's serve function and closes. Call runs on
 * the test's own thread meanwhile, and a test joins the runner before it looks at request_line.
 * The last three tests start no runner, because their calls end at validation or at connecting.
 */
#include "hooks/call.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/local_socket.h"
#include "platform/test_support.h"

namespace corvane::hooks {
namespace {

using platform::testing::TempDir;

// Must pass Request::Validate: otherwise Call returns before it connects, and a FakeRunner would
// be left waiting in Accept. The first test compares the JSON of these values byte for byte.
Request HookRequest() {
  Request r;
  r.version = 1;
  r.script = "reload.sh";
  r.timeout_seconds = 60;
  r.domains = {"a.example"};
  return r;
}

// A root hook runner of the test: one thread serving one connection on a real socket. `serve`
// gets the connection and the request line it read (up to and including the line feed).
class FakeRunner {
 public:
  using Serve = std::function<void(platform::LocalConnection&, const std::string& line)>;

  // The socket is listening before the constructor returns, so Call can connect even if the thread
  // has not reached Accept yet. When listening fails, the failure is recorded and no thread
  // starts, which Join tolerates.
  FakeRunner(const std::string& path, Serve serve) {
    auto listener = platform::ListenLocal(path, "");
    EXPECT_TRUE(listener.has_value()) << listener.error().message();
    if (!listener) return;
    listener_ = std::move(*listener);
    thread_ = std::thread([this, serve = std::move(serve)] {
      auto conn = listener_->Accept();
      if (!conn) return;
      std::string line;
      char c = 0;
      // Reading one byte at a time takes nothing beyond the line feed from the stream, so serve
      // finds the connection exactly at the end of the request.
      while (line.empty() || line.back() != '\n') {
        auto n = (*conn)->Read(std::span<char>(&c, 1));
        if (!n || *n == 0) break;
        line += c;
      }
      // Written by the runner's thread without a lock; it is the join that makes it readable from
      // the test's thread.
      request_line = line;
      serve(**conn, line);
      (void)(*conn)->Close();
    });
  }
  // A test can return early from a failed ASSERT, and destroying a std::thread that is still
  // joinable ends the program.
  ~FakeRunner() { Join(); }
  // May be called again, as the destructor does after a test's own call, because a joined thread
  // is no longer joinable.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  std::string request_line;

 private:
  std::unique_ptr<platform::LocalListener> listener_;
  std::thread thread_;
};

// Waits until the client closes its end.
void DrainUntilClosed(platform::LocalConnection& conn) {
  char buffer[256];
  for (;;) {
    // Bytes that still arrive are dropped; end of stream and a read error both count as closed.
    auto n = conn.Read(buffer);
    if (!n || *n == 0) return;
  }
}

TEST(HookCallTest, SendsOneLineAndReadsTheAnswer) {
  TempDir tmp;
  const std::string socket = tmp.Join("hooks.sock");
  FakeRunner runner(socket, [](platform::LocalConnection& conn, const std::string&) {
    EXPECT_TRUE(conn.Write(
        R"({"exit_code":0,"output":"reloaded","output_truncated":false,"duration_ms":12,"runner":"2.1"})"
        "\n"));
  });
  auto response = Call(base::Context::Background(), socket, HookRequest());
  runner.Join();
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(runner.request_line,
            "{\"version\":1,\"script\":\"reload.sh\",\"timeout_seconds\":60,"
            "\"domains\":[\"a.example\"]}\n");
  EXPECT_EQ(response->exit_code, 0);
  EXPECT_EQ(response->output, "reloaded");
  EXPECT_EQ(response->duration_ms, 12);
}

TEST(HookCallTest, AnswerFaults) {
  // ReadLine gives nothing for a full buffer, a bare close and a missing line feed alike, so these
  // three cases share one text.
  constexpr std::string_view kClosed =
      "the hook runner closed the connection without a result; see journalctl -t "
      "corvane-agent-hooks";
  struct Case {
    const char* what;
    std::function<void(platform::LocalConnection&)> answer;
    std::string_view want;
  };
  // In the first case 163840 spaces fill the buffer before a line feed is seen. Its write result
  // is ignored because Call may close while the rest is still being sent. "ok" does arrive as a
  // complete line, so it fails later, in DecodeResponse.
  const Case cases[] = {
      {"line longer than the buffer",
       [](platform::LocalConnection& conn) {
         (void)conn.Write(std::string(kMaxResponseLine, ' ') + "{}\n");
       },
       kClosed},
      {"close without an answer", [](platform::LocalConnection&) {}, kClosed},
      {"answer without line feed",
       [](platform::LocalConnection& conn) { (void)conn.Write(R"({"exit_code":0})"); }, kClosed},
      {"not JSON", [](platform::LocalConnection& conn) { (void)conn.Write("ok\n"); },
       "the hook runner returned an invalid result"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const std::string socket = tmp.Join("hooks.sock");
    // The lambda refers to this round's case, so the runner is joined before the loop moves on.
    FakeRunner runner(socket, [&](platform::LocalConnection& conn, const std::string&) { c.answer(conn); });
    auto response = Call(base::Context::Background(), socket, HookRequest());
    runner.Join();
    ASSERT_FALSE(response) << c.what;
    EXPECT_EQ(response.error().message(), c.want) << c.what;
  }
}

TEST(HookCallTest, LineThatFillsTheBufferExactlyIsRead) {
  TempDir tmp;
  const std::string socket = tmp.Join("hooks.sock");
  const std::string body = R"({"exit_code":7,"duration_ms":1})";
  // The body has 31 bytes, so 163840 - 31 - 1 = 163808 spaces put the line feed in the last byte
  // of the buffer. One more space would make ReadLine give up.
  FakeRunner runner(socket, [&](platform::LocalConnection& conn, const std::string&) {
    (void)conn.Write(std::string(kMaxResponseLine - body.size() - 1, ' ') + body + "\n");
  });
  auto response = Call(base::Context::Background(), socket, HookRequest());
  runner.Join();
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->exit_code, 7);
}

TEST(HookCallTest, EndOfTheStepContextClosesTheConnection) {
  TempDir tmp;
  const std::string socket = tmp.Join("hooks.sock");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The runner receives the request, then the step's time runs out while the script still runs.
  FakeRunner runner(socket, [&, cancel = cancel](platform::LocalConnection& conn, const std::string&) {
    // Cancelling makes the watch inside Call close the client's end. That ends both the drain
    // below and Call's blocked read, and Call then sees the context done and reports the timeout
    // instead of a closed connection.
    cancel();
    DrainUntilClosed(conn);
  });
  auto response = Call(ctx, socket, HookRequest());
  runner.Join();
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "script reload.sh did not finish before the step timeout");
}

TEST(HookCallTest, InvalidRequestIsNeverSent) {
  TempDir tmp;
  Request r = HookRequest();
  // Nothing listens at the path used below, so dialing first would give the "socket missing" text;
  // the script error shows that validation comes before the connection.
  r.script = "../evil";
  auto response = Call(base::Context::Background(), tmp.Join("hooks.sock"), r);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "script must be a plain filename in /etc/corvane/hooks.d");
}

std::string Unavailable(std::string_view kind) {
  return "the root hook runner is not available (" + std::string(kind) +
         "); enable it with: sudo systemctl enable --now corvane-agent-hooks.socket";
}

TEST(HookCallTest, ConnectionFaults) {
  TempDir tmp;
  auto missing = Call(base::Context::Background(), tmp.Join("none.sock"), HookRequest());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), Unavailable("socket missing"));

  // A socket file that nobody listens on any more.
  const std::string stale = tmp.Join("stale.sock");
  {
    auto listener = platform::ListenLocal(stale, "");
    ASSERT_TRUE(listener.has_value()) << listener.error().message();
  }
  auto refused = Call(base::Context::Background(), stale, HookRequest());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), Unavailable("not listening"));
}

TEST(HookCallTest, SocketTheCallerMayNotOpen) {
  TempDir tmp;
  const std::string socket = tmp.Join("hooks.sock");
  auto listener = platform::ListenLocal(socket, "");
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  // Leaves access to the owner alone, so the other user below is refused by the file mode although
  // a listener exists.
  ASSERT_TRUE(platform::testing::ChangeMode(socket, 0600));
  auto code = platform::testing::RunAs(platform::testing::kNobodySID,
                                       platform::testing::kNogroupSID, [&] {
                                         auto r = Call(base::Context::Background(), socket,
                                                       HookRequest());
                                         // The result travels back as a number: 0 for the expected
                                         // refusal, 1 for another error, 2 if the call succeeded.
                                         if (r) return 2;
                                         return r.error().message() ==
                                                        Unavailable("permission denied")
                                                    ? 0
                                                    : 1;
                                       });
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, 0);
}

}  // namespace
}  // namespace corvane::hooks
