/*
 * Adds later safeguards to catalogue templates and carries stored workflows made from older
 * template versions up to them. The add functions change a freshly built template and must run in
 * the order store cleanup, first issuance, shared binding, because each sets the version and the
 * last one must win for IIS. The upgrade functions compare a stored workflow with the exact older
 * shape, leave it untouched if anything differs, and otherwise change it, raise its version by one
 * and return true. They build on each other: UpgradeStoreCleanup takes IIS from 1.0.0 to 1.3.0,
 * which UpgradeIISBinding requires, and must precede UpgradeFirstIssuance, whose condition would
 * spoil its comparison.
 */
#include "workflow/template_upgrades.h"

#include <re2/re2.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "workflow/tables.h"

namespace corvane::workflow {
namespace {

namespace json = base::json;

// These ids, action names and variable names also stand in stored workflows. Changing one here
// makes the upgrades stop recognising them.
constexpr std::string_view kMachineStore = "windows-machine-store";
constexpr std::string_view kIIS = "iis-standard";
constexpr std::string_view kCleanupAction = "windows_cert_store.cleanup";
constexpr std::string_view kBindAction = "iis.bind_certificate";
constexpr std::string_view kCleanupName = "Remove previous certificate from Windows store";
constexpr std::string_view kRemoveOld = "remove_old_certificate";
constexpr std::string_view kAcknowledged = "cleanup_acknowledges_other_consumers";
constexpr std::string_view kReplaceShared = "replace_shared_binding";
// The most variables a stored workflow may have after configuration validation.
constexpr size_t kMaxVariables = 128;

bool storeCleanupTemplate(std::string_view id) { return id == kMachineStore || id == kIIS; }

// The templates whose first step inspects the endpoint before the change. addFirstIssuanceGuard
// puts its condition on the first step without looking at it, so an id belongs here only if that
// step can be skipped.
bool firstIssuanceTemplate(std::string_view id) {
  return id == "tomcat-jks" || id == "tomcat-p12" || id == kIIS || id == "nginx-standard" ||
         id == "apache-standard" || id == "windows-service-pfx";
}

// Every id other than IIS gets 1.2.0, so callers first check the id with storeCleanupTemplate.
std::string storeCleanupVersion(std::string_view id) { return id == kIIS ? "1.3.0" : "1.2.0"; }

json::Value Text(std::string_view s) { return json::Value::String(std::string(s)); }

// For IIS the confirm step follows an inspection of the endpoint, so its result also counts as
// proof of activation. The machine store compares only with what was found in the store and leaves
// that input out.
json::Object storeCleanupInputs(std::string_view id) {
  json::Object with;
  with.Set("store_name", variableRef("store_name"));
  with.Set("confirmed", Text("${steps.confirm.matches}"));
  with.Set("acknowledged", variableRef(kAcknowledged));
  if (id == kIIS) with.Set("activation_confirmed", Text("${steps.confirm.matches}"));
  return with;
}

// A pattern to compare with, not inputs for new steps. It has to stay as it is, or workflows
// holding these two inputs are no longer upgraded.
json::Object legacyStoreCleanupInputs() {
  json::Object with;
  with.Set("store_name", variableRef("store_name"));
  with.Set("confirmed", Text("${steps.confirm.matches}"));
  return with;
}

// Serves both as the pattern for an unedited bind step and as the base on which UpgradeIISBinding
// builds the new inputs.
json::Object legacyIISBindInputs() {
  json::Object with;
  with.Set("store_name", variableRef("store_name"));
  with.Set("site_id", variableRef("site_id"));
  with.Set("host", variableRef("host"));
  with.Set("port", variableRef("port"));
  with.Set("ip", Text("*"));
  with.Set("sni", variableRef("sni"));
  with.Set("create_binding", json::Value::Bool(true));
  return with;
}

json::Object beforeInputs() {
  json::Object with;
  with.Set("host", variableRef("host"));
  with.Set("port", variableRef("port"));
  return with;
}

// False on a first issue, when there is no previous thumbprint, so the step carrying it is
// skipped.
config::Condition previousCertificateCondition() {
  return config::Condition{.op = "exists", .left = Text("${certificate.previousThumbprint}"),
                           .right = {}};
}

config::WorkflowStep cleanupStep(std::string_view id) {
  config::WorkflowStep step = makeStep("cleanup_store", std::string(kCleanupName),
                                       std::string(kCleanupAction), storeCleanupInputs(id));
  step.when = config::Condition{.op = "true", .left = variableRef(kRemoveOld), .right = {}};
  return step;
}

// Keeps the two copies of the version equal. The text is copied first and moved second, so the
// order of these lines matters.
void setVersion(Template& t, std::string version) {
  t.version = version;
  if (t.workflow.template_ref) t.workflow.template_ref->version = std::move(version);
}

// Room for the variables an upgrade may add: when `name` is absent there must be room for
// `adding` more; when present it must be a boolean.
bool variableRoom(const config::Workflow& w, std::string_view name, size_t adding) {
  const json::Value* v = w.variables.Find(name);
  // With `adding` 2, a workflow of 126 variables still passes, as 126 + 2 = 128, and one of 127 is
  // refused.
  if (v == nullptr) return w.variables.size() + adding <= kMaxVariables;
  return v->is_bool();
}

// Keeps a value that is already there, so a user's earlier choice of true survives an upgrade.
void addFalseVariable(config::Workflow& w, std::string_view name) {
  if (w.variables.Find(name) == nullptr) w.variables.Set(std::string(name), json::Value::Bool(false));
}

// Declared early because objects and values compare each other recursively.
bool sameValue(const json::Value& a, const json::Value& b);

// Key order does not count: {"a":1,"b":2} equals {"b":2,"a":1}. With equal sizes and unique keys,
// finding each key of `a` in `b` is enough.
bool sameObject(const json::Object& a, const json::Object& b) {
  if (a.size() != b.size()) return false;
  for (const json::Member& m : a.members()) {
    const json::Value* other = b.Find(m.key);
    if (other == nullptr || !sameValue(m.value, *other)) return false;
  }
  return true;
}

bool sameValue(const json::Value& a, const json::Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::Kind::kNull:
      return true;
    case json::Kind::kBool:
      return a.bool_value() == b.bool_value();
    case json::Kind::kNumber: {
      auto x = a.AsDouble();
      auto y = b.AsDouble();
      // Numbers are equal by value, so 1 and 1.0 match. The written text decides only if one of
      // them cannot be read as a double.
      return x && y ? *x == *y : a.text() == b.text();
    }
    case json::Kind::kString:
      return a.text() == b.text();
    case json::Kind::kArray:
      // The form of std::equal with both end iterators also returns false for different lengths.
      // Unlike object keys, array items must be in the same order.
      return std::equal(a.items().begin(), a.items().end(), b.items().begin(), b.items().end(),
                        sameValue);
    case json::Kind::kObject:
      return sameObject(a.object(), b.object());
  }
  return false;
}

bool sameCondition(const std::optional<config::Condition>& a,
                   const std::optional<config::Condition>& b) {
  // Two missing conditions are equal; a missing one never equals a present one.
  if (!a || !b) return !a && !b;
  return a->op == b->op && sameValue(a->left, b->left) && sameValue(a->right, b->right);
}

// Every reference name in `value`, nested texts included.
void visitReferences(const json::Value& value, const std::function<void(std::string_view)>& visit) {
  switch (value.kind()) {
    case json::Kind::kString: {
      // FindAndConsume moves `rest` past each match, so one text can yield several names and the
      // loop ends when none is left. Object keys are not searched, only their values.
      re2::StringPiece rest(value.text());
      std::string name;
      while (re2::RE2::FindAndConsume(&rest, referencePattern(), &name)) visit(name);
      return;
    }
    case json::Kind::kArray:
      for (const json::Value& item : value.items()) visitReferences(item, visit);
      return;
    case json::Kind::kObject:
      for (const json::Member& m : value.object().members()) visitReferences(m.value, visit);
      return;
    default:
      return;
  }
}

// Tells whether a step reads results of the step "before", in its inputs or on either side of its
// condition. The final dot in the prefix keeps a step id such as "before2" from matching.
bool usesBeforeResults(const config::WorkflowStep& step) {
  bool uses = false;
  auto check = [&](std::string_view name) { uses = uses || name.starts_with("steps.before."); };
  for (const json::Member& m : step.with.members()) visitReferences(m.value, check);
  if (step.when) {
    visitReferences(step.when->left, check);
    visitReferences(step.when->right, check);
  }
  return uses;
}

// The one step of `action` version 1; null when there is none or more than one.
config::WorkflowStep* onlyStep(config::Workflow& w, std::string_view action) {
  config::WorkflowStep* found = nullptr;
  for (config::WorkflowStep& step : w.steps) {
    if (step.action != action || step.action_version != 1) continue;
    // Two matching steps leave it unclear which one the template supplied, so neither is offered
    // for an upgrade. The returned pointer is valid only until w.steps grows or shrinks.
    if (found != nullptr) return nullptr;
    found = &step;
  }
  return found;
}

}  // namespace

