/*
 * Checks and trims the agent state so that it stays within its byte budgets when written.
 * preparePersistentState works on a copy, replaces its events, reporting runs and texts with
 * bounded ones, then measures what cannot be trimmed and fails when it is too large. The workflow
 * functions stand apart from it: persistableWorkflowRun decides whether one run stays whole,
 * becomes a summary or is refused, and boundedWorkflowRunsKeeping chooses which runs of a map
 * stay. Sizes are taken from the JSON encoding itself.
 */
#include "agent/budgets.h"

#include <algorithm>
#include <tuple>

#include "agent/bounded.h"
#include "agent/connection.h"
#include "base/json/bind.h"
#include "base/json/writer.h"

namespace corvane::agent {
namespace {

constexpr size_t kReportingErrorBytes = 512;
constexpr size_t kUpdateVersionBytes = 128;
constexpr size_t kUpdateErrorBytes = 1024;
constexpr size_t kPolicyAPIBaseBytes = 16'384;
constexpr size_t kPolicyOrganizationBytes = 64;
constexpr size_t kPolicyKeyHashBytes = 64;
constexpr size_t kPolicyScopeBytes = 256;
constexpr size_t kMaxEventsEncoded = kMaxEventsBytes;

constexpr size_t kSummarySteps = 128;

// The encoded length of a one-member map {id: run}, or nothing when it cannot be read back
// strictly.
bool workflowRunFits(std::string_view run_id, const workflow::Result& result) {
  // Encoding the run as a map of one counts the braces and the key along with the result.
  std::map<std::string, workflow::Result> one{{std::string(run_id), result}};
  const std::string bytes = base::json::Marshal(one);
  if (bytes.size() > kMaxWorkflowRunsBytes) return false;
  std::map<std::string, workflow::Result> back;
  // A run that encodes within the budget but is refused by the strict reader counts as not
  // fitting, because it could not be loaded again.
  return static_cast<bool>(base::json::StrictPersistentState(bytes, back, kMaxWorkflowRunsBytes));
}

}  // namespace

base::Result<std::map<std::string, ReportingRun>> boundedReportingRuns(
    const std::map<std::string, ReportingRun>& runs) {
  const auto exceeded = [] { return base::Fail("reporting run persistence budget exceeded"); };
  if (runs.size() > kMaxReportingRuns) return exceeded();
  std::map<std::string, ReportingRun> out;
  for (const auto& [id, run] : runs) {
    // A long key fails the whole map instead of being cut, since two cut ids could become equal.
    if (id.size() > kMaxReportingRunKeyBytes) return exceeded();
    out.emplace(id, boundedReportingRun(run));
  }
  // Measured after each run was bounded, so long texts that the bounding removes do not count.
  if (base::json::Marshal(out).size() > kMaxReportingRunsBytes) return exceeded();
  return out;
}

int64_t reportingStateEncodedBytes(const std::vector<Report>& outbox,
                                   const std::map<std::string, Delivery>& deliveries) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("outbox");
  base::json::Encode(outbox, w);
  w.Key("deliveries");
  base::json::Encode(deliveries, w);
  w.EndObject();
  return static_cast<int64_t>(w.text().size());
}

int64_t reportingPayloadBytes(const std::vector<Report>& outbox,
                              const std::map<std::string, Delivery>& deliveries) {
  int64_t sum = 0;
  for (const Report& r : outbox) sum += static_cast<int64_t>(base::json::Write(r.payload).size());
  for (const auto& [id, d] : deliveries) {
    // Deliveries without a pending report add nothing to the sum.
    if (d.pending_report) {
      sum += static_cast<int64_t>(base::json::Write(d.pending_report->payload).size());
    }
  }
  return sum;
}

base::Result<State> preparePersistentState(int64_t reporting_bytes, int64_t reporting_payload,
                                           const State& state) {
  // Intents come first, so a state with invalid ones is refused before anything is copied.
  if (base::Status s = validateIntents(state, "", false); !s) return base::Fail(s.error());
  // From here on only the copy changes; on a later failure it is dropped and the caller's state is
  // as before.
  State candidate = state;
  candidate.events = boundedEvents(state.events);

  base::Result<std::map<std::string, ReportingRun>> runs =
      boundedReportingRuns(state.reporting_runs);
  if (!runs) return base::Fail(runs.error());
  candidate.reporting_runs = std::move(*runs);

  candidate.reporting_error = boundedDiscoveryText(state.reporting_error, kReportingErrorBytes);
  UpdateStatus& u = candidate.update;
  u.current_version = boundedDiscoveryText(u.current_version, kUpdateVersionBytes);
  u.latest_version = boundedDiscoveryText(u.latest_version, kUpdateVersionBytes);
  u.install_version = boundedDiscoveryText(u.install_version, kUpdateVersionBytes);
  u.error = boundedDiscoveryText(u.error, kUpdateErrorBytes);
  IgnoredPolicy& p = candidate.ignored_policy;
  p.api_base = boundedDiscoveryText(p.api_base, kPolicyAPIBaseBytes);
  p.organization = boundedDiscoveryText(p.organization, kPolicyOrganizationBytes);
  p.key_hash = boundedDiscoveryText(p.key_hash, kPolicyKeyHashBytes);
  p.scope = boundedDiscoveryText(p.scope, kPolicyScopeBytes);

  // boundedEvents adds up the sizes of single events; this measures the finished list as a whole.
  if (base::json::Marshal(candidate.events).size() > kMaxEventsEncoded) {
    return base::Fail("event state persistence budget exceeded");
  }
  // The reporting budgets never fall below what was last written, so a state accepted once is
  // not refused for its reporting size alone.
  if (reportingPayloadBytes(candidate.outbox, candidate.deliveries) >
          std::max(reporting_payload, kReportingPayloadBudget) ||
      reportingStateEncodedBytes(candidate.outbox, candidate.deliveries) >
          std::max(reporting_bytes, kReportingBytesBudget)) {
    // A total equal to the limit still passes. With a reporting_payload of 5,000,000 that figure
    // is the payload limit; with 0 it is the floor of 4,194,304.
    return base::Fail("reporting state persistence budget exceeded");
  }
  return candidate;
}

