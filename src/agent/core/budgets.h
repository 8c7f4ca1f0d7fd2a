// The limits applied to the state before every write and once at start: each list trimmed to
// its count and encoded-size budget (newest kept), every text cut to its bound, and the records
// the service must not lose silently (platform reports, reporting bindings) checked instead of
// trimmed. Sizes are lengths of the compact JSON encoding of the state document.
//
// Plain functions without locks: the caller (persistLocked under `mu`, or Open) owns the state.
// None of them changes its arguments; each returns new lists.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/records.h"
#include "agent/core/state.h"
#include "base/error.h"
#include "workflow/result.h"

namespace corvane::agent {

// Events: at most this many, newest kept, while their encoding stays within the bytes.
inline constexpr size_t kMaxEvents = 500;
inline constexpr size_t kMaxEventsBytes = 131'072;
// Jobs: at most this many, queued and running ones first, then the newest.
inline constexpr size_t kMaxJobs = 128;
inline constexpr size_t kMaxJobsBytes = 786'432;
inline constexpr size_t kMaxInventoryBytes = 524'288;
inline constexpr size_t kMaxWorkflowRunsBytes = 1'048'576;
inline constexpr size_t kMaxRenewalChecksBytes = 131'072;
// Reporting runs: at most this many, keys of at most 64 bytes, encoded map within the bytes.
inline constexpr size_t kMaxReportingRuns = 1000;
inline constexpr size_t kMaxReportingRunsBytes = 393'216;
inline constexpr size_t kMaxReportingRunKeyBytes = 64;
// Outbox reports and deliveries: at most this many of each; delivery keys of at most 64 bytes.
inline constexpr size_t kMaxOutboxReports = 1000;
inline constexpr size_t kMaxDeliveries = 1000;
inline constexpr size_t kMaxDeliveryKeyBytes = 64;
// The floors of the two reporting budgets; the budgets themselves never fall below the sizes of
// the reporting state last written (or loaded at start).
inline constexpr int64_t kReportingBytesBudget = 5'242'880;
inline constexpr int64_t kReportingPayloadBudget = 4'194'304;

// The refusals. Nothing is written when one of them is returned.
inline const base::Error errEventBudget =
    base::Error::Sentinel("event state persistence budget exceeded");
inline const base::Error errJobBudget =
    base::Error::Sentinel("job state persistence budget exceeded");
inline const base::Error errInventoryBudget =
    base::Error::Sentinel("inventory state persistence budget exceeded");
inline const base::Error errWorkflowBudget =
    base::Error::Sentinel("workflow state persistence budget exceeded");
inline const base::Error errRenewalCheckBudget =
    base::Error::Sentinel("renewal check state persistence budget exceeded");
inline const base::Error errReportingRunBudget =
    base::Error::Sentinel("reporting run persistence budget exceeded");
inline const base::Error errReportingStateBudget =
    base::Error::Sentinel("reporting state persistence budget exceeded");
inline const base::Error errInvalidReportPayload =
    base::Error::Sentinel("invalid persisted report payload");
inline const base::Error errInvalidPendingReportPayload =
    base::Error::Sentinel("invalid persisted pending report payload");
inline const base::Error errWorkflowResultBudget =
    base::Error::Sentinel("workflow result persistence budget exceeded");

// The sizes of a reporting state as reportingStateEncodedBytes and reportingPayloadBytes give
// them.
struct ReportingSizes {
  int64_t encoded_bytes = 0;
  int64_t payload_bytes = 0;
};

// The bounded candidate to write: `state` with its intents checked and every component bounded
// or checked against its budget, the reporting state against the two budgets given (bytes of
// {"outbox":...,"deliveries":...} and report payload bytes). The first refusal ends it. The
// candidate's reporting sizes go to `sizes` when given.
base::Result<State> preparePersistentState(int64_t reporting_bytes, int64_t reporting_payload,
                                           const State& state, ReportingSizes* sizes = nullptr);

// The newest events (at most 500) that fit 128 KiB encoded, each bounded, oldest first.
std::vector<Event> boundedEvents(const std::vector<Event>& events);

// At most 128 jobs (queued and running ones first, then the newest), each bounded, in their
// order; over 768 KiB, discovery histories are emptied oldest job first, then finished jobs
// dropped oldest first. Queued and running jobs are never dropped: when they alone are too
// large the result stays over the budget and the component check refuses it.
std::vector<Job> boundedJobs(const std::vector<Job>& jobs);
// The job with its texts bounded and its events emptied.
Job persistentJob(const Job& job);

// The runs that fit the map's byte budget: the required run first (none when empty), then
// ended runs, then newer ones; a run that does not fit is skipped and smaller later ones may
// still be kept.
std::map<std::string, workflow::Result> boundedWorkflowRunsKeeping(
    const std::map<std::string, workflow::Result>& runs, std::string_view required);
// The run as it can be kept: unchanged when it fits alone, else its summary when it has ended;
// errWorkflowResultBudget otherwise.
base::Result<workflow::Result> persistableWorkflowRun(std::string_view run_id,
                                                      const workflow::Result& result);
// The run cut down for keeping: texts bounded, outputs dropped, at most 128 steps.
workflow::Result workflowRunSummary(const workflow::Result& result);

// Keys and decisions cut to 64 bytes; the newest checks that fit 128 KiB, the newer one winning
// when two keys agree after the cut.
std::map<std::string, RenewalCheckRecord> boundedRenewalChecks(
    const std::map<std::string, RenewalCheckRecord>& checks);

// The reporting runs bounded, or errReportingRunBudget when they are over their count or bytes
// or a key is over 64 bytes.
base::Result<std::map<std::string, ReportingRun>> boundedReportingRuns(
    const std::map<std::string, ReportingRun>& runs);

// The outbox and deliveries as they may be written: every record bounded and its payload checked,
// delivery errors emptied (in key order) only as far as the byte budget needs. Reports are never
// dropped: what does not fit is refused.
struct ReportingState {
  std::vector<Report> outbox;
  std::map<std::string, Delivery> deliveries;
  ReportingSizes sizes;
};
base::Result<ReportingState> persistentReportingState(
    const std::vector<Report>& outbox, const std::map<std::string, Delivery>& deliveries,
    int64_t byte_budget, int64_t payload_budget);
// One record bounded; payloads are copied unchecked.
Report persistentReport(const Report& report);
Delivery persistentDelivery(const Delivery& delivery);

// Length of the compact JSON object {"outbox": ..., "deliveries": ...}.
int64_t reportingStateEncodedBytes(const std::vector<Report>& outbox,
                                   const std::map<std::string, Delivery>& deliveries);
// Sum of the encoded payload lengths of the outbox reports and the deliveries' pending reports.
int64_t reportingPayloadBytes(const std::vector<Report>& outbox,
                              const std::map<std::string, Delivery>& deliveries);

}  // namespace corvane::agent
