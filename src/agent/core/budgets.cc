/*
 * Turns the in-memory state into a bounded copy ready to be written, in one pass driven by
 * preparePersistentState. Lists that may shrink go through bounding walks, which keep a running
 * encoded size and hand it back so that nothing large is encoded twice. Reporting data takes a
 * stricter path: counts, keys, payloads and bytes are checked, and an excess is returned as an
 * error. The size arithmetic has to agree with the JSON writer to the byte, since budgets are
 * compared with computed lengths and not with a final encoding.
 */
#include "agent/core/budgets.h"

#include <algorithm>
#include <numeric>
#include <tuple>
#include <utility>

#include "agent/core/bounded_text.h"
#include "agent/core/connection.h"
#include "agent/core/discovery_history.h"
#include "base/format.h"
#include "base/json/bind.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/sha256.h"

namespace corvane::agent {
namespace {

// Limits in bytes for one text each, except kSummarySteps, which counts workflow steps. Texts are
// cut to these limits; map keys of reporting runs and deliveries are refused instead, by the
// limits in the header.
constexpr size_t kJobIDBytes = 64;
constexpr size_t kJobCommandBytes = 64;
constexpr size_t kJobCertificateBytes = 64;
constexpr size_t kJobPhaseBytes = 32;
constexpr size_t kJobErrorBytes = 1024;
constexpr size_t kRenewalCheckTextBytes = 64;
constexpr size_t kReportRouteBytes = 64;
constexpr size_t kReportOmissionBytes = 64;
constexpr size_t kDeliveryTextBytes = 64;
constexpr size_t kDeliveryPhaseBytes = 32;
constexpr size_t kDeliveryErrorBytes = 512;
constexpr size_t kReportedToBytes = 256;
constexpr size_t kReportingErrorBytes = 512;
constexpr size_t kUpdateVersionBytes = 128;
constexpr size_t kUpdateErrorBytes = 1024;
constexpr size_t kPolicyAPIBaseBytes = 16'384;
constexpr size_t kPolicyOrganizationBytes = 64;
constexpr size_t kPolicyKeyHashBytes = 64;
constexpr size_t kPolicyScopeBytes = 256;
constexpr size_t kSummarySteps = 128;

// The encoded length of `x`. The bounding walks measure every element of the state on each write,
// so this thread's writer and its storage are kept from one measure to the next; the storage of
// a whole list's text is not kept.
template <class T>
size_t encodedSize(const T& x) {
  constexpr size_t kKeptStorage = 64 * 1024;
  thread_local base::json::Writer w;
  // Recycles the storage of the previous measure. The old text must be gone before encoding,
  // because the size read below is that of the whole buffer.
  w.Reuse(w.Take());
  base::json::Encode(x, w);
  const size_t size = w.text().size();
  // Without this, a thread that once measured a large map would hold that much memory until it
  // ends.
  if (w.text().capacity() > kKeptStorage) w.Reuse(std::string());
  return size;
}

// The encoded length of a list from the lengths of its elements: brackets and commas.
size_t listSize(const std::vector<size_t>& sizes) {
  // Elements of 10, 20 and 30 bytes give 2 + 60 + 2 = 64; an empty list gives 2. The empty case is
  // split off because size() - 1 would wrap around. Objects work too when each size covers key,
  // colon and value.
  return std::accumulate(sizes.begin(), sizes.end(), size_t{2}) +
         (sizes.empty() ? 0 : sizes.size() - 1);
}

// Whether a map holding only this run encodes within the budget and reads back strictly.
bool workflowRunFits(std::string_view run_id, const workflow::Result& result) {
  // The run is wrapped in a map so that the braces and its id count towards the budget, as they
  // will in the state.
  std::map<std::string, workflow::Result> one{{std::string(run_id), result}};
  const std::string bytes = base::json::Marshal(one);
  if (bytes.size() > kMaxWorkflowRunsBytes) return false;
  std::map<std::string, workflow::Result> back;
  // Size alone is not enough: a run that encodes but is refused by the strict reader could not be
  // loaded again.
  return static_cast<bool>(base::json::StrictPersistentState(bytes, back, kMaxWorkflowRunsBytes));
}

// The payload's encoded length when it is one complete JSON value by the strict reader's rules,
// else nothing.
std::optional<size_t> validPayload(const Report& report) {
  if (!report.payload.readable()) return std::nullopt;
  return report.payload.size();
}

// A long destination is kept as its digest, so that it still identifies where a report went.
std::string boundedReportedTo(std::string_view reported_to) {
  // The limit is the text's own length, so the digest covers the whole destination. Cutting to 256
  // bytes first would give two long destinations with the same beginning the same digest. The
  // result is 7 + 64 = 71 bytes and so passes unchanged the next time.
  std::string text = base::BoundedUTF8(reported_to, reported_to.size());
  if (text.size() <= kReportedToBytes) return text;
  return "sha256:" + base::SHA256Hex(text);
}

// Each bounding walk below also gives the encoded size of what it kept, computed from the sizes
// of the elements it measured, so the component checks need not encode the lists again.
std::vector<Event> boundEvents(const std::vector<Event>& events, size_t& size) {
  // With 620 events this is 120, so the walk visits indexes 619 down to 120.
  const size_t first = events.size() > kMaxEvents ? events.size() - kMaxEvents : 0;
  std::vector<Event> kept;
  size = 2;  // the list's brackets
  for (size_t i = events.size(); i > first; --i) {
    const Event& e = events[i - 1];
    Event bounded = boundedEvent(e.at, e.type, e.resource, e.job_id, e.message);
    const size_t next = size + encodedSize(bounded) + (kept.empty() ? 0 : 1);
    // Stopping here, rather than skipping, keeps an unbroken run of the newest events: an older,
    // smaller one is not kept behind a gap.
    if (next > kMaxEventsBytes) break;
    size = next;
    kept.push_back(std::move(bounded));
  }
  // The walk collected newest first; callers get the input order back.
  std::reverse(kept.begin(), kept.end());
  return kept;
}

}  // namespace

// Starts from an empty Job and copies field by field, so a field not named here falls back to its
// default on every write. A new field that must persist has to be added here.
Job persistentJob(const Job& job) {
  Job out;
  out.id = base::BoundedUTF8(job.id, kJobIDBytes);
  out.command = base::BoundedUTF8(job.command, kJobCommandBytes);
  out.certificate_id = base::BoundedUTF8(job.certificate_id, kJobCertificateBytes);
  out.revision = job.revision;
  out.phase = base::BoundedUTF8(job.phase, kJobPhaseBytes);
  out.error = base::BoundedUTF8(job.error, kJobErrorBytes);
  out.queued_at = job.queued_at;
  out.started_at = job.started_at;
  out.completed_at = job.completed_at;
  // Own copies, bounded again with the whole history by retainDiscoveryHistory.
  out.discoveries = job.discoveries;
  out.discovery_groups = job.discovery_groups;
  return out;
}

namespace {

// Trims in stages: by count, then by discovery history, then by dropping finished jobs until the
// encoding fits. The list is taken to run from oldest to newest. The total can still be over
// budget on return, which the caller has to check.
std::vector<Job> boundJobs(const std::vector<Job>& jobs, size_t& total) {
  std::vector<bool> keep(jobs.size(), jobs.size() <= kMaxJobs);
  if (jobs.size() > kMaxJobs) {
    size_t marked = 0;
    // Active jobs claim places first, and the second pass fills the rest with the newest others.
    // With 130 jobs, of which 0, 1 and 129 are active, the first pass marks three and the second
    // marks 128 down to 4, so jobs 2 and 3 go.
    for (size_t i = jobs.size(); i > 0 && marked < kMaxJobs; --i) {
      if (activeJob(jobs[i - 1])) keep[i - 1] = true, ++marked;
    }
    for (size_t i = jobs.size(); i > 0 && marked < kMaxJobs; --i) {
      if (!keep[i - 1]) keep[i - 1] = true, ++marked;
    }
  }
  std::vector<Job> out;
  out.reserve(std::min(jobs.size(), kMaxJobs));
  // Copying by mark keeps the original order, whichever pass chose the job.
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (keep[i]) out.push_back(persistentJob(jobs[i]));
  }
  // Runs after the count trim, so dropped jobs play no part in it, and before measuring, so the
  // sizes below describe the final histories.
  retainDiscoveryHistory(out);

