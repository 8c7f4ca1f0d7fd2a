// corvane-test-call: one call on the local command channel, for tests that call as another
// account. They start it freshly as that account instead of forking themselves, since a fork of
// a test that runs a server may inherit a lock held by one of its threads.
//
//   corvane-test-call --endpoint PATH --command NAME [--service-registry DIR]
//                     [--expected-executable PATH] < payload
//   corvane-test-call --endpoint PATH --unfinished-heads N
//   corvane-test-call --endpoint PATH --idle-connections N --control PATH
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json/bind.h"
#include "base/secret_buffer.h"
#include "ipc/call.h"
#include "platform/connection_poller.h"
#include "platform/local_socket.h"
#include "platform/service_registry.h"
#include "testing/programs/test_call.h"

namespace {

using namespace corvane;
using namespace corvane::testing;

constexpr std::string_view kHelp = R"(usage: corvane-test-call --endpoint PATH --command NAME
                         [--service-registry DIR] [--expected-executable PATH] < PAYLOAD
       corvane-test-call --endpoint PATH --unfinished-heads N
       corvane-test-call --endpoint PATH --idle-connections N --control PATH

Runs one command at the agent serving PATH, with the JSON text read from standard input as its
parameters (none when the input is empty), and prints what came back on standard output.

With --unfinished-heads, opens N connections to PATH instead, without checking the server, and
writes the start of a request head on each, as a caller that never finishes would. Once the
server has closed the first of them, prints "closed:" and the numbers (from 0) of those it has
closed by then, and exits with 0.

With --idle-connections, opens N connections to PATH and sends nothing on them; once all are open
it writes one byte to the local socket --control and holds them until that socket is closed, then
exits with 0.

