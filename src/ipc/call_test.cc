/*
 * Tests the command client against live servers on the local channel. TestServer shows what a
 * handler receives, while ScriptedServer writes raw bytes, so that the client's reading of good,
 * broken and oversized answers can be pinned down. Both supply the ServerCheck the client needs,
 * since Call sends nothing to a server that fails verification. Size limits are tested at the last
 * size accepted and one byte beyond.
 */
#include "ipc/call.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "base/json/bind.h"
#include "ipc/server_test_util.h"

namespace corvane::ipc {
namespace {

using testing::EchoCommand;
using testing::TestServer;

// A record for the Call overload that encodes its payload through JsonTable. The expected text in
// Payloads depends on the fields being written in the table's order, name before value.
struct SecretParams {
  std::string name;
  std::string value;
  static const base::json::Table<SecretParams>& JsonTable() {
    static const base::json::Table<SecretParams> table{
        base::json::Field("name", &SecretParams::name),
        base::json::Field("value", &SecretParams::value),
    };
    return table;
  }
};

// The handler sees the payload's text exactly as the client encoded it.
TEST(CallTest, Payloads) {
  // Declared before the server so that both outlive the handler that refers to them. The mutex is
  // there because the handler need not run on the test's thread.
  std::mutex mu;
  std::string seen;
  TestServer server([&](const base::Context&, Request request) {
    std::lock_guard lock(mu);
    seen = std::string(request.payload.view());
    return Response{.ok = true, .code = "", .message = "", .data = std::nullopt};
  });
  const base::Context bg = base::Context::Background();
  struct Case {
    std::string name;
    std::function<base::Result<Response>()> call;
    std::string want;
  };
  const Case cases[] = {
      {"no payload",
       [&] { return Call(bg, server.endpoint(), "status", base::SecretBuffer(), server.check()); },
       "null"},
      {"record",
       [&] {
         return Call(bg, server.endpoint(), "secret.set", SecretParams{"api", "s3<cr>t"},
                     server.check());
       },
       R"({"name":"api","value":"s3\u003ccr\u003et"})"},
      {"JSON text kept exactly",
       [&] {
         // The blanks around the text are gone on arrival, but those inside it stay and 1.50 does
         // not become 1.5.
         return Call(bg, server.endpoint(), "config.apply",
                     base::SecretBuffer(std::string_view(R"( { "a" : [1.50, true] } )")),
                     server.check());
       },
       R"({ "a" : [1.50, true] })"},
  };
  for (const Case& c : cases) {
    auto response = c.call();
    ASSERT_TRUE(response.has_value()) << c.name << ": " << response.error().message();
    EXPECT_TRUE(response->ok) << c.name;
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, c.want) << c.name;
  }
}

TEST(CallTest, RequestTooLargeOrNotJSON) {
  const base::Context bg = base::Context::Background();
  // Nothing is dialled for these: the endpoint does not exist.
  const std::string kNowhere = "/nonexistent/agent.sock";
  // MaxMessage blanks and a digit are valid JSON, one byte over the limit before the envelope is
  // even added. The size therefore counts surrounding blanks, although a handler does not see
  // them.
  auto too_large = Call(bg, kNowhere, "config.apply",
                        base::SecretBuffer(std::string_view(std::string(MaxMessage, ' ') + "1")));
  ASSERT_FALSE(too_large.has_value());
  EXPECT_TRUE(too_large.error().Is(kErrRequestTooLarge)) << too_large.error().message();
  EXPECT_EQ(too_large.error().message(), "request too large");

  // An unclosed object, a trailing comma, two values, and two names that differ only in letter
  // case. Dialling kNowhere would give kErrLocalAgentUnavailable, so any other error shows that
  // the text was refused first.
  for (std::string_view text : {"{", "[1,]", "1 2", "{\"a\":1,\"A\":2}"}) {
    auto not_json = Call(bg, kNowhere, "config.apply", base::SecretBuffer(text));
    ASSERT_FALSE(not_json.has_value()) << text;
    EXPECT_FALSE(not_json.error().Is(kErrLocalAgentUnavailable)) << not_json.error().message();
  }

  // The contrast to the cases above: a well-formed request gets as far as the dial, and there the
  // missing endpoint shows.
  auto nobody = Call(bg, kNowhere, "status");
  ASSERT_FALSE(nobody.has_value());
  EXPECT_TRUE(nobody.error().Is(kErrLocalAgentUnavailable));
  EXPECT_EQ(nobody.error().message(), "local agent unavailable or identity verification failed");
}

// An envelope of exactly MaxMessage bytes is sent (and read by the server); one more is not.
TEST(CallTest, EnvelopeAtTheLimit) {
  TestServer server(EchoCommand);
  const std::string head = R"({"version":1,"command":"x","payload":)";
  std::string payload = "[";
  // Each item is 60,003 bytes with its quotes and comma. The loop stops while the envelope is
  // still below MaxMessage, so the padding further down is between 1 and 60,003 blanks and its
  // subtraction cannot wrap. At least one item must fit, or the closing bracket would replace the
  // opening one.
  const std::string item = "\"" + std::string(60'000, 'a') + "\",";
  while (head.size() + payload.size() + item.size() + 1 < MaxMessage) payload += item;
  payload.back() = ']';
  payload.append(MaxMessage - head.size() - payload.size() - 1, ' ');
  ASSERT_EQ(head.size() + payload.size() + 1, MaxMessage);
  auto response = Call(base::Context::Background(), server.endpoint(), "x",
                       base::SecretBuffer(std::string_view(payload)), server.check());
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_TRUE(response->ok);

  // One more blank leaves the JSON value as it was and makes the envelope MaxMessage + 1 bytes.
  payload += " ";
  auto over = Call(base::Context::Background(), server.endpoint(), "x",
                   base::SecretBuffer(std::string_view(payload)), server.check());
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().Is(kErrRequestTooLarge));
}

// A server of this process that answers each connection with scripted bytes after reading the
// request's head and body.
class ScriptedServer {
 public:
  // The thread starts in the body, after every member has been constructed, because it uses
  // server_, request_ and answer_ at once. It serves a single connection, so each scripted answer
  // needs a server of its own.
  explicit ScriptedServer(std::string answer) : answer_(std::move(answer)) {
    thread_ = std::thread([this] {
      auto connection = server_.listener().Accept();
      if (!connection) return;
      std::string request;
      char chunk[65536];
      // Reads until the head has ended and the announced body is complete. The 16 skips the text
      // "Content-Length: " and the 4 the blank line that ends the head; without a length the body
      // counts as empty.
      for (;;) {
        const size_t end = request.find("\r\n\r\n");
        if (end != std::string::npos) {
          const size_t at = request.find("Content-Length: ");
          const size_t length = at == std::string::npos ? 0 : std::stoul(request.substr(at + 16));
          if (request.size() >= end + 4 + length) break;
        }
        auto n = (*connection)->Read(chunk);
        if (!n || *n == 0) return;
        request.append(chunk, *n);
      }
      // Published before the answer is written, so a client that has its answer finds the request
      // recorded.
      request_.set_value(request);
      (void)(*connection)->Write(answer_);
      (void)(*connection)->Close();
    });
  }
  // Close must precede join: if no client ever connected, the thread is still in Accept and join
  // alone would not return.
  ~ScriptedServer() {
    server_.listener().Close();
    thread_.join();
  }

