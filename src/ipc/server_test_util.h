// Helpers for the tests of the command protocol: a served endpoint in a temporary directory with a
// service registry that names this test program as the agent, a raw HTTP client that shows the
// exact statuses and bodies, and a gate that holds handlers.
#pragma once

#include <gtest/gtest.h>

#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/json/bind.h"
#include "base/strings.h"
#include "ipc/endpoint.h"
#include "ipc/server.h"
#include "platform/local_socket.h"
#include "platform/process_query.h"
#include "platform/service_registry.h"
#include "platform/test_support.h"
#include "testing/built_program.h"
#include "testing/programs/test_call.h"

// The corvane-test-call program of this build (testing/programs/CMakeLists.txt passes it).
#ifndef CORVANE_TEST_CALL_PROGRAM
#error "a test that includes ipc/server_test_util.h needs CORVANE_TEST_CALL_PROGRAM"
#endif

namespace corvane::ipc::testing {

// Holds the handlers that enter it until it is opened (or their context ends).
class Gate {
 public:
  void Enter(const base::Context& ctx) {
    base::CancelRegistration wake = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    inside_++;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_ || ctx.Done(); });
  }
  // Waits until `n` handlers have entered; false after 30 s (a broken test, not a timing).
  bool AwaitInside(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return inside_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  bool open_ = false;
};

// An answer as a raw client reads it.
struct RawAnswer {
  int status = 0;
  std::string body;
};

// "POST /v1/command HTTP/1.1" with Host, Content-Length and Connection close, and `body`.
inline std::string PostText(std::string_view body, std::string_view method = "POST",
                            std::string_view target = "/v1/command", bool close = true) {
  return fmt::format("{} {} HTTP/1.1\r\nHost: local\r\nContent-Length: {}\r\n{}\r\n{}", method,
                     target, body.size(), close ? "Connection: close\r\n" : "", body);
}

inline std::string Envelope(std::string_view command, std::string_view payload = "null") {
  return fmt::format(R"({{"version":1,"command":"{}","payload":{}}})", command, payload);
}

// A client connection that writes raw bytes and reads whole answers.
class RawClient {
 public:
  static base::Result<RawClient> Dial(const std::string& endpoint) {
    auto connection = platform::DialLocal(base::Context::Background(), endpoint);
    if (!connection) return base::Fail(connection.error());
    return RawClient(std::move(*connection));
  }

  platform::LocalConnection& connection() { return *connection_; }
  // Writes everything; a server that closed early makes this fail, which callers may ignore.
  base::Status Send(std::string_view bytes) { return connection_->Write(bytes); }

  // Reads one answer (head and Content-Length body).
  base::Result<RawAnswer> Read() {
    for (;;) {
      const size_t end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        RawAnswer answer;
        const std::string_view head = std::string_view(buffer_).substr(0, end);
        if (!head.starts_with("HTTP/1.1 ") || head.size() < 12) {
          return base::Fail(base::Error("not an HTTP answer: " + std::string(head)));
        }
        std::from_chars(head.data() + 9, head.data() + 12, answer.status);
        size_t length = 0;
        const size_t at = base::ToLowerASCII(std::string(head)).find("\r\ncontent-length: ");
        if (at != std::string::npos) {
          const char* digits = head.data() + at + 18;
          std::from_chars(digits, head.data() + head.size(), length);
        }
        if (buffer_.size() >= end + 4 + length) {
          answer.body = buffer_.substr(end + 4, length);
          buffer_.erase(0, end + 4 + length);
          return answer;
        }
      }
      char chunk[65536];
      auto n = connection_->Read(chunk);
      if (!n) return base::Fail(n.error());
      if (*n == 0) return base::Fail(base::Error("end of stream"));
      buffer_.append(chunk, *n);
    }
  }

  // True when the server has closed the connection (and sent nothing more), without waiting.
  bool ClosedNow() {
    connection_->SetReadDeadline(std::chrono::steady_clock::now());
    char byte;
    auto n = connection_->Read(std::span<char>(&byte, 1));
    connection_->SetReadDeadline(std::nullopt);
    if (!n) return !n.error().Is(platform::kErrTimeout);
    if (*n == 1) buffer_.push_back(byte);
    return *n == 0;
  }
  // Waits for the server to close the connection; false when it sends bytes instead.
  bool AwaitClose() {
    char chunk[256];
    auto n = connection_->Read(chunk);
    return !n || *n == 0;
  }

 private:
  explicit RawClient(std::unique_ptr<platform::LocalConnection> c) : connection_(std::move(c)) {}
  std::unique_ptr<platform::LocalConnection> connection_;
  std::string buffer_;
};

// One request on a fresh connection.
inline base::Result<RawAnswer> RawExchange(const std::string& endpoint, std::string_view request) {
  auto client = RawClient::Dial(endpoint);
  if (!client) return base::Fail(client.error());
  (void)client->Send(request);
  return client->Read();
}

// What came back from one call made by the corvane-test-call program.
struct ProgramCall {
  // A TestCallExit: kTestCallAnswered when `answer` is set.
  int exit_code = 0;
  std::optional<Response> answer;
  // The program's standard output: the answer's JSON, or its "error: <message>" line.
  std::string output;
};

