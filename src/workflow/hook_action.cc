/*
 * Provides the hook.run action, which hands a script name and certificate details to a root runner
 * over a local socket and turns the reply into step outputs or an error. Inputs are checked twice:
 * validateHook judges what is already known as a literal, and hookRequest reads the actual text
 * when the step runs and validates the finished request. hookAction ties these to the definition,
 * and its preflight asks only whether the runner is ready, without sending a request. The runner
 * is a pair of callables, check and call, so either can be replaced without touching the rest.
 */
#include "workflow/hook_action.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/slash_path.h"
#include "base/strings.h"
#include "config/identifiers.h"
#include "hooks/call.h"
#include "platform/local_endpoint.h"
#include "workflow/diagnostics.h"
#include "workflow/inputs.h"

namespace corvane::workflow {
namespace {

// Used as it stands when the context has no deadline; the margin below is taken off only when
// there is a remaining time to take it from.
constexpr int64_t kDefaultTimeoutSeconds = 300;
// What the runner needs to start and report a script, taken off the step's remaining time.
constexpr int64_t kTimeoutMarginSeconds = 5;

// One list serves both the options shown for the format input and the check in validateHook, so
// the two cannot drift apart. The function-local static is built on first use and lives until the
// program ends, which makes returning a reference valid.
const std::vector<std::string>& hookFormats() {
  static const std::vector<std::string> formats{"pem", "crtkey", "der", "pfx", "p12", "p7b", "jks"};
  return formats;
}

// Sets four members and leaves the others at their defaults, which is why options and sensitive
// are assigned separately in hookDefinition.
Field described(std::string name, std::string type, bool required, std::string description) {
  return Field{.name = std::move(name),
               .type = std::move(type),
               .description = std::move(description),
               .required = required};
}

ActionDefinition hookDefinition() {
  Field format = described("format", "string", false, "Format written by the save step.");
  format.options = hookFormats();
  Field output = described(
      "output", "string", false,
      fmt::format("The end of the script output; the complete output is in journalctl -t {}.",
                  hooks::kJournalTag));
  // The script decides what it prints, so its output may contain private data and is marked
  // accordingly.
  output.sensitive = true;
  // The input names here must match the strings that validateHook and hookRequest look up.
  // Elevation is not required because the root runner, not this process, executes the script.
  // Rollback is not offered, since nothing here knows what a script changed.
  return ActionDefinition{
      .type = "hook.run",
      .version = 1,
      .name = "Run post-renewal script",
      .description =
          "Ask the root hook runner to run an administrator-approved script from "
          "/etc/corvane/hooks.d with the certificate details and verified copies of the saved "
          "files.",
      .platforms = {"linux"},
      .inputs = {described("script", "string", true,
                           "Filename of a root-owned script in /etc/corvane/hooks.d; only the "
                           "root hook runner executes it."),
                 described("directory", "path", false,
                           "Folder the save step wrote to. With name and format, the script "
                           "receives verified copies of those files."),
                 described("name", "string", false,
                           "Filename prefix (or keystore name) used by the save step."),
                 std::move(format),
                 described("unencrypted_key", "boolean", false,
                           "True when the save step wrote an unencrypted private key.")},
      .outputs = {field("script", "string", true), field("exitCode", "integer", true),
                  std::move(output)},
      .changes_state = true,
      .requires_elevated = false,
      .supports_dry_run = true,
      .supports_rollback = false};
}

// A missing input and one of another type both read as false, without an error. validateHook is
// what rejects a wrong type.
bool booleanInput(const Map& inputs, std::string_view name) {
  const Value* v = findInput(inputs, name);
  return v != nullptr && v->kind() == ValueKind::kBool && v->bool_value();
}

// With 120 seconds left the script gets 115. With 3 left the sum is -2, which the clamp raises to
// 1, so the request never carries zero or a negative time. Long deadlines are cut to
// kMaxTimeoutSeconds.
int64_t requestTimeout(const base::Context& ctx) {
  std::optional<base::Duration> left = ctx.Remaining();
  if (!left) return kDefaultTimeoutSeconds;
  const int64_t seconds = left->Seconds() - kTimeoutMarginSeconds;
  return std::clamp<int64_t>(seconds, 1, hooks::kMaxTimeoutSeconds);
}

// Never uses runner.call, so no script is started. A failed check is returned as the step's error,
// and success reports the script name with ready set to true.
base::Result<Map> preflightHook(const hookRunner& runner, const Map& inputs) {
  auto script = text(inputs, "script");
  if (!script) return base::Fail(script.error());
  if (base::Status ready = runner.check(*script); !ready) return base::Fail(ready.error());
  return Map{{"script", Value::Text(*script)}, {"ready", Value::Bool(true)}};
}

base::Result<Map> executeHook(const hookRunner& runner, const base::Context& ctx,
                              const ActionContext& actx, const Map& inputs) {
  hooks::Request request;
  if (base::Status built = hookRequest(ctx, actx, inputs, request); !built) {
    return base::Fail(built.error());
  }
  // An error here means no response was obtained, so it is returned as it is, with no outputs
  // attached. A script that ran and failed arrives as a response and is handled below.
  base::Result<hooks::Response> response = runner.call(ctx, request);
  if (!response) return base::Fail(response.error());

  Map outputs{{"script", Value::Text(request.script)},
              {"exitCode", Value::Integer(response->exit_code)},
              {"output", Value::Text(response->output)}};
  // Filled in before the outcome is known and simply dropped if the script succeeded.
  OutputError failure{.stdout_tail = response->output,
                      .stdout_truncated = response->output_truncated};
  // A negative code is left out of the failure's exit_code but still appears in the exitCode
  // output.
  if (response->exit_code >= 0) failure.exit_code = response->exit_code;
  // An error reported by the runner wins over the exit code, so a response with code 0 and an
  // error text still fails. With no error text, code 0 succeeds and code 3 gives "exited with code
  // 3".
  if (!response->error.empty()) {
    failure.message = response->error;
  } else if (response->exit_code == 0) {
    return outputs;
  } else {
    failure.message = fmt::format("script {} exited with code {}; see journalctl -t {}",
                                   request.script, response->exit_code, hooks::kJournalTag);
  }
  // The outputs travel with the error, so the exit code and the script's text are not lost when
  // the step fails.
  failure.outputs = outputs;
  return base::Fail(MakeOutputError(std::move(failure)));
}

}  // namespace

// The check ignores the script name: it tests platform support first, then whether the socket is
// present. A script that does not exist is therefore not noticed at this point.
hookRunner defaultHookRunner() {
  return hookRunner{
      .call = [](const base::Context& ctx,
                 const hooks::Request& request) { return hooks::Call(ctx, kHookSocket, request); },
      .check = [](std::string_view) -> base::Status {
        if (std::optional<base::Error> unsupported = hooks::ErrUnsupported()) {
          return base::Fail(std::move(*unsupported));
        }
        if (platform::LocalEndpointPresent(kHookSocket)) return base::Ok();
        return base::Fail(fmt::format(
            "the root hook runner is not listening; enable it with: sudo systemctl enable --now "
            "{}",
            hooks::kSocketUnit));
      }};
}

// Works on inputs that may not have their final values yet. Whatever is not known is let through
// here and left to hookRequest.
base::Status validateHook(const Map& inputs) {
  if (base::Status s = required({"script"})(inputs); !s) return s;
  auto script = literalString(inputs, "script");
  if (!script) return base::Fail(script.error());
  if (script->known && !hooks::ValidName(script->value)) {
    return base::Fail("script must be a plain filename in /etc/corvane/hooks.d");
  }
  // Counts which keys are present, not what they hold. Directory and name without format gives 2
  // and is refused; 0 and 3 are the only accepted counts.
  const int described = static_cast<int>(inputs.contains("directory")) +
                        static_cast<int>(inputs.contains("name")) +
                        static_cast<int>(inputs.contains("format"));
  if (described != 0 && described != 3) {
    return base::Fail("give directory, name and format together, or none of them");
  }
  // Checked before the early return below, so a wrong type is refused even when no files are
  // described. Leaving the input out is allowed.
  if (const Value* key = findInput(inputs, "unencrypted_key");
      key != nullptr && key->kind() != ValueKind::kBool) {
    return base::Fail("unencrypted_key must be true or false");
  }
  if (described == 0) return base::Ok();

  auto directory = literalString(inputs, "directory");
  if (!directory) return base::Fail(directory.error());
  auto name = literalString(inputs, "name");
  if (!name) return base::Fail(name.error());
  auto format = literalString(inputs, "format");
  if (!format) return base::Fail(format.error());
  const auto& formats = hookFormats();
  if (format->known &&
      std::find(formats.begin(), formats.end(), format->value) == formats.end()) {
    return base::Fail(fmt::format("format must be one of {}", fmt::join(formats, ", ")));
  }
  // Called only for its error; the file list itself is not used. It needs all three values, so if
  // just one is still unknown the check is skipped.
  if (directory->known && name->known && format->known) {
    auto files = hooks::OutputFiles(hooks::Output{.directory = directory->value,
                                                  .name = name->value,
                                                  .format = format->value,
                                                  .unencrypted_key =
                                                      booleanInput(inputs, "unencrypted_key")});
    if (!files) return base::Fail(files.error());
  }
  return base::Ok();
}

// Fills the caller's request in place. On failure some members may already be set, so the request
// must be used only when the returned status is ok, as executeHook does.
base::Status hookRequest(const base::Context& ctx, const ActionContext& actx, const Map& inputs,
                         hooks::Request& request) {
  auto script = text(inputs, "script");
  if (!script) return base::Fail(script.error());
  request.version = hooks::kProtocolVersion;
  request.script = *script;
  request.workflow_id = actx.workflow_id;
  request.timeout_seconds = requestTimeout(ctx);
  // Without an artifact the certificate members keep their initial values, and request.Validate()
  // at the end decides whether that is acceptable.
  if (const Artifact* a = actx.artifact) {
    request.certificate_id = a->renewal_id;
    request.domains = a->domains;
    request.thumbprint = a->thumbprint;
    request.previous_thumbprint = a->previous_thumbprint;
    request.serial = a->serial;
    request.subject = a->subject;
    request.issuer = a->issuer;
    request.not_before = a->not_before;
    request.not_after = a->not_after;
  }
  // Testing directory alone is enough because validateHook refuses inputs that have only some of
  // directory, name and format. Without it, request.output stays unset.
  if (inputs.contains("directory")) {
    auto directory = text(inputs, "directory");
    if (!directory) return base::Fail(directory.error());
    request.output = hooks::Output{.directory = base::CleanSlashPath(*directory),
                                   .name = textOrEmpty(inputs, "name"),
                                   .format = textOrEmpty(inputs, "format"),
                                   .unencrypted_key = booleanInput(inputs, "unencrypted_key")};
    // Keystore names have a rule of their own. Testing it before Validate() lets the user see the
    // keystore-specific message first.
    if (request.output->format == "jks" && !config::ValidJKSName(request.output->name)) {
      return base::Fail(config::KeystoreNameError(request.output->name));
    }
  }
  return request.Validate();
}

// Each lambda captures its own copy of the runner, so the action stays usable after the argument
// is gone. validateHook needs no runner and is assigned directly.
std::shared_ptr<const Action> hookAction(hookRunner runner) {
  auto a = std::make_shared<basicAction>();
  a->definition = hookDefinition();
  a->validate = validateHook;
  // Both contexts are ignored, so preflight works before a certificate exists and takes no account
  // of the remaining time.
  a->preflight = [runner](const base::Context&, const ActionContext&, const Map& inputs) {
    return preflightHook(runner, inputs);
  };
  a->execute = [runner](const base::Context& ctx, const ActionContext& actx, const Map& inputs) {
    return executeHook(runner, ctx, actx, inputs);
  };
  return a;
}

}  // namespace corvane::workflow
