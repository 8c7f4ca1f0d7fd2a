/*
 * Decides which statuses mean a run has ended, and binds the fields of a run and of its steps to
 * their JSON keys. The run's table carries the steps as a list, so both tables shape one written
 * result.
 */
#include "workflow/result.h"

#include "workflow/null_list.h"

namespace corvane::workflow {

namespace json = base::json;

// Compares exactly, case included; an empty or unknown status counts as not ended.
bool EndStatus(std::string_view status) {
  return status == kStatusFailed || status == kStatusSkipped || status == kStatusCancelled ||
         status == kStatusSucceeded || status == kStatusPartiallySucceeded;
}

const json::Table<StepResult>& StepResult::JsonTable() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const json::Table<StepResult> table{
      json::Field("id", &StepResult::id),
      json::Optional("name", &StepResult::name),
      json::Field("action", &StepResult::action),
      json::Optional("action_version", &StepResult::action_version),
      json::Field("status", &StepResult::status),
      json::Field("started_at", &StepResult::started_at),
      json::Field("completed_at", &StepResult::completed_at),
      json::Field("attempts", &StepResult::attempts),
      json::Optional("outputs", &StepResult::outputs),
      json::Optional("error", &StepResult::error),
      json::Optional("rollback", &StepResult::rollback),
  };
  return table;
}

const json::Table<Result>& Result::JsonTable() {
  // `failure` has no entry here, which is what keeps the diagnostics out of the written result.
  static const json::Table<Result> table{
      json::Field("workflow_id", &Result::workflow_id),
      json::Field("version", &Result::version),
      json::Field("status", &Result::status),
      json::Field("dry_run", &Result::dry_run),
      json::Field("started_at", &Result::started_at),
      json::Field("ended_at", &Result::ended_at),
      internal::NullList("steps", &Result::steps),
      json::Optional("outputs", &Result::outputs),
      json::Optional("error", &Result::error),
      json::Optional("diagnostics_truncated", &Result::diagnostics_truncated),
  };
  return table;
}

}  // namespace corvane::workflow