  std::vector<size_t> sizes;
  sizes.reserve(out.size());
  for (const Job& job : out) sizes.push_back(encodedSize(job));
  total = listSize(sizes);
  // Discovery histories go first, oldest job first, each measured again.
  for (size_t i = 0; i < out.size() && total > kMaxJobsBytes; ++i) {
    Job& job = out[i];
    if (job.discoveries.empty() && job.discovery_groups.empty()) continue;
    job.discoveries.clear();
    job.discovery_groups.clear();
    const size_t now = encodedSize(job);
    // Only the changed job is encoded again. If the total is 800,000 and a job shrinks from 50,000
    // to 2,000, the new total is 752,000, which is under 786,432 and ends the loop.
    total = total - sizes[i] + now;
    sizes[i] = now;
  }
  // Then finished jobs, oldest first.
  for (size_t i = 0; i < out.size() && total > kMaxJobsBytes;) {
    if (activeJob(out[i])) {
      ++i;
      continue;
    }
    // A removed job takes one comma with it unless it is the last one left, so an emptied list
    // comes down to exactly 2 bytes.
    total -= sizes[i] + (out.size() > 1 ? 1 : 0);
    // The index is not advanced after an erase, because the next job slides into this place. Both
    // vectors must lose the same element or later sizes would belong to the wrong jobs.
    out.erase(out.begin() + static_cast<ptrdiff_t>(i));
    sizes.erase(sizes.begin() + static_cast<ptrdiff_t>(i));
  }
  return out;
}

}  // namespace

