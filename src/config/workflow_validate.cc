/*
 * Checks one workflow and returns the first broken rule as an error, without changing the
 * workflow. Validate goes from the header fields and size limits to platforms, the optional
 * deployment window, secret references and then the steps, which it hands one at a time to
 * ValidateStep together with a shared set of step IDs. ValidateStep in turn asks validCondition
 * about the operator of a step's condition.
 */
#include "config/workflow_validate.h"

#include <set>
#include <string>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "config/deployment_window.h"
#include "config/identifiers.h"
#include "config/rules.h"
#include "platform/platform_name.h"

namespace corvane::config {
namespace {

// Counted in characters, whereas the description and step name limits count bytes.
constexpr size_t kMaxNameRunes = 200;
constexpr size_t kMaxDescriptionBytes = 2000;
constexpr size_t kMaxSteps = 128;
constexpr size_t kMaxVariables = 128;
constexpr size_t kMaxSecretRefs = 64;
constexpr size_t kMaxStepNameBytes = 200;
constexpr size_t kMaxStepInputs = 128;
constexpr int64_t kMaxStepTimeoutSeconds = 3600;
constexpr int64_t kMaxRetries = 10;
constexpr int64_t kMaxRetryDelaySeconds = 600;

// ids carries the IDs of the earlier steps and gains this one, so the caller has to pass the same
// set for the whole workflow. The ID is tested first, and the later messages quote it.
base::Status ValidateStep(const WorkflowStep& step, std::set<std::string, std::less<>>& ids) {
  if (!ValidID(step.id) || !ids.insert(step.id).second) {
    return Invalid("invalid or duplicate step ID");
  }
  if (!ValidActionName(step.action) || step.action_version <= 0) {
    return base::Fail(base::Errorf("step {} has an invalid action or action version", step.id));
  }
  if (step.name.size() > kMaxStepNameBytes || step.with.size() > kMaxStepInputs ||
      !InRange(step.timeout_seconds, 0, kMaxStepTimeoutSeconds)) {
    return base::Fail(base::Errorf("step {} exceeds field or timeout limits", step.id));
  }
  const std::string& mode = step.failure.mode;
  // An empty mode passes as well as the three named ones.
  if (!mode.empty() && mode != "fail" && mode != "continue" && mode != "rollback") {
    return base::Fail(base::Errorf("step {} has an invalid failure mode", step.id));
  }
  if (!InRange(step.failure.retries, 0, kMaxRetries) ||
      !InRange(step.failure.retry_delay_seconds, 0, kMaxRetryDelaySeconds)) {
    return base::Fail(base::Errorf("step {} has an invalid retry policy", step.id));
  }
  if (step.when && !validCondition(step.when->op)) {
    return base::Fail(base::Errorf("step {} has an invalid condition", step.id));
  }
  return base::Ok();
}

}  // namespace

base::Status Validate(const Workflow& workflow) {
  if (workflow.schema_version != 1) {
    return base::Fail(base::Errorf("unsupported schema version {}", workflow.schema_version));
  }
  // TrimSpace serves to refuse a blank name; the length is counted on the untrimmed text, so
  // surrounding spaces use up part of the 200.
  if (!ValidID(workflow.id) || base::TrimSpace(workflow.name).empty() ||
      base::RuneCount(workflow.name) > kMaxNameRunes || workflow.version <= 0) {
    return Invalid("an ID, name and positive version are required");
  }
  if (workflow.description.size() > kMaxDescriptionBytes || workflow.steps.empty() ||
      workflow.steps.size() > kMaxSteps || workflow.variables.size() > kMaxVariables ||
      workflow.secret_refs.size() > kMaxSecretRefs) {
    return Invalid("workflow size limit exceeded");
  }
  bool supports_this_platform = false;
  // The loop goes on after a match so that an unknown name later in the list is still refused.
  for (const std::string& name : workflow.platforms) {
    if (name != "windows" && name != "linux") return Invalid("platforms must be windows or linux");
    if (name == platform::kPlatformName) supports_this_platform = true;
  }
  // An empty list means no restriction. On linux, a list of just windows gives "workflow does not
  // support linux".
  if (!workflow.platforms.empty() && !supports_this_platform) {
    return base::Fail(base::Errorf("workflow does not support {}", platform::kPlatformName));
  }
  if (workflow.deployment_window) {
    if (base::Status status = Validate(*workflow.deployment_window); !status) return status;
  }
  std::set<std::string, std::less<>> secret_refs;
  for (const std::string& ref : workflow.secret_refs) {
    if (!ValidID(ref) || !secret_refs.insert(ref).second) {
      return Invalid("invalid or duplicate workflow secret reference");
    }
  }
  std::set<std::string, std::less<>> step_ids;
  for (const WorkflowStep& step : workflow.steps) {
    if (base::Status status = ValidateStep(step, step_ids); !status) return status;
  }
  return base::Ok();
}

// Operators match exactly, so an empty string or "Equals" is refused. A new operator has to be
// added to this list, or steps that use it fail validation.
bool validCondition(std::string_view op) {
  static constexpr std::string_view kOperators[] = {
      "true",    "false",    "equals",      "notEquals",         "exists", "notExists", "contains",
      "matches", "lessThan", "greaterThan", "certificateChanged"};
  for (std::string_view known : kOperators) {
    if (op == known) return true;
  }
  return false;
}

}  // namespace corvane::config
