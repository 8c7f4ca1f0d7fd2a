#include "workflow/process_action.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/json/writer.h"
#include "base/strings.h"
#include "config/identifiers.h"
#include "platform/guarded_path.h"
#include "platform/host_path.h"
#include "platform/process.h"
#include "safeio/trusted_program.h"
#include "workflow/diagnostics.h"
#include "workflow/inputs.h"

namespace corvane::workflow {

namespace {

constexpr std::string_view kNotStarted = "process failed to start or timed out";
constexpr std::string_view kBadExitCodes =
    "success_exit_codes must be a non-empty list of integers";
constexpr std::string_view kBadEnvironment = "invalid process environment";

// The text an environment value is passed as: a text unchanged, a boolean as true/false, a
// number as its shortest form, a list or an object as its JSON text.
std::string EnvironmentText(const Value& v) {
  switch (v.kind()) {
    case ValueKind::kText:
      return v.text();
    case ValueKind::kTexts:
    case ValueKind::kList:
    case ValueKind::kObject:
      return base::json::Write(ToJSON(v));
    default:
      return TextForm(v);
  }
}

// The agent's own environment with the configured entries added, each replacing an entry of the
// same name (names compare exactly on this host).
base::Result<std::vector<std::string>> Environment(const Map& inputs) {
  std::vector<std::string> env = platform::OwnEnvironment();
  const Value* configured = findInput(inputs, "environment");
  if (configured == nullptr || !configured->is_object()) return env;
  for (const auto& [name, value] : configured->object()) {
    const std::string text = EnvironmentText(value);
    if (!config::ValidID(base::ToLowerASCII(name)) ||
        text.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
      return base::Fail(std::string(kBadEnvironment));
    }
    const std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
    env.push_back(prefix + text);
  }
  return env;
}

// The codes that count as success: [0] when the input is absent.
base::Result<std::vector<int64_t>> AcceptedCodes(const Map& inputs) {
  const Value* listed = findInput(inputs, "success_exit_codes");
  if (listed == nullptr) return std::vector<int64_t>{0};
  auto codes = integerList(listed);
  if (!codes || codes->empty()) return base::Fail(std::string(kBadExitCodes));
  return codes;
}

// The text of a kept tail, as a tail buffer shows it.
std::string TailText(const platform::CappedSink& sink) {
  tailBuffer tail(sink.limit());
  tail.Write(sink.data());
  return tail.String();
}

base::Error Failure(std::string message, std::optional<int64_t> code,
                    const platform::CappedSink& out, const platform::CappedSink& err,
                    std::optional<Map> outputs = {}) {
  return MakeOutputError(OutputError{.message = std::move(message),
                                     .exit_code = code,
                                     .stdout_tail = TailText(out),
                                     .stderr_tail = TailText(err),
                                     .stdout_truncated = out.dropped() > 0,
                                     .stderr_truncated = err.dropped() > 0,
                                     .outputs = std::move(outputs)});
}

// The program the step runs: the `executable` that regular() read, as the trusted-program check
// resolves it, so that no account but the administrators chooses what runs. A refusal names the
// configured path; a path that cannot be resolved reads as regular() words it.
base::Result<std::string> TrustedExecutable(const std::string& executable) {
  auto program = safeio::TrustedProgram(executable);
  if (program) return program;
  if (program.error().Is(safeio::ErrUntrustedProgram)) {
    return base::Fail(program.error().Wrap(fmt::format("executable {} was not run", executable)));
  }
  return base::Fail("executable is unavailable or not a regular file");
}

// The folder the program starts in: the configured working_directory, else the folder of
// `executable` (the program as resolved), reached as the start reaches it. The run and the dry
// run both judge it here, so the dry run refuses what the run refuses and in its words. Fails
// when the configured path is not absolute, or with the walk's kErrUnsafePath refusal under
// "executable <configured> was not run in working directory <dir>"; a folder that cannot be
// entered for another reason (missing, not a folder) is answered as none, which the start
// reports as a failure to start.
base::Result<std::optional<platform::GuardedFolder>> StartFolder(const Map& inputs,
                                                                 const std::string& configured,
                                                                 const std::string& executable) {
  std::string directory = platform::PathDirName(executable);
  if (const Value* wd = findInput(inputs, "working_directory");
      wd != nullptr && wd->is_text() && !wd->text().empty()) {
    if (!platform::IsAbsolutePath(wd->text())) {
      return base::Fail("working directory must be absolute");
    }
    directory = wd->text();
  }
  // A guarded walk, so that no link or folder another account controls can move the start
  // elsewhere; the program starts in the very folder the walk holds.
  auto folder = platform::OpenWorkingFolder(directory);
  if (folder) return std::optional<platform::GuardedFolder>(std::move(*folder));
  if (folder.error().Is(platform::kErrUnsafePath)) {
    return base::Fail(folder.error().Wrap(
        fmt::format("executable {} was not run in working directory {}", configured, directory)));
  }
  return std::optional<platform::GuardedFolder>();
}

// What a run starts, read from the step's inputs.
struct Start {
  std::string configured;  // the `executable` as regular() read it
  std::string program;     // as the trusted-program check resolved it
  std::vector<std::string> arguments;
  std::vector<int64_t> accepted;
  // None where the folder cannot be entered (missing, not a folder): the start fails there.
  std::optional<platform::GuardedFolder> folder;
  std::vector<std::string> env;
};

// Every check of the inputs that the run makes before it starts anything, in its order and with
// its errors; the dry run takes them here too, so that it refuses what the run would and in its
// words. A working directory missing now is no refusal: an earlier step may make it.
base::Result<Start> PrepareStart(const Map& inputs) {
  Start start;
  auto configured = regular(inputs, "executable");
  if (!configured) return base::Fail(configured.error());
  start.configured = std::move(*configured);
  auto program = TrustedExecutable(start.configured);
  if (!program) return base::Fail(program.error());
  start.program = std::move(*program);
  auto arguments = stringsInput(inputs, "arguments");
  if (!arguments) return base::Fail(arguments.error());
  start.arguments = std::move(*arguments);
  // Read before the start, so that a bad list never runs a program that may change something.
  auto accepted = AcceptedCodes(inputs);
  if (!accepted) return base::Fail(accepted.error());
  start.accepted = std::move(*accepted);
  auto folder = StartFolder(inputs, start.configured, start.program);
  if (!folder) return base::Fail(folder.error());
  start.folder = std::move(*folder);
  auto env = Environment(inputs);
  if (!env) return base::Fail(env.error());
  start.env = std::move(*env);
  return start;
}

}  // namespace

base::Result<Map> runProcess(const base::Context& ctx, const ActionContext&, const Map& inputs) {
  auto start = PrepareStart(inputs);
  if (!start) return base::Fail(start.error());

  platform::CappedSink out(kProcessTailLimit, platform::CappedSink::Keep::kTail);
  platform::CappedSink err(kProcessTailLimit, platform::CappedSink::Keep::kTail);
  if (!start->folder) return base::Fail(Failure(std::string(kNotStarted), {}, out, err));
  auto run = platform::RunProgram(ctx, {.program = start->program,
                                        .args = std::move(start->arguments),
                                        .env = std::move(start->env),
                                        .working_folder = &*start->folder,
                                        .stdout_sink = &out,
                                        .stderr_sink = &err,
                                        .kill_descendants = false});
  if (!run || run->killed) return base::Fail(Failure(std::string(kNotStarted), {}, out, err));

  const int64_t code = platform::HostExitCode(run->status);
  Map outputs{{"exitCode", Value::Integer(code)},
              {"stdout", Value::Text(TailText(out))},
              {"stderr", Value::Text(TailText(err))}};
  const std::vector<int64_t>& accepted = start->accepted;
  if (std::find(accepted.begin(), accepted.end(), code) == accepted.end()) {
    return base::Fail(Failure(fmt::format("process exited with code {}", code), code, out, err,
                              std::move(outputs)));
  }
  return outputs;
}

std::shared_ptr<const Action> processAction() {
  auto a = std::make_shared<basicAction>();
  Field environment = field("environment", "object", false);
  environment.sensitive = true;
  environment.description += " Secret references are supported in environment values.";
  Field out = field("stdout", "string", false);
  out.sensitive = true;
  Field err = field("stderr", "string", false);
  err.sensitive = true;
  a->definition = ActionDefinition{
      .type = "process.execute",
      .version = 1,
      .name = "Run process",
      .description =
          "Run an absolute executable directly with structured arguments; no command shell is "
          "used.",
      .platforms = {"windows", "linux"},
      .inputs = {field("executable", "path", true), field("arguments", "string[]", false),
                 field("working_directory", "path", false), std::move(environment),
                 field("success_exit_codes", "integer[]", false)},
      .outputs = {field("exitCode", "integer", true), std::move(out), std::move(err)},
      .changes_state = true,
      .supports_dry_run = true};
  a->validate = [](const Map& inputs) -> base::Status {
    if (auto s = required({"executable"})(inputs); !s) return s;
    auto arguments = stringsInput(inputs, "arguments");
    if (!arguments) return base::Fail(arguments.error());
    for (const std::string& arg : *arguments) {
      if (arg.find("${secrets.") != std::string::npos) {
        return base::Fail(
            "secrets may be passed only through environment values, not process arguments");
      }
    }
    return base::Ok();
  };
  a->preflight = [](const base::Context&, const ActionContext&,
                    const Map& inputs) -> base::Result<Map> {
    auto start = PrepareStart(inputs);
    if (!start) return base::Fail(start.error());
    return Map{{"executable", Value::Text(start->configured)}, {"ready", Value::Bool(true)}};
  };
  a->execute = runProcess;
  return a;
}

}  // namespace corvane::workflow
