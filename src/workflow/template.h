// The built-in workflow templates: the records that describe a template and the settings a user
// fills in, the general builder that the generic and Linux groups use, and the catalogue with the
// cloning of a template into a new workflow.
//
// The catalogue has no state: every call builds every template afresh from fixed tables, so each
// caller owns what it gets and may change it. Any number of threads may call these functions at
// once.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/bind.h"
#include "base/json/value.h"
#include "config/config.h"

namespace corvane::workflow {

// One allowed value of a "choice" field.
struct Choice {
  std::string value{};  // stored in the variable
  std::string label{};

  static const base::json::Table<Choice>& JsonTable();
};

// One setting a user fills in. Steps read it as "${variables.<name>}", or "${secrets.<name>}" for
// a field of type "secret".
struct TemplateField {
  std::string name{};
  std::string label{};
  std::string type{};  // string, integer, boolean, path, secret, choice or credential
  bool required = false;
  std::string description{};                       // help text; omitted when empty
  std::optional<base::json::Value> default_value{};  // key "default"; written whenever present
  std::string rule{};  // absolute-path, file-name, keystore-name, keystore-alias, host-name, sha256-hex
  std::vector<Choice> choices{};
  std::string credential_kind{};  // username-password or api-token
  bool local_only = false;        // only for workflows created on this computer

  static const base::json::Table<TemplateField>& JsonTable();
};

// A ready deployment workflow with the settings that make it concrete.
struct Template {
  std::string id{};
  std::string version{};
  std::string name{};
  std::string description{};
  std::string vendor{};
  std::vector<std::string> platforms{};
  std::string minimum_agent_version{};
  std::vector<std::string> required_actions{};  // each step's action once, in order of first use
  std::vector<TemplateField> fields{};
  config::Workflow workflow{};
  std::string category{};  // linux-services, microsoft-services, appliance; empty: generic

  static const base::json::Table<Template>& JsonTable();
};

// Every built-in template in catalogue order, with the catalogue guards applied. Never fails.
std::vector<Template> Catalog();

// A new workflow from the catalogue template `id`: a deep copy of its workflow with the given id
// and name, not vendor-managed, and `variables` set over the template's variables. Nothing for an
// unknown id and for a template that does not run on Windows.
std::optional<config::Workflow> CloneTemplate(std::string_view id, std::string_view workflow_id,
                                              std::string_view name,
                                              const base::json::Object& variables);

// The general builder of the generic and Linux groups: rules, the name field's label and the
// built-in help set on the fields, the required actions worked out from the steps, the fixed
// description of the id, and the workflow around the steps (version "1.0.0", minimum agent
// "1.3.0"). The lists are taken over.
Template makeTemplate(std::string id, std::string name, std::vector<std::string> platforms,
                      std::vector<TemplateField> fields, std::vector<std::string> secrets,
                      std::vector<config::WorkflowStep> steps);

// Each step's action once, in order of first use.
std::vector<std::string> requiredActions(const std::vector<config::WorkflowStep>& steps);

// The frame every template shares: version "1.0.0" by "Corvane", the required actions of the
// steps, and the vendor-managed workflow around them (schema 1, version 1, no variables, the
// template reference at the template's version). Description, minimum agent version, category
// and fields are the caller's.
Template templateAround(std::string id, std::string name, std::vector<std::string> platforms,
                        std::vector<std::string> secrets, std::vector<config::WorkflowStep> steps);

// The format the first file-writing step writes: the text `format` input of a
// certificate.export step (one without a text format is passed over), "jks" for a
// keystore.jks.write step; empty when no step writes a file.
std::string outputFormat(const std::vector<config::WorkflowStep>& steps);

// The label and help text of a template's `name` field for the format it writes.
std::string NameFieldLabel(std::string_view format);
std::string NameFieldHint(std::string_view format);

// The files a format writes, as a text for help ("<name>.cer"); empty for an unknown format.
std::string OutputFiles(std::string_view format);

// Building blocks of the group files.

// "${variables.<name>}" and "${secrets.<name>}".
base::json::Value variableRef(std::string_view name);
base::json::Value secretRef(std::string_view name);
// {name: "${variables.<name>}", ...} in the given order.
base::json::Object variableRefs(std::initializer_list<std::string_view> names);

// A step of action version 1.
config::WorkflowStep makeStep(std::string id, std::string name, std::string action,
                              base::json::Object with = {}, config::FailurePolicy failure = {},
                              int64_t timeout_seconds = 0);

// The shared issuance step: "issue", "Obtain certificate", acme.obtain_certificate, 900 s.
config::WorkflowStep issueStep();

// The failure policy of the generic group: rollback, 1 retry, 2 s delay.
config::FailurePolicy rollbackPolicy();

// {expected_thumbprint: ${steps.issue.thumbprint}, actual_thumbprint: ${steps.after.thumbprint}}.
base::json::Object confirmationInputs();

// A field without rule, choices or help.
TemplateField makeField(std::string name, std::string label, std::string type, bool required,
                        std::optional<base::json::Value> default_value = std::nullopt,
                        std::string description = {});

}  // namespace corvane::workflow
