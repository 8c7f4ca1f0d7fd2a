// Descriptions of configuration records for an administrator's approval: what a certificate is
// and where it goes, what each step of a workflow will do (its inputs as they will take effect,
// sensitive inputs shown only by the secret references they use), and what an installation plan
// writes and installs. Also the comparable effect of a step, by which the workflow review decides
// that a step changed.
//
// Every function is pure but existingOwner (and DescribeDeployment through it), which reads the
// owner of a directory on disk at the moment of the call. All may run on any thread at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/bind.h"
#include "base/json/value.h"
#include "config/config.h"
#include "workflow/registry.h"

namespace corvane::impact {

namespace json = base::json;

// Everything of a step but its ID and name, after effectiveStep: what the step will do.
struct StepEffect {
  std::string action;
  int64_t action_version = 0;
  json::Object with;
  std::optional<config::Condition> when;
  config::FailurePolicy failure;
  int64_t timeout_seconds = 0;

  static const json::Table<StepEffect>& JsonTable();
};

// The certificate's issuer, key, names, state and delivery, as lines. `accounts` are the accounts
// of the configuration the certificate belongs to.
std::vector<std::string> DescribeCertificate(const std::vector<config::Account>& accounts,
                                             const config::Certificate& certificate);

// One line per line of each step's description, "Workflow <id> step <step>: <line>", every step
// included. Builds its own action registry.
std::vector<std::string> DescribeWorkflow(const config::Workflow& workflow);

// What the installation plan writes and installs, packed into lines; "no outputs" for a plan that
// does nothing. The plan's ID is the caller's to name.
std::vector<std::string> DescribeDeployment(const config::Deployment& deployment);

// One step of `workflow` as lines without a prefix: the action type, then its inputs sorted by
// name and its condition. An input that the action declares sensitive is shown only through
// sensitiveSummary.
std::vector<std::string> describeStep(const workflow::Registry& registry,
                                      const config::Workflow& workflow,
                                      const config::WorkflowStep& step);

// The effect of effectiveStep's result.
StepEffect stepEffect(const workflow::Registry& registry, const config::Workflow& workflow,
                      const config::WorkflowStep& step);

// A copy of the step as it will run: references to the workflow's facts and variables resolved in
// its inputs and condition, and absolute paths in the inputs its action types as paths cleaned.
config::WorkflowStep effectiveStep(const workflow::Registry& registry,
                                   const config::Workflow& workflow,
                                   const config::WorkflowStep& step);

// A new value with every reference that lookupConfigReference finds resolved: a text that is one
// reference becomes the referenced value itself; references inside a longer text become the
// value's text form. References that are not found stay as written.
json::Value resolveConfigReferences(const json::Value& value, const config::Workflow& workflow);

// The value a reference name (the NAME of ${NAME}) stands for: "workflow.id", "workflow.name",
// "workflow.version", or "variables." followed by a path through the workflow's variables.
// Nothing for every other name (secrets, the certificate, earlier steps).
std::optional<json::Value> lookupConfigReference(std::string_view name,
                                                 const config::Workflow& workflow);

// "[sensitive input using secrets.a, secrets.b]" with the secret references found in the value's
// texts (sorted, once each), or "[sensitive input redacted]" when there are none. Never the value.
std::string sensitiveSummary(const json::Value& value);

// The value as compact JSON with sorted object members; "null" for null.
std::string displayValue(const json::Value& value);

// A note on an existing directory: " (existing directory owned by OWNER)", with ", which the agent
// will refuse" before the closing parenthesis when the owner is not one the agent trusts; " (new
// directory)" when the owner cannot be read; empty for an empty or relative path.
std::string existingOwner(std::string_view directory);

// A path as the review shows it: cleaned lexically by the host's rules; empty stays empty.
std::string cleanPath(std::string_view path);

}  // namespace corvane::impact
