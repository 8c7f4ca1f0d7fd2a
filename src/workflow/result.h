// The result of one workflow run: what the service keeps of each run in its persisted state and
// shows to operators. Plain values, copied freely; none is thread-aware.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/json/bind.h"
#include "base/json/value.h"
#include "base/time.h"
#include "workflow/step_failure.h"

namespace corvane::workflow {

// The statuses with which a run has ended; any other status means it is still going.
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusSkipped = "skipped";
inline constexpr std::string_view kStatusCancelled = "cancelled";
inline constexpr std::string_view kStatusSucceeded = "succeeded";
inline constexpr std::string_view kStatusPartiallySucceeded = "partially_succeeded";

// True for the statuses of a run that has ended.
bool EndStatus(std::string_view status);

// One step of a run.
struct StepResult {
  std::string id;
  std::string name;  // optional
  std::string action;
  int64_t action_version = 0;  // optional
  std::string status;
  base::Time started_at;
  base::Time completed_at;
  int64_t attempts = 0;
  base::json::Object outputs;  // optional; process output is scrubbed before it is kept
  std::string error;           // optional
  std::string rollback;        // optional

  static const base::json::Table<StepResult>& JsonTable();
  friend bool operator==(const StepResult&, const StepResult&) = default;
};

// One run. The failure detail of the first failed step is never kept or written. `steps` is
// written as null when empty (a run that failed validation); both null and [] read as empty.
struct Result {
  std::string workflow_id;
  int64_t version = 0;
  std::string status;
  bool dry_run = false;
  base::Time started_at;
  base::Time ended_at;
  std::vector<StepResult> steps;
  base::json::Object outputs;          // optional
  std::string error;                   // optional: the first failure's text
  bool diagnostics_truncated = false;  // optional
  // Diagnostics of the first failed step; in memory only, never written.
  std::shared_ptr<const StepFailure> failure{};

  static const base::json::Table<Result>& JsonTable();
  friend bool operator==(const Result&, const Result&) = default;
};

}  // namespace corvane::workflow
