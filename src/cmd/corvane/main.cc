// The executable's entry: `corvane run` runs the agent as the host's service. The hidden PKCS#12
// decoder mode is tested before anything else, so in that mode no option is parsed, nothing is
// logged and no service state is touched.
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <thread>

#include "base/build_settings.h"
#include "base/context.h"
#include "daemon/host.h"
#include "daemon/service.h"
#include "discovery/pkcs12.h"
#include "ipc/endpoint.h"
#include "platform/signals.h"

namespace {

using namespace corvane;

constexpr std::string_view kUsage = "usage: corvane run [--data DIRECTORY] [--endpoint ENDPOINT]\n";

// `corvane run`: the options, then the service until it stops.
int Run(int argc, char** argv) {
  auto data = daemon::DefaultData();
  std::string endpoint(ipc::kDefaultEndpoint);
  for (int i = 2; i < argc; ++i) {
    std::string_view name = argv[i];
    std::string_view value;
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    }
    if (name != "--data" && name != "--endpoint") {
      fmt::print(stderr, "corvane run: unknown argument {}\n{}", name, kUsage);
      return 2;
    }
    if (value.empty()) {
      fmt::print(stderr, "corvane run: {} needs a value\n{}", name, kUsage);
      return 2;
    }
    if (name == "--data") {
      data = std::string(value);
    } else {
      endpoint = std::string(value);
    }
  }
  if (!data) {
    fmt::print(stderr, "corvane run: {}\n", data.error().message());
    return 1;
  }

  // Before any other thread starts, so that only the waiter below takes the stop signals.
  if (auto held = platform::HoldTerminationRequests(); !held) {
    fmt::print(stderr, "corvane run: {}\n", held.error().message());
    return 1;
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Ends the run context on Ctrl-C or the manager's SIGTERM. It blocks for the life of the
  // process when no signal comes, so it is left behind at exit rather than joined.
  std::thread([cancel = cancel] {
    if (platform::WaitForTerminationRequest()) cancel();
  }).detach();

  auto code = daemon::Service(ctx, *data, endpoint, build::kAgentVersion);
  if (!code) {
    fmt::print(stderr, "corvane run: {}\n", code.error().message());
    return 1;
  }
  return *code;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto code = corvane::discovery::RunPKCS12DecoderEntry(argc, argv)) return *code;
  if (argc >= 2 && std::string_view(argv[1]) == "run") return Run(argc, argv);
  fmt::print(stderr, "{}", kUsage);
  return 2;
}
