/*
 * Makes an issued certificate take effect by running a configured program, checking and reloading
 * a web server, or restarting a service. A program step fills placeholders into its arguments,
 * resolves the command and runs it under a time limit with its output captured. The web server
 * path derives two such steps from one installation and hands them to its runner in turn. A failed
 * run travels as an error with a HookError payload, which can be put under a new message while
 * keeping its exit code and output. Service restarts start no program here and report plain texts.
 */
#include "deploy/installation.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/utf8.h"
#include "platform/guarded_path.h"
#include "platform/host_path.h"
#include "platform/system_directory.h"
#include "safeio/trusted_program.h"

namespace corvane::deploy {
namespace {

constexpr std::string_view kHookFailed =
    "local installation program failed or timed out; certificate retained";
// With a step limit of 30 seconds this allows about 60 polls, shared by the stop and the start.
const base::Duration kServicePoll = base::kMillisecond * 500;

// The result includes the dot: "Deploy.PS1" gives ".ps1". Searching only the base name keeps a dot
// in a folder name from counting.
std::string LowerExtension(std::string_view path) {
  const std::string_view base = platform::PathBaseName(path);
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(base.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

base::Duration StepLimit(const config::Installation& installation) {
  return base::kSecond * installation.timeout_seconds;
}

// Polls until the service reaches `want`; false when a query fails or the context ends first.
bool WaitForState(const base::Context& ctx, platform::ServiceControl& services,
                  std::string_view name, platform::ServiceControlState want, base::Clock& clock) {
  // The state is queried before the first sleep, so a service already in the wanted state costs no
  // delay. Any other state is simply polled again until the context ends.
  while (true) {
    auto state = services.Query(name);
    if (!state) return false;
    if (*state == want) return true;
    if (!clock.Sleep(ctx, kServicePoll)) return false;
  }
}

}  // namespace

base::Error hookError(HookError payload) {
  // Copied before the payload is moved: the payload keeps its own Message, and the order in which
  // the call's arguments are evaluated is not fixed.
  std::string message = payload.Message;
  return base::Error::WithPayload(std::move(message), std::move(payload));
}

// Returns the full size even when the sink drops older bytes, so a writer never sees a short
// write.
size_t tailWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  sink_.Write(bytes);
  return bytes.size();
}

std::pair<std::string, bool> tailWriter::result() {
  std::lock_guard lock(mu_);
  // Keeping only the tail can cut a multi-byte character at its start, which is why the text is
  // repaired here.
  return {base::ToValidUTF8(sink_.data()), sink_.dropped() > 0};
}

// With {A} set to "{B}" and {B} set to "x", "{A}-{B}" becomes "{B}-x": the index moves past the
// placeholder in the argument, and the inserted text is not looked at again. An unknown
// placeholder is copied as it stands.
std::string substitutePlaceholders(std::string_view argument, const Placeholders& values) {
  std::string out;
  size_t i = 0;
  while (i < argument.size()) {
    // The longest placeholder that starts here wins, so overlapping names cannot depend on order.
    const Placeholders::value_type* match = nullptr;
    if (argument[i] == '{') {
      for (const auto& entry : values) {
        // An empty name would match without advancing the index, and the loop would never end.
        // Names that do not begin with a brace are never found.
        if (!entry.first.empty() && argument.substr(i).starts_with(entry.first) &&
            (match == nullptr || entry.first.size() > match->first.size())) {
          match = &entry;
        }
      }
    }
    if (match != nullptr) {
      out += match->second;
      i += match->first.size();
    } else {
      out += argument[i++];
    }
  }
  return out;
}

base::Result<HookCommand> hookCommand(std::string_view program,
                                      const std::vector<std::string>& args) {
  HookCommand command;
  // A filled command.program marks the script case for the code further down; for a direct program
  // it stays empty until the file is resolved.
  if (LowerExtension(program) == ".ps1") {
    auto powershell = platform::WindowsPowerShellPath();
    if (!powershell) return base::Fail(powershell.error());
    command.program = std::move(*powershell);
  } else if (!platform::IsProgramFile(program)) {
    // This host's form of a Windows program file: an absolute path to an executable regular file.
    return base::Fail("unsupported installation executable");
  }
  // The service runs the program with its own rights: one that another account could replace
  // or lead elsewhere is that account's way to them.
  auto file = safeio::TrustedProgram(program);
  if (!file) {
    const std::string name = fmt::format("installation program {}", program);
    // The refusal is wrapped rather than replaced, so that reloadWebServer can still recognise it
    // by its identity.
    if (file.error().Is(safeio::ErrUntrustedProgram)) {
      return base::Fail(file.error().Wrap(name + " was not run"));
    }
    return base::Fail(safeio::UnavailableProgram(name, program, file.error(), ""));
  }
  command.file = std::move(*file);
  if (command.program.empty()) {
    command.program = command.file;
    command.args = args;
  } else {
    // The script's own arguments must come after the file, since PowerShell hands everything
    // behind -File and its path to the script.
    command.args = {"-NoLogo", "-NoProfile", "-NonInteractive", "-File", command.file};
    command.args.insert(command.args.end(), args.begin(), args.end());
  }
  return command;
}

base::Status runHook(const base::Context& ctx, const config::Installation& installation,
                     const Placeholders& values) {
  std::vector<std::string> args;
  args.reserve(installation.arguments.size());
  for (const std::string& a : installation.arguments) {
    // Each argument is filled separately, so a value containing spaces stays within one element.
    args.push_back(substitutePlaceholders(a, values));
  }
  auto command = hookCommand(installation.program, args);
  if (!command) return base::Fail(command.error());
  // The program's folder, held so that the program starts in it whatever is renamed meanwhile.
  const std::string directory = platform::PathDirName(command->file);
  auto folder = platform::OpenWorkingFolder(directory);
  // Only an unsafe path returns here, with the reason in a plain error. Any other folder error
  // goes on and becomes a HookError without an exit code.
  if (!folder && folder.error().Is(platform::kErrUnsafePath)) {
    return base::Fail(folder.error().Wrap(
        fmt::format("installation program {} was not run in {}", installation.program, directory)));
  }
  // The limit starts only now, so resolving the program and opening its folder do not use it up.
  auto [step_ctx, cancel] = base::WithTimeout(ctx, StepLimit(installation));
  tailWriter output(kHookOutputLimit);
  // A folder that cannot be entered fails as a program that could not be started.
  auto run = folder ? platform::RunProgram(step_ctx, {.program = command->program,
                                                      .args = command->args,
                                                      .env = platform::OwnEnvironment(),
                                                      .working_folder = &*folder,
                                                      .stdout_sink = output.sink(),
                                                      .stderr_sink = output.sink(),
                                                      .grace = base::kSecond * 2})
                    : base::Result<platform::RunResult>(base::Fail(folder.error()));
  cancel();
  HookError failure;
  failure.Message = std::string(kHookFailed);
  failure.Kind = installation.kind;
  if (run) {
    // A killed program counts as failed even if it reports exit code 0.
    if (!run->killed && run->status.exited && run->status.code == 0) return base::Ok();
    // A program that exits with 3 gives ExitCode 3 and a killed one gives 1. ExitCode stays empty
    // when the program never started or ended without exiting by itself.
    if (run->killed) {
      failure.ExitCode = 1;
    } else if (run->status.exited) {
      failure.ExitCode = run->status.code;
    }
  }
  auto [text, truncated] = output.result();
  failure.Output = std::move(text);
  failure.Truncated = truncated;
  return base::Fail(hookError(std::move(failure)));
}

std::pair<config::Installation, config::Installation> webCommands(
    const config::Installation& installation, std::string_view platform) {
  // Both steps are full copies, so each keeps the program, kind and timeout_seconds. With runHook
  // as the runner, each therefore gets the whole limit: 30 seconds configured can mean about 60 in
  // all.
  config::Installation check = installation;
  config::Installation reload = installation;
  const std::string& root = installation.server_root;
  const std::string& conf = installation.config_file;
  // Every kind other than "nginx" gets Apache's arguments.
  if (installation.kind == "nginx") {
    check.arguments = {"-p", root, "-c", conf, "-t"};
    reload.arguments = {"-p", root, "-c", conf, "-s", "reload"};
  } else if (platform == "windows") {
    check.arguments = {"-d", root, "-f", conf, "-n", installation.service, "-t"};
    reload.arguments = {"-d", root, "-f", conf, "-n", installation.service, "-k", "restart"};
  } else {
    check.arguments = {"-d", root, "-f", conf, "-t"};
    reload.arguments = {"-d", root, "-f", conf, "-k", "graceful"};
  }
  return {std::move(check), std::move(reload)};
}

std::string_view webCommandPlatform() {
  // Apache's "-n <service>" exists only in its Windows build; this host's apache2 refuses it.
  return "linux";
}

base::Status reloadWebServer(const base::Context& ctx, const config::Installation& installation,
                             const HookRunner& runner) {
  auto [check, reload] = webCommands(installation, webCommandPlatform());
  // The placeholder map is empty, so braces in the server root or configuration path reach the
  // server unchanged.
  if (auto ok = runner(ctx, check, {}); !ok) {
    // A program that was not run has no output; its refusal says why.
    if (ok.error().Is(safeio::ErrUntrustedProgram)) return ok;
    return base::Fail(withHookOutput(
        fmt::format("{} configuration check failed; reload was not attempted", installation.kind),
        ok.error()));
  }
  if (auto ok = runner(ctx, reload, {}); !ok) {
    return base::Fail(withHookOutput(
        fmt::format("{} reload failed; issued certificate retained for installation retry",
                    installation.kind),
        ok.error()));
  }
  return base::Ok();
}

base::Error withHookOutput(std::string message, const base::Error& error) {
  if (const HookError* hook = error.As<HookError>()) {
    // The error is const, so its payload is copied. Going through hookError again keeps the
    // payload's Message and the error's own text the same.
    HookError copy = *hook;
    copy.Message = std::move(message);
    return hookError(std::move(copy));
  }
  return base::Error(std::move(message));
}

base::Status restartService(const base::Context& ctx, const config::Installation& installation,
                            platform::ServiceControl& services, base::Clock& clock) {
  // One limit covers both waits: of 60 seconds, a stop that takes 45 leaves 15 for the start. The
  // service calls do not receive the context, so the limit takes effect in the sleeps between
  // polls.
  auto [step_ctx, cancel] = base::WithTimeout(ctx, StepLimit(installation));
  const std::string& name = installation.service;
  // Ends the step's context on each failure path, as the last lines do on success.
  auto fail = [&cancel](std::string_view text) {
    cancel();
    return base::Fail(std::string(text));
  };
  auto state = services.Query(name);
  if (!state) return fail("cannot read Windows service status");
  // A service already stopping is not told to stop again, but the wait below still applies to it,
  // because the start must not come before it has stopped.
  if (*state != platform::ServiceControlState::kStopped &&
      *state != platform::ServiceControlState::kStopPending) {
    if (!services.Stop(name)) return fail("Windows service could not stop; check dependent services");
  }
  if (!WaitForState(step_ctx, services, name, platform::ServiceControlState::kStopped, clock)) {
    return fail("Windows service stop timed out");
  }
  if (!services.Start(name)) return fail("Windows service could not start; certificate retained");
  if (!WaitForState(step_ctx, services, name, platform::ServiceControlState::kRunning, clock)) {
    return fail("Windows service did not reach running state");
  }
  cancel();
  return base::Ok();
}

base::Status restartService(const base::Context& ctx, const config::Installation& installation) {
  auto services = platform::SystemServiceControl();
  return restartService(ctx, installation, *services, base::SystemClock());
}

}  // namespace corvane::deploy
