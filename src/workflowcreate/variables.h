// The settings of a built-in template as typed workflow variables: the command line gives them
// as texts, dashboard assignments as JSON values. Both are checked against the field's type,
// choices and rule before a workflow is built from them.
//
// Pure functions; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/value.h"
#include "workflow/template.h"

namespace corvane::workflowcreate {

// The catalogue template with exactly this ID.
base::Result<workflow::Template> FindTemplate(std::string_view id);

// Command-line values (setting name to text) as typed variables, defaults and required fields
// applied, secrets refused. Local-only fields may be set.
base::Result<base::json::Object> StringVariables(const std::map<std::string, std::string>& values,
                                                 const workflow::Template& tpl);

// Assignment values (setting name to JSON value) as typed variables for `platform` (empty:
// the agent's own, "windows"). Secret and local-only fields are refused whatever their value.
base::Result<base::json::Object> TypedVariables(const base::json::Object& values,
                                                std::string_view platform,
                                                const workflow::Template& tpl);

// A command-line text for `field`: booleans and integers parsed, other types trimmed.
base::Result<base::json::Value> CoerceString(std::string_view text,
                                             const workflow::TemplateField& field);

// A JSON value for `field`: integers as whole numbers in the 32-bit range, texts trimmed and
// held to checkText.
base::Result<base::json::Value> checkTyped(const base::json::Value& value,
                                           const workflow::TemplateField& field);

// At most 1024 code points and no control characters.
base::Status checkText(std::string_view text, const workflow::TemplateField& field);

// Choice values and credential references.
base::Status checkTypedText(std::string_view text, bool platform_credentials,
                            const workflow::TemplateField& field);

// The field's rule; nothing checked for an empty text or one holding a run-time reference.
base::Status CheckRule(std::string_view text, std::string_view platform,
                       const workflow::TemplateField& field);

// Whether `text` is an absolute path on `platform`: for the agent's own platform ("windows",
// whatever the host) the host's rule, so that a path accepted here is one the workflow can use
// when it runs on this host.
bool absolutePath(std::string_view text, std::string_view platform);

}  // namespace corvane::workflowcreate
