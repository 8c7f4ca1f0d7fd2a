// Writing the persisted state: persist with its confirmation of failed writes and the
// persistence latch, one workflow run, and the activity events.
#include <algorithm>
#include <array>
#include <string>

#include "agent/core/agent.h"
#include "agent/core/bounded_text.h"
#include "agent/core/budgets.h"
#include "base/scope_guard.h"
#include "redact/text.h"

namespace corvane::agent {
namespace {

constexpr std::string_view kErrUnsupportedStateText = "agent state contains an unsupported value";

base::log::Level eventLevel(std::string_view type) {
  return type.find("failed") != std::string_view::npos ||
                 type.find("error") != std::string_view::npos
             ? base::log::Level::kError
             : base::log::Level::kInfo;
}

}  // namespace

base::Status Agent::persistLocked() {
  for (auto& [id, run] : state.workflow_runs) neighbours.workflows->RedactProcessOutputs(run);
  const auto uncertain = [] { return base::Fail(std::string(kErrStateUncertainText)); };
  if (persistence.stateUncertain) return uncertain();

  ReportingSizes reporting;
  base::Result<State> candidate = preparePersistentState(
      std::max(kReportingBytesBudget, persistence.reportingBytes),
      std::max(kReportingPayloadBudget, persistence.reportingPayloadBytes), state, &reporting);
  if (!candidate) return base::Fail(candidate.error());
  json::SplicedText doc = MarshalSpliced(*candidate, std::move(persistence.spare));
  // Whatever happens below, the storage of one of the two documents is left for the next write.
  base::ScopeGuard keep_storage([&] {
    if (persistence.spare.capacity() < doc.text().capacity()) persistence.spare = doc.TakeStorage();
  });
  if (doc.size() > kMaxStateBytes) return base::Fail("agent state size limit");

  // Takes the candidate's bounded components into the live state; every other key is the same
  // in both already.
  const auto adopt = [&] {
    State& c = *candidate;
    state.events = std::move(c.events);
    state.jobs = std::move(c.jobs);
    state.inventory = std::move(c.inventory);
    state.outbox = std::move(c.outbox);
    state.deliveries = std::move(c.deliveries);
    state.renewal_checks = std::move(c.renewal_checks);
    state.workflow_runs = std::move(c.workflow_runs);
    state.reporting_runs = std::move(c.reporting_runs);
    state.pending_enrollment = std::move(c.pending_enrollment);
    state.pending_credential_removal = std::move(c.pending_credential_removal);
    state.reporting_error = std::move(c.reporting_error);
    state.update = std::move(c.update);
    state.ignored_policy.api_base = std::move(c.ignored_policy.api_base);
    state.ignored_policy.organization = std::move(c.ignored_policy.organization);
    state.ignored_policy.key_hash = std::move(c.ignored_policy.key_hash);
    state.ignored_policy.scope = std::move(c.ignored_policy.scope);
    persistence.reportingBytes = reporting.encoded_bytes;
    persistence.reportingPayloadBytes = reporting.payload_bytes;
    std::swap(persistence.document, doc);
    persistence.hasState = true;
  };

  // Nothing is written that the next start would refuse: the document is checked while its bytes
  // go from the temporary file to storage, and replaces the state only once it passed.
  bool refused = false;
  const auto check = [&] {
    refused = !CheckState(doc);
    return refused ? base::Fail(std::string(kErrUnsupportedStateText)) : base::Ok();
  };
  base::Status written;
  if (stateWrite) {
    written = check();
    if (written) written = stateWrite(doc.Joined());
  } else {
    written = Files->Write(kStateFile, doc.Pieces(), check);
  }
  if (refused) return written;
  if (written) {
    adopt();
    return base::Ok();
  }
  // The write reported failure: what is on disk decides.
  base::Result<std::string> disk = Files->Read(kStateFile, kMaxStateBytes);
  if (disk && doc.Matches(*disk)) {
    persistence.stateUncertain = true;
    adopt();
    return uncertain();
  }
  if (disk && persistence.hasState && persistence.document.Matches(*disk)) return written;
  if (!disk && disk.error().Is(safeio::kErrNotExist) && !persistence.hasState) return written;
  persistence.stateUncertain = true;
  return uncertain();
}

base::Status Agent::persistWorkflowRun(std::string_view run_id, workflow::Result result) {
  std::lock_guard lock(mu);
  std::map<std::string, workflow::Result> runs = state.workflow_runs;
  base::Result<workflow::Result> kept = persistableWorkflowRun(run_id, result);
  if (!kept) return base::Fail(kept.error());
  runs[std::string(run_id)] = std::move(*kept);
  runs = boundedWorkflowRunsKeeping(runs, run_id);
  if (!runs.contains(std::string(run_id))) {
    return base::Fail(errWorkflowResultBudget);
  }
  return changeStateLocked<&State::workflow_runs>(
      [&](State& live) { live.workflow_runs = std::move(runs); });
}

void Agent::eventForJob(std::string_view type, std::string_view resource, std::string_view job_id,
                        std::string_view message) {
  std::lock_guard lock(mu);
  const std::string job = job_id.empty() ? jobRun.activeJobID : std::string(job_id);
  const Event e = boundedEvent(clock->Now(), type, resource, job, redact::Text(message));

  if (base::Status s =
          changeStateLocked<&State::events>([&](State& live) { live.events.push_back(e); });
      !s) {
    Log.Error("activity persistence failed", {{"error", s.error()}});
  }

  std::vector<base::log::Attr> attrs{{"event", e.type}, {"resource", e.resource}};
  if (!e.job_id.empty()) {
    attrs.emplace_back("job_id", e.job_id);
    const auto it = std::find_if(state.jobs.begin(), state.jobs.end(),
                                 [&](const Job& j) { return j.id == e.job_id; });
    if (it != state.jobs.end() && !it->certificate_id.empty()) {
      attrs.emplace_back("certificate", it->certificate_id);
    }
  }
  Log.Log(eventLevel(e.type), e.message, std::move(attrs));
}

void Agent::event(std::string_view type, std::string_view resource, std::string_view message) {
  eventForJob(type, resource, "", message);
}

}  // namespace corvane::agent