workflow::Result workflowRunSummary(const workflow::Result& result) {
  workflow::Result s;
  s.workflow_id = base::BoundedUTF8(result.workflow_id, 128);
  s.version = result.version;
  s.status = result.status;
  s.dry_run = result.dry_run;
  s.started_at = result.started_at;
  s.ended_at = result.ended_at;
  s.error = base::BoundedUTF8(result.error, 4096);
  // Marks the run as cut down, and is set even when every text and step fitted.
  s.diagnostics_truncated = true;
  // Steps are kept from the front, so a run of 200 steps loses its last 72.
  const size_t steps = std::min(result.steps.size(), kSummarySteps);
  s.steps.reserve(steps);
  for (size_t i = 0; i < steps; ++i) {
    const workflow::StepResult& step = result.steps[i];
    s.steps.push_back(workflow::StepResult{
        .id = base::BoundedUTF8(step.id, 128),
        .name = base::BoundedUTF8(step.name, 256),
        .action = base::BoundedUTF8(step.action, 256),
        .action_version = step.action_version,
        .status = step.status,
        .started_at = step.started_at,
        .completed_at = step.completed_at,
        .attempts = step.attempts,
        .outputs = {},
        .error = base::BoundedUTF8(step.error, 1024),
        .rollback = base::BoundedUTF8(step.rollback, 1024),
    });
  }
  return s;
}

base::Result<workflow::Result> persistableWorkflowRun(std::string_view run_id,
                                                      const workflow::Result& result) {
  if (workflowRunFits(run_id, result)) return result;
  // Only an ended run may be replaced by its summary; one still in progress is refused whole. The
  // summary must pass the same test, since a long run id counts too.
  if (workflow::EndStatus(result.status)) {
    workflow::Result summary = workflowRunSummary(result);
    if (workflowRunFits(run_id, summary)) return summary;
  }
  return base::Fail(errWorkflowResultBudget);
}

