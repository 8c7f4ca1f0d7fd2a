/*
 * Takes one command line from raw words to an exit code. The decoder sees the words first, on the
 * untouched standard output; the rest runs on streams wrapped in VisibleOutput. RunCommand strips
 * the switches and options shared by the commands, settles the endpoint and data directory, and
 * then matches the command word. Commands that need no waiting return before the termination watch
 * starts; the later ones share its context, and a word that no branch claims goes to runPipe.
 */
#include "cmd/corvane/entry.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/build_settings.h"
#include "base/format.h"
#include "base/json/bind.h"
#include "cmd/corvane/flows.h"
#include "cmd/corvane/options.h"
#include "cmd/corvane/render.h"
#include "cmd/corvane/table.h"
#include "cmd/corvane/visible_output.h"
#include "daemon/host.h"
#include "daemon/service.h"
#include "discovery/pkcs12.h"
#include "ipc/endpoint.h"
#include "platform/local_socket.h"
#include "platform/signals.h"
#include "safeio/permissions.h"
#include "safeio/store.h"

namespace corvane::cli {
namespace {

constexpr std::string_view kDecoderArgument = "--internal-pkcs12-decoder-v1";

// Removes every word equal to `word`; whether there was one.
bool TakeSwitch(std::vector<std::string>& args, std::string_view word) {
  // std::remove moves the kept words to the front in their order, and erase cuts off the leftover
  // tail. For {"lock", "--json", "status"} the new end is index 2, leaving {"lock", "status"}.
  const auto end = std::remove(args.begin(), args.end(), word);
  const bool found = end != args.end();
  args.erase(end, args.end());
  return found;
}

// The decoder mode decides from the words alone, before anything else is looked at.
std::optional<int> RunDecoder(const std::vector<std::string>& args) {
  // "corvane" fills the program-name slot that args leaves out. The pointers refer to the strings
  // in args, which must stay unchanged until the decoder entry returns.
  std::vector<const char*> argv{"corvane"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  return discovery::RunPKCS12DecoderEntry(static_cast<int>(argv.size()), argv.data());
}

int Permissions(const std::vector<std::string>& args, const std::string& data, bool json,
                const Streams& io) {
  // args[0] is still the command word, so exactly one word may follow it.
  if (args.size() != 2 || (args[1] != "check" && args[1] != "restore")) {
    io.err << "permissions requires check or restore\n";
    return kExitUsage;
  }
  // The flag is true for restore and false for check; both yield the same kind of report.
  auto report = safeio::SettingsPermissions(data, args[1] == "restore");
  if (!report) {
    io.err << base::Visible(report.error().message()) << '\n';
    return kExitFailed;
  }
  if (json) {
    io.out << marshalPrinted(*report) << '\n';
  } else {
    io.out << fmt::format("Checked {} secret/config files; restored {}; {} need attention.\n",
                          report->Checked, report->Restored, report->Issues.size());
  }
  // Files that still need attention make the exit code kExitFailed even though the report was
  // printed, so a script can tell from the code alone.
  return report->Issues.empty() ? kExitOK : kExitFailed;
}

int Storage(const std::vector<std::string>& args, const std::string& data, const Streams& io) {
  if (args.size() != 2 || args[1] != "restore-flat") {
    io.err << "storage requires restore-flat\n";
    return kExitUsage;
  }
  if (auto restored = safeio::RestoreFlatState(data); !restored) {
    io.err << base::Visible(restored.error().message()) << '\n';
    return kExitFailed;
  }
  io.out << "Legacy storage layout restored\n";
  return kExitOK;
}

int Service(const base::Context& ctx, const std::vector<std::string>& args, const std::string& data,
            const std::string& endpoint, const Streams& io) {
  if (args.size() != 1) {
    io.err << "Unexpected run arguments\n";
    return kExitUsage;
  }
  auto code = daemon::Service(ctx, data, endpoint, build::kAgentVersion);
  if (!code) {
    io.err << base::Visible(code.error().message()) << '\n';
    return kExitFailed;
  }
  return *code;
}

// For a command not named here the default directory is never looked up, so a failing lookup
// cannot stop `version`, for example. broker is named although it refuses --data, which means it
// runs on the default directory.
bool NeedsDataDirectory(std::string_view command) {
  return command == "run" || command == "lock" || command == "unlock" || command == "broker" ||
         command == "storage" || command == "permissions";
}

// Everything after the decoder mode, writing to streams that show what they are given.
int RunCommand(std::vector<std::string> args, const Streams& io, const Connector& connect) {
  if (args.empty() || args[0] == "help" || args[0] == "--help") {
    io.out << usage();
    return kExitOK;
  }
  // The switches are taken out wherever they stand, before any word is matched by position.
  // `--json permissions check` thus leaves `permissions` at args[0] and `check` at args[1].
  const bool json = TakeSwitch(args, "--json");
  const bool from_stdin = TakeSwitch(args, "--stdin");
  auto endpoint = takeOptionalValue(args, "--endpoint");
  if (!endpoint) {
    io.err << base::Visible(endpoint.error().message()) << '\n';
    return kExitUsage;
  }
  // A relative socket path names a file in the folder the command was typed in, for the service
  // that listens on it and for every client that dials it.
  if (endpoint->found) {
    auto absolute = platform::AbsoluteLocalEndpoint(endpoint->value);
    if (!absolute) {
      io.err << base::Visible(absolute.error().message()) << '\n';
      return kExitUsage;
    }
    endpoint->value = std::move(*absolute);
  }
  auto data = takeOptionalValue(args, "--data");
  if (!data) {
    io.err << base::Visible(data.error().message()) << '\n';
    return kExitUsage;
  }
  // Removing the switches and options can leave nothing: `corvane --json` passes the first test
  // but has no command. Unlike a request for help, this prints the usage on the error stream and
  // exits with kExitUsage.
  if (args.empty()) {
    io.err << usage();
    return kExitUsage;
  }
  // This refers into args, so args must not be changed or moved from while command is in use.
  const std::string& command = args[0];
  if (command == "broker" && (endpoint->found || data->found)) {
    io.err << "broker does not accept --endpoint or --data overrides\n";
    return kExitUsage;
  }

  std::string data_dir = data->value;
  if (!data->found && NeedsDataDirectory(command)) {
    auto fallback = daemon::DefaultData();
    if (!fallback) {
      io.err << base::Visible(fallback.error().message()) << '\n';
      return kExitFailed;
    }
    data_dir = std::move(*fallback);
  }

  if (command == "version") {
    io.out << build::kAgentVersion << '\n';
    return kExitOK;
  }
  if (command == "permissions") return Permissions(args, data_dir, json, io);
  // The begin() + 1 is valid because args was found not empty above. Some commands below take args
  // with the command word, others take rest without it.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "lock" || command == "unlock") {
    return runConfigLock(command, rest, data_dir, json, io);
  }
  if (command == "storage") return Storage(args, data_dir, io);

  // From here on a run may wait: for the service, the broker's app or a console prompt. An
  // interrupt or a termination request cancels what it waits for.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancels the context on every return below. It is declared before watch, so watch is destroyed
  // first and the cancel follows.
  struct CancelOnExit {
    base::CancelFunc& cancel;
    ~CancelOnExit() { cancel(); }
  } cancel_on_exit{cancel};
  // The callback holds its own copy of cancel, so it does not depend on the local variable.
  auto watch = platform::WatchTerminationRequests([cancel = cancel] { cancel(); });
  if (!watch) {
    io.err << base::Visible(watch.error().message()) << '\n';
    return kExitFailed;
  }
  const std::string pipe = endpoint->found ? endpoint->value : std::string(ipc::kDefaultEndpoint);

  if (command == "broker") return runBroker(ctx, rest, pipe, data_dir, io);
  if (command == "run") return Service(ctx, args, data_dir, pipe, io);
  if (command == "hooks") {
    io.err << "post-renewal scripts are available on Linux only\n";
    return kExitUsage;
  }
  if (command == "tui") {
    io.err << (args.size() == 1 ? "the terminal interface is available on Linux only; use the "
                                  "Corvane Agent desktop app on Windows\n"
                                : "tui does not accept arguments\n");
    return kExitUsage;
  }
  // The commands handled above never ask connect for a call function; those below all share this
  // one.
  const CallFunction call = connect(pipe);
  // Only these subcommands have a flow of their own. Other words after `private-ca` or `workflows`
  // fall through to runPipe with args intact.
  if (args.size() >= 2) {
    const std::vector<std::string> after(args.begin() + 2, args.end());
    if (command == "private-ca" && (args[1] == "trust" || args[1] == "untrust")) {
      return trustPrivateCA(ctx, args[1] == "untrust", after, call, json, io);
    }
    if (command == "workflows" && args[1] == "create") {
      return createWorkflow(ctx, after, call, json, io);
    }
  }
  if (command == "assignments") return runAssignments(ctx, rest, call, json, io);
  return runPipe(ctx, args, json, from_stdin, io, call);
}

}  // namespace

int run(std::vector<std::string> args, const Streams& io) {
  return runWith(std::move(args), io, pipeCall);
}

int runWith(std::vector<std::string> args, const Streams& io, const Connector& connect) {
  // The decoder speaks its binary protocol on the process's own standard output; it never writes
  // to these streams.
  if (auto code = RunDecoder(args)) return *code;
  // The edges must be declared before the streams that point at them, so that they are also
  // destroyed after them. io.in is passed on unwrapped.
  VisibleOutput out_edge(io.out), err_edge(io.err);
  std::ostream out(&out_edge), err(&err_edge);
  return RunCommand(std::move(args), {io.in, out, err}, connect);
}

}  // namespace corvane::cli
