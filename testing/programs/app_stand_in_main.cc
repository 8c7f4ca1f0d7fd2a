// corvane-app-stand-in: the desktop app as the approval broker meets it, for tests. Placed beside
// a copy of corvane under the app's file name, it starts that corvane as its broker
//   corvane broker --parent <own pid> --channel NAME
// in its own process group (so the broker shares its controlling terminal for the dialogs), prints
// "broker <pid>", then follows the test's lines on standard input:
//   await                 waits until the channel is served; prints "ready" (or "timeout")
//   call COMMAND PAYLOAD  one request on a fresh connection; prints "<status> <body>"
//   hold COMMAND PAYLOAD  writes one request and keeps the connection unread; prints "held"
//   close                 closes the held connection; prints "closed"
//   wait                  waits for the broker to end; prints "exit <code>"
// PAYLOAD is JSON text (the rest of the line). Ends at the end of its input.
//
//   corvane-app-stand-in --channel NAME [--broker-stderr PATH]
#include <fmt/format.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/secret_buffer.h"
#include "ipc/http_wire.h"
#include "platform/host_path.h"
#include "platform/local_endpoint.h"
#include "platform/local_socket.h"
#include "platform/process_handle.h"
#include "platform/process_query.h"
#include "platform/test_support.h"

namespace {

using namespace corvane;

constexpr auto kPatience = std::chrono::seconds(30);
constexpr size_t kMaxAnswer = 4 << 20;

std::string Envelope(std::string_view command, std::string_view payload) {
  return fmt::format(R"({{"version":1,"command":"{}","payload":{}}})", command,
                     payload.empty() ? "null" : payload);
}

// Writes one request on a fresh connection.
base::Result<std::unique_ptr<platform::LocalConnection>> Send(const std::string& endpoint,
                                                              std::string_view command,
                                                              std::string_view payload) {
  auto connection = platform::DialLocal(base::Context::Background(), endpoint);
  if (!connection) return base::Fail(connection.error());
  std::string body = Envelope(command, payload);
  if (auto s = ipc::wire::WriteRequest(**connection, "local", "/v1/command",
                                       base::SecretBuffer::Take(body));
      !s) {
    return base::Fail(s.error());
  }
  return std::move(*connection);
}

// One request on a fresh connection; the answer as "<status> <body>".
std::string Exchange(const std::string& endpoint, std::string_view command,
                     std::string_view payload) {
  auto connection = Send(endpoint, command, payload);
  if (!connection) return "error " + connection.error().message();
  ipc::wire::ResponseReader reader(**connection);
  auto status = reader.ReadHead();
  if (!status) return "error " + status.error().message();
  auto answer = reader.ReadBody(kMaxAnswer);
  if (!answer) return "error " + answer.error().message();
  return fmt::format("{} {}", *status, *answer);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string channel, broker_stderr;
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--channel") channel = args[i + 1];
    if (args[i] == "--broker-stderr") broker_stderr = args[i + 1];
  }
  if (channel.empty()) {
    std::cerr << "usage: corvane-app-stand-in --channel NAME [--broker-stderr PATH]\n";
    return 64;
  }
  auto own = platform::OwnExecutablePath();
  if (!own) return 1;
  const std::string corvane = platform::JoinPath(platform::PathDirName(*own), "corvane");
  const std::string endpoint = "\\\\.\\pipe\\" + channel;
  auto broker = platform::testing::StartInCallerGroup(
      corvane,
      {"broker", "--parent", std::to_string(platform::OwnProcessID()), "--channel", channel},
      broker_stderr);
  if (!broker) {
    std::cout << "error " << broker.error().message() << std::endl;
    return 1;
  }
  std::cout << "broker " << *broker << std::endl;

  std::unique_ptr<platform::LocalConnection> held;
  std::string line;
  while (std::getline(std::cin, line)) {
    const size_t space = line.find(' ');
    const std::string verb = line.substr(0, space);
    std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    const size_t split = rest.find(' ');
    const std::string command = rest.substr(0, split);
    const std::string payload = split == std::string::npos ? "" : rest.substr(split + 1);
    if (verb == "await") {
      const auto until = std::chrono::steady_clock::now() + kPatience;
      bool ready = false;
      while (!(ready = platform::LocalEndpointPresent(endpoint)) &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::cout << (ready ? "ready" : "timeout") << std::endl;
    } else if (verb == "call") {
      std::cout << Exchange(endpoint, command, payload) << std::endl;
    } else if (verb == "hold") {
      auto connection = Send(endpoint, command, payload);
      if (connection) {
        held = std::move(*connection);
        std::cout << "held" << std::endl;
      } else {
        std::cout << "error " << connection.error().message() << std::endl;
      }
    } else if (verb == "close") {
      if (held) (void)held->Close();
      held.reset();
      std::cout << "closed" << std::endl;
    } else if (verb == "wait") {
      auto code = platform::testing::AwaitExit(*broker);
      if (code) {
        std::cout << "exit " << *code << std::endl;
      } else {
        std::cout << "error " << code.error().message() << std::endl;
      }
    } else {
      std::cout << "error unknown line" << std::endl;
    }
  }
  return 0;
}