namespace {

// Orders the runs by importance and keeps each one that still fits. The entries only point into
// `runs`, so the texts are copied just for runs that are kept.
std::map<std::string, workflow::Result> boundWorkflowRuns(
    const std::map<std::string, workflow::Result>& runs, std::string_view required, size_t& size) {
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
    // A run without an end time is ranked by its start time.
    entries.push_back({&id, &result, workflow::EndStatus(result.status), id == required,
                       result.ended_at.IsZero() ? result.started_at : result.ended_at});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    // False sorts before true, hence the negated flags, and the times are swapped between the
    // sides to put newer runs first. An ended run thus precedes a newer one still in progress. The
    // id settles ties, so equal input gives the same choice.
    return std::make_tuple(!a.required, !a.ended, b.at, *a.id) <
           std::make_tuple(!b.required, !b.ended, a.at, *b.id);
  });
  std::map<std::string, workflow::Result> kept;
  size = 2;  // the braces
  for (const Entry& e : entries) {
    // A member costs its encoded key, a colon, its value and, after the first, a comma.
    const size_t next =
        size + encodedSize(*e.id) + 1 + encodedSize(*e.result) + (kept.empty() ? 0 : 1);
    // Skipping lets smaller runs further down use the space. The required run is tried first but
    // has to fit like the others.
    if (next > kMaxWorkflowRunsBytes) continue;
    size = next;
    kept.emplace(*e.id, *e.result);
  }
  return kept;
}

std::map<std::string, RenewalCheckRecord> boundRenewalChecks(
    const std::map<std::string, RenewalCheckRecord>& checks, size_t& size) {
  std::vector<std::pair<std::string, RenewalCheckRecord>> entries;
  entries.reserve(checks.size());
  for (const auto& [id, check] : checks) {
    RenewalCheckRecord bounded = check;
    bounded.decision = base::BoundedUTF8(check.decision, kRenewalCheckTextBytes);
    // Keys are cut before sorting because two distinct ids can become equal; the walk below then
    // meets the newer check first.
    entries.emplace_back(base::BoundedUTF8(id, kRenewalCheckTextBytes), std::move(bounded));
  }
  // Checks with equal times keep the order of their original keys, which makes the winner of a key
  // collision predictable.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.second.at > b.second.at; });
  std::map<std::string, RenewalCheckRecord> kept;
  size = 2;  // the braces
  for (auto& [id, check] : entries) {
    if (kept.contains(id)) continue;  // a newer check of the same certificate is kept
    const size_t next = size + encodedSize(id) + 1 + encodedSize(check) + (kept.empty() ? 0 : 1);
    // An entry that would pass the budget is not kept, so trimming never leaves the map over it.
    if (next > kMaxRenewalChecksBytes) break;
    size = next;
    // The id and check are moved only after they were measured above; once moved, their contents
    // are no longer usable.
    kept.emplace(std::move(id), std::move(check));
  }
  return kept;
}

}  // namespace

std::vector<Event> boundedEvents(const std::vector<Event>& events) {
  size_t size = 0;
  return boundEvents(events, size);
}

std::vector<Job> boundedJobs(const std::vector<Job>& jobs) {
  size_t size = 0;
  return boundJobs(jobs, size);
}

std::map<std::string, workflow::Result> boundedWorkflowRunsKeeping(
    const std::map<std::string, workflow::Result>& runs, std::string_view required) {
  size_t size = 0;
  return boundWorkflowRuns(runs, required, size);
}

std::map<std::string, RenewalCheckRecord> boundedRenewalChecks(
    const std::map<std::string, RenewalCheckRecord>& checks) {
  size_t size = 0;
  return boundRenewalChecks(checks, size);
}

