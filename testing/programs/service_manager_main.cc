// corvane-service-manager: the service manager of the tests as a program, for running the agent
// by hand without installing it. It plays systemd's part for one child: a notify socket whose
// reports it prints, a file service registry that names the child as the agent's service in the
// folder "services" beside the child's endpoint socket (where clients look for it on a host
// without systemd, so that their checks of the server pass; the folder must be root's alone), and
// Ctrl-C or SIGTERM passed on to the child as SIGTERM. Once the child reports READY=1 it prints the
// answer of the child's `status` command.
//
//   corvane-service-manager --scratch DIR -- /path/to/corvane run [options]
//
// The child's standard output and error go to service.out and service.err in the scratch folder
// and are copied to this program's as they grow. Exit: the child's exit code; 1 when
// the child could not be started or was killed; 2 for a usage error.
#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/json/bind.h"
#include "ipc/call.h"
#include "ipc/endpoint.h"
#include "platform/host_path.h"
#include "platform/local_socket.h"
#include "platform/process.h"
#include "platform/service_registry.h"
#include "platform/signals.h"
#include "platform/test_support.h"

namespace {

using namespace corvane;

constexpr std::string_view kUsage =
    "usage: corvane-service-manager --scratch DIR -- PROGRAM run [--data DIR] [--endpoint PATH]\n";

void Say(std::string_view text) { fmt::print(stderr, "service-manager: {}\n", text); }

// Copies what was appended to a file since the last call to a stream of this program.
class Follower {
 public:
  Follower(std::string path, std::FILE* to) : path_(std::move(path)), to_(to) {}
  void Copy() {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return;
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string chunk(std::istreambuf_iterator<char>(in), {});
    offset_ += chunk.size();
    std::fwrite(chunk.data(), 1, chunk.size(), to_);
    std::fflush(to_);
  }

 private:
  std::string path_;
  std::FILE* to_;
  size_t offset_ = 0;
};

// The --endpoint of the child's arguments.
std::string EndpointOf(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--endpoint" && i + 1 < args.size()) return args[i + 1];
  }
  return "";
}

int Main(int argc, char** argv) {
  std::string scratch;
  int at = 1;
  for (; at < argc; ++at) {
    const std::string_view arg = argv[at];
    if (arg == "--") break;
    if (arg == "--scratch" && at + 1 < argc) {
      scratch = argv[++at];
    } else {
      fmt::print(stderr, "{}", kUsage);
      return 2;
    }
  }
  if (scratch.empty() || at + 2 >= argc) {
    fmt::print(stderr, "{}", kUsage);
    return 2;
  }
  const std::string program = argv[at + 1];
  const std::vector<std::string> args(argv + at + 2, argv + argc);
  const std::string endpoint = EndpointOf(args);

  // Before any thread starts: Ctrl-C and SIGTERM wait for the waiter below.
  if (auto held = platform::HoldTerminationRequests(); !held) {
    Say(held.error().message());
    return 1;
  }
  auto socket = platform::LocalEndpointPath(endpoint.empty() ? ipc::kDefaultEndpoint
                                                             : std::string_view(endpoint));
  if (!socket) {
    Say(socket.error().message());
    return 2;
  }
  const std::string services_dir = platform::PathDirName(*socket) + "/services";
  for (const std::string& dir : {scratch, services_dir}) {
    std::error_code made;
    std::filesystem::create_directories(dir, made);
    if (made) {
      Say(fmt::format("{}: {}", dir, made.message()));
      return 1;
    }
  }
  auto notify = platform::testing::DatagramReceiver::Bind(scratch + "/notify");
  if (!notify) {
    Say(notify.error().message());
    return 1;
  }

  auto child = platform::Process::Start({.program = program,
                                         .args = args,
                                         .env = {"NOTIFY_SOCKET=" + notify->path()},
                                         .working_directory = {},
                                         .stdout_path = scratch + "/service.out",
                                         .stderr_path = scratch + "/service.err"});
  if (!child) {
    Say(child.error().message());
    return 1;
  }
  Say(fmt::format("started {} as process {}", program, child->pid()));
  if (auto named = platform::testing::WriteFile(
          services_dir + "/CorvaneAgent.json",
          fmt::format(R"({{"pid":{},"binary_path":"{} run","start_name":"LocalSystem",)"
                      R"("restart":"on-failure","restart_sec":60}})",
                      child->pid(), program));
      !named) {
    Say(named.error().message());
  }

  Follower out(scratch + "/service.out", stdout);
  Follower err(scratch + "/service.err", stderr);
  std::atomic<bool> stop = false;
  std::thread([&stop] {
    if (platform::WaitForTerminationRequest()) stop = true;
  }).detach();

  bool asked_status = false;
  bool terminated = false;
  while (true) {
    auto ended = child->WaitFor(base::Duration(100'000'000));
    out.Copy();
    err.Copy();
    for (auto report = notify->Receive(0); report && *report; report = notify->Receive(0)) {
      std::string text = **report;
      for (auto& c : text) {
        if (c == '\n') c = ' ';
      }
      Say("notify: " + text);
      if (!asked_status && (**report).find("READY=1") != std::string::npos && !endpoint.empty()) {
        asked_status = true;
        // The registry a client finds beside the socket, as every client of the agent does.
        auto answer =
            ipc::Call(base::Context::Background(), endpoint, "status", base::SecretBuffer(),
                      {.services = nullptr, .expected_executable = program});
        if (answer) {
          fmt::print(stderr, "service-manager: status answer: {}\n", base::json::Marshal(*answer));
        } else {
          Say("status failed: " + answer.error().message());
        }
      }
    }
    if (!ended) {
      Say(ended.error().message());
      return 1;
    }
    if (*ended) {
      const platform::ExitStatus& status = **ended;
      Say(status.exited ? fmt::format("the service exited with code {}", status.code)
                        : fmt::format("the service was ended by signal {}", status.signal));
      return status.exited ? status.code : 1;
    }
    if (stop && !terminated) {
      terminated = true;
      Say("stopping the service (SIGTERM)");
      if (auto sent = child->Terminate(); !sent) Say(sent.error().message());
    }
  }
}

}  // namespace

int main(int argc, char** argv) { return Main(argc, argv); }
