// Installation steps that make a written certificate take effect: installation programs run with
// placeholders and a bounded output tail, nginx and Apache configuration checks followed by a
// reload, and service restarts through the host's service control.
//
// Stateless; each call runs on its caller's thread and may run beside calls for other steps.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "platform/process.h"
#include "platform/service_control.h"

namespace corvane::deploy {

// The output tail kept of an installation program.
inline constexpr size_t kHookOutputLimit = 16384;

// The payload of a failed installation program (base::Error::As<HookError>()). The error's own
// message is Message.
struct HookError {
  std::string Message;
  std::string Plan;  // the plan's id; filled in by the pipeline
  std::string Kind;  // the installation step's kind
  std::optional<int> ExitCode;
  std::string Output;  // the last bytes of standard output and error together, valid UTF-8
  bool Truncated = false;
};

// A HookError as an error value.
base::Error hookError(HookError payload);

// The capture of one program run: standard output and standard error together, of which the last
// `limit` bytes are kept. Writes never fail and never block the program. One lock serialises the
// writes and the final read.
class tailWriter {
 public:
  explicit tailWriter(size_t limit) : sink_(limit, platform::CappedSink::Keep::kTail) {}
  // Reports every byte as written.
  size_t Write(std::string_view bytes);
  // The kept bytes with each invalid UTF-8 run replaced by U+FFFD, and whether bytes were dropped.
  std::pair<std::string, bool> result();
  // The sink that RunProgram writes into; used only while the writer's owner runs the program.
  platform::CappedSink* sink() { return &sink_; }

 private:
  std::mutex mu_;
  platform::CappedSink sink_;  // guarded by mu_
};

// Placeholder text ("{CertThumbprint}") → its value.
using Placeholders = std::map<std::string, std::string, std::less<>>;

// Runs one installation program; also the shape of the program runners that reloadWebServer and
// the keystore delivery take.
using HookRunner = std::function<base::Status(const base::Context&, const config::Installation&,
                                              const Placeholders&)>;
// Restarts one service step.
using ServiceRestarter =
    std::function<base::Status(const base::Context&, const config::Installation&)>;

// `argument` with each placeholder occurrence replaced by its value in one pass from left to
// right; replaced text is never scanned again.
std::string substitutePlaceholders(std::string_view argument, const Placeholders& values);

// What an installation step starts.
struct HookCommand {
  std::string program;
  std::vector<std::string> args;
  // The file the configuration named (the program itself, or the script PowerShell runs) as the
  // trusted-program check resolved it: the path that is started, in whose folder it runs.
  std::string file;
};

// The command for the program path `program`: a ".ps1" script (any letter case) runs in Windows
// PowerShell of the system directory with "-NoLogo", "-NoProfile", "-NonInteractive", "-File",
// the script and `args`; a host program file runs as it is; anything else is "unsupported
// installation executable". The program or script must pass safeio::TrustedProgram, which it
// names resolved: a refusal is "installation program <program> was not run: " followed by the
// refusal (of identity safeio::ErrUntrustedProgram), a path it cannot resolve "installation
// program <program> is unavailable".
base::Result<HookCommand> hookCommand(std::string_view program,
                                      const std::vector<std::string>& args);

// Runs the program of `installation` with its arguments' placeholders filled from `values`,
// killed after its timeout_seconds (exit code 1), in the folder of the program (or script) that
// a guarded walk holds; where another account controls that walk and could not work in the folder
// itself, "installation program <program> was not run in <folder>: " followed by the refusal.
// Failures of the run are HookError values with the message "local installation program failed
// or timed out; certificate retained"; a command that cannot be chosen is a plain error.
base::Status runHook(const base::Context& ctx, const config::Installation& installation,
                     const Placeholders& values);

// The configuration check and the reload of an nginx or Apache step for `platform` ("windows"
// gives Apache's "-n <service>" form and "-k restart"; any other the "-k graceful" form).
std::pair<config::Installation, config::Installation> webCommands(
    const config::Installation& installation, std::string_view platform);

// The platform word this host's web-server commands are built for.
std::string_view webCommandPlatform();

// Checks the server's configuration and reloads it through `runner`; a failed check runs no
// reload. Errors keep the runner's HookError fields under "<kind> configuration check failed;
// reload was not attempted" or "<kind> reload failed; issued certificate retained for
// installation retry".
base::Status reloadWebServer(const base::Context& ctx, const config::Installation& installation,
                             const HookRunner& runner);

// A copy of the HookError inside `error` under `message`, or a plain error with `message` (the
// cause dropped) when there is none.
base::Error withHookOutput(std::string message, const base::Error& error);

// Stops (unless stopped or stopping) and starts the step's service, waiting for each state with
// polls every 500 ms of `clock`, all within the step's timeout_seconds. Plain errors with fixed
// texts.
base::Status restartService(const base::Context& ctx, const config::Installation& installation,
                            platform::ServiceControl& services, base::Clock& clock);
// The same on the host's service control and clock.
base::Status restartService(const base::Context& ctx, const config::Installation& installation);

}  // namespace corvane::deploy
