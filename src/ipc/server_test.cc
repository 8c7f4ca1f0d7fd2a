#include "ipc/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ipc/call.h"
#include "ipc/server_test_util.h"

namespace corvane::ipc {
namespace {

using testing::EchoCommand;
using testing::Envelope;
using testing::Gate;
using testing::Options;
using testing::PostText;
using testing::RawClient;
using testing::RawExchange;
using testing::TestServer;

// A valid envelope padded with white space to exactly `size` bytes.
std::string EnvelopeOfSize(size_t size) {
  std::string body = Envelope("echo", "{}");
  body.append(size - body.size(), ' ');
  return body;
}

TEST(ServeTest, ProtocolTable) {
  TestServer server(EchoCommand);
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;  // the answer's body, or a part of it for 200
  };
  const std::string kEcho = Envelope("echo");
  const Case cases[] = {
      {"valid", PostText(kEcho), 200, R"({"ok":true,"data":"echo"})"},
      {"GET", PostText(kEcho, "GET"), 404, "not found\n"},
      {"lower-case method", PostText(kEcho, "post"), 404, "not found\n"},
      {"trailing slash", PostText(kEcho, "POST", "/v1/command/"), 404, "not found\n"},
      {"other path", PostText(kEcho, "POST", "/v1/command?x=1"), 404, "not found\n"},
      {"body of exactly 1 MiB", PostText(EnvelopeOfSize(1 << 20)), 200, R"("data":"echo")"},
      {"one byte more", PostText(EnvelopeOfSize((1 << 20) + 1)), 413, "request too large\n"},
      {"declared too large, nothing sent",
       "POST /v1/command HTTP/1.1\r\nHost: local\r\nContent-Length: 1048577\r\n\r\n", 413,
       "request too large\n"},
      {"chunked over the limit",
       "POST /v1/command HTTP/1.1\r\nHost: local\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n",
       413, "request too large\n"},
      {"chunked within the limit",
       fmt::format("POST /v1/command HTTP/1.1\r\nHost: local\r\nTransfer-Encoding: "
                   "chunked\r\nConnection: close\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                   kEcho.size(), kEcho),
       200, R"({"ok":true,"data":"echo"})"},
      {"version 2", PostText(R"({"version":2,"command":"echo"})"), 400,
       "invalid protocol request\n"},
      {"missing version", PostText(R"({"command":"echo"})"), 400, "invalid protocol request\n"},
      {"version as text", PostText(R"({"version":"1","command":"echo"})"), 400,
       "invalid protocol request\n"},
      {"version 1.0", PostText(R"({"version":1.0,"command":"echo"})"), 400,
       "invalid protocol request\n"},
      {"undeclared key", PostText(R"({"version":1,"command":"echo","extra":1})"), 400,
       "invalid protocol request\n"},
      {"keys differing in case", PostText(R"({"version":1,"command":"echo","Command":"x"})"), 400,
       "invalid protocol request\n"},
      {"second document", PostText(kEcho + " {}"), 400, "invalid protocol request\n"},
      {"not an object", PostText("[1]"), 400, "invalid protocol request\n"},
      {"empty body", PostText(""), 400, "invalid protocol request\n"},
      {"keys in another case", PostText(R"({"VERSION":1,"Command":"echo"})"), 200,
       R"("data":"echo")"},
      {"head over 8192 bytes",
       "POST /v1/command HTTP/1.1\r\nHost: local\r\nX-Filler: " + std::string(8200, 'a') +
           "\r\n\r\n",
       431, "request header fields too large\n"},
      {"not HTTP", "HELLO THERE\r\n\r\n", 400, "bad request\n"},
      {"two lengths",
       "POST /v1/command HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400,
       "bad request\n"},
      {"length and chunked",
       "POST /v1/command HTTP/1.1\r\nContent-Length: 2\r\nTransfer-Encoding: "
       "chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       400, "bad request\n"},
      {"chunk extension past the buffer",
       "POST /v1/command HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2;x=" +
           std::string(70'000, 'a'),
       413, "request too large\n"},
      {"bad content length", "POST /v1/command HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400,
       "bad request\n"},
  };
  for (const Case& c : cases) {
    auto answer = RawExchange(server.endpoint(), c.request);
    ASSERT_TRUE(answer.has_value()) << c.name << ": " << answer.error().message();
    EXPECT_EQ(answer->status, c.status) << c.name;
    if (c.status == 200) {
      EXPECT_NE(answer->body.find(c.body), std::string::npos) << c.name << ": " << answer->body;
    } else {
      EXPECT_EQ(answer->body, c.body) << c.name;
    }
  }
  EXPECT_TRUE(server.Stop().has_value());
}

TEST(ServeTest, AnswerHeaders) {
  TestServer server(EchoCommand);
  auto client = RawClient::Dial(server.endpoint());
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(client->Send(PostText(Envelope("echo"))));
  std::string all;
  char chunk[4096];
  for (;;) {
    auto n = client->connection().Read(chunk);
    if (!n || *n == 0) break;
    all.append(chunk, *n);
  }
  const std::string lower = base::ToLowerASCII(all);
  EXPECT_TRUE(lower.starts_with("http/1.1 200 ok\r\n")) << all;
  EXPECT_NE(lower.find("\r\ncontent-type: application/json\r\n"), std::string::npos) << all;
  EXPECT_NE(lower.find("\r\ncache-control: no-store\r\n"), std::string::npos) << all;

  auto refused = RawClient::Dial(server.endpoint());
  ASSERT_TRUE(refused.has_value());
  ASSERT_TRUE(refused->Send(PostText(Envelope("echo"), "GET")));
  all.clear();
  for (;;) {
    auto n = refused->connection().Read(chunk);
    if (!n || *n == 0) break;
    all.append(chunk, *n);
  }
  EXPECT_NE(base::ToLowerASCII(all).find("\r\ncontent-type: text/plain"), std::string::npos);
  EXPECT_NE(base::ToLowerASCII(all).find("\r\ncache-control: no-store\r\n"), std::string::npos);
}

// {"ok":true,"data":"<n bytes>"} is 21 bytes around the text.
Response AnswerOfSize(size_t size) {
  return Response{.ok = true,
                  .code = "",
                  .message = "",
                  .data = base::json::Value::String(std::string(size - 21, 'a'))};
}

TEST(ServeTest, AnswerLimit) {
  TestServer server([](const base::Context&, Request request) {
    return AnswerOfSize(request.command == "exact" ? kMaxAnswer : kMaxAnswer + 1);
  });
  auto exact = RawExchange(server.endpoint(), PostText(Envelope("exact")));
  ASSERT_TRUE(exact.has_value()) << exact.error().message();
  EXPECT_EQ(exact->status, 200);
  EXPECT_EQ(exact->body.size(), kMaxAnswer);
  EXPECT_TRUE(exact->body.starts_with(R"({"ok":true,"data":"aaa)"));

  auto over = RawExchange(server.endpoint(), PostText(Envelope("over")));
  ASSERT_TRUE(over.has_value()) << over.error().message();
  EXPECT_EQ(over->status, 500);
  EXPECT_EQ(over->body, "response unavailable\n");

  // The client takes the largest answer too.
  auto called = Call(base::Context::Background(), server.endpoint(), "exact", base::SecretBuffer(),
                     server.check());
  ASSERT_TRUE(called.has_value()) << called.error().message();
  EXPECT_TRUE(called->ok);
  EXPECT_EQ(called->data->text().size(), kMaxAnswer - 21);
}

// The handler's deadline lives only in its context: a handler that runs past it still answers.
TEST(ServeTest, HandlerOverrunningItsDeadlineStillAnswers) {
  std::promise<base::Status> seen;
  TestServer server(
      [&](const base::Context& ctx, Request) {
        ctx.Wait();
        seen.set_value(ctx.Err());
        return Response{.ok = true, .code = "", .message = "late", .data = std::nullopt};
      },
      Options([](ServeOptions& o) { o.HandlerTimeout = base::kMillisecond * 20; }));
  auto response = Call(base::Context::Background(), server.endpoint(), "slow", base::SecretBuffer(),
                       server.check());
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_TRUE(response->ok);
  EXPECT_EQ(response->message, "late");
  auto err = seen.get_future().get();
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(err.error().Is(base::kErrDeadlineExceeded));
}

// An answer later than the write deadline is not written; the connection is closed.
TEST(ServeTest, AnswerAfterTheWriteDeadlineClosesTheConnection) {
  TestServer server(
      [](const base::Context& ctx, Request) {
        ctx.Wait();  // the handler's deadline comes after the write deadline
        return Response{.ok = true, .code = "", .message = "", .data = std::nullopt};
      },
      Options([](ServeOptions& o) {
        o.HandlerTimeout = base::kMillisecond * 200;
        o.WriteTimeout = base::kMillisecond * 20;
      }));
  auto client = RawClient::Dial(server.endpoint());
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(client->Send(PostText(Envelope("slow"))));
  EXPECT_FALSE(client->Read().has_value());

  auto response = Call(base::Context::Background(), server.endpoint(), "slow", base::SecretBuffer(),
                       server.check());
  ASSERT_FALSE(response.has_value());
  EXPECT_TRUE(response.error().Is(kErrLocalAgentUnavailable)) << response.error().message();
}

// With no identification there is no admission: 16 handlers held take every request slot and
// connection thread, and a 17th request is refused at once.
TEST(ServeTest, SeventeenthRequestIsBusy) {
  Gate gate;
  TestServer server([&](const base::Context& ctx, Request request) {
    if (request.command == "hold") gate.Enter(ctx);
    return EchoCommand(ctx, std::move(request));
  });
  std::vector<RawClient> held;
  for (int i = 0; i < 16; i++) {
    auto client = RawClient::Dial(server.endpoint());
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE(client->Send(PostText(Envelope("hold"))));
    held.push_back(std::move(*client));
  }
  ASSERT_TRUE(gate.AwaitInside(16));

  auto busy = RawExchange(server.endpoint(), PostText(Envelope("echo")));
  ASSERT_TRUE(busy.has_value()) << busy.error().message();
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, "busy\n");
  auto called = Call(base::Context::Background(), server.endpoint(), "echo", base::SecretBuffer(),
                     server.check());
  ASSERT_FALSE(called.has_value());
  EXPECT_EQ(called.error().message(), "local agent rejected request");

  gate.Open();
  for (RawClient& client : held) {
    auto answer = client.Read();
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, R"({"ok":true,"data":"hold"})");
  }
  EXPECT_TRUE(server.Stop().has_value());
}

// The handler's context ends when the client hangs up.
TEST(ServeTest, ClientHangUpCancelsTheHandler) {
  std::promise<base::Status> seen;
  TestServer server([&](const base::Context& ctx, Request) {
    ctx.Wait();
    seen.set_value(ctx.Err());
    return Response{};
  });
  auto client = RawClient::Dial(server.endpoint());
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(client->Send(PostText(Envelope("wait"))));
  // The request is whole before the hang-up, so the handler runs and must learn of it, whether
  // it starts before or after the close.
  auto future = seen.get_future();
  (void)client->connection().Close();
  auto err = future.get();
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(err.error().Is(base::kErrCanceled)) << err.error().message();
}

// A client that trickles its head is cut at the header deadline, however busy it keeps the line.
TEST(ServeTest, TricklingClientIsCutAtTheHeaderDeadline) {
  // The header deadline is long enough for a busy machine to trickle several bytes before it, and
  // far enough from the read deadline that the two cannot be mistaken.
  TestServer server(EchoCommand, Options([](ServeOptions& o) {
                      o.headerTimeout = base::kSecond;
                      o.readTimeout = base::kSecond * 60;
                    }));
  // Taken before the dial: the server's deadline runs from its accept, which may come first.
  const auto start = std::chrono::steady_clock::now();
  auto client = RawClient::Dial(server.endpoint());
  ASSERT_TRUE(client.has_value());
  const std::string head = "POST /v1/command HTTP/1.1\r\nX-Slow: " + std::string(4000, 'a');
  size_t sent = 0;
  bool cut = false;
  while (sent < head.size() && !cut) {
    if (!client->Send(head.substr(sent, 1))) break;
    sent++;
    // A pause between bytes that is also the check whether the server has closed.
    client->connection().SetReadDeadline(std::chrono::steady_clock::now() +
                                         std::chrono::milliseconds(10));
    char byte;
    auto n = client->connection().Read(std::span<char>(&byte, 1));
    cut = n.has_value() || !n.error().Is(platform::kErrTimeout);
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(cut || sent < head.size());
  EXPECT_GE(elapsed, std::chrono::seconds(1));
  EXPECT_LT(elapsed, std::chrono::seconds(30));
  EXPECT_GT(sent, 5u);
}

// A connection that sends nothing is closed at its header deadline, by the poller.
TEST(ServeTest, SilentConnectionEndsAtTheHeaderDeadline) {
  TestServer server(EchoCommand,
                    Options([](ServeOptions& o) { o.headerTimeout = base::kMillisecond * 100; }));
  auto client = RawClient::Dial(server.endpoint());
  ASSERT_TRUE(client.has_value());
  EXPECT_TRUE(client->AwaitClose());
}

TEST(ServeTest, KeepAliveAndPipelinedRequests) {
  // The third request must begin within the keep-alive time-out of the second answer, which a busy
  // machine may take a while to read.
  TestServer server(EchoCommand,
                    Options([](ServeOptions& o) { o.idleTimeout = base::kSecond * 2; }));
  auto client = RawClient::Dial(server.endpoint());
  ASSERT_TRUE(client.has_value());
  // Two requests in one write, then a third after the answers.
  ASSERT_TRUE(client->Send(PostText(Envelope("one"), "POST", "/v1/command", false) +
                           PostText(Envelope("two"), "POST", "/v1/command", false)));
  for (const char* want : {R"({"ok":true,"data":"one"})", R"({"ok":true,"data":"two"})"}) {
    auto answer = client->Read();
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(answer->body, want);
  }
  ASSERT_TRUE(client->Send(PostText(Envelope("three"), "POST", "/v1/command", false)));
  auto third = client->Read();
  ASSERT_TRUE(third.has_value()) << third.error().message();
  EXPECT_EQ(third->body, R"({"ok":true,"data":"three"})");
  // Idle past the keep-alive time-out: the server closes.
  EXPECT_TRUE(client->AwaitClose());
}

// The end of the context closes every connection and returns success.
// Connections one after the other are served on reused threads, not a thread each. The client
// may read its whole answer while the previous connection's thread is still finishing, so a
// second thread may be made, never a third.
TEST(ServeTest, CallsOneAfterTheOtherReuseTheServingThreads) {
  std::mutex mu;
  std::set<std::thread::id> threads;
  TestServer server([&](const base::Context& ctx, Request request) {
    {
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
    }
    return EchoCommand(ctx, std::move(request));
  });
  for (int i = 0; i < 20; i++) {
    auto called = Call(base::Context::Background(), server.endpoint(), "echo",
                       base::SecretBuffer(), server.check());
    ASSERT_TRUE(called.has_value()) << called.error().message();
  }
  std::lock_guard lock(mu);
  EXPECT_LE(threads.size(), 2U);
}

TEST(ServeTest, EndOfContextClosesConnectionsAndReturnsSuccess) {
  Gate gate;
  TestServer server([&](const base::Context& ctx, Request request) {
    gate.Enter(ctx);
    return EchoCommand(ctx, std::move(request));
  });
  auto idle = RawClient::Dial(server.endpoint());
  ASSERT_TRUE(idle.has_value());
  auto busy = RawClient::Dial(server.endpoint());
  ASSERT_TRUE(busy.has_value());
  ASSERT_TRUE(busy->Send(PostText(Envelope("hold"))));
  ASSERT_TRUE(gate.AwaitInside(1));

  EXPECT_TRUE(server.Stop().has_value());
  EXPECT_TRUE(idle->AwaitClose());
  EXPECT_FALSE(busy->Read().has_value());
  EXPECT_FALSE(RawClient::Dial(server.endpoint()).has_value());
}

// Requests of a connection whose caller could not be identified are refused; the hooks see the
// identified caller, and CallerFrom gives it to the handler.
TEST(ServeTest, IdentificationAuthorisationAndAudit) {
  struct Audited {
    std::string user;
    std::string command;
    std::string code;
  };
  std::mutex mu;
  std::vector<Audited> audited;
  ServeOptions options;
  options.Identify = [](platform::Connection&) -> base::Result<Caller> {
    Caller caller;
    caller.role = RoleLimitedAdmin;
    caller.user_sid = "S-1-22-1-1000";
    return caller;
  };
  options.Authorize = [](const Caller& caller, const Request& request) {
    return Authorize(caller, request);
  };
  options.Audit = [&](const Caller& caller, const Request& request, const Response& response) {
    std::lock_guard lock(mu);
    audited.push_back({caller.user_sid, request.command, response.code});
  };
  TestServer server(
      [](const base::Context& ctx, Request) {
        const Caller caller = CallerFrom(ctx);
        return Response{.ok = true,
                        .code = "",
                        .message = "",
                        .data = base::json::Value::String(std::string(caller.role.String()) + " " +
                                                          caller.user_sid)};
      },
      std::move(options));
  struct Case {
    std::string command;
    std::string want;  // the answer's JSON
  };
  const Case cases[] = {
      {"status", R"({"ok":true,"data":"limited-admin S-1-22-1-1000"})"},
      {"config.apply",
       R"({"ok":false,"code":"forbidden","message":"this change requires administrator approval; approve it in the Corvane Agent app or use an elevated prompt"})"},
      {"no.such", R"({"ok":false,"code":"unsupported","message":"unsupported local command"})"},
  };
  for (const Case& c : cases) {
    auto answer = RawExchange(server.endpoint(), PostText(Envelope(c.command)));
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(answer->status, 200) << c.command;
    EXPECT_EQ(answer->body, c.want) << c.command;
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(audited.size(), 3u);
  EXPECT_EQ(audited[0].user, "S-1-22-1-1000");
  EXPECT_EQ(audited[0].command, "status");
  EXPECT_EQ(audited[1].code, "forbidden");
  EXPECT_EQ(audited[2].code, "unsupported");
}

TEST(ServeTest, FailedIdentificationIsNotPermitted) {
  std::atomic<int> handled{0};
  ServeOptions options;
  options.Identify = [](platform::Connection&) -> base::Result<Caller> {
    return base::Fail(errUntrustedCaller);
  };
  TestServer server(
      [&](const base::Context& ctx, Request request) {
        handled++;
        return EchoCommand(ctx, std::move(request));
      },
      std::move(options));
  auto answer = RawExchange(server.endpoint(), PostText(Envelope("status")));
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->status, 403);
  EXPECT_EQ(answer->body, "caller not permitted\n");
  EXPECT_EQ(handled.load(), 0);
}

// Identification runs on the connection's own thread: a caller whose identification hangs (a slow
// account directory) holds up no other connection.
TEST(ServeTest, SlowIdentificationHoldsUpNoOtherConnection) {
  Gate slow;
  std::atomic<int> identified{0};
  ServeOptions options;
  options.Identify = [&](platform::Connection&) -> base::Result<Caller> {
    if (identified.fetch_add(1) == 0) slow.Enter(base::Context::Background());
    Caller caller;
    caller.role = RoleAdmin;
    caller.user_sid = "S-1-5-18";
    return caller;
  };
  TestServer server(EchoCommand, std::move(options));
  auto first = RawClient::Dial(server.endpoint());
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->Send(PostText(Envelope("first"))));
  ASSERT_TRUE(slow.AwaitInside(1));

  auto second = std::async(std::launch::async, [&] {
    return RawExchange(server.endpoint(), PostText(Envelope("second")));
  });
  // A generous bound: the answer comes at once, or only after the first caller's is let go.
  const bool answered = second.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  slow.Open();
  ASSERT_TRUE(answered);
  auto answer = second.get();
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_NE(answer->body.find("second"), std::string::npos) << answer->body;
  auto late = first->Read();
  ASSERT_TRUE(late.has_value()) << late.error().message();
  EXPECT_EQ(late->status, 200);
}

// Without identification the handler sees no caller.
TEST(ServeTest, NoCallerWithoutIdentification) {
  TestServer server([](const base::Context& ctx, Request) {
    return Response{.ok = true,
                    .code = "",
                    .message = "",
                    .data = base::json::Value::String(std::string(CallerFrom(ctx).role.String()))};
  });
  auto answer = RawExchange(server.endpoint(), PostText(Envelope("status")));
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->body, R"({"ok":true,"data":"none"})");
}

// A failing listener ends serving with its error.
TEST(ServeTest, ClosedListenerEndsServing) {
  platform::testing::TempDir tmp;
  auto listener = platform::ListenLocal(tmp.Join("agent.sock"), "");
  ASSERT_TRUE(listener.has_value());
  (*listener)->Close();
  EXPECT_TRUE(ServeWithOptions(base::Context::Background(), **listener, EchoCommand, {}));
}

}  // namespace
}  // namespace corvane::ipc