base::Result<std::map<std::string, ReportingRun>> boundedReportingRuns(
    const std::map<std::string, ReportingRun>& runs) {
  if (runs.size() > kMaxReportingRuns) return base::Fail(errReportingRunBudget);
  std::map<std::string, ReportingRun> out;
  for (const auto& [id, run] : runs) {
    // An overlong key is refused rather than cut, since cutting could merge two runs into one.
    if (id.size() > kMaxReportingRunKeyBytes) return base::Fail(errReportingRunBudget);
    // Keys arrive in map order, so the end is the right hint and each insertion avoids a search.
    out.emplace_hint(out.end(), id, boundedReportingRun(run));
  }
  // Measures the bounded copy, so long texts in the input do not cause a refusal by themselves.
  if (encodedSize(out) > kMaxReportingRunsBytes) return base::Fail(errReportingRunBudget);
  return out;
}

Report persistentReport(const Report& report) {
  // Starts from a full copy, unlike persistentJob: a new field is kept without being named here,
  // but its text stays unbounded until a cut is added.
  Report out = report;
  out.route = base::BoundedUTF8(report.route, kReportRouteBytes);
  out.owner = persistentReportingOwner(report.owner);
  if (out.chain_evidence) {
    out.chain_evidence->omission =
        base::BoundedUTF8(out.chain_evidence->omission, kReportOmissionBytes);
  }
  return out;
}

Delivery persistentDelivery(const Delivery& delivery) {
  Delivery out = delivery;
  out.generation = base::BoundedUTF8(delivery.generation, kDeliveryTextBytes);
  out.target_hash = base::BoundedUTF8(delivery.target_hash, kDeliveryTextBytes);
  out.phase = base::BoundedUTF8(delivery.phase, kDeliveryPhaseBytes);
  out.owner = persistentReportingOwner(delivery.owner);
  out.reported_to = boundedReportedTo(delivery.reported_to);
  out.error = base::BoundedUTF8(delivery.error, kDeliveryErrorBytes);
  out.thumbprint = base::BoundedUTF8(delivery.thumbprint, kDeliveryTextBytes);
  // The nested report gets the same cuts as one in the outbox; its payload is not checked here.
  if (delivery.pending_report) out.pending_report = persistentReport(*delivery.pending_report);
  return out;
}

namespace {

// The encoded length of a record holding a report whose payload encodes to `payload` bytes,
// measured with the payload taken out (it is written as "null") so that it is not encoded again.
template <class T>
size_t sizeWithPayload(T& record, ReportPayload& slot, size_t payload) {
  // `slot` must be the payload inside `record`, and `payload` its encoded length. A record of 300
  // bytes with "null" in place and a payload of 1,000 gives 300 - 4 + 1,000 = 1,296.
  ReportPayload taken = std::exchange(slot, ReportPayload());
  const size_t size = encodedSize(record) - 4 + payload;
  // The record is only borrowed for measuring; without this step it would be written with an empty
  // payload.
  slot = std::move(taken);
  return size;
}

size_t deliverySize(Delivery& d, size_t payload) {
  // Without a pending report the payload length is ignored.
  return d.pending_report ? sizeWithPayload(d, d.pending_report->payload, payload) : encodedSize(d);
}

}  // namespace