bool sameInputs(const json::Object& a, const json::Object& b) { return sameObject(a, b); }

// Compares what a step does and ignores its name, so a step that was merely renamed still counts
// as unedited.
bool sameStep(const config::WorkflowStep& a, const config::WorkflowStep& b) {
  // A time-out of 0 equals 300 and an empty failure mode equals "fail": an omitted setting and its
  // default written out are the same.
  auto timeout = [](int64_t t) { return t == 0 ? 300 : t; };
  auto mode = [](const std::string& m) { return m.empty() ? std::string("fail") : m; };
  return a.id == b.id && a.action == b.action && a.action_version == b.action_version &&
         sameObject(a.with, b.with) && sameCondition(a.when, b.when) &&
         mode(a.failure.mode) == mode(b.failure.mode) && a.failure.retries == b.failure.retries &&
         a.failure.retry_delay_seconds == b.failure.retry_delay_seconds &&
         a.failure.backoff == b.failure.backoff &&
         timeout(a.timeout_seconds) == timeout(b.timeout_seconds);
}

// Must run once per freshly built template, since a second call would append the fields and steps
// again.
void addStoreCleanup(Template& t) {
  if (!storeCleanupTemplate(t.id)) return;
  const bool machine = t.id == kMachineStore;
  setVersion(t, storeCleanupVersion(t.id));
  t.minimum_agent_version = "1.3.26";

  t.fields.push_back(makeField(
      std::string(kRemoveOld), "Remove previous certificate after confirmation", "boolean", false,
      json::Value::Bool(false),
      "Remove only this renewal's previous certificate from the selected Windows store after the "
      "replacement is confirmed. Certificates still referenced by IIS, HTTP.sys or Remote Desktop "
      "are retained; private keys are never deleted. Leave off to keep previous certificates "
      "until the scheduled store purge removes them."));
  t.fields.push_back(makeField(
      std::string(kAcknowledged), "No other application uses the previous certificate", "boolean",
      false, json::Value::Bool(false),
      machine
          ? "Turn on only when IIS, HTTP.sys and Remote Desktop are the only consumers of this "
            "certificate on this computer, or when you have confirmed that every other application "
            "has switched to the replacement. The agent cannot see consumers such as SQL Server or "
            "custom applications."
          : "Not required for this template: the previous certificate is removed once the updated "
            "IIS endpoint is observed serving the replacement and no IIS, HTTP.sys or Remote "
            "Desktop binding still references the previous one. Turn on only to also remove it "
            "when that observation is unavailable."));
  t.workflow.variables.Set(std::string(kRemoveOld), json::Value::Bool(false));
  t.workflow.variables.Set(std::string(kAcknowledged), json::Value::Bool(false));

  // windows-machine-store has only issue and install_store, so it needs a step that reads the
  // store back and one that compares, in that order, before cleanup can refer to
  // steps.confirm.matches. IIS already has its confirm step.
  if (machine) {
    json::Object verify;
    verify.Set("store_name", variableRef("store_name"));
    t.workflow.steps.push_back(makeStep("verify_store", "Verify installed certificate and private key",
                                        "windows_cert_store.verify", std::move(verify)));
    json::Object confirm;
    confirm.Set("expected_thumbprint", Text("${steps.issue.thumbprint}"));
    confirm.Set("actual_thumbprint", Text("${steps.verify_store.thumbprint}"));
    t.workflow.steps.push_back(
        makeStep("confirm", "Confirm new certificate", "certificate.compare", std::move(confirm)));
    // The template is already built, so actions added with the steps have to be entered in the
    // list by hand.
    t.required_actions.push_back("windows_cert_store.verify");
    t.required_actions.push_back("certificate.compare");
  }
  // Cleanup goes last because it depends on the result of the confirm step.
  t.workflow.steps.push_back(cleanupStep(t.id));
  t.required_actions.push_back(std::string(kCleanupAction));
}

