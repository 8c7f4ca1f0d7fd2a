// The limits applied to the state before every write and once at start: each component trimmed
// or checked against its budget, every text cut to its bound. Plain functions without locks: the
// caller (persistLocked under `mu`, or Open) owns the state.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/records.h"
#include "agent/state.h"
#include "base/error.h"
#include "workflow/result.h"

namespace corvane::agent {

// The floors of the two reporting budgets.
inline constexpr int64_t kReportingBytesBudget = 5'242'880;
inline constexpr int64_t kReportingPayloadBudget = 4'194'304;
// Reporting runs: at most this many, keys of at most 64 bytes, encoded map within the bytes.
inline constexpr size_t kMaxReportingRuns = 1000;
inline constexpr size_t kMaxReportingRunsBytes = 393'216;
inline constexpr size_t kMaxReportingRunKeyBytes = 64;
// Workflow runs: the encoded map within these bytes.
inline constexpr size_t kMaxWorkflowRunsBytes = 1'048'576;

inline constexpr std::string_view kErrWorkflowBudgetText =
    "workflow result persistence budget exceeded";

// The bounded candidate to write: `state` with its intents checked and its components trimmed to
// their budgets. Shares nothing with `state`; an error means nothing may be written.
base::Result<State> preparePersistentState(int64_t reporting_bytes, int64_t reporting_payload,
                                           const State& state);

// Whether the reporting runs fit their count, key and byte budgets (bounding each run first).
base::Result<std::map<std::string, ReportingRun>> boundedReportingRuns(
    const std::map<std::string, ReportingRun>& runs);

// Length of the compact JSON object {"outbox": ..., "deliveries": ...}.
int64_t reportingStateEncodedBytes(const std::vector<Report>& outbox,
                                   const std::map<std::string, Delivery>& deliveries);
// Sum of the payload lengths of the outbox reports and the deliveries' pending reports.
int64_t reportingPayloadBytes(const std::vector<Report>& outbox,
                              const std::map<std::string, Delivery>& deliveries);

// The run as it can be kept: unchanged when it fits alone, else its summary when it has ended;
// kErrWorkflowBudgetText otherwise.
base::Result<workflow::Result> persistableWorkflowRun(std::string_view run_id,
                                                      const workflow::Result& result);
// The run cut down for keeping: texts bounded, outputs dropped, at most 128 steps.
workflow::Result workflowRunSummary(const workflow::Result& result);
// The runs that fit the map's byte budget: the required run first, then ended runs, then newer
// ones; entries that do not fit are skipped, smaller later ones may still be kept.
std::map<std::string, workflow::Result> boundedWorkflowRunsKeeping(
    const std::map<std::string, workflow::Result>& runs, std::string_view required);

}  // namespace corvane::agent
