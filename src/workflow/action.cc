/*
 * Implements an action as a record of functions, describes its definition for JSON and carries the
 * outputs of a failed attempt on its error. Each basicAction operation forwards to the stored
 * function of the same name and returns its result unchanged. Validate, Preflight and Rollback
 * have a fallback for an unset function, while Execute relies on one being set.
 */
#include "workflow/action.h"

#include "workflow/diagnostics.h"
#include "workflow/null_list.h"

namespace corvane::workflow {

namespace json = base::json;

base::Error failWithOutputs(std::string message, Map outputs) {
  return base::Error::WithPayload(std::move(message), FailedOutputs{std::move(outputs)});
}

// The result points into the error, so it must not be used after err is gone. A FailedOutputs
// payload is looked for first and wins over an OutputError. An empty map in FailedOutputs still
// gives a non-null pointer, whereas an OutputError without outputs gives null.
const Map* failedOutputs(const base::Error& err) {
  if (const FailedOutputs* failed = err.As<FailedOutputs>()) return &failed->outputs;
  if (const OutputError* output = err.As<OutputError>(); output != nullptr && output->outputs) {
    return &*output->outputs;
  }
  return nullptr;
}

const json::Table<Field>& Field::JsonTable() {
  static const json::Table<Field> table{
      json::Field("name", &Field::name),
      json::Field("type", &Field::type),
      json::Optional("description", &Field::description),
      json::Optional("required", &Field::required),
      json::Optional("sensitive", &Field::sensitive),
      json::Optional("options", &Field::options),
  };
  return table;
}

// Rows stand in the order the keys are written, which the tests compare byte for byte. NullList
// covers the three lists whose empty form is null instead of [].
const json::Table<ActionDefinition>& ActionDefinition::JsonTable() {
  static const json::Table<ActionDefinition> table{
      json::Field("type", &ActionDefinition::type),
      json::Field("version", &ActionDefinition::version),
      json::Field("name", &ActionDefinition::name),
      json::Field("description", &ActionDefinition::description),
      internal::NullList("platforms", &ActionDefinition::platforms),
      internal::NullList("inputs", &ActionDefinition::inputs),
      internal::NullList("outputs", &ActionDefinition::outputs),
      json::Field("changes_state", &ActionDefinition::changes_state),
      json::Field("requires_elevated", &ActionDefinition::requires_elevated),
      json::Field("supports_dry_run", &ActionDefinition::supports_dry_run),
      json::Field("supports_rollback", &ActionDefinition::supports_rollback),
  };
  return table;
}

// Requires execute to be set: calling an empty std::function throws std::bad_function_call.
base::Result<Map> basicAction::Execute(const base::Context& ctx, const ActionContext& actx,
                                       const Map& inputs) const {
  return execute(ctx, actx, inputs);
}

base::Result<Map> basicAction::Preflight(const base::Context& ctx, const ActionContext& actx,
                                         const Map& inputs) const {
  if (!preflight) return Map{{"ready", Value::Bool(true)}};
  return preflight(ctx, actx, inputs);
}

base::Status basicAction::Validate(const Map& inputs) const {
  if (!validate) return base::Ok();
  return validate(inputs);
}

base::Status basicAction::Rollback(const base::Context& ctx, const ActionContext& actx,
                                   const Map& inputs, const Map& outputs) const {
  if (!rollback) return base::Ok();
  return rollback(ctx, actx, inputs, outputs);
}

json::Value DefinitionDocument(const ActionDefinition& definition) {
  return json::ToValue(definition);
}

}  // namespace corvane::workflow
