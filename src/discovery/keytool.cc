// jksCertificates: the keystore is read by Java keytool, never parsed by the service. Keytool gets
// the file the service opened and checked as its standard input ("-keystore /dev/stdin"): given
// the path, it would follow whatever link another account put there after the check. The password
// goes to keytool through its environment, never its command line, where any account could read
// it; keytool's standard error may echo what it was given, so it is captured only to be dropped.
#include <fmt/format.h>

#include "base/build_settings.h"
#include "certificates/parse.h"
#include "discovery/internal.h"
#include "platform/host_path.h"
#include "platform/process.h"
#include "safeio/trusted_program.h"

namespace corvane::discovery {
namespace {

using certificates::Certificate;

constexpr std::string_view kPasswordVariable = "CORVANE_MONITOR_JKS_PASSWORD";
constexpr size_t kMaxKeytoolOutput = 1048576;
constexpr size_t kMaxKeytoolErrors = 16384;

// Keytool stopped, or not started, for want of time: its own limit, or the end of the caller's
// context, whose error the failure then carries under the same text, so the caller can tell that
// its own end stopped the read.
base::Error KeytoolTimedOut(const base::Context& ctx) {
  constexpr std::string_view kText = "Java keytool timed out";
  if (!ctx.Done()) return base::Error(std::string(kText));
  return base::Error::Wrapping(std::string(kText), ctx.Err().error());
}

bool IsPasswordEntry(std::string_view entry) {
  return entry.size() > kPasswordVariable.size() && entry.starts_with(kPasswordVariable) &&
         entry[kPasswordVariable.size()] == '=';
}

}  // namespace

base::Result<std::vector<Certificate>> jksCertificates(const base::Context& ctx,
                                                       const base::SecretBuffer& password,
                                                       const config::FileMonitor& monitor,
                                                       const platform::File& keystore,
                                                       const ProbeOptions& options) {
  if (password.empty()) return certificateFailure("Java keystore password is not configured");
  auto program = safeio::TrustedProgram(monitor.keytool);
  if (!program) {
    if (program.error().Is(safeio::ErrUntrustedProgram)) {
      return base::Fail(fmt::format("Java keytool was not run: {}", program.error().message()));
    }
    return certificateFailure(safeio::UnavailableProgram("Java keytool", monitor.keytool,
                                                         program.error(), build::kKeytoolPackage));
  }

  if (ctx.Done()) return base::Fail(KeytoolTimedOut(ctx));
  limitedBuffer output(kMaxKeytoolOutput);
  limitedBuffer errors(kMaxKeytoolErrors);
  platform::RunOptions run_options{
      .program = *program,
      .args = {"-exportcert", "-rfc", "-alias", monitor.alias, "-keystore", "/dev/stdin",
               "-storepass:env", std::string(kPasswordVariable)},
      .env = platform::OwnEnvironment(),
      // Its own folder, which no other account controls, rather than the keystore's, which may
      // be an account's: nothing there is for keytool to find.
      .working_directory = platform::PathDirName(*program),
      .input_file = &keystore,
      .stdout_sink = &output,
      .stderr_sink = &errors,
      .grace = options.kill_grace};
  // The service's own value of the variable, if any, gives way to the monitor's password, which
  // is built in place so that no stray copy of it is left to wipe.
  std::erase_if(run_options.env, [](std::string& e) {
    if (!IsPasswordEntry(e)) return false;
    base::CleanseString(e);
    return true;
  });
  std::string& secret = run_options.env.emplace_back();
  secret.reserve(kPasswordVariable.size() + 1 + password.size());
  secret.append(kPasswordVariable).append("=").append(password.view());

  auto [limited, release] = base::WithTimeout(ctx, options.keytool_limit);
  auto run = platform::RunProgram(limited, run_options);
  const bool ended = limited.Done();
  release();
  for (std::string& e : run_options.env) {
    if (IsPasswordEntry(e)) base::CleanseString(e);
  }
  if (run && (run->killed || ended)) return base::Fail(KeytoolTimedOut(ctx));
  if (!run || !run->status.exited || run->status.code != 0) {
    return certificateFailure("Java keytool could not read the configured alias or password");
  }
  return certificates::Parse(output.data());
}

}  // namespace corvane::discovery