  base::Result<Response> Call() {
    return ipc::Call(base::Context::Background(), server_.endpoint(), "status",
                     base::SecretBuffer(), server_.check());
  }
  // Waits until the thread has read a whole request. Call it once per server, as a promise gives
  // out its future a single time and throws on the second attempt.
  std::string Request() { return request_.get_future().get(); }

 private:
  // Only its listener and registry serve here: the listener is taken before it serves.
  class Endpoint {
   public:
    Endpoint() {
      auto listener = platform::ListenLocal(tmp_.Join("agent.sock"), "");
      EXPECT_TRUE(listener.has_value());
      listener_ = std::move(*listener);
      // A connection to itself tells which process ID a client will see for this server, and that
      // ID goes into the registry file. The probe has to be accepted here, or the thread's Accept
      // would take it instead of the test's call.
      auto probe = platform::DialLocal(base::Context::Background(), endpoint());
      EXPECT_TRUE(probe.has_value());
      auto pid = (*probe)->PeerProcessID();
      (void)(*probe)->Close();
      (void)listener_->Accept();  // the probe, already closed
      program_ = *platform::OwnExecutablePath();
      EXPECT_TRUE(platform::testing::WriteFile(
          registry_dir_.Join("CorvaneAgent.json"),
          fmt::format(R"({{"pid": {}, "binary_path": "{}", "start_name": "LocalSystem"}})", *pid,
                      program_)));
    }
    platform::LocalListener& listener() { return *listener_; }
    std::string endpoint() const { return tmp_.Join("agent.sock"); }
    // Holds a pointer to registry_, so the check must not be used after this object is gone.
    ServerCheck check() const {
      return ServerCheck{.services = &registry_, .expected_executable = program_};
    }

   private:
    platform::testing::TempDir tmp_;
    platform::testing::TempDir registry_dir_;
    // Built from registry_dir_, which must therefore stay declared above it.
    platform::FileServiceRegistry registry_{registry_dir_.path()};
    std::unique_ptr<platform::LocalListener> listener_;
    std::string program_;
  };