  --service-registry DIR      the file service registry that names the agent's service
                              (default: the host's service manager)
  --expected-executable PATH  the executable the agent must run (default: corvane beside this
                              program)

Exit codes:
  0   an answer arrived, ok or not: it is printed as one line of JSON
  1   local agent unavailable or identity verification failed
  2   local agent rejected request
  3   invalid local response
  4   request too large
  5   any other error of the client
  64  bad arguments, or a standard input that could not be read
Codes 1 to 5 print "error: <message>".
)";

int Usage(std::string_view problem) {
  fmt::print(stderr, "corvane-test-call: {}\n{}", problem, kHelp);
  return kTestCallUsage;
}

using Connections = std::vector<std::unique_ptr<platform::LocalConnection>>;

// Opens `count` (1 to 1000, the value of `option`) connections to `endpoint`; an exit code when
// that fails.
std::expected<Connections, int> OpenConnections(const std::string& endpoint,
                                                std::string_view count, std::string_view option) {
  int n = 0;
  const auto [end, parsed] = std::from_chars(count.data(), count.data() + count.size(), n);
  if (parsed != std::errc() || end != count.data() + count.size() || n < 1 || n > 1000) {
    return std::unexpected(Usage(fmt::format("{} needs a number from 1 to 1000", option)));
  }
  Connections connections;
  for (int i = 0; i < n; ++i) {
    auto connection = platform::DialLocal(base::Context::Background(), endpoint);
    if (!connection) {
      fmt::print("error: {}\n", connection.error().message());
      return std::unexpected(kTestCallUnavailable);
    }
    connections.push_back(std::move(*connection));
  }
  return connections;
}

// Connections that each start a request head and never finish it: which of them the server has
// closed once it closed the first.
int HoldUnfinishedHeads(const std::string& endpoint, std::string_view count) {
  auto opened = OpenConnections(endpoint, count, "--unfinished-heads");
  if (!opened) return opened.error();
  Connections& connections = *opened;
  const int n = static_cast<int>(connections.size());
  // A server that closed a connection early makes the write fail; that is seen below.
  for (auto& connection : connections) (void)connection->Write("POST");
  // Wait for the first connection the server ends (or answers): callers are identified on
  // threads of their own, so which one it closes is not fixed.
  auto poller = platform::ConnectionPoller::Create();
  if (!poller) {
    fmt::print("error: {}\n", poller.error().message());
    return kTestCallOtherError;
  }
  std::vector<platform::PollWatch> watches;
  for (auto& connection : connections) {
    watches.push_back({.target = platform::ConnectionPoller::Target(*connection),
                       .interest = platform::PollInterest::kReadable,
                       .ready = false});
  }
  if (auto waited = (*poller)->Wait(watches, std::nullopt); !waited) {
    fmt::print("error: {}\n", waited.error().message());
    return kTestCallOtherError;
  }
  char chunk[256];
  std::string closed;
  for (int i = 0; i < n; ++i) {
    platform::LocalConnection& connection = *connections[static_cast<size_t>(i)];
    connection.SetReadDeadline(std::chrono::steady_clock::now());
    auto read = connection.Read(chunk);
    const bool ended = read ? *read == 0 : !read.error().Is(platform::kErrTimeout);
    if (ended) closed += fmt::format(" {}", i);
  }
  fmt::print("closed:{}\n", closed);
  return kTestCallAnswered;
}

// Connections that never send a byte, held until the test closes the control connection.
int HoldIdleConnections(const std::string& endpoint, std::string_view count,
                        const std::string& control) {
  // Held open until this function returns.
  const auto opened = OpenConnections(endpoint, count, "--idle-connections");
  if (!opened) return opened.error();
  auto told = platform::DialLocal(base::Context::Background(), control);
  if (!told || !(*told)->Write("r")) {
    fmt::print("error: control socket {} unavailable\n", control);
    return kTestCallOtherError;
  }
  char byte = 0;
  while (true) {
    auto read = (*told)->Read({&byte, 1});
    if (!read || *read == 0) break;
  }
  return kTestCallAnswered;
}

int Main(int argc, char** argv) {
  std::string endpoint, command, registry, expected, unfinished, idle, control;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help") {
      fmt::print("{}", kHelp);
      return 0;
    }
    std::string* value = arg == "--endpoint"              ? &endpoint
                         : arg == "--command"             ? &command
                         : arg == "--service-registry"    ? &registry
                         : arg == "--expected-executable" ? &expected
                         : arg == "--unfinished-heads"    ? &unfinished
                         : arg == "--idle-connections"    ? &idle
                         : arg == "--control"             ? &control
                                                          : nullptr;
    if (value == nullptr) return Usage(fmt::format("unknown argument {}", arg));
    if (i + 1 == argc) return Usage(fmt::format("{} needs a value", arg));
    *value = argv[++i];
  }
  if (!endpoint.empty() && !unfinished.empty() && command.empty()) {
    return HoldUnfinishedHeads(endpoint, unfinished);
  }
  if (!endpoint.empty() && !idle.empty() && !control.empty() && command.empty()) {
    return HoldIdleConnections(endpoint, idle, control);
  }
  if (endpoint.empty() || command.empty()) return Usage("--endpoint and --command are needed");

  // One byte past the largest request is enough for the client to refuse it as too large.
  std::string text(ipc::MaxMessage + 1, '\0');
  const size_t read = std::fread(text.data(), 1, text.size(), stdin);
  if (std::ferror(stdin) != 0) return Usage("cannot read standard input");
  text.resize(read);
  const base::SecretBuffer payload = base::SecretBuffer::Take(text);

  const platform::FileServiceRegistry services(registry);
  const ipc::ServerCheck check{.services = registry.empty() ? nullptr : &services,
                               .expected_executable = expected};
  auto answer = ipc::Call(base::Context::Background(), endpoint, command, payload, check);
  if (answer) {
    fmt::print("{}\n", base::json::Marshal(*answer));
    return kTestCallAnswered;
  }
  fmt::print("error: {}\n", answer.error().message());
  if (answer.error().Is(ipc::kErrLocalAgentUnavailable)) return kTestCallUnavailable;
  if (answer.error().Is(ipc::kErrLocalRequestRejected)) return kTestCallRejected;
  if (answer.error().Is(ipc::kErrInvalidLocalResponse)) return kTestCallInvalidAnswer;
  if (answer.error().Is(ipc::kErrRequestTooLarge)) return kTestCallRequestTooLarge;
  return kTestCallOtherError;
}

}  // namespace

int main(int argc, char** argv) { return Main(argc, argv); }
