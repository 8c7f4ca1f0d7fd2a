/*
 * Implements the remote.deploy action, which puts the run's certificate on an appliance through a
 * driver or hands it to a local script. Validation, preflight and execution share one parser that
 * turns the input map into a remoteSpec. It runs with resolved false while references may still
 * stand in the inputs, and with resolved true once they are replaced. Preflight and execution then
 * apply the policy on where the workflow came from. Execution builds the certificate, credential,
 * redactor and session in that order inside one Attempt, whose destructor clears them in reverse
 * on every return path. Failures after that setup carry the outputs known so far.
 */
#include "workflow/remote_deploy.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "config/identifiers.h"
#include "platform/host_path.h"
#include "remote/redactor.h"
#include "remote/registry/registry.h"
#include "remote/script.h"
#include "remote/session.h"
#include "remote/tls.h"
#include "safeio/trusted_program.h"
#include "workflow/diagnostics.h"
#include "workflow/inputs.h"
#include "workflow/redaction.h"
#include "workflow/references.h"
#include "workflow/registry.h"
#include "workflow/template_checks.h"

namespace corvane::workflow {

namespace {

// This is a prefix without the closing brace, so one search finds a reference to a secret of any
// name, also in the middle of a longer text.
constexpr std::string_view kSecretsReference = "${secrets.";

// The function-local static is built on first use, so it needs no start-up order between source
// files. It stays empty until a test installs a hook.
std::function<void(std::string_view)>& CleanupHook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

// The sensitive flag is overwritten as well as the description, so leaving the last argument out
// clears it.
Field Described(Field f, std::string_view description, bool sensitive = false) {
  f.description = std::string(description);
  f.sensitive = sensitive;
  return f;
}

ActionDefinition RemoteDeployDefinition() {
  // The help text and the driver field's options come from the same list of names, so a newly
  // registered driver shows up in both. With the names fortigate and script, the help begins
  // "Appliance driver: fortigate, script."
  const std::vector<std::string> kDrivers = remote::registry::Names();
  std::string driver_help = "Appliance driver: ";
  for (size_t i = 0; i < kDrivers.size(); ++i) {
    if (i > 0) driver_help += ", ";
    driver_help += kDrivers[i];
  }
  driver_help += ". script runs a local program and is only for workflows created on this computer.";
  Field driver = Described(field("driver", "string", true), driver_help);
  driver.options = kDrivers;
  return ActionDefinition{
      .type = "remote.deploy",
      .version = 1,
      .name = "Deploy to appliance",
      .description =
          "Upload the issued certificate and key to a network appliance over its management API, "
          "optionally bind it, and verify it by reading it back. Built-in drivers are tested "
          "against simulated vendor APIs, not real devices.",
      .platforms = {"windows", "linux"},
      .inputs =
          {
              driver,
              Described(field("target", "object", true),
                        R"(Management endpoint of the appliance, for example {"host":"fw.example.com","port":443}. The host is a DNS name or IP address without a scheme or port.)"),
              Described(field("tls", "object", false),
                        R"(How the management certificate is checked: {"verify":"system"} (default), {"verify":"pin","pin_sha256":"<64 hex digits>"}, {"verify":"ca","ca_file":"<absolute path to a PEM bundle>"}. "insecure_skip_verify":true accepts any certificate; it is refused for dashboard-assigned workflows.)"),
              Described(field("credential", "object", false),
                        R"(Where the appliance credential comes from, never the credential itself: {"source":"local","name":"credential","kind":"api-token"} reads the value set with corvane secret set remote WORKFLOW-ID:credential; "source":"platform:<id>" fetches a Corvane platform credential (dashboard-assigned workflows with remote_credentials accepted). kind is username-password or api-token.)"),
              Described(field("options", "object", false),
                        "Driver options, for example the certificate name on the device and what "
                        "to bind it to. The script driver takes executable (absolute path) and "
                        "arguments (no secrets)."),
              Described(field("certificate", "string", false),
                        "The issued certificate, usually ${steps.issue.certificate}."),
          },
      .outputs =
          {
              Described(field("remote_target", "object", false),
                        "driver, host and the certificate object on the device."),
              Described(field("tls_verify", "string", false),
                        "How the management certificate was checked (insecure is flagged)."),
              Described(field("verified", "boolean", false),
                        "True when the certificate read back from the device is the issued one."),
              Described(field("fingerprint_sha256", "string", false),
                        "SHA-256 of the certificate read back from the device."),
              Described(field("bound", "string", false),
                        "What now uses the certificate on the device, or empty for upload only."),
              field("exitCode", "integer", false),
              Described(field("stdout", "string", false), "", true),
              Described(field("stderr", "string", false), "", true),
          },
      .changes_state = true,
      .supports_dry_run = true,
  };
}


// Whether `v` is a value the parser may use now, and its text: while validating, a text without
// a reference; once resolved, any text, trimmed.
std::optional<std::string> Counting(const Value* v, bool resolved) {
  // An empty result means "no usable text yet", and each caller decides whether that is an error.
  // While validating, "${variables.host}" gives nothing and "fw.example.com" gives itself,
  // untrimmed. Once resolved, "fw.example.com " loses its trailing space, and the text is not
  // searched for references again.
  if (v == nullptr) return std::nullopt;
  if (resolved) {
    if (!v->is_text()) return std::nullopt;
    return std::string(base::TrimSpace(v->text()));
  }
  LiteralValue l = literal(*v);
  if (!l.literal) return std::nullopt;
  return std::move(l.text);
}

bool Present(const Value* v) { return v != nullptr && !v->is_null(); }

// The text test comes first because literal does not classify other kinds of value: a number or
// boolean must not be taken for a reference that will be resolved later.
bool HoldsReference(const Value* v) {
  return v != nullptr && v->is_text() && !literal(*v).literal;
}

// Refuses the first key that is not in the known list, comparing exact bytes, so a misspelt
// setting is reported instead of ignored. The format is parsed at run time and the compiler cannot
// check it; it gets one argument, the quoted key, and a second placeholder would throw.
base::Status CheckKeys(const Map& object, std::initializer_list<std::string_view> known,
                       std::string_view format) {
  for (const auto& [key, value] : object) {
    bool ok = false;
    for (std::string_view k : known) ok = ok || key == k;
    if (!ok) return base::Fail(fmt::format(fmt::runtime(format), base::Quote(key)));
  }
  return base::Ok();
}

base::Status ParseTarget(const Map& inputs, bool resolved, remote::Target& target) {
  auto object = objectInput(inputs, "target");
  if (!object) return base::Fail(object.error());
  if (auto ok = CheckKeys(*object, {"host", "port"}, "target has unknown key {}; use host and port");
      !ok) {
    return ok;
  }
  const Value* host = findInput(*object, "host");
  // A usable host is checked and stored. Without one, a resolved run fails, and so does validation
  // when the host is missing or null. A host that is still a reference passes validation and
  // leaves target.Host empty, so code working on an unresolved spec must not count on a host.
  if (auto text = Counting(host, resolved)) {
    if (auto ok = CheckHostName(*text); !ok) {
      return base::Fail(ok.error().Wrap("target host"));
    }
    target.Host = *text;
  } else if (resolved || !Present(host)) {
    return base::Fail("target host is required");
  }
  const Value* port = findInput(*object, "port");
  // A port that is still a reference is skipped while validating. Any other port present must be
  // an integer from 1 to 65535, so 0 and 70000 are refused. A missing or null port leaves
  // target.Port as remote::Target initialises it.
  if (Present(port) && !(!resolved && HoldsReference(port))) {
    auto n = integer(*object, "port", 443);
    if (!n || *n < 1 || *n > 65535) return base::Fail("target port must be 1-65535");
    target.Port = static_cast<int>(*n);
  }
  return base::Ok();
}

base::Status ParseTLS(const Map& inputs, bool resolved, remote::Target& target) {
  auto object = objectInput(inputs, "tls");
  if (!object) return base::Fail(object.error());
  if (auto ok = CheckKeys(*object, {"verify", "ca_file", "pin_sha256", "insecure_skip_verify"},
                          "tls has unknown key {}");
      !ok) {
    return ok;
  }
  remote::TLS& tls = target.TLS;
  tls.Verify = "system";
  const Value* verify = findInput(*object, "verify");
  // Turns false when the mode cannot be read yet, as with a reference. The combined TLS check
  // below is then left out, since it would judge the default mode instead of the one to come.
  bool mode_known = true;
  if (verify != nullptr) {
    if (auto text = Counting(verify, resolved)) {
      if (!text->empty()) tls.Verify = *text;
    } else {
      mode_known = false;
    }
  }
  const Value* pin = findInput(*object, "pin_sha256");
  const auto pin_text = Counting(pin, resolved);
  // Lowercasing makes a digest written as "AB12" and one written as "ab12" the same pin.
  if (pin_text) tls.PinSHA256 = base::ToLowerASCII(*pin_text);
  const Value* ca = findInput(*object, "ca_file");
  const auto ca_text = Counting(ca, resolved);
  if (ca_text) tls.CAFile = *ca_text;
  // A true flag replaces whatever verify named with the mode "insecure". The rest of the code then
  // has one place to look: remotePolicy tests that mode and the tls_verify output reports it. A
  // false flag leaves the chosen mode alone.
  if (const Value* insecure = findInput(*object, "insecure_skip_verify"); Present(insecure)) {
    if (insecure->kind() == ValueKind::kBool) {
      if (insecure->bool_value()) tls.Verify = "insecure";
    } else if (resolved || !HoldsReference(insecure)) {
      return base::Fail("tls insecure_skip_verify must be true or false");
    }
  }
  if (mode_known) {
    if (auto ok = remote::CheckTLS(tls); !ok) {
      // A failed check is put off when the mode's own setting is present but not usable yet. For
      // example, verify "pin" with pin_sha256 "${variables.pin}" passes validation, while "pin"
      // with no pin_sha256 fails at once. With resolved inputs nothing is put off.
      const bool later = !resolved && ((tls.Verify == "pin" && pin != nullptr && !pin_text) ||
                                       (tls.Verify == "ca" && ca != nullptr && !ca_text));
      if (!later) return ok;
    }
  }
  if (tls.Verify == "ca" && !tls.CAFile.empty() && !platform::IsAbsolutePath(tls.CAFile)) {
    return base::Fail("tls ca_file must be an absolute path");
  }
  return base::Ok();
}

// Needs spec.driver to be set already, because the driver decides which credential kind is
// accepted and whether a credential may be missing.
base::Status ParseCredential(const Map& inputs, bool resolved, remoteSpec& spec) {
  auto object = objectInput(inputs, "credential");
  if (!object) return base::Fail(object.error());
  // Stays empty when the lookup finds no driver. Any valid kind is then accepted, and the kind has
  // to be given in the inputs because there is none to fall back on.
  std::string needed;
  if (const remote::Driver* d = remote::registry::Lookup(spec.driver)) {
    needed = std::string(d->CredentialKind());
  }
  if (object->empty()) {
    // A script may run without a credential. has_credential then stays false, so executeRemote
    // skips the fetch and passes a null credential on.
    if (spec.driver == remote::kScriptDriver) return base::Ok();
    return base::Fail("credential is required: where the appliance credential comes from");
  }
  RemoteCredentialRequest& request = spec.credential;
  for (const auto& [key, value] : *object) {
    const auto text = Counting(&value, resolved);
    if (key == "kind") {
      if (text) {
        if (!remote::ValidCredentialKind(*text)) {
          return base::Fail("credential kind must be username-password or api-token");
        }
        if (!needed.empty() && *text != needed) {
          return base::Fail(fmt::format("the {} driver logs in with a {} credential, not {}",
                                        spec.driver, needed, *text));
        }
        request.kind = *text;
      }
    } else if (key == "name") {
      if (text) {
        if (!config::ValidID(*text)) {
          return base::Fail(
              "credential name must be a simple name (lowercase letters, digits, _ or -)");
        }
        request.name = *text;
      }
    } else if (key == "source") {
      if (text) {
        if (!CheckCredentialReference("credential", *text, true)) {
          return base::Fail("credential source must be local or platform:<credential id>");
        }
        request.source = *text;
      }
    } else {
      return base::Fail(fmt::format("credential has unknown key {}; use source, name and kind",
                                    base::Quote(key)));
    }
    // The checks above skip values that are still references, so "${secrets.token}" would pass
    // them during validation. Searching the value's text form catches it under any known key.
    if (TextForm(value).find(kSecretsReference) != std::string::npos) {
      return base::Fail(
          "credential names where the credential comes from; it cannot hold a secret reference");
    }
  }
  // A kind left out is taken from the driver. This must come before the completeness check, so
  // that a resolved credential with just a source and a name is accepted when the driver supplies
  // the kind.
  if (request.kind.empty()) request.kind = needed;
  // Completeness is demanded only of resolved inputs, since a field that is still a reference is
  // empty here. A name is required for the local source alone; a platform source already carries
  // its id.
  if (resolved) {
    if (request.source.empty() || request.kind.empty()) {
      return base::Fail("credential needs a source and a kind");
    }
    if (request.source == "local" && request.name.empty()) {
      return base::Fail("a local credential needs a name");
    }
  }
  spec.has_credential = true;
  return base::Ok();
}

// Fills the executable and arguments of the spec and refuses any other option. The executable may
// stay empty while validating, because it can be a reference, but not once the inputs are
// resolved.
base::Status ParseScriptOptions(const Map& options, bool resolved, remoteSpec& spec) {
  for (const auto& [key, value] : options) {
    if (key == "arguments") {
      auto arguments = stringsInput(options, "arguments");
      if (!arguments) return base::Fail(arguments.error());
      // The search runs on the text of each argument, so a secret reference is refused even inside
      // a longer one such as "--token=${secrets.api}".
      for (const std::string& a : *arguments) {
        if (a.find(kSecretsReference) != std::string::npos) {
          return base::Fail(
              "the script gets its credential on stdin; arguments cannot reference secrets");
        }
      }
      spec.arguments = std::move(*arguments);
    } else if (key == "executable") {
      if (auto text = Counting(&value, resolved)) {
        // The path is tested as given and cleaned afterwards, so a relative path is refused before
        // it is normalised.
        if (!platform::IsAbsolutePath(*text)) {
          return base::Fail("the script executable must be an absolute path");
        }
        spec.executable = platform::CleanPath(*text);
      }
    } else {
      return base::Fail(fmt::format("the script driver has no option {}; options: executable, "
                                    "arguments",
                                    base::Quote(key)));
    }
  }
  if (resolved && spec.executable.empty()) {
    return base::Fail("the script driver needs options.executable");
  }
  return base::Ok();
}

std::string DriverList() { return fmt::format("{}", fmt::join(remote::registry::Names(), ", ")); }

// No object leaves the key out, while an empty string writes it as empty. Preflight does the
// former; execution starts with an empty object and replaces it with the driver's answer.
Value TargetValue(const remoteSpec& spec, std::optional<std::string> object) {
  Map target{{"driver", Value::Text(spec.driver)}, {"host", Value::Text(spec.target.Host)}};
  if (object) target.emplace("object", Value::Text(std::move(*object)));
  return Value::Object(std::move(target));
}

// Reports one finished release to the test hook and does nothing when none is installed. The names
// passed are session, redactor, credential and key.
void Cleaned(std::string_view what) {
  if (const auto& hook = CleanupHook()) hook(what);
}

// Warns once for a redaction of the step that withheld bytes unchecked (none when it withheld
// nothing).
void WarnWithheld(const ActionContext& c, std::string_view message, size_t withheld) {
  warnWithheld(c.log, message,
               Map{{"workflow", Value::Text(c.workflow_id)},
                   {"step", Value::Text(c.step_id)},
                   {"action", Value::Text("remote.deploy")}},
               withheld);
}

// What one attempt of a real run holds that must not outlive it, released in the fixed order.
struct Attempt {
  std::optional<remote::Certificate> bundle;
  std::unique_ptr<remote::Credential> credential;
  std::optional<remote::Redactor> redactor;
  std::unique_ptr<remote::Session> session;

