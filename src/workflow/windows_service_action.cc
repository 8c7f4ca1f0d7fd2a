/*
 * Binds the issued certificate to a Microsoft service by handing parameters to winsvc, which runs
 * the service's script. windowsServiceAction puts the definition and four hooks together. Validate
 * checks what is already literal in the inputs; Resolve reads them again for preflight and execute
 * and compares the thumbprint with that of the run's certificate. Rollback works from the outputs
 * of execute: without a previous thumbprint and a list of changes there, it does nothing and
 * succeeds.
 */
#include "workflow/windows_service_action.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include "base/strings.h"
#include "winsvc/names.h"
#include "winsvc/params.h"
#include "winsvc/services.h"
#include "workflow/diagnostics.h"
#include "workflow/inputs.h"
#include "workflow/store_actions.h"
#include "workflow/tables.h"

namespace corvane::workflow {
namespace {

constexpr std::string_view kType = "windows_service.bind";

// Copies a value into winsvc's own input type, lists element by element. Objects and times fall to
// the default and keep just the kind kOther, so winsvc can tell that something was given but not
// what.
winsvc::InputValue ToInput(const Value& v) {
  using Kind = winsvc::InputValue::Kind;
  winsvc::InputValue out;
  switch (v.kind()) {
    case ValueKind::kNull:
      out.kind = Kind::kNull;
      break;
    case ValueKind::kBool:
      out.kind = Kind::kBool;
      out.boolean = v.bool_value();
      break;
    case ValueKind::kInteger:
      out.kind = Kind::kInteger;
      out.integer = v.integer();
      break;
    case ValueKind::kNumber:
      out.kind = Kind::kNumber;
      out.number = v.number();
      break;
    case ValueKind::kText:
      out.kind = Kind::kText;
      out.text = v.text();
      break;
    case ValueKind::kTexts:
      out.kind = Kind::kTexts;
      out.texts = v.texts();
      break;
    case ValueKind::kList:
      out.kind = Kind::kList;
      for (const Value& item : v.items()) out.items.push_back(ToInput(item));
      break;
    default:
      out.kind = Kind::kOther;
      break;
  }
  return out;
}

// The step's inputs as binding options: everything but `service` and `thumbprint`.
winsvc::InputMap Options(const Map& inputs) {
  winsvc::InputMap out;
  for (const auto& [name, value] : inputs) {
    // These two are left out because BuildParams takes them as arguments of their own.
    if (name != "service" && name != "thumbprint") out.emplace(name, ToInput(value));
  }
  return out;
}

// A partial match is enough, so a text with a reference somewhere inside counts too. Lists are not
// searched: a value of another kind than text answers false.
bool IsReference(const winsvc::InputValue& v) {
  return v.kind == winsvc::InputValue::Kind::kText &&
         re2::RE2::PartialMatch(v.text, referencePattern());
}

// Covers what can be decided before a run. A thumbprint whose value is not known yet passes here;
// Resolve checks the real one.
base::Status Validate(const Map& inputs) {
  for (std::string_view name : {"service", "thumbprint"}) {
    if (!inputs.contains(name)) return base::Fail(fmt::format("{} is required", name));
  }
  auto thumbprint = literalString(inputs, "thumbprint");
  if (!thumbprint) return base::Fail(thumbprint.error());
  if (thumbprint->known && !winsvc::ValidThumbprint(thumbprint->value)) {
    return base::Fail(
        "thumbprint must be a 40-character SHA-1 thumbprint, usually "
        "${steps.<store install step>.thumbprint}");
  }
  auto service = literalString(inputs, "service");
  if (!service) return base::Fail(service.error());
  // The options are checked for a particular service, so while the service is unknown they have to
  // wait; BuildParams receives them in Resolve.
  if (!service->known) return base::Ok();
  return winsvc::ValidateInputs(service->value, Options(inputs), IsReference);
}

base::Result<winsvc::Params> Resolve(const ActionContext& actx, const Map& inputs) {
  if (actx.artifact == nullptr) return base::Fail("certificate artifact unavailable");
  auto service = text(inputs, "service");
  if (!service) return base::Fail(service.error());
  auto thumbprint = text(inputs, "thumbprint");
  if (!thumbprint) return base::Fail(thumbprint.error());
  // Hex digits may come in either case, so "AB12" and "ab12" have to count as equal.
  if (!base::EqualFoldASCII(*thumbprint, actx.artifact->thumbprint)) {
    return base::Fail(
        "windows_service.bind binds only the certificate this workflow issued; use the store "
        "install step's thumbprint");
  }
  return winsvc::BuildParams(*service, *thumbprint, false, Options(inputs));
}

// The step's `changed` output as a list of texts; false when it is no such list.
bool TextsOutput(const Map& outputs, std::string_view name, std::vector<std::string>& out) {
  const Value* v = findInput(outputs, name);
  if (v == nullptr) return false;
  if (v->kind() == ValueKind::kTexts) {
    out = v->texts();
    return true;
  }
  // execute writes kTexts, but a list that has gone through JSON returns as kList, so both are
  // accepted.
  if (v->kind() != ValueKind::kList) return false;
  // Items are appended, and they stay in `out` when a later one is no text, so a caller passes an
  // empty vector and ignores it on false.
  for (const Value& item : v->items()) {
    if (!item.is_text()) return false;
    out.push_back(item.text());
  }
  return true;
}

ActionDefinition Definition() {
  // One list feeds both the description and the allowed options, so the two cannot drift apart.
  const std::vector<std::string> ids = winsvc::ServiceIDs();
  std::vector<Field> inputs{
      Field{.name = "service",
            .type = "string",
            .description = fmt::format("The Microsoft service binding: {}. Each runs one fixed "
                                       "script bundled with the agent.",
                                       fmt::join(ids, ", ")),
            .required = true,
            .options = ids},
      Field{.name = "thumbprint",
            .type = "string",
            .description = "The certificate to bind: ${steps.<store install step>.thumbprint}. "
                           "Only the certificate this workflow issued is bound.",
            .required = true},
  };
  // Options that winsvc declares become inputs of the step without a change here; `required` is
  // not set for them.
  for (const winsvc::Input& input : winsvc::Inputs()) {
    inputs.push_back(Field{.name = input.Name, .type = input.Type, .description = input.Description});
  }
  auto described = [](Field f, std::string description) {
    f.description = std::move(description);
    return f;
  };
  // The output names must match the keys that execute returns; rollback looks up `service`,
  // `previous_thumbprint` and `changed` by the same names.
  return windowsDefinition(
      std::string(kType), "Bind certificate to a Microsoft service",
      "Bind the issued certificate, already installed in LocalMachine\\My, to Exchange, Remote "
      "Desktop, Remote Access, SQL Server, Reporting Services, AD FS, Web Application Proxy, NPS "
      "or a WinRM HTTPS listener by running the service's fixed PowerShell script. Parameters "
      "are passed as data on standard input. A later failed step re-binds the previous "
      "certificate.",
      std::move(inputs),
      {field("service", "string", true), field("thumbprint", "string", true),
       described(field("previous_thumbprint", "string", false),
                 "The certificate the service used before; rollback binds it again."),
       described(field("changed", "string[]", true),
                 "The settings that changed; empty when the service already used the "
                 "certificate."),
       described(field("restarted", "string[]", true), "The services that were restarted.")},
      true, true);
}

}  // namespace

// Turns a script failure into an error that carries the script's output; an error without a
// winsvc::Failure is returned as it came.
base::Error windowsServiceError(const base::Error& err) {
  const winsvc::Failure* failure = err.As<winsvc::Failure>();
  if (failure == nullptr) return err;
  OutputError out{.message = failure->Message,
                  .stdout_tail = failure->Output.Stdout,
                  .stderr_tail = failure->Output.Stderr,
                  .stdout_truncated = failure->Output.StdoutTruncated,
                  .stderr_truncated = failure->Output.StderrTruncated};
  // A failure with exit code 0 leaves the field unset instead of showing a success code next to an
  // error.
  if (failure->Output.ExitCode != 0) out.exit_code = failure->Output.ExitCode;
  return MakeOutputError(std::move(out));
}

// execute and rollback each hold a share of the runner, which keeps it alive as long as those
// hooks exist; winsvc::Run itself gets a plain pointer.
std::shared_ptr<const Action> windowsServiceAction(std::shared_ptr<const winsvc::Runner> runner) {
  auto a = std::make_shared<basicAction>();
  a->definition = Definition();
  a->validate = Validate;
  a->preflight = [](const base::Context&, const ActionContext& actx,
                    const Map& inputs) -> base::Result<Map> {
    auto params = Resolve(actx, inputs);
    if (!params) return base::Fail(params.error());
    return Map{{"service", Value::Text(params->Service)},
               {"thumbprint", Value::Text(params->Thumbprint)},
               {"ready", Value::Bool(true)}};
  };
  a->execute = [runner](const base::Context& ctx, const ActionContext& actx,
                        const Map& inputs) -> base::Result<Map> {
    auto params = Resolve(actx, inputs);
    if (!params) return base::Fail(params.error());
    auto [result, output, ok] = winsvc::Run(ctx, runner.get(), *params);
    if (!ok) return base::Fail(windowsServiceError(ok.error()));
    std::string previous = result.PreviousThumbprint;
    // When the service already used this certificate there is nothing to go back to, and the empty
    // text tells rollback so.
    if (base::EqualFoldASCII(previous, params->Thumbprint)) previous.clear();
    // Logging has to come before the return, because the returned map moves `Changed` and
    // `Restarted` out of the result.
    if (actx.log) {
      actx.log("info", "Microsoft service binding completed",
               Map{{"workflow", Value::Text(actx.workflow_id)},
                   {"step", Value::Text(actx.step_id)},
                   {"service", Value::Text(params->Service)},
                   {"changed", Value::Texts(result.Changed)},
                   {"restarted", Value::Texts(result.Restarted)}});
    }
    return Map{{"service", Value::Text(params->Service)},
               {"thumbprint", Value::Text(params->Thumbprint)},
               {"previous_thumbprint", Value::Text(std::move(previous))},
               {"changed", Value::Texts(std::move(result.Changed))},
               {"restarted", Value::Texts(std::move(result.Restarted))}};
  };
  a->rollback = [runner](const base::Context& ctx, const ActionContext&, const Map& inputs,
                         const Map& outputs) -> base::Status {
    const std::string previous = textOrEmpty(outputs, "previous_thumbprint");
    std::vector<std::string> changed;
    if (previous.empty() || !TextsOutput(outputs, "changed", changed) || changed.empty()) {
      return base::Ok();
    }
    // Resolve cannot serve here: it accepts only the certificate of this run, and rollback binds
    // the one before it. The service name comes from the outputs, where execute left the resolved
    // one.
    auto params =
        winsvc::BuildParams(textOrEmpty(outputs, "service"), previous, true, Options(inputs));
    if (!params) return base::Fail(params.error());
    auto [result, output, ok] = winsvc::Run(ctx, runner.get(), *params);
    if (!ok) return base::Fail(windowsServiceError(ok.error()));
    return base::Ok();
  };
  return a;
}

}  // namespace corvane::workflow