  Endpoint server_;
  std::string answer_;
  std::promise<std::string> request_;
  std::thread thread_;
};

// Without a length, only the close of the connection marks the end of the body, which sends the
// client down its other way of reading.
std::string Answer(int status, std::string_view body, bool with_length = true) {
  return fmt::format("HTTP/1.1 {} X\r\n{}Connection: close\r\n\r\n{}", status,
                     with_length ? fmt::format("Content-Length: {}\r\n", body.size()) : "", body);
}

TEST(CallTest, Answers) {
  // The text before the data is 19 bytes and the closing quote and brace are 2, so these 21 and
  // the filler make exactly kMaxAnswer; the cases with one more letter exceed it by one byte.
  const std::string big_data = std::string(kMaxAnswer - 21, 'a');
  struct Case {
    std::string name;
    std::string answer;
    std::string error;  // empty: a Response
  };
  // The stage of the failure decides the error. Without a readable head the agent counts as
  // unavailable, another status than 200 is a rejection whatever the body, and after a 200 a bad
  // body is an invalid response. The cut body announces 100 bytes and delivers 6. Names match in
  // any letter case, and unknown ones are ignored.
  const Case cases[] = {
      {"ok", Answer(200, R"({"ok":true,"DATA":{"a":1},"extra":2})"), ""},
      {"failed command", Answer(200, R"({"ok":false,"code":"busy","message":"m"})"), ""},
      {"read to the end", Answer(200, R"({"ok":true})", false), ""},
      {"exactly 4 MiB", Answer(200, R"({"ok":true,"data":")" + big_data + "\"}"), ""},
      {"over 4 MiB", Answer(200, R"({"ok":true,"data":")" + big_data + "a\"}"),
       "invalid local response"},
      {"over 4 MiB to the end", Answer(200, R"({"ok":true,"data":")" + big_data + "a\"}", false),
       "invalid local response"},
      {"not JSON", Answer(200, "ok"), "invalid local response"},
      {"cut body",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"ok\":", "invalid local response"},
      {"status 503", Answer(503, "busy\n"), "local agent rejected request"},
      {"status 413", Answer(413, "request too large\n"), "local agent rejected request"},
      {"no answer", "", "local agent unavailable or identity verification failed"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n",
       "local agent unavailable or identity verification failed"},
  };
  for (const Case& c : cases) {
    ScriptedServer server(c.answer);
    auto response = server.Call();
    if (c.error.empty()) {
      EXPECT_TRUE(response.has_value()) << c.name << ": " << response.error().message();
    } else {
      ASSERT_FALSE(response.has_value()) << c.name;
      EXPECT_EQ(response.error().message(), c.error) << c.name;
    }
  }
  ScriptedServer server(Answer(200, R"({"ok":true,"data":{"a":1}})"));
  auto response = server.Call();
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_TRUE(response->ok);
  EXPECT_EQ(base::json::Write(*response->data), R"({"a":1})");
  // The header searches include the line ends on both sides, so a longer value or a name that
  // merely ends the same way does not match.
  const std::string request = server.Request();
  EXPECT_TRUE(request.starts_with("POST /v1/command HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("\r\nHost: local\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(request.find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_TRUE(request.ends_with(R"({"version":1,"command":"status","payload":null})"));
}

// A server that is not the registered service never sees the request.
TEST(CallTest, UnverifiedServer) {
  TestServer server(EchoCommand);
  platform::testing::TempDir empty;
  platform::FileServiceRegistry nothing(empty.path());
  // The registry's directory is empty, so verification fails at the service lookup, before the
  // expected executable is considered.
  auto response = Call(base::Context::Background(), server.endpoint(), "status",
                       base::SecretBuffer(), {.services = &nothing, .expected_executable = "/x"});
  ASSERT_FALSE(response.has_value());
  EXPECT_TRUE(response.error().Is(kErrLocalAgentUnavailable));
}

// The end of the caller's context ends a call that waits for its answer.
TEST(CallTest, EndOfContextEndsTheCall) {
  // Outlives the server, whose handler refers to it.
  testing::Gate gate;
  TestServer server([&](const base::Context& ctx, Request request) {
    gate.Enter(ctx);
    return EchoCommand(ctx, std::move(request));
  });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto call = std::async(std::launch::async, [&, ctx = ctx] {
    return Call(ctx, server.endpoint(), "hold", base::SecretBuffer(), server.check());
  });
  // Cancelling only once the handler is inside makes sure that the call is waiting for its answer,
  // not still dialling or sending.
  ASSERT_TRUE(gate.AwaitInside(1));
  cancel();
  auto response = call.get();
  ASSERT_FALSE(response.has_value());
  EXPECT_TRUE(response.error().Is(kErrLocalAgentUnavailable));
  gate.Open();
}

}  // namespace
}  // namespace corvane::ipc