// Bounds and measures every record, then frees bytes by emptying error texts if needed. Each
// refusal returns before anything is handed out, so a caller gets a complete state or none.
base::Result<ReportingState> persistentReportingState(
    const std::vector<Report>& outbox, const std::map<std::string, Delivery>& deliveries,
    int64_t byte_budget, int64_t payload_budget) {
  if (outbox.size() > kMaxOutboxReports || deliveries.size() > kMaxDeliveries) {
    return base::Fail(errReportingStateBudget);
  }
  ReportingState out;
  size_t payload = 0;
  std::vector<size_t> report_sizes;
  report_sizes.reserve(outbox.size());
  out.outbox.reserve(outbox.size());
  for (const Report& report : outbox) {
    // Checked before the report is copied, so an unreadable payload ends the work early.
    std::optional<size_t> bytes = validPayload(report);
    if (!bytes) return base::Fail(errInvalidReportPayload);
    payload += *bytes;
    Report& bounded = out.outbox.emplace_back(persistentReport(report));
    report_sizes.push_back(sizeWithPayload(bounded, bounded.payload, *bytes));
  }
  // Per delivery, in key order: its pending payload's length and its member's length.
  std::vector<size_t> pending_sizes;
  std::vector<size_t> member_sizes;
  for (const auto& [id, delivery] : deliveries) {
    if (id.size() > kMaxDeliveryKeyBytes) return base::Fail(errReportingStateBudget);
    Delivery bounded = persistentDelivery(delivery);
    size_t pending = 0;
    if (bounded.pending_report) {
      std::optional<size_t> bytes = validPayload(*bounded.pending_report);
      if (!bytes) return base::Fail(errInvalidPendingReportPayload);
      pending = *bytes;
      payload += pending;
    }
    // One entry per delivery, 0 where no report is pending, so that positions match the map's key
    // order in the trimming loop.
    pending_sizes.push_back(pending);
    member_sizes.push_back(encodedSize(id) + 1 + deliverySize(bounded, pending));
    out.deliveries.emplace_hint(out.deliveries.end(), id, std::move(bounded));
  }
  // Tested before trimming, because emptying error texts frees no payload bytes.
  if (static_cast<int64_t>(payload) > payload_budget) return base::Fail(errReportingStateBudget);

  // {"outbox":[...],"deliveries":{...}}
  int64_t measured = static_cast<int64_t>(std::string_view(R"({"outbox":,"deliveries":})").size() +
                                          listSize(report_sizes) + listSize(member_sizes));
  // Delivery error texts are the one thing that may go, in key order, only as far as needed.
  size_t i = 0;
  // The iterator and `i` advance together, also past deliveries without an error, or the stored
  // sizes would be read for the wrong delivery.
  for (auto it = out.deliveries.begin(); it != out.deliveries.end() && measured > byte_budget;
       ++it, ++i) {
    Delivery& d = it->second;
    if (d.error.empty()) continue;
    d.error.clear();
    const size_t member = encodedSize(it->first) + 1 + deliverySize(d, pending_sizes[i]);
    // An emptied error cannot make the member longer, so this unsigned difference does not wrap.
    measured -= static_cast<int64_t>(member_sizes[i] - member);
    member_sizes[i] = member;
  }
  if (measured > byte_budget) return base::Fail(errReportingStateBudget);
  out.sizes =
      ReportingSizes{.encoded_bytes = measured, .payload_bytes = static_cast<int64_t>(payload)};
  return out;
}

// Encodes everything in full, payloads included, where persistentReportingState computes the same
// length from parts. A change to the key names has to be made in both.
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
  // Adds up lengths only; unlike persistentReportingState it does not test whether a payload is
  // readable.
  int64_t sum = 0;
  for (const Report& r : outbox) sum += static_cast<int64_t>(r.payload.size());
  for (const auto& [id, d] : deliveries) {
    if (d.pending_report) sum += static_cast<int64_t>(d.pending_report->payload.size());
  }
  return sum;
}

