/*
 * Checks a workflow step by step before it is accepted, stopping at the first failure. For each
 * step it finds the action, gathers the references in its inputs and condition, and checks that
 * each one resolves and may be used in that place, then lets the action check its inputs. The map
 * of available steps grows only after a step has passed, so a step can read earlier steps but not
 * itself or later ones. Saving goes the same way, except that the action sees stored variable
 * values in place of references to them where these can be known beforehand.
 */
#include "workflow/validate.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>

#include "base/format.h"
#include "config/workflow_validate.h"
#include "platform/platform_name.h"
#include "workflow/engine.h"
#include "workflow/references.h"
#include "workflow/tables.h"

namespace corvane::workflow {

namespace {

using base::Quote;

// Splits at every dot and keeps empty parts, so "variables." gives "variables" and "". There is
// always at least one segment, which lets callers read the first without a check. The views point
// into the reference and must not outlive it.
std::vector<std::string_view> Segments(std::string_view reference) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t dot = reference.find('.', start);
    out.push_back(reference.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// The pointer returned refers into the vector, so it holds only while the definition owning the
// fields stays in place.
const Field* FindField(const std::vector<Field>& fields, std::string_view name) {
  for (const Field& f : fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// steps.X.<output> with exactly three segments, X an available step of one of `kinds`.
bool StepOutputOf(std::string_view reference, std::string_view output,
                  const AvailableSteps& available, std::initializer_list<std::string_view> kinds) {
  std::vector<std::string_view> s = Segments(reference);
  if (s.size() != 3 || s[0] != "steps" || s[2] != output) return false;
  auto it = available.find(s[1]);
  if (it == available.end()) return false;
  return std::find(kinds.begin(), kinds.end(), it->second.type) != kinds.end();
}

// Inputs that never take a runtime-derived reference, whatever the kind: they decide where a
// change lands or what runs.
constexpr std::string_view kStaticInputNames[] = {
    "ip",       "url",        "host",       "name",      "path",        "port",
    "site",     "alias",      "source",     "keytool",   "service",     "site_id",
    "filename", "arguments",  "directory",  "output_id", "executable",  "store_name",
    "config_file", "destination", "environment", "server_root", "working_directory",
};

// The name of the variable a reference names, when it is variables.N with no further dot.
std::optional<std::string_view> VariableName(std::string_view reference) {
  if (!reference.starts_with("variables.")) return std::nullopt;
  // sizeof counts the terminating NUL, hence the 1 taken off. "variables.port" gives "port", while
  // "variables.a.b" gives nothing.
  std::string_view name = reference.substr(sizeof("variables.") - 1);
  if (name.empty() || name.find('.') != std::string_view::npos) return std::nullopt;
  return name;
}

// The stored value a save-time check may put in place of a reference, or null.
const Value* Substitutable(std::string_view reference, const Map& variables) {
  auto name = VariableName(reference);
  // A runtime variable's stored value may not be the one a run uses, so its reference stays.
  if (!name || runtimeVariables().contains(*name)) return nullptr;
  auto it = variables.find(*name);
  if (it == variables.end() || it->second.is_null()) return nullptr;
  // Text that itself contains a reference is not put in, because substitution is a single pass and
  // the action would be given another unresolved reference as if it were the value.
  if (it->second.is_text() && re2::RE2::PartialMatch(it->second.text(), referencePattern())) {
    return nullptr;
  }
  return &it->second;
}

Value StaticValue(const Value& value, const Map& variables) {
  // Nested objects go back through staticInputs, so references are replaced at any depth of
  // objects; lists are returned as they are.
  if (value.is_object()) return Value::Object(staticInputs(value.object(), variables));
  if (!value.is_text()) return value;
  const std::string& text = value.text();
  std::string whole;
  // A text that is nothing but one reference takes on the variable's value with its kind:
  // "${variables.port}" with a stored integer 443 becomes the integer, not the text "443".
  if (re2::RE2::FullMatch(text, referencePattern(), &whole)) {
    if (const Value* v = Substitutable(whole, variables)) return *v;
    return value;
  }
  std::string out;
  re2::StringPiece input(text);
  const char* last = text.data();
  std::string name;
  while (true) {
    if (!re2::RE2::FindAndConsume(&input, referencePattern(), &name)) break;
    const char* end = input.data();
    const char* start = end - name.size() - 3;
    out.append(last, start);
    const Value* v = Substitutable(name, variables);
    // Objects and lists are not written into the middle of a text; for them, as for a variable
    // that cannot be substituted, the reference itself is kept.
    if (v != nullptr && v->kind() != ValueKind::kObject && v->kind() != ValueKind::kList &&
        v->kind() != ValueKind::kTexts) {
      out += TextForm(*v);
    } else {
      out.append(start, end);
    }
    last = end;
  }
  // Adds what follows the last reference, or the whole text when there was none.
  out.append(last, text.data() + text.size());
  return Value::Text(std::move(out));
}

}  // namespace

bool contains(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

bool dynamicReference(std::string_view reference) {
  // Without a dot, find answers npos and the whole reference is the namespace. Variables, workflow
  // and secrets references are not dynamic, so allowsDynamicInput is not asked about them.
  std::string_view ns = reference.substr(0, reference.find('.'));
  return ns == "steps" || ns == "system" || ns == "renewal" || ns == "certificate";
}

bool publicStepOutput(std::string_view reference, const AvailableSteps& available) {
  std::vector<std::string_view> s = Segments(reference);
  // True here means only that no step output is exposed. Step references with too few segments
  // also pass, but validate has already refused them through validateReference.
  if (s.size() < 3 || s[0] != "steps") return true;
  auto it = available.find(s[1]);
  if (it == available.end()) return false;
  const Field* out = FindField(it->second.outputs, s[2]);
  return out != nullptr && !out->sensitive;
}

bool boundCertificateReference(std::string_view reference, const AvailableSteps& earlier) {
  return reference == "certificate.thumbprint" ||
         StepOutputOf(reference, "thumbprint", earlier,
                      {"iis.bind_certificate", "acme.obtain_certificate",
                       "windows_cert_store.install"});
}

bool allowsDynamicInput(std::string_view reference, const AvailableSteps& available,
                        const ActionDefinition& kind, const Field& input) {
  // The rules for particular kinds come first, since the general rule at the end would refuse some
  // of what they permit. A comparison takes any runtime value in any input, except a step output
  // marked sensitive.
  if (kind.type == "certificate.compare") return publicStepOutput(reference, available);
  if (kind.type == "windows_cert_store.cleanup" &&
      (input.name == "confirmed" || input.name == "activation_confirmed")) {
    // The confirmation has to be the result of a comparison: "${steps.confirm.matches}" passes
    // only if confirm is an earlier certificate.compare step.
    return StepOutputOf(reference, "matches", available, {"certificate.compare"});
  }
  if (kind.type == "remote.deploy" && input.name == "certificate") {
    return StepOutputOf(reference, "certificate", available, {"acme.obtain_certificate"});
  }
  if (kind.type == "file.backup" && input.name == "filename") {
    // "filename" is among the static names, so without this exception a backup could not carry a
    // date in its name.
    return reference == "system.dateCompact" || reference == "system.timestamp";
  }
  if (kind.type == "windows_service.bind") {
    // This answers for every input of the kind, so none but thumbprint takes a runtime value.
    return input.name == "thumbprint" && boundCertificateReference(reference, available);
  }
  if (kind.changes_state || input.type == "path" || input.type == "url") return false;
  return std::find(std::begin(kStaticInputNames), std::end(kStaticInputNames), input.name) ==
         std::end(kStaticInputNames);
}

base::Status validateReference(std::string_view step_id, std::string_view reference,
                               const AvailableSteps& available, const config::Workflow& workflow) {
  std::vector<std::string_view> s = Segments(reference);
  std::string_view ns = s[0];
  if (ns == "steps") {
    // Too few segments are treated like an unknown step; this is also what makes reading s[2]
    // below valid.
    auto it = s.size() >= 3 ? available.find(s[1]) : available.end();
    if (it == available.end()) {
      return base::Fail(fmt::format("step {} references unavailable prior step {}", Quote(step_id),
                                    Quote(reference)));
    }
    if (FindField(it->second.outputs, s[2]) == nullptr) {
      return base::Fail(fmt::format("step {} references unknown output {}", Quote(step_id),
                                    Quote(reference)));
    }
    return base::Ok();
  }
  if (ns == "secrets") {
    // A secret reference has exactly two segments, whereas variables may go deeper and only their
    // first name is checked.
    if (s.size() != 2 || !contains(workflow.secret_refs, s[1])) {
      return base::Fail(fmt::format("step {} references undeclared secret {}", Quote(step_id),
                                    Quote(reference)));
    }
    return base::Ok();
  }
  if (ns == "variables") {
    const base::json::Value* v = s.size() >= 2 ? workflow.variables.Find(s[1]) : nullptr;
    if (v == nullptr || v->is_null()) {
      return base::Fail(fmt::format("step {} references missing workflow variable {}",
                                    Quote(step_id), Quote(reference)));
    }
    return base::Ok();
  }
  if (ns == "workflow" || ns == "system" || ns == "certificate" || ns == "renewal") {
    return base::Ok();
  }
  return base::Fail(fmt::format("step {} has unsupported variable reference {}", Quote(step_id),
                                Quote(reference)));
}

Map staticInputs(const Map& inputs, const Map& variables) {
  // With no variables there is nothing to substitute, so the inputs come back unchanged.
  if (inputs.empty() || variables.empty()) return inputs;
  Map out;
  for (const auto& [name, value] : inputs) out.emplace(name, StaticValue(value, variables));
  return out;
}

base::Status Engine::validate(bool resolveVariables, const config::Workflow& workflow) const {
  if (registry_ == nullptr) return base::Fail("workflow action registry unavailable");
  if (base::Status s = config::Validate(workflow); !s) return s;
  Map variables = resolveVariables ? FromJSON(workflow.variables) : Map{};
  AvailableSteps available;
  for (const config::WorkflowStep& step : workflow.steps) {
    std::shared_ptr<const Action> action = registry_->Get(step.action, step.action_version);
    if (action == nullptr) {
      return base::Fail(fmt::format(
          "step {} requires action {} version {}, but this agent does not support it",
          Quote(step.id), Quote(step.action), step.action_version));
    }
    ActionDefinition def = action->Definition();
    // An empty platform list means the action runs on every platform.
    if (!def.platforms.empty() && !contains(def.platforms, platform::kPlatformName)) {
      return base::Fail(fmt::format("step {} action {} does not support {}", Quote(step.id),
                                    Quote(step.action), platform::kPlatformName));
    }
    Map inputs = FromJSON(step.with);  // sorted by name
    for (const auto& [name, value] : inputs) {
      const Field* input = FindField(def.inputs, name);
      if (input == nullptr) {
        return base::Fail(fmt::format("step {} action {} has unknown input {}", Quote(step.id),
                                      Quote(step.action), Quote(name)));
      }
      for (const std::string& ref : references(value)) {
        // This comes before validateReference, so a secret in a non-sensitive input gets this
        // message even when the secret is undeclared too.
        if (ref.starts_with("secrets.") && !input->sensitive) {
          return base::Fail(
              fmt::format("step {} input {} cannot reference secrets because it is not sensitive",
                          Quote(step.id), Quote(name)));
        }
        if (base::Status s = validateReference(step.id, ref, available, workflow); !s) return s;
        if (dynamicReference(ref) && !allowsDynamicInput(ref, available, def, *input)) {
          return base::Fail(fmt::format("step {} input {} cannot use runtime-derived reference {}",
                                        Quote(step.id), Quote(name), Quote(ref)));
        }
      }
    }
    if (step.when) {
      // Conditions are not put through allowsDynamicInput: they may read any declared output of an
      // earlier step, but no secret.
      for (const std::string& ref : references(nullptr, &*step.when)) {
        if (ref.starts_with("secrets.")) {
          return base::Fail(
              fmt::format("step {} conditions cannot reference secrets", Quote(step.id)));
        }
        if (base::Status s = validateReference(step.id, ref, available, workflow); !s) return s;
      }
    }
    base::Status own = action->Validate(resolveVariables ? staticInputs(inputs, variables) : inputs);
    if (!own) return base::Fail(own.error().Wrap(fmt::format("step {}", Quote(step.id))));
    // Done last because def is moved from here and the input pointers above refer into it. A
    // repeated id would replace the earlier entry.
    available.insert_or_assign(step.id, std::move(def));
  }
  return base::Ok();
}

base::Status Engine::Validate(const config::Workflow& workflow) const {
  // The action is given references as plain text here; with true, as below, "${variables.port}"
  // reaches it as the stored value.
  return validate(false, workflow);
}

base::Status Engine::ValidateForSave(const config::Workflow& workflow) const {
  return validate(true, workflow);
}

}  // namespace corvane::workflow