void addFirstIssuanceGuard(Template& t) {
  if (!firstIssuanceTemplate(t.id) || t.workflow.steps.empty()) return;
  t.workflow.steps.front().when = previousCertificateCondition();
  // For IIS this repeats the version set by addStoreCleanup; the other five go to 1.1.0.
  setVersion(t, t.id == kIIS ? "1.3.0" : "1.1.0");
}

// Runs last: either of the other two functions would set the IIS version back to 1.3.0, and
// addStoreCleanup would also lower the minimum agent version to 1.3.26.
void addSharedBindingGuard(Template& t) {
  if (t.id != kIIS) return;
  setVersion(t, "1.4.0");
  t.minimum_agent_version = "1.3.93";
  t.workflow.variables.Set(std::string(kReplaceShared), json::Value::Bool(false));
}

bool upgradeStoreCleanupSteps(config::Workflow& w) {
  if (!w.template_ref || w.template_ref->version != "1.0.0") return false;
  if (!variableRoom(w, kRemoveOld, 2)) return false;
  const std::string id = w.template_ref->id;
  if (!storeCleanupTemplate(id)) return false;
  std::vector<Template> catalog = Catalog();
  auto t = std::find_if(catalog.begin(), catalog.end(), [&](const Template& c) { return c.id == id; });
  if (t == catalog.end()) return false;

  // Steps before the cleanup was added: issue and install_store for the machine store; before,
  // issue, bind, after and confirm for IIS. Whatever follows them in the current template is what
  // gets appended, three steps and one step respectively.
  const size_t oldCount = id == kMachineStore ? 2 : 5;
  const std::vector<config::WorkflowStep>& current = t->workflow.steps;
  if (w.steps.size() != oldCount || current.size() < oldCount) return false;
  for (size_t i = 0; i < oldCount; ++i) {
    // Rebuilds the older step from the current one by taking back later changes: the condition on
    // the inspection and the newer bind inputs. A further change to one of these steps in the
    // template must be taken back here too.
    config::WorkflowStep old = current[i];
    if (old.id == "before") old.when.reset();
    if (old.action == kBindAction) old.with = legacyIISBindInputs();
    // One edited step refuses the whole upgrade. Nothing has been changed up to this point, so the
    // workflow stays as the user left it.
    if (!sameStep(w.steps[i], old)) return false;
  }
  w.steps.insert(w.steps.end(), current.begin() + static_cast<std::ptrdiff_t>(oldCount),
                 current.end());
  addFalseVariable(w, kRemoveOld);
  addFalseVariable(w, kAcknowledged);
  // IIS gets 1.3.0 and not the catalogue's 1.4.0, because its bind step still has the older
  // inputs. UpgradeIISBinding looks for exactly that version.
  w.template_ref = config::TemplateRef{.id = id, .version = storeCleanupVersion(id)};
  ++w.version;
  return true;
}