// Builds the candidate beside `state`, which stays untouched, so a refusal at any step leaves the
// caller's data as it was.
base::Result<State> preparePersistentState(int64_t reporting_bytes, int64_t reporting_payload,
                                           const State& state, ReportingSizes* sizes) {
  if (base::Status s = validateIntents(state, "", false); !s) return base::Fail(s.error());

  // Every component the bounds change is built anew; the rest is copied as it is.
  State candidate;
  size_t events_size = 0;
  size_t jobs_size = 0;
  size_t runs_size = 0;
  size_t checks_size = 0;
  candidate.events = boundEvents(state.events, events_size);
  candidate.jobs = boundJobs(state.jobs, jobs_size);
  candidate.inventory = boundedInventory(state.inventory);
  // No run is singled out here, so ended and newer runs come first.
  candidate.workflow_runs = boundWorkflowRuns(state.workflow_runs, "", runs_size);
  candidate.renewal_checks = boundRenewalChecks(state.renewal_checks, checks_size);

  base::Result<std::map<std::string, ReportingRun>> runs =
      boundedReportingRuns(state.reporting_runs);
  if (!runs) return base::Fail(runs.error());
  candidate.reporting_runs = std::move(*runs);

  candidate.pending_credential_removal = state.pending_credential_removal;
  candidate.pending_enrollment = state.pending_enrollment;

  candidate.reporting_error = base::BoundedUTF8(state.reporting_error, kReportingErrorBytes);
  candidate.update = state.update;
  UpdateStatus& u = candidate.update;
  u.current_version = base::BoundedUTF8(u.current_version, kUpdateVersionBytes);
  u.latest_version = base::BoundedUTF8(u.latest_version, kUpdateVersionBytes);
  u.install_version = base::BoundedUTF8(u.install_version, kUpdateVersionBytes);
  u.error = base::BoundedUTF8(u.error, kUpdateErrorBytes);
  candidate.ignored_policy = state.ignored_policy;
  IgnoredPolicy& p = candidate.ignored_policy;
  p.api_base = base::BoundedUTF8(p.api_base, kPolicyAPIBaseBytes);
  p.organization = base::BoundedUTF8(p.organization, kPolicyOrganizationBytes);
  p.key_hash = base::BoundedUTF8(p.key_hash, kPolicyKeyHashBytes);
  p.scope = base::BoundedUTF8(p.scope, kPolicyScopeBytes);

  // The component checks, with the sizes the bounding walks measured.
  if (events_size > kMaxEventsBytes) return base::Fail(errEventBudget);
  // This check can fail after trimming: active jobs are not removed to save bytes, so they may
  // exceed the budget on their own.
  if (jobs_size > kMaxJobsBytes) return base::Fail(errJobBudget);
  // The inventory is encoded here because boundedInventory reports no size.
  if (encodedSize(candidate.inventory) > kMaxInventoryBytes) return base::Fail(errInventoryBudget);
  if (runs_size > kMaxWorkflowRunsBytes) return base::Fail(errWorkflowBudget);
  if (checks_size > kMaxRenewalChecksBytes) return base::Fail(errRenewalCheckBudget);

  base::Result<ReportingState> reporting =
      persistentReportingState(state.outbox, state.deliveries, reporting_bytes, reporting_payload);
  if (!reporting) return base::Fail(reporting.error());
  candidate.outbox = std::move(reporting->outbox);
  candidate.deliveries = std::move(reporting->deliveries);
  // Written only once the reporting state is accepted, and no later step can refuse, so on an
  // error the caller's sizes keep their old values.
  if (sizes != nullptr) *sizes = reporting->sizes;

  // The keys no bound touches.
  candidate.next_scan = state.next_scan;
  // The candidate began as a default State, so a field missing from these assignments and the ones
  // above would be reset by the next write.
  candidate.last_scan = state.last_scan;
  candidate.next_managed_scan = state.next_managed_scan;
  candidate.last_managed_scan = state.last_managed_scan;
  candidate.next_renewal_check = state.next_renewal_check;
  candidate.last_renewal_check = state.last_renewal_check;
  candidate.next_store_purge = state.next_store_purge;
  candidate.last_store_purge = state.last_store_purge;
  candidate.store_predecessors = state.store_predecessors;
  candidate.managed_endpoints = state.managed_endpoints;
  candidate.last_checkin = state.last_checkin;
  candidate.legacy_unowned_reporting = state.legacy_unowned_reporting;
  candidate.credential_rejected = state.credential_rejected;
  candidate.approval_pending_since = state.approval_pending_since;
  return candidate;
}

}  // namespace corvane::agent
