/*
 * Runs a local program as a deployment step. runRemoteScript encodes the envelope, builds the
 * environment, has Run start the program and wait, then wipes the envelope and scrubs the output
 * into a ScriptOutcome. Once the envelope is built, a failure travels inside the outcome, beside
 * whatever output was captured, and not as an error. Credential values and the private key do not
 * pass through the temporary strings built here, which is why two helpers write the members.
 */
#include "remote/script.h"

#include <fmt/format.h>

#include <utility>

#include "base/json/writer.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "platform/guarded_path.h"
#include "platform/host_path.h"
#include "remote/body.h"
#include "remote/wipe.h"
#include "safeio/trusted_program.h"

namespace corvane::remote {
namespace {

constexpr std::string_view kEnvelopeFailed = "the deployment envelope could not be built";
constexpr std::string_view kNotStarted = "the program could not be started";
constexpr std::string_view kTimedOut =
    "the program did not finish within the step timeout and was stopped with its child processes";

// Builds the member in an ordinary string that is not wiped, so it is for values that are not
// secret.
void Text(base::SecretBuffer& out, std::string_view key, std::string_view value) {
  std::string piece;
  base::json::AppendQuoted(piece, key);
  piece += ':';
  base::json::AppendQuoted(piece, value);
  out.Append(piece);
}

// Only the key passes through an ordinary string; the value is escaped from its own buffer into
// the wiping one.
void Secret(base::SecretBuffer& out, std::string_view key, std::span<const uint8_t> value) {
  std::string piece;
  base::json::AppendQuoted(piece, key);
  piece += ':';
  out.Append(piece);
  writeJSONString(out, value);
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

base::Result<base::SecretBuffer> Envelope::Encode() const {
  if (Certificate == nullptr) return base::Fail(std::string(kEnvelopeFailed));
  const remote::Certificate& c = *Certificate;
  base::SecretBuffer out;
  // Room for the PEM texts plus 4096 bytes for the other members, so that the buffer seldom has to
  // grow once it holds secrets. It is an estimate and no limit: escaping makes each line feed two
  // characters, and the variables are not counted.
  out.Reserve(c.PrivateKeyPEM.size() + c.CertificatePEM.size() + c.ChainPEM.size() + 4096);
  out.Append(std::string_view(R"({"schema":1,)"));
  Text(out, "driver", Driver);
  out.Append(std::string_view(R"(,"template":{)"));
  Text(out, "id", TemplateID);
  out.Append(std::string_view(","));
  Text(out, "version", TemplateVersion);
  out.Append(std::string_view("},"));
  Text(out, "run_id", RunID);
  out.Append(std::string_view(R"(,"target":{)"));
  Text(out, "host", Target.Host);
  // Doubled braces are fmt's way to write one: port 8443 gives ,"port":8443,"tls":{ and both
  // objects are closed further down.
  out.Append(fmt::format(R"(,"port":{},"tls":{{)", Target.Port));
  Text(out, "verify", Target.TLS.Verify);
  if (!Target.TLS.PinSHA256.empty()) {
    out.Append(std::string_view(","));
    Text(out, "pin_sha256", Target.TLS.PinSHA256);
  }
  if (!Target.TLS.CAFile.empty()) {
    out.Append(std::string_view(","));
    Text(out, "ca_file", Target.TLS.CAFile);
  }
  out.Append(std::string_view("}}"));
  if (Credential != nullptr) {
    out.Append(std::string_view(R"(,"credential":{)"));
    Text(out, "kind", Credential->Kind);
    // A kind other than username-password is written as a token.
    if (Credential->Kind == kUsernamePassword) {
      out.Append(std::string_view(","));
      Secret(out, "username", Credential->Username.span());
      out.Append(std::string_view(","));
      Secret(out, "password", Credential->Password.span());
    } else {
      out.Append(std::string_view(","));
      Secret(out, "token", Credential->Token.span());
    }
    out.Append(std::string_view("}"));
  }
  out.Append(std::string_view(R"(,"certificate":{"names":)"));
  // No names gives null and not an empty list, so a reader of the envelope must accept null as
  // well as an array.
  if (c.Names.empty()) {
    out.Append(std::string_view("null"));
  } else {
    std::string names = "[";
    for (size_t i = 0; i < c.Names.size(); ++i) {
      if (i > 0) names += ',';
      base::json::AppendQuoted(names, c.Names[i]);
    }
    names += ']';
    out.Append(names);
  }
  out.Append(std::string_view(","));
  Text(out, "fingerprint_sha256", c.FingerprintSHA256);
  out.Append(std::string_view(","));
  Text(out, "thumbprint_sha1", c.ThumbprintSHA1);
  out.Append(std::string_view(","));
  Text(out, "not_after", c.NotAfter.Format());
  out.Append(std::string_view(","));
  Secret(out, "certificate_pem", Bytes(c.CertificatePEM));
  out.Append(std::string_view(","));
  Secret(out, "chain_pem", Bytes(c.ChainPEM));
  out.Append(std::string_view(","));
  Secret(out, "private_key_pem", c.PrivateKeyPEM.span());
  out.Append(std::string_view(R"(},"variables":)"));
  // Sorted keys make the bytes independent of the order in which the variables were added.
  out.Append(base::json::Write(base::json::Value::MakeObject(Variables), {.sort_keys = true}));
  out.Append(std::string_view("}"));
  return out;
}

std::vector<std::string> Environment(const std::map<std::string, std::string>& identifiers) {
  std::vector<std::string> env = platform::MinimalEnvironment(platform::TempDirectory());
  for (const auto& [name, value] : identifiers) {
    std::string clean;
    for (char ch : value) {
      // The cast matters where char is signed: the UTF-8 byte 0xC3 would be -61, below 0x20, and
      // be dropped with the control characters.
      const auto b = static_cast<unsigned char>(ch);
      if (b >= 0x20 && b != 0x7f) clean += ch;
    }
    env.push_back("CORVANE_" + base::ToUpperASCII(name) + "=" + clean);
  }
  return env;
}

base::Result<int64_t> Run(const base::Context& ctx, const std::string& path,
                          const std::vector<std::string>& args,
                          const std::vector<std::string>& env, std::span<const uint8_t> input,
                          platform::CappedSink* stdout_sink, platform::CappedSink* stderr_sink) {
  // The program runs with the service's rights: one that another account could replace or lead
  // elsewhere is that account's way to them. The resolved path is the one started, in the very
  // folder a guarded walk holds.
  auto program = safeio::TrustedProgram(path);
  if (!program) {
    // This refusal keeps its identity and names the path; other errors are reduced to the fixed
    // text.
    if (program.error().Is(safeio::ErrUntrustedProgram)) {
      return base::Fail(program.error().Wrap(fmt::format("the program {} was not run", path)));
    }
    return base::Fail(std::string(kNotStarted));
  }
  // Taken from the resolved path and not from `path`, so that the program and its working folder
  // belong together where the two differ.
  const std::string directory = platform::PathDirName(*program);
  auto folder = platform::OpenWorkingFolder(directory);
  if (!folder) {
    if (folder.error().Is(platform::kErrUnsafePath)) {
      return base::Fail(
          folder.error().Wrap(fmt::format("the program {} was not run in {}", path, directory)));
    }
    return base::Fail(std::string(kNotStarted));
  }
  platform::RunOptions options{
      .program = *program,
      .args = args,
      .env = env,
      .working_folder = &*folder,
      .input = input,
      .stdout_sink = stdout_sink,
      .stderr_sink = stderr_sink,
      .grace = base::kSecond * 2,
      .kill_descendants = true,
  };
  auto ran = platform::RunProgram(ctx, options);
  if (!ran) {
    if (ran.error().Is(platform::kErrStartFailed)) return base::Fail(std::string(kNotStarted));
    return base::Fail("the program failed: " + ran.error().message());
  }
  // Asked before the output and the status, since a killed program has no exit code of its own to
  // report.
  if (ran->killed) return base::Fail(std::string(kTimedOut));
  // An exit code of 0 is given up here too: with a stream still open the captured output may be
  // incomplete.
  if (!ran->output_complete) {
    return base::Fail(std::string(
        "the program failed: its output stayed open after it ended (a process it started holds "
        "it)"));
  }
  return platform::HostExitCode(ran->status);
}

base::Result<ScriptOutcome> runRemoteScript(const base::Context& ctx,
                                            const remote::Credential* credential,
                                            const remote::Certificate& certificate,
                                            const Redactor& redactor, const ScriptRun& run,
                                            const ScriptSpec& spec) {
  Envelope envelope{
      .TemplateID = run.template_id,
      .TemplateVersion = run.template_version,
      .RunID = run.run_id,
      .Target = spec.target,
      .Credential = credential,
      .Certificate = &certificate,
      .Variables = run.variables,
  };
  auto encoded = envelope.Encode();
  if (!encoded) return base::Fail(std::string(kEnvelopeFailed));
  base::SecretBuffer input = std::move(*encoded);

  std::map<std::string, std::string> identifiers{{"driver", std::string(kScriptDriver)},
                                                 {"workflow_id", run.workflow_id},
                                                 {"step_id", run.step_id}};
  if (!run.run_id.empty()) identifiers["run_id"] = run.run_id;

  platform::CappedSink out(kScriptOutputLimit, platform::CappedSink::Keep::kTail);
  platform::CappedSink err(kScriptOutputLimit, platform::CappedSink::Keep::kTail);
  auto code =
      Run(ctx, spec.executable, spec.arguments, Environment(identifiers), input.span(), &out, &err);
  // Run has returned, with or without an error, so the program needs its input no longer; wiping
  // before `code` is looked at covers both cases.
  Wipe(input, "script envelope");

  ScriptOutcome outcome;
  // Scrubbing follows the UTF-8 repair, so the text the redactor checked is the text the outcome
  // carries.
  redact::Redacted stdout_redacted = redactor.Scrub(base::ToValidUTF8(out.data()));
  redact::Redacted stderr_redacted = redactor.Scrub(base::ToValidUTF8(err.data()));
  outcome.stdout_text = std::move(stdout_redacted.text);
  outcome.stderr_text = std::move(stderr_redacted.text);
  // Counted by the sinks, because the length of the scrubbed text tells nothing once pieces have
  // been replaced.
  outcome.stdout_truncated = out.dropped() > 0;
  outcome.stderr_truncated = err.dropped() > 0;
  outcome.redacted = stdout_redacted.changed || stderr_redacted.changed;
  outcome.withheld = stdout_redacted.withheld + stderr_redacted.withheld;
  // The output captured before the failure is already in the outcome and is kept. The message may
  // quote the program's path, so it is scrubbed as well.
  if (!code) {
    outcome.exit_code = -1;
    outcome.failure = redactor.ScrubString(code.error().message());
    return outcome;
  }
  outcome.exit_code = *code;
  if (*code != 0) {
    outcome.failure = fmt::format("the script exited with code {}", *code);
    outcome.failure_has_exit_code = true;
  }
  return outcome;
}

}  // namespace corvane::remote