bool upgradeStoreCleanupInputs(config::Workflow& w) {
  if (!w.template_ref || !storeCleanupTemplate(w.template_ref->id)) return false;
  if (!variableRoom(w, kAcknowledged, 1)) return false;
  config::WorkflowStep* step = onlyStep(w, kCleanupAction);
  // Goes by the exact two inputs and not by the template version. A step just appended by
  // upgradeStoreCleanupSteps already has the newer inputs, so it is not matched and the workflow
  // version rises only once.
  if (step == nullptr || !sameInputs(step->with, legacyStoreCleanupInputs())) return false;
  const std::string id = w.template_ref->id;
  step->with = storeCleanupInputs(id);
  // Only a name supplied by the template is replaced; a name the user chose stays.
  if (step->name == "Evaluate previous Windows store certificate" || step->name == kCleanupName) {
    step->name = std::string(kCleanupName);
  }
  addFalseVariable(w, kAcknowledged);
  w.template_ref = config::TemplateRef{.id = id, .version = storeCleanupVersion(id)};
  ++w.version;
  return true;
}

bool UpgradeStoreCleanup(config::Workflow& w) {
  // Both results are stored first, because calling the second function inside the || would skip it
  // whenever the first had succeeded.
  const bool steps = upgradeStoreCleanupSteps(w);
  const bool inputs = upgradeStoreCleanupInputs(w);
  return steps || inputs;
}

