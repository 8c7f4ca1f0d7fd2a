// The script driver: an appliance step that hands its whole deployment to a local program. The
// program gets one JSON document, the envelope, on standard input (target, TLS settings,
// credential, certificate, chain and key, run identifiers, the workflow's variables); its
// arguments hold no secret and its environment is the host's minimal one plus non-secret
// identifiers. It runs without a shell in its own folder, and everything it starts ends with it.
//
// The envelope bytes are the caller's secret: Encode answers them in a wiping buffer, and
// runRemoteScript zeroes its copy on every way out. The program's output reaches the caller only
// through the step's redactor.
//
// Threading: every function works on the caller's thread; the runner's cancellation (the step's
// context ending) may come from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/value.h"
#include "base/secret_buffer.h"
#include "platform/process.h"
#include "remote/certificate.h"
#include "remote/credential.h"
#include "remote/driver.h"
#include "remote/redactor.h"

namespace corvane::remote {

// The name of the driver in a step's `driver` input.
inline constexpr std::string_view kScriptDriver = "script";

// The bytes kept of each output stream of the program: the last 16 KiB.
inline constexpr size_t kScriptOutputLimit = 16384;

// The document written to the program's standard input (schema 1).
struct Envelope {
  std::string Driver{kScriptDriver};
  std::string TemplateID{};
  std::string TemplateVersion{};
  std::string RunID{};
  remote::Target Target{};
  const remote::Credential* Credential = nullptr;    // absent: no "credential" member
  const remote::Certificate* Certificate = nullptr;  // required
  base::json::Object Variables{};                    // written with sorted keys

  // One JSON object with the members in their fixed order, no white space and no final line
  // feed; secret values are written straight from their buffers into the answer, which is given
  // room for the key, certificate and chain before writing. Fails without a certificate.
  base::Result<base::SecretBuffer> Encode() const;
};

// The program's whole environment: the host's minimal environment for the service's temporary
// folder, then "CORVANE_" + the name in upper case + "=" + the value for each identifier in
// ascending name order, each value without its control characters (below U+0020 and U+007F).
std::vector<std::string> Environment(const std::map<std::string, std::string>& identifiers);

// Starts `path` without a shell, with `args`, the environment exactly `env`, the working folder
// the folder of `path` and `input` on standard input, and waits for it, the output streams going
// to the two sinks. Whatever the program started ends when it ends; when `ctx` ends first the
// program and all it started are killed. After either, the output streams get 2 s to close.
// `path` must pass safeio::TrustedProgram; the path it resolved is started, in its folder as a
// guarded walk holds it (platform/guarded_path.h).
// Answers the exit code; the errors (the code is then -1): "the program <path> was not run: "
// followed by the refusal of TrustedProgram (of identity safeio::ErrUntrustedProgram), "the
// program <path> was not run in <folder>: " followed by the refusal of the walk,
// "the program could not be started", "the program did not finish within the step timeout and
// was stopped with its child processes", and "the program failed: %s" for any other failure.
base::Result<int64_t> Run(const base::Context& ctx, const std::string& path,
                          const std::vector<std::string>& args,
                          const std::vector<std::string>& env, std::span<const uint8_t> input,
                          platform::CappedSink* stdout_sink, platform::CappedSink* stderr_sink);

// What the step knows about the run besides its inputs.
struct ScriptRun {
  std::string workflow_id{};
  std::string step_id{};
  std::string run_id{};  // empty when the run has none
  std::string template_id{};
  std::string template_version{};
  base::json::Object variables{};
};

// The script driver's part of the parsed step inputs.
struct ScriptSpec {
  remote::Target target{};
  std::string executable{};  // absolute and cleaned; checked by the caller
  std::vector<std::string> arguments{};
};

// What one program run answers: the step outputs and, when the program did not succeed, the
// failure record.
struct ScriptOutcome {
  int64_t exit_code = -1;  // -1 when the program could not be run to its end
  std::string stdout_text{};
  std::string stderr_text{};
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  bool redacted = false;  // the redactor replaced something in either output
  size_t withheld = 0;    // bytes of both outputs the redactor replaced unchecked (Scrub)
  // The failure's text (scrubbed); none when the program exited with 0.
  std::optional<std::string> failure{};
  // Whether the failure carries the program's exit code (it exited by itself with another code).
  bool failure_has_exit_code = false;
};

// Runs the step's program with the envelope of `credential` (may be null), `certificate` and
// `run`. The only error, "the deployment envelope could not be built", comes before anything is
// started; a failed or unsuccessful program is reported in the outcome.
base::Result<ScriptOutcome> runRemoteScript(const base::Context& ctx,
                                            const remote::Credential* credential,
                                            const remote::Certificate& certificate,
                                            const Redactor& redactor, const ScriptRun& run,
                                            const ScriptSpec& spec);

}  // namespace corvane::remote