  // Copying is deleted, and no move is generated either, so an Attempt stays at one address. The
  // session and the request keep pointers into it.
  Attempt() = default;
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;
  // Releases whatever was acquired, also after an early return that filled just some members. The
  // session goes first because it was given the redactor's address, and the redactor goes before
  // the credential it was built from. Each hook call follows its release, so a test sees the order
  // in which the releases finished.
  ~Attempt() {
    if (session) {
      session->Close();
      Cleaned("session");
    }
    if (redactor) {
      redactor->Clear();
      Cleaned("redactor");
    }
    if (credential) {
      credential->Clear();
      Cleaned("credential");
    }
    if (bundle) {
      bundle->Clear();
      Cleaned("key");
    }
  }
};

// The script driver's program as its run will take it: a regular file that passes the
// trusted-program check (the run refuses the others, so preflight does too).
base::Result<std::string> ScriptExecutable(const std::string& executable) {
  auto program = regular(Map{{"executable", Value::Text(executable)}}, "executable");
  if (!program) return program;
  auto trusted = safeio::TrustedProgram(*program);
  if (!trusted && trusted.error().Is(safeio::ErrUntrustedProgram)) {
    return base::Fail(trusted.error().Wrap(fmt::format("the program {} was not run", executable)));
  }
  return program;
}

// Runs the script driver for executeRemote. The attempt's bundle and redactor must be filled,
// because both are dereferenced; the credential may be null. Outputs are taken by value, so each
// failure can carry what the caller already recorded.
base::Result<Map> RunScript(const base::Context& ctx, const ActionContext& c,
                            const remoteSpec& spec, Attempt& attempt, Map outputs) {
  // Preflight made the same check, but the file may have changed since then, so it is repeated
  // just before the run.
  if (auto ok = ScriptExecutable(spec.executable); !ok) {
    return base::Fail(failWithOutputs(ok.error().message(), std::move(outputs)));
  }
  remote::ScriptRun run{.workflow_id = c.workflow_id, .step_id = c.step_id};
  if (c.remote != nullptr) {
    run.run_id = c.remote->run_id;
    run.template_id = c.remote->template_id;
    run.template_version = c.remote->template_version;
    run.variables = ToJSON(c.remote->variables);
  }
  remote::ScriptSpec script{
      .target = spec.target, .executable = spec.executable, .arguments = spec.arguments};
  auto outcome = remote::runRemoteScript(ctx, attempt.credential.get(), *attempt.bundle,
                                         *attempt.redactor, run, script);
  // This is the case without an outcome: there is no exit code or script output to report, so the
  // error carries just the earlier outputs.
  if (!outcome) return base::Fail(failWithOutputs(outcome.error().message(), std::move(outputs)));
  // The warning comes before the outcome is judged, so withheld output is logged for failed
  // scripts as well as successful ones.
  WarnWithheld(c, kStepOutputWithheld, outcome->withheld);
  outputs["exitCode"] = Value::Integer(outcome->exit_code);
  outputs["stdout"] = Value::Text(outcome->stdout_text);
  outputs["stderr"] = Value::Text(outcome->stderr_text);
  if (!outcome->failure) return outputs;
  // The script's text goes both into the outputs and into the error's tails. The outputs are moved
  // here, so they must be complete by this point and cannot be used afterwards.
  OutputError failure{
      .message = *outcome->failure,
      .stdout_tail = outcome->stdout_text,
      .stderr_tail = outcome->stderr_text,
      .stdout_truncated = outcome->stdout_truncated,
      .stderr_truncated = outcome->stderr_truncated,
      .redacted = outcome->redacted,
      .outputs = std::move(outputs),
  };
  // The error gets an exit code only when the outcome says that the failure has one, although the
  // exitCode output is set either way.
  if (outcome->failure_has_exit_code) failure.exit_code = outcome->exit_code;
  return base::Fail(MakeOutputError(std::move(failure)));
}

}  // namespace

// A text counts as literal when no reference is found in it, so one reference inside a longer text
// is enough to make it not literal. Any other kind of value gives a default LiteralValue; callers
// that must tell a number from a reference have to test the kind themselves.
LiteralValue literal(const Value& value) {
  if (!value.is_text()) return {};
  return {.text = value.text(), .literal = references(value).empty()};
}

base::Result<Map> objectInput(const Map& inputs, std::string_view key) {
  const Value* v = findInput(inputs, key);
  // A missing key and an explicit null both read as an empty object, so the parsers treat an
  // optional section that was left out like {}.
  if (v == nullptr || v->is_null()) return Map{};
  if (!v->is_object()) return base::Fail(fmt::format("{} must be an object", key));
  return v->object();
}

// Parses the sections in a fixed order and returns the first error. The driver is read first
// because the credential parser depends on it, yet an unknown driver is reported last: a bad host
// together with a bad driver gives the host message. validateRemote checks the driver name
// beforehand, so there it is reported first.
base::Result<remoteSpec> remoteSpecFrom(const Map& inputs, bool resolved) {
  remoteSpec spec;
  if (const Value* d = findInput(inputs, "driver"); d != nullptr && d->is_text()) {
    spec.driver = d->text();
  }
  if (auto ok = ParseTarget(inputs, resolved, spec.target); !ok) return base::Fail(ok.error());
  if (auto ok = ParseTLS(inputs, resolved, spec.target); !ok) return base::Fail(ok.error());
  if (auto ok = ParseCredential(inputs, resolved, spec); !ok) return base::Fail(ok.error());
  auto options = objectInput(inputs, "options");
  if (!options) return base::Fail(options.error());
  // Drivers read their options from JSON and not through Counting, so surrounding spaces are
  // trimmed here, before the conversion. This covers top-level texts; texts inside nested objects
  // or lists keep their spaces.
  if (resolved) {
    for (auto& [key, value] : *options) {
      if (value.is_text()) value = Value::Text(std::string(base::TrimSpace(value.text())));
    }
  }
  spec.options = ToJSON(*options);
  if (spec.driver == remote::kScriptDriver) {
    if (auto ok = ParseScriptOptions(*options, resolved, spec); !ok) return base::Fail(ok.error());
    return spec;
  }
  const remote::Driver* driver = remote::registry::Lookup(spec.driver);
  if (driver == nullptr) {
    return base::Fail(fmt::format("unknown driver {}; drivers: {}", base::Quote(spec.driver),
                                  DriverList()));
  }
  // The driver's own check also runs during validation, when option texts may still hold
  // references, so a driver's CheckOptions has to cope with them.
  if (auto ok = driver->CheckOptions(spec.options); !ok) return base::Fail(ok.error());
  return spec;
}

base::Result<remoteSpec> remoteInputs(const Map& inputs) { return remoteSpecFrom(inputs, true); }

// Decides whether a parsed spec may run, given where the workflow came from. An absent context
// counts as assigned, the stricter case, so a caller that passes none gets the refusals.
// Validation does not call this; preflight and execution both do.
base::Status remotePolicy(const remoteSpec& spec, const RemoteContext* remote) {
  const bool assigned = remote == nullptr || remote->assigned;
  if (!assigned) return base::Ok();
  if (spec.target.TLS.Verify == "insecure") {
    return base::Fail(
        "an unverified management certificate (insecure) is accepted only by a workflow created "
        "on this computer; pin the certificate's SHA-256 or name a CA file instead");
  }
  if (spec.driver == remote::kScriptDriver) {
    return base::Fail("the script driver runs only in workflows created on this computer");
  }
  return base::Ok();
}

base::Status validateRemote(const Map& inputs) {
  if (auto ok = required({"driver", "target"})(inputs); !ok) return ok;
  auto driver = literalString(inputs, "driver");
  if (!driver) return base::Fail(driver.error());
  // The driver has to be known now because the option check and the required credential kind
  // depend on it. A reference could pick a driver whose rules were not applied here.
  if (!driver->known) return base::Fail("driver must be written literally, not as a reference");
  if (driver->value != remote::kScriptDriver && remote::registry::Lookup(driver->value) == nullptr) {
    return base::Fail(fmt::format("unknown driver {}; drivers: {}", base::Quote(driver->value),
                                  DriverList()));
  }
  // The spec is parsed for its errors and dropped. Execution parses again from the resolved
  // inputs, since this one may have empty fields where references stood.
  if (auto spec = remoteSpecFrom(inputs, false); !spec) return base::Fail(spec.error());
  return base::Ok();
}

// Checks resolved inputs without fetching the credential or opening a session, so a ready answer
// does not show that the appliance can be reached or will accept the login.
base::Result<Map> preflightRemote(const base::Context&, const ActionContext& c,
                                  const Map& inputs) {
  auto spec = remoteInputs(inputs);
  if (!spec) return base::Fail(spec.error());
  if (auto ok = remotePolicy(*spec, c.remote); !ok) return base::Fail(ok.error());
  // Building the TLS configuration here brings a problem with the CA file to light before the
  // deployment; the result itself is not kept.
  if (spec->target.TLS.Verify == "ca") {
    if (auto config = remote::TLSConfig(spec->target.TLS, spec->target.Host); !config) {
      return base::Fail(config.error());
    }
  }
  if (spec->driver == remote::kScriptDriver) {
    if (auto ok = ScriptExecutable(spec->executable); !ok) return base::Fail(ok.error());
  }
  return Map{{"ready", Value::Bool(true)},
             {"tls_verify", Value::Text(spec->target.TLS.Verify)},
             {"remote_target", TargetValue(*spec, std::nullopt)}};
}

// Parses the inputs and applies the policy again instead of relying on an earlier preflight, then
// gathers what the deployment needs and runs the script or the driver. Errors before the outputs
// map is made are returned plain; the later ones carry the outputs.
base::Result<Map> executeRemote(const base::Context& ctx, const ActionContext& c,
                                const Map& inputs) {
  auto spec = remoteInputs(inputs);
  if (!spec) return base::Fail(spec.error());
  if (auto ok = remotePolicy(*spec, c.remote); !ok) return base::Fail(ok.error());
  if (c.artifact == nullptr || c.artifact->chain.empty()) {
    return base::Fail("certificate artifact unavailable");
  }
  // Declared before anything is acquired, so each return below runs its destructor and clears the
  // parts obtained up to then.
  Attempt attempt;
  auto bundle = remote::NewCertificate(c.artifact->chain.view(), c.artifact->private_key.span(),
                                       c.artifact->domains);
  if (!bundle) return base::Fail(bundle.error());
  attempt.bundle.emplace(std::move(*bundle));

  if (spec->has_credential) {
    // A step that names a credential needs a provider from the run and fails without one, so a
    // missing provider is never treated as a login without a credential.
    if (c.remote == nullptr || c.remote->credentials == nullptr) {
      return base::Fail("appliance credentials are unavailable to this run");
    }
    RemoteCredentialRequest request = spec->credential;
    request.workflow_id = c.workflow_id;
    request.step_id = c.step_id;
    request.run_id = c.remote->run_id;
    auto credential = c.remote->credentials->RemoteCredential(ctx, request);
    if (!credential) return base::Fail(credential.error());
    // Ownership moves into the attempt before the kind is compared, so a credential of the wrong
    // kind is cleared too when the step fails.
    attempt.credential = std::move(*credential);
    if (attempt.credential == nullptr) {
      return base::Fail("appliance credentials are unavailable to this run");
    }
    if (attempt.credential->Kind != request.kind) {
      return base::Fail(fmt::format("the credential is {}, the step needs {}",
                                    attempt.credential->Kind, request.kind));
    }
  }
  // The redactor is built for every run, with a null pointer when there is no credential. It must
  // exist before the script or session starts, because both are handed it.
  attempt.redactor.emplace(remote::NewRedactor(attempt.credential.get()));

  // The TLS mode and target are recorded first, so a failure to open the session still reports
  // what was attempted.
  Map outputs{{"tls_verify", Value::Text(spec->target.TLS.Verify)},
              {"remote_target", TargetValue(*spec, "")}};
  if (spec->driver == remote::kScriptDriver) {
    return RunScript(ctx, c, *spec, attempt, std::move(outputs));
  }
  const remote::Driver* driver = remote::registry::Lookup(spec->driver);
  if (driver == nullptr) {
    return base::Fail(failWithOutputs(
        fmt::format("unknown driver {}; drivers: {}", base::Quote(spec->driver), DriverList()),
        std::move(outputs)));
  }
  auto session = remote::NewSession(spec->target, &*attempt.redactor);
  if (!session) return base::Fail(failWithOutputs(session.error().message(), std::move(outputs)));
  attempt.session = std::move(*session);
  // The callback holds the action context by reference. That context belongs to the caller, and
  // the session is closed and destroyed before this function returns, so the reference stays valid
  // for as long as the session can use it.
  attempt.session->AnswerWithheld = [&c](size_t withheld) {
    WarnWithheld(c, kApplianceAnswerWithheld, withheld);
  };

  // The request borrows the credential, certificate and session from the attempt and owns none of
  // them, so a driver must not keep these pointers after Deploy returns.
  remote::Request request{.Target = spec->target,
                          .Credential = attempt.credential.get(),
                          .Certificate = &*attempt.bundle,
                          .Options = spec->options,
                          .Session = attempt.session.get()};
  remote::Result result;
  base::Status deployed = driver->Deploy(ctx, request, result);
  // The result is copied into the outputs before the status is looked at. A deployment that fails
  // partway, for example after an upload, thus still reports whatever the driver had filled in.
  outputs["remote_target"] = TargetValue(*spec, result.Object);
  outputs["verified"] = Value::Bool(result.Verified);
  outputs["fingerprint_sha256"] = Value::Text(result.FingerprintSHA256);
  outputs["bound"] = Value::Text(result.Bound);
  if (!deployed) {
    // The driver's message may quote the appliance, so it goes through the redactor before it
    // leaves this function. This has to happen while the attempt is alive, since its destructor
    // clears the redactor.
    return base::Fail(failWithOutputs(attempt.redactor->ScrubString(deployed.error().message()),
                                      std::move(outputs)));
  }
  return outputs;
}

// Leans towards yes: a remote.deploy step whose driver is missing, is not a string or is not found
// by the lookup makes the whole workflow count as local-only. One such step is enough, and steps
// with other actions are ignored.
bool UsesLocalOnlyDriver(const config::Workflow& workflow) {
  for (const config::WorkflowStep& step : workflow.steps) {
    if (step.action != "remote.deploy") continue;
    const base::json::Value* driver = step.with.Find("driver");
    if (driver == nullptr || !driver->is_string() ||
        remote::registry::Lookup(driver->text()) == nullptr) {
      return true;
    }
  }
  return false;
}

// Replaces the hook for the whole process, so a test should pass an empty function when it is
// done, which turns the reports off again.
void SetRemoteCleanupHookForTesting(std::function<void(std::string_view what)> hook) {
  CleanupHook() = std::move(hook);
}

// Ties the definition to the three functions above. Each call builds a new action, and the
// functions keep no state in it, so the per-run data lives in their arguments and in the Attempt.
std::shared_ptr<const Action> remoteDeployAction() {
  auto action = std::make_shared<basicAction>();
  action->definition = RemoteDeployDefinition();
  action->validate = validateRemote;
  action->preflight = preflightRemote;
  action->execute = executeRemote;
  return action;
}

}  // namespace corvane::workflow