// ServeWithOptions on a socket of a temporary directory, on a thread of its own, until Stop.
class TestServer {
 public:
  TestServer(Handler handler, ServeOptions options = {}) {
    auto listener = platform::ListenLocal(endpoint_, "");
    EXPECT_TRUE(listener.has_value()) << listener.error().message();
    listener_ = std::move(*listener);
    // This process serves; a first connection tells its process ID as clients will see it.
    auto probe = platform::DialLocal(base::Context::Background(), endpoint_);
    EXPECT_TRUE(probe.has_value());
    auto pid = (*probe)->PeerProcessID();
    EXPECT_TRUE(pid.has_value());
    auto program = platform::OwnExecutablePath();
    EXPECT_TRUE(program.has_value());
    program_ = *program;
    EXPECT_TRUE(platform::testing::WriteFile(
        registry_dir_.Join("CorvaneAgent.json"),
        fmt::format(R"({{"pid": {}, "binary_path": "{}", "start_name": "LocalSystem"}})", *pid,
                    program_)));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    thread_ = std::thread(
        [this, ctx = ctx, handler = std::move(handler), options = std::move(options)]() mutable {
          result_ = ServeWithOptions(ctx, *listener_, std::move(handler), std::move(options));
        });
  }
  ~TestServer() { Stop(); }

  // Ends the server's context and waits for ServeWithOptions to return; its result.
  base::Status Stop() {
    if (thread_.joinable()) {
      cancel_();
      thread_.join();
    }
    return result_.value_or(base::Fail(base::Error("not served")));
  }

  const std::string& endpoint() const { return endpoint_; }
  // What a client must check to accept this test program as the agent.
  ServerCheck check() const {
    return ServerCheck{.services = &registry_, .expected_executable = program_};
  }

  // `command` with `payload` called by the corvane-test-call program, freshly started as
  // `user_sid` with the primary group `group_sid`, making the same check of this server.
  base::Result<ProgramCall> CallAs(std::string_view user_sid, std::string_view group_sid,
                                   const platform::testing::ProgramAsOptions& options,
                                   std::string_view command, std::string_view payload = "") const {
    auto ran = platform::testing::RunProgramAs(
        user_sid, group_sid, options,
        {corvane::testing::BuiltProgram(CORVANE_TEST_CALL_PROGRAM), "--endpoint", endpoint_,
         "--command", std::string(command), "--service-registry", registry_dir_.path(),
         "--expected-executable", program_},
        payload);
    if (!ran) return base::Fail(ran.error());
    ProgramCall call{.exit_code = ran->exit_code, .answer = {}, .output = std::move(ran->output)};
    if (call.exit_code == corvane::testing::kTestCallAnswered) {
      Response answer;
      if (auto decoded = base::json::Strict(call.output, answer, kMaxAnswer); !decoded) {
        return base::Fail(decoded.error());
      }
      call.answer = std::move(answer);
    }
    return call;
  }

  // `n` connections that each start a request head and never finish it, held by the
  // corvane-test-call program acting as `user_sid`; its output names the connections the server
  // closed ("closed: 8").
  base::Result<platform::testing::ProgramOutcome> HoldUnfinishedHeadsAs(
      std::string_view user_sid, std::string_view group_sid, int n,
      const platform::testing::ProgramAsOptions& options = {}) const {
    return platform::testing::RunProgramAs(
        user_sid, group_sid, options,
        {corvane::testing::BuiltProgram(CORVANE_TEST_CALL_PROGRAM), "--endpoint", endpoint_,
         "--unfinished-heads", std::to_string(n)});
  }
  // Holds n connections that send nothing as the account, until `control` (a listening local
  // socket the program tells once all are open) is closed by the test.
  base::Result<platform::testing::ProgramOutcome> HoldIdleConnectionsAs(
      std::string_view user_sid, std::string_view group_sid, int n,
      const std::string& control) const {
    return platform::testing::RunProgramAs(
        user_sid, group_sid, {},
        {corvane::testing::BuiltProgram(CORVANE_TEST_CALL_PROGRAM), "--endpoint", endpoint_,
         "--idle-connections", std::to_string(n), "--control", control});
  }

 private:
  platform::testing::TempDir tmp_;
  platform::testing::TempDir registry_dir_;
  const std::string endpoint_ = tmp_.Join("agent.sock");
  platform::FileServiceRegistry registry_{registry_dir_.path()};
  std::string program_;
  std::unique_ptr<platform::LocalListener> listener_;
  base::CancelFunc cancel_;
  std::optional<base::Status> result_;
  std::thread thread_;
};

// Options with some fields set: Options([](ServeOptions& o) { o.idleTimeout = ...; }).
inline ServeOptions Options(const std::function<void(ServeOptions&)>& set) {
  ServeOptions options;
  set(options);
  return options;
}

// A handler that answers every command with ok and the command's name as data.
inline Response EchoCommand(const base::Context&, Request request) {
  return Response{
      .ok = true, .code = "", .message = "", .data = base::json::Value::String(request.command)};
}

}  // namespace corvane::ipc::testing