bool UpgradeFirstIssuance(config::Workflow& w) {
  if (!w.template_ref || !firstIssuanceTemplate(w.template_ref->id) || w.steps.empty()) {
    return false;
  }
  config::WorkflowStep& first = w.steps.front();
  const config::FailurePolicy& f = first.failure;
  // Every setting must be as the template supplied it, with time-outs of 0 and 300 counting as the
  // same. A step that already has a condition is refused, so a second run changes nothing.
  if (first.id != "before" || first.action != "certificate.inspect_endpoint" ||
      first.action_version != 1 || first.when || !sameInputs(first.with, beforeInputs()) ||
      f.mode != "continue" || f.retries != 0 || f.retry_delay_seconds != 0 || f.backoff ||
      (first.timeout_seconds != 0 && first.timeout_seconds != 300)) {
    return false;
  }
  // With the condition the inspection may be skipped and leave no results, so a workflow in which
  // a later step reads them is not changed. The list is known not to be empty, which makes begin()
  // + 1 valid.
  if (std::any_of(w.steps.begin() + 1, w.steps.end(), usesBeforeResults)) return false;
  first.when = previousCertificateCondition();
  ++w.version;
  return true;
}

bool UpgradeIISBinding(config::Workflow& w) {
  // Only 1.3.0 is accepted, and success sets 1.4.0, so the upgrade cannot apply twice.
  if (!w.template_ref || w.template_ref->id != kIIS || w.template_ref->version != "1.3.0") {
    return false;
  }
  if (!variableRoom(w, kReplaceShared, 1)) return false;
  config::WorkflowStep* step = onlyStep(w, kBindAction);
  if (step == nullptr || !sameInputs(step->with, legacyIISBindInputs())) return false;
  step->with = legacyIISBindInputs();
  // The step reads the setting from a variable, so the variable must exist too. It is added as
  // false unless the workflow already has a boolean of that name, whose value is kept.
  step->with.Set(std::string(kReplaceShared), variableRef(kReplaceShared));
  addFalseVariable(w, kReplaceShared);
  w.template_ref = config::TemplateRef{.id = std::string(kIIS), .version = "1.4.0"};
  ++w.version;
  return true;
}

}  // namespace corvane::workflow