workflow::Result workflowRunSummary(const workflow::Result& result) {
  // Starts from an empty result, so a field that is not copied below is missing from the summary.
  workflow::Result s;
  s.workflow_id = boundedDiscoveryText(result.workflow_id, 128);
  s.version = result.version;
  s.status = result.status;
  s.dry_run = result.dry_run;
  s.started_at = result.started_at;
  s.ended_at = result.ended_at;
  s.error = boundedDiscoveryText(result.error, 4096);
  // Set even when no text was cut, because the step outputs are dropped in any case.
  s.diagnostics_truncated = true;
  // The first steps are kept: of 130, the last two are lost.
  const size_t steps = std::min(result.steps.size(), kSummarySteps);
  for (size_t i = 0; i < steps; ++i) {
    const workflow::StepResult& step = result.steps[i];
    s.steps.push_back(workflow::StepResult{
        .id = boundedDiscoveryText(step.id, 128),
        .name = boundedDiscoveryText(step.name, 256),
        .action = boundedDiscoveryText(step.action, 256),
        .action_version = step.action_version,
        .status = step.status,
        .started_at = step.started_at,
        .completed_at = step.completed_at,
        .attempts = step.attempts,
        .outputs = {},
        .error = boundedDiscoveryText(step.error, 1024),
        .rollback = boundedDiscoveryText(step.rollback, 1024),
    });
  }
  return s;
}

base::Result<workflow::Result> persistableWorkflowRun(std::string_view run_id,
                                                      const workflow::Result& result) {
  if (workflowRunFits(run_id, result)) return result;
  // A run that has not ended gets no summary, so an oversized one fails even if its summary would
  // fit.
  if (workflow::EndStatus(result.status)) {
    workflow::Result summary = workflowRunSummary(result);
    // The summary is measured too. The texts of 128 steps can reach 128 x 2,688 = 344,064 bytes,
    // and JSON escaping can make them several times longer.
    if (workflowRunFits(run_id, summary)) return summary;
  }
  return base::Fail(std::string(kErrWorkflowBudgetText));
}

std::map<std::string, workflow::Result> boundedWorkflowRunsKeeping(
    const std::map<std::string, workflow::Result>& runs, std::string_view required) {
  // Points into `runs`, so sorting moves no results; copies are made only for the runs that are
  // kept.
  struct Entry {
    const std::string* id;
    const workflow::Result* result;
    bool ended;
    bool required;
    base::Time at;
  };
  std::vector<Entry> entries;
  entries.reserve(runs.size());
  for (const auto& [id, result] : runs) {
    entries.push_back({&id, &result, workflow::EndStatus(result.status), id == required,
                       result.ended_at.IsZero() ? result.started_at : result.ended_at});
  }
  // False sorts before true, hence the negations, and swapping a.at with b.at puts later times
  // first. The id settles equal times, so the same input gives the same choice.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return std::make_tuple(!a.required, !a.ended, b.at, *a.id) <
           std::make_tuple(!b.required, !b.ended, a.at, *b.id);
  });
  std::map<std::string, workflow::Result> kept;
  size_t size = 2;  // the braces
  for (const Entry& e : entries) {
    // Key, colon, value and, after the first entry, a comma. With a 10-byte encoded key and a
    // 500-byte result the size goes from 2 to 513, then to 1,025 for a second such run.
    const size_t next = size + base::json::Marshal(*e.id).size() + 1 +
                        base::json::Marshal(*e.result).size() + (kept.empty() ? 0 : 1);
    // This holds for the required run as well: coming first gives it the whole budget, but it is
    // left out if it is too large alone.
    if (next > kMaxWorkflowRunsBytes) continue;
    size = next;
    kept.emplace(*e.id, *e.result);
  }
  return kept;
}

}  // namespace corvane::agent
