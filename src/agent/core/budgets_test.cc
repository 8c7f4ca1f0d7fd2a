/*
 * Exercises the limits that keep the agent's persisted state bounded: how each list is trimmed,
 * how single fields are cut, and which states are refused instead of shortened. The first tests
 * call the bounding functions directly with lists built by small factories, whose index argument
 * doubles as a timestamp so that a higher index means newer. Later ones pass a whole State through
 * preparePersistentState, and the fixture tests at the end go through a real Agent, its lock and
 * its state file. Expected sizes are measured on encoded JSON, not on string lengths, so escapes,
 * quotes and commas count.
 */
#include "agent/core/budgets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/core/agent.h"
#include "agent/core/agent_test_access.h"
#include "agent/core/agent_test_util.h"
#include "agent/core/bounded_text.h"
#include "agent/core/connection.h"
#include "agent/core/state_test_util.h"
#include "base/json/bind.h"
#include "base/json/writer.h"

namespace corvane::agent {
namespace {

using base::json::Value;
using testing::AgentFixture;

// The index becomes the event's time in seconds, so lists built in a loop run oldest first and a
// survivor can be recognised by its `at`.
Event MakeEvent(int i, std::string message) {
  return Event{.at = base::Time::Unix(i),
               .type = "t",
               .resource = "",
               .job_id = "",
               .message = std::move(message)};
}

size_t Encoded(const auto& x) { return base::json::Marshal(x).size(); }

// The count limit is tested first with tiny messages, then the byte limit with large ones, so each
// limit is the one that decides in its half.
TEST(BudgetEventsTest, TheNewestWithinCountAndBytes) {
  std::vector<Event> events;
  for (int i = 0; i < 600; ++i) events.push_back(MakeEvent(i, std::to_string(i)));
  std::vector<Event> kept = boundedEvents(events);
  ASSERT_EQ(kept.size(), 500u);
  // 600 events less the 500 kept leaves 100 dropped from the front, so the first survivor is
  // number 100.
  EXPECT_EQ(kept.front().message, "100");
  EXPECT_EQ(kept.back().message, "599");

  // The number stays as a suffix so messages remain distinct, and the extra 1000 bytes make the
  // byte limit bite before the count of 500 is reached.
  for (Event& e : events) e.message = std::string(1000, 'm') + e.message;
  kept = boundedEvents(events);
  EXPECT_LT(kept.size(), 500u);
  EXPECT_LE(Encoded(kept), kMaxEventsBytes);
  EXPECT_EQ(kept.back().message, events.back().message);
  // Survivors must stay oldest first, even though it is the newest that are chosen.
  EXPECT_LT(kept.front().at, kept.back().at);
}

TEST(BudgetEventsTest, AListExactlyAtTheLimitIsKeptWhole) {
  // Events whose list encodes to exactly the limit: each gets one more byte until it does.
  std::vector<Event> events;
  // The + 1 stands for the comma that joins a further event to the list. The loop ends when one
  // more full event would not fit, leaving a gap smaller than one event.
  while (Encoded(events) + Encoded(MakeEvent(0, std::string(1000, 'a'))) + 1 <= kMaxEventsBytes) {
    events.push_back(MakeEvent(static_cast<int>(events.size()), std::string(1000, 'a')));
  }
  // Each 'b' encodes to exactly one byte, so the total rises by one per step and cannot jump past
  // the limit. Going round the list spreads the padding evenly; the modulo needs at least one
  // event, which the loop above supplies.
  for (size_t i = 0; Encoded(events) < kMaxEventsBytes; i = (i + 1) % events.size()) {
    events[i].message += 'b';
  }
  // Guards the premise: without an exact hit, the two checks below would not show on which side of
  // the limit the boundary lies.
  ASSERT_EQ(Encoded(events), kMaxEventsBytes);
  EXPECT_EQ(boundedEvents(events).size(), events.size());

  // One byte more in the oldest event: that event goes.
  events.front().message += 'c';
  // The list is now one byte too long, and an event is dropped whole, not shortened, so exactly
  // one goes.
  std::vector<Event> kept = boundedEvents(events);
  ASSERT_EQ(kept.size(), events.size() - 1);
  EXPECT_EQ(kept.front().at, events[1].at);
}

// IDs are the index as 32 zero-padded hex digits, within the 64-byte ID bound, so bounding leaves
// them unchanged and tests can match jobs by ID. `queued_at` grows with the index, making later
// jobs newer.
Job MakeJob(int i, std::string_view phase) {
  Job job;
  job.id = fmt::format("{:032x}", i);
  job.command = "acme.renew";
  job.certificate_id = "web";
  job.phase = std::string(phase);
  job.queued_at = base::Time::Unix(i);
  return job;
}

std::vector<std::string> IDs(const std::vector<Job>& jobs) {
  std::vector<std::string> ids;
  for (const Job& j : jobs) ids.push_back(j.id);
  return ids;
}

// With 130 jobs and room for 128, two must go, and they are the oldest completed ones. With 0, 1
// and 50 active, the first completed jobs are 2 and 3; with 0 and 2 active, they are 1 and 3.
TEST(BudgetJobsTest, CountKeepsQueuedAndRunningThenTheNewest) {
  struct Case {
    const char* name;
    std::vector<int> active;  // positions of queued or running jobs among 130
    std::vector<int> dropped;
  } cases[] = {
      {"all completed", {}, {0, 1}},
      {"three queued", {0, 1, 50}, {2, 3}},
      {"queued and running oldest", {0, 2}, {1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Job> jobs;
    for (int i = 0; i < 130; ++i) {
      const bool active = std::find(c.active.begin(), c.active.end(), i) != c.active.end();
      // Position 0 becomes the running job when it is active and the others are queued, so the
      // last case covers both protected phases at once.
      jobs.push_back(MakeJob(i, active ? (i == 0 ? kJobRunning : kJobQueued) : kJobCompleted));
    }
    std::vector<std::string> want;
    for (int i = 0; i < 130; ++i) {
      if (std::find(c.dropped.begin(), c.dropped.end(), i) == c.dropped.end()) {
        want.push_back(jobs[static_cast<size_t>(i)].id);
      }
    }
    // Comparing the full ID list checks order as well as membership: the survivors keep their
    // original sequence.
    EXPECT_EQ(IDs(boundedJobs(jobs)), want);
  }
}

// Every text starts above its bound: 70 bytes of ID become 64, 40 of phase become 32 and 2000 of
// error become 1024. The event is there only to show that it is dropped.
TEST(BudgetJobsTest, FieldsAreBoundedAndEventsNeverStored) {
  Job job = MakeJob(1, std::string(40, 'p'));
  job.id = std::string(70, 'i');
  job.error = std::string(2000, 'e');
  job.events.push_back(MakeEvent(1, "x"));
  const Job kept = persistentJob(job);
  EXPECT_EQ(kept.id.size(), 64u);
  EXPECT_EQ(kept.phase.size(), 32u);
  EXPECT_EQ(kept.error.size(), 1024u);
  EXPECT_TRUE(kept.events.empty());
}

DiscoveryRecord Record(size_t notes) {
  DiscoveryRecord r;
  r.location = "host:443";
  r.notes = std::string(notes, 'n');
  return r;
}

TEST(BudgetJobsTest, DiscoveryHistoriesAreBoundedNewestJobFirst) {
  // Three scan jobs with about 420 KiB of records each (notes are cut to 2 KiB): the newest keeps
  // what fits the history's bytes, the older ones lose their records, and no job goes.
  std::vector<Job> jobs;
  for (int i = 0; i < 3; ++i) {
    Job job = MakeJob(i, kJobCompleted);
    job.command = "scan";
    // Notes start at 30 KiB, far above their 2 KiB bound. If the budget counted them uncut, fewer
    // than 15 records would fit in the 420 KiB that is already too much, so the check for more
    // than 100 below also proves that cutting comes before measuring.
    for (int k = 0; k < 200; ++k) job.discoveries.push_back(Record(30 * 1024));
    DiscoveryGroup group;
    group.key = "k";
    job.discovery_groups.push_back(group);
    jobs.push_back(std::move(job));
  }
  std::vector<Job> kept = boundedJobs(jobs);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_TRUE(kept[0].discoveries.empty());
  EXPECT_TRUE(kept[1].discoveries.empty());
  EXPECT_GT(kept[2].discoveries.size(), 100u);
  EXPECT_LT(kept[2].discoveries.size(), 200u);
  EXPECT_EQ(kept[2].discoveries[0].notes.size(), 2048u);
  // Only the individual records are given up; the group summary survives even in jobs that lost
  // their whole history.
  for (const Job& job : kept) EXPECT_EQ(job.discovery_groups.size(), 1u);
  EXPECT_LE(Encoded(kept), kMaxJobsBytes);
}

// Jobs whose error texts each encode to about 6 KiB (control characters are escaped).
std::vector<Job> HeavyJobs(int count, std::string_view phase) {
  std::vector<Job> jobs;
  for (int i = 0; i < count; ++i) {
    Job job = MakeJob(i, phase);
    job.error = std::string(1024, '\x01');
    jobs.push_back(std::move(job));
  }
  return jobs;
}

// These jobs have no discovery records to give up, and 128 of them at 6 KiB come to about 768 KiB,
// so whole jobs must be dropped. 128 is within the count limit, which leaves bytes as the only
// cause.
TEST(BudgetJobsTest, FinishedJobsGoOldestFirstWhenHistoriesAreNotEnough) {
  std::vector<Job> jobs = HeavyJobs(128, kJobFailed);
  jobs[0].phase = kJobQueued;
  std::vector<Job> kept = boundedJobs(jobs);
  EXPECT_LT(kept.size(), 128u);
  EXPECT_LE(Encoded(kept), kMaxJobsBytes);
  EXPECT_EQ(kept.front().id, jobs[0].id);  // the queued one stays
  // The queued job takes one place and the newest finished jobs the rest. If 100 were kept, 99
  // would be finished ones, jobs 29 to 127, and 128 - 100 + 1 = 29.
  EXPECT_EQ(kept[1].id, jobs[128 - kept.size() + 1].id);
  EXPECT_EQ(kept.back().id, jobs.back().id);
}

// The same bytes as in the test before, but with each job queued there is nothing that may be
// dropped, so the whole write fails instead of losing pending work.
TEST(BudgetJobsTest, QueuedJobsAloneOverTheBudgetRefuseTheWrite) {
  State state;
  state.jobs = HeavyJobs(128, kJobQueued);
  base::Result<State> candidate =
      preparePersistentState(kReportingBytesBudget, kReportingPayloadBudget, state);
  ASSERT_FALSE(candidate);
  EXPECT_TRUE(candidate.error().Is(errJobBudget));
  EXPECT_EQ(candidate.error().message(), "job state persistence budget exceeded");
}

// Builds a run whose texts all exceed the summary's bounds, while `output_bytes` and `steps` set
// the total size. `at` is the start time, by which runs are ranked for age.
workflow::Result WorkflowRun(std::string status, size_t output_bytes, int at, int steps = 1) {
  workflow::Result r;
  r.workflow_id = "wf";
  r.status = std::move(status);
  r.started_at = base::Time::Unix(at);
  r.error = std::string(5000, 'e');
  for (int i = 0; i < steps; ++i) {
    workflow::StepResult step;
    step.id = std::string(200, 'i');
    step.name = std::string(300, 'n');
    step.action = "file.write";
    step.status = "succeeded";
    step.error = std::string(2000, 'x');
    step.outputs.Set("stdout", Value::String(std::string(output_bytes, 'o')));
    r.steps.push_back(std::move(step));
  }
  return r;
}

// Size alone does not decide: 40 steps of 60,000 output bytes (2.4 MB) are refused while the run
// is still going, yet 200 such steps (12 MB) are accepted once it has failed, reduced to 128 steps
// without outputs.
TEST(BudgetWorkflowRunsTest, ALargeRunIsKeptAsItsSummaryOnlyOnceEnded) {
  base::Result<workflow::Result> running =
      persistableWorkflowRun("r", WorkflowRun("running", 60'000, 1, 40));
  ASSERT_FALSE(running);
  EXPECT_TRUE(running.error().Is(errWorkflowResultBudget));
  EXPECT_EQ(running.error().message(), "workflow result persistence budget exceeded");

  base::Result<workflow::Result> ended =
      persistableWorkflowRun("r", WorkflowRun("failed", 60'000, 1, 200));
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_TRUE(ended->diagnostics_truncated);
  ASSERT_EQ(ended->steps.size(), 128u);
  EXPECT_EQ(ended->error.size(), 4096u);
  EXPECT_EQ(ended->steps[0].id.size(), 128u);
  EXPECT_EQ(ended->steps[0].name.size(), 256u);
  EXPECT_EQ(ended->steps[0].error.size(), 1024u);
  EXPECT_TRUE(ended->steps[0].outputs.empty());

  // A small run is kept as it is.
  const workflow::Result small = WorkflowRun("running", 10, 1);
  // The equality also shows that field bounds belong to the summary only: this run keeps its
  // 5000-byte error, although a summary would cut it to 4096.
  EXPECT_EQ(*persistableWorkflowRun("r", small), small);
}

// Two outputs of 600,000 bytes do not fit together. Going newest first, a-newest is taken and
// b-older skipped, but the walk goes on, so the still older c-oldest gets in with its 100 bytes.
TEST(BudgetWorkflowRunsTest, SmallerRunsStillFitAfterALargeOneIsSkipped) {
  std::map<std::string, workflow::Result> runs{
      {"a-newest", WorkflowRun("succeeded", 600'000, 30)},
      {"b-older", WorkflowRun("succeeded", 600'000, 20)},
      {"c-oldest", WorkflowRun("succeeded", 100, 10)},
      {"d-running", WorkflowRun("running", 100, 40)},
  };
  std::map<std::string, workflow::Result> kept = boundedWorkflowRunsKeeping(runs, "");
  EXPECT_TRUE(kept.contains("a-newest"));
  EXPECT_FALSE(kept.contains("b-older"));
  EXPECT_TRUE(kept.contains("c-oldest"));
  EXPECT_TRUE(kept.contains("d-running"));

  // The required run comes first, whatever its age.
  kept = boundedWorkflowRunsKeeping(runs, "b-older");
  EXPECT_TRUE(kept.contains("b-older"));
  EXPECT_FALSE(kept.contains("a-newest"));
  EXPECT_LE(Encoded(kept), kMaxWorkflowRunsBytes);
}

RenewalCheckRecord Check(base::Time at, std::string decision) {
  RenewalCheckRecord r;
  r.at = at;
  r.decision = std::move(decision);
  return r;
}

// Certificate IDs are cut to 64 bytes, which makes the two long keys identical. In map order
// "-new" comes before "-old", so simply letting the last one win would keep the older record; the
// times have to be compared.
TEST(BudgetRenewalChecksTest, KeysEqualAfterTheCutKeepTheNewer) {
  const std::string prefix(64, 'c');
  std::map<std::string, RenewalCheckRecord> checks{
      {prefix + "-old", Check(base::Time::Unix(1), "old")},
      {prefix + "-new", Check(base::Time::Unix(2), "new")},
      {"web", Check(base::Time::Unix(0), std::string(100, 'd'))},
  };
  std::map<std::string, RenewalCheckRecord> kept = boundedRenewalChecks(checks);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept.at(prefix).decision, "new");
  EXPECT_EQ(kept.at("web").decision.size(), 64u);
}

TEST(BudgetRenewalChecksTest, TheNewestFitTheBytes) {
  std::map<std::string, RenewalCheckRecord> checks;
  for (int i = 0; i < 3000; ++i) {
    // Four-digit padding makes key order equal to age order, so the last key is the newest and
    // must stay, while the first is the oldest and must go.
    checks[fmt::format("cert-{:04}", i)] = Check(base::Time::Unix(i), "due");
  }
  std::map<std::string, RenewalCheckRecord> kept = boundedRenewalChecks(checks);
  EXPECT_LT(kept.size(), 3000u);
  EXPECT_LE(Encoded(kept), kMaxRenewalChecksBytes);
  EXPECT_TRUE(kept.contains("cert-2999"));
  EXPECT_FALSE(kept.contains("cert-0000"));
}

// The owner is 64 hex digits, a form that bounding leaves as it is, so a report made here compares
// equal to its persisted copy. The payload encodes to its text plus two quotes.
Report MakeReport(std::string payload_text) {
  Report r;
  r.route = "internal-certs";
  r.payload = Value::String(std::move(payload_text));
  r.owner = std::string(64, 'a');
  return r;
}

// A payload whose encoding is not one JSON value: the tree holds a number's text as given.
Report BadReport(std::string number_text) {
  // The number starts out valid and only then has its text replaced, because the malformed text
  // has to reach the encoder as part of an otherwise ordinary value.
  Report r = MakeReport("");
  Value number = *Value::Number("1");
  number.mutable_text() = std::move(number_text);
  r.payload = number;
  return r;
}

// These limits reject the state instead of trimming it. Each case breaks one rule in an otherwise
// empty state, with counts and keys exactly one over (1001 entries, 65 bytes), and the 70 payloads
// of 60,002 encoded bytes add up to 4,200,140.
TEST(BudgetReportingTest, RefusalsOfTheReportingState) {
  struct Case {
    const char* name;
    std::function<void(State&)> change;
    const base::Error& want;
  } cases[] = {
      {"delivery key over 64 bytes",
       [](State& s) { s.deliveries[std::string(65, 'k')] = Delivery{}; }, errReportingStateBudget},
      {"1001 reports", [](State& s) { s.outbox.assign(1001, MakeReport("p")); },
       errReportingStateBudget},
      {"1001 deliveries",
       [](State& s) {
         for (int i = 0; i < 1001; ++i) s.deliveries[std::to_string(i)] = Delivery{};
       },
       errReportingStateBudget},
      {"payload not JSON", [](State& s) { s.outbox.push_back(BadReport("01")); },
       errInvalidReportPayload},
      {"payload with trailing data", [](State& s) { s.outbox.push_back(BadReport("1 2")); },
       errInvalidReportPayload},
      {"pending payload not JSON",
       [](State& s) { s.deliveries["web"].pending_report = BadReport("1]"); },
       errInvalidPendingReportPayload},
      {"payloads over their budget",
       [](State& s) { s.outbox.assign(70, MakeReport(std::string(60'000, 'p'))); },
       errReportingStateBudget},
      {"reporting run key over 64 bytes",
       [](State& s) { s.reporting_runs[std::string(65, 'k')] = ReportingRun{}; },
       errReportingRunBudget},
      {"1001 reporting runs",
       [](State& s) {
         for (int i = 0; i < 1001; ++i) s.reporting_runs[std::to_string(i)] = ReportingRun{};
       },
       errReportingRunBudget},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State state;
    c.change(state);
    base::Result<State> candidate =
        preparePersistentState(kReportingBytesBudget, kReportingPayloadBudget, state);
    ASSERT_FALSE(candidate);
    // The identity and the text are both checked, since neighbouring cases expect different errors
    // for similar mistakes, such as a bad payload in the outbox and one in a pending report.
    EXPECT_TRUE(candidate.error().Is(c.want)) << candidate.error().message();
    EXPECT_EQ(candidate.error().message(), c.want.message());
  }
}

// Payloads are measured by their kept text: the sizes are those of the encoding, the same for
// the reports a write kept, and a payload replaced with one that does not read back is refused.
TEST(BudgetReportingTest, PayloadsAreMeasuredByTheirText) {
  const std::vector<Report> outbox{MakeReport("first"), MakeReport(std::string(3000, 'p'))};
  std::map<std::string, Delivery> deliveries;
  deliveries["web"].pending_report = MakeReport("pending");
  const int64_t payload_bytes = reportingPayloadBytes(outbox, deliveries);
  const int64_t encoded_bytes = reportingStateEncodedBytes(outbox, deliveries);
  // Two quotes are added to each text: 5 + 2, 3000 + 2 and 7 + 2. The pending report of a delivery
  // counts towards the same total as the outbox.
  EXPECT_EQ(payload_bytes, 7 + 3002 + 9);

  base::Result<ReportingState> first = persistentReportingState(
      outbox, deliveries, kReportingBytesBudget, kReportingPayloadBudget);
  ASSERT_TRUE(first) << first.error().message();
  for (size_t i = 0; i < outbox.size(); ++i) {
    EXPECT_EQ(first->outbox[i].payload.text(), base::json::Write(outbox[i].payload.value())) << i;
    EXPECT_EQ(first->outbox[i], outbox[i]) << i;
  }
  EXPECT_EQ(first->sizes.payload_bytes, payload_bytes);
  EXPECT_EQ(first->sizes.encoded_bytes, encoded_bytes);

  // The kept reports again: the same sizes.
  EXPECT_EQ(reportingPayloadBytes(first->outbox, first->deliveries), payload_bytes);
  base::Result<ReportingState> again = persistentReportingState(
      first->outbox, first->deliveries, kReportingBytesBudget, kReportingPayloadBudget);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->sizes.payload_bytes, payload_bytes);
  EXPECT_EQ(again->sizes.encoded_bytes, encoded_bytes);

  // Starts from reports that were already prepared once, so a replaced payload must be checked and
  // measured afresh, not by what was known of the old one.
  std::vector<Report> changed = first->outbox;
  changed[1].payload = BadReport("01").payload;
  base::Result<ReportingState> bad = persistentReportingState(
      changed, first->deliveries, kReportingBytesBudget, kReportingPayloadBudget);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(errInvalidReportPayload));
  changed[1].payload = Value::String("x");
  base::Result<ReportingState> smaller = persistentReportingState(
      changed, first->deliveries, kReportingBytesBudget, kReportingPayloadBudget);
  ASSERT_TRUE(smaller);
  // The 3002-byte payload gave way to "x", which takes three bytes with its quotes; the rest of
  // the total is unchanged.
  EXPECT_EQ(smaller->sizes.payload_bytes, payload_bytes - 3002 + 3);
}

// The map sorts the keys as 0, a, b, c whatever the insertion order. Errors are the only part that
// may be given up; they go one at a time, and the work stops as soon as the state fits.
TEST(BudgetReportingTest, DeliveryErrorsGoInKeyOrderOnlyUntilItFits) {
  std::map<std::string, Delivery> deliveries;
  for (std::string key : {"c", "a", "b"}) deliveries[key].error = std::string(500, 'e');
  deliveries["0"].generation = "g";  // no error to drop
  const int64_t full = reportingStateEncodedBytes({}, deliveries);

  // Being 100 bytes over is cured by the first error alone, which frees 511 bytes: 11 for the
  // comma, name, colon and quotes, and 500 of text. The payload budget of 1 MiB is ample, so only
  // the encoded size matters.
  base::Result<ReportingState> fit = persistentReportingState({}, deliveries, full - 100, 1 << 20);
  ASSERT_TRUE(fit) << fit.error().message();
  EXPECT_TRUE(fit->deliveries.at("a").error.empty());
  EXPECT_FALSE(fit->deliveries.at("b").error.empty());
  EXPECT_FALSE(fit->deliveries.at("c").error.empty());
  // ,"error":"..." of 500 bytes went; the measured size is the encoded one.
  EXPECT_EQ(reportingStateEncodedBytes({}, fit->deliveries), full - 511);
  EXPECT_EQ(fit->sizes.encoded_bytes, full - 511);

  // One error frees 511 bytes, short of the 600 needed, so b loses its error too (1022 in all) and
  // c keeps its own.
  base::Result<ReportingState> two = persistentReportingState({}, deliveries, full - 600, 1 << 20);
  ASSERT_TRUE(two);
  EXPECT_TRUE(two->deliveries.at("b").error.empty());
  EXPECT_FALSE(two->deliveries.at("c").error.empty());

  // Even without any errors the four deliveries take more than 100 bytes, and with nothing left to
  // drop the state is refused.
  base::Result<ReportingState> none = persistentReportingState({}, deliveries, 100, 1 << 20);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(errReportingStateBudget));
}

// `reported_to` is replaced by a digest when it is over 256 bytes, where the other texts are cut,
// so different long values stay distinguishable. Invalid bytes are removed first: "a\xff" plus 256
// bytes becomes 257 valid ones, still too long, and the digest is taken of that cleaned text.
TEST(BudgetTextsTest, DeliveryAndReportFieldsAreBounded) {
  const std::string at256(256, 'r');
  const std::string at300(300, 'r');
  struct Case {
    std::string reported_to;
    std::string want;
  } cases[] = {
      {at256, at256},
      {at300, "sha256:" + keyDigest(at300)},
      {"a\xff" + at256, "sha256:" + keyDigest("a" + at256)},  // invalid bytes go first
      {"to\xc3", "to"},
  };
  for (const Case& c : cases) {
    Delivery d;
    d.reported_to = c.reported_to;
    EXPECT_EQ(persistentDelivery(d).reported_to, c.want);
  }

  Delivery d;
  d.generation = std::string(100, 'g');
  d.phase = std::string(100, 'p');
  d.error = std::string(1000, 'e');
  d.thumbprint = std::string(100, 't');
  d.pending_report = MakeReport("p");
  // Bounding a delivery must reach into its pending report as well, cutting the route and
  // normalising the owner.
  d.pending_report->route = std::string(100, 'r');
  d.pending_report->owner = "Legacy-Unowned";
  const Delivery kept = persistentDelivery(d);
  EXPECT_EQ(kept.generation.size(), 64u);
  EXPECT_EQ(kept.phase.size(), 32u);
  EXPECT_EQ(kept.error.size(), 512u);
  EXPECT_EQ(kept.thumbprint.size(), 64u);
  EXPECT_EQ(kept.pending_report->route.size(), 64u);
  EXPECT_EQ(kept.pending_report->owner, "legacy-unowned");
}

// An owner survives if it is empty or 64 hex digits, with its letter case kept. Everything else
// becomes "legacy-unowned", including 63 digits (too short) and 64 times 'g' (not hex).
TEST(BudgetTextsTest, OwnersAreNormalised) {
  struct Case {
    std::string owner;
    std::string want;
  } cases[] = {
      {"", ""},
      {"legacy-unowned", "legacy-unowned"},
      {"Legacy-Unowned", "legacy-unowned"},
      {std::string(63, 'a'), "legacy-unowned"},
      {std::string(64, 'A'), std::string(64, 'A')},
      {std::string(64, 'g'), "legacy-unowned"},
  };
  for (const Case& c : cases) {
    Report r = MakeReport("p");
    r.owner = c.owner;
    EXPECT_EQ(persistentReport(r).owner, c.want) << c.owner;
  }
}

// A character that would straddle the limit is left out whole, so the result may be shorter than
// the limit. In the \x80\x80 case the order matters: cleaning first gives a 4-byte text cut to
// "ab", while cutting to 3 bytes first would leave only "a".
TEST(BudgetTextsTest, CutsNeverSplitACharacter) {
  struct Case {
    std::string in;
    size_t limit;
    std::string want;
  } cases[] = {
      {"ab\xc3\xa9", 3, "ab"},                // two bytes
      {"ab\xc3\xa9", 4, "ab\xc3\xa9"},        //
      {"a\xe2\x82\xac", 3, "a"},              // three bytes
      {"a\xe2\x82\xac", 4, "a\xe2\x82\xac"},  //
      {"a\xf0\x9f\x94\x92", 4, "a"},          // four bytes
      {"a\xf0\x9f\x94\x92", 5, "a\xf0\x9f\x94\x92"},
      {"\x80\x80"
       "ab\xc3\xa9",
       3, "ab"},                  // invalid bytes removed before the cut
      {"a\xf0\x9f\x94", 9, "a"},  // a cut sequence
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::BoundedUTF8(c.in, c.limit), c.want) << c.in << " / " << c.limit;
  }
}

// The whole document is compared as JSON, so a State field that preparePersistentState fails to
// copy shows up here, provided FullState fills it in.
TEST(BudgetStateTest, EveryKeyNoBoundTouchesIsCarriedOver) {
  State full = testing::FullState();
  full.outbox.push_back(full.outbox.front());
  full.deliveries["api"] = full.deliveries.at("web");
  full.deliveries["api"].error.clear();
  ReportingSizes sizes;
  base::Result<State> candidate =
      preparePersistentState(kReportingBytesBudget, kReportingPayloadBudget, full, &sizes);
  ASSERT_TRUE(candidate) << candidate.error().message();
  EXPECT_EQ(MarshalJSON(*candidate), MarshalJSON(full));
  // The sizes measured without encoding payloads twice are the encoded ones.
  EXPECT_EQ(sizes.encoded_bytes, reportingStateEncodedBytes(full.outbox, full.deliveries));
  EXPECT_EQ(sizes.payload_bytes, reportingPayloadBytes(full.outbox, full.deliveries));

  full.pending_enrollment.reset();
  full.pending_credential_removal =
      CredentialRemovalIntent{.api_bases = {"https://platform.example.com"}};
  // The sizes argument is left out this time; callers that do not need the measurements may omit
  // it.
  candidate = preparePersistentState(kReportingBytesBudget, kReportingPayloadBudget, full);
  ASSERT_TRUE(candidate) << candidate.error().message();
  EXPECT_EQ(candidate->pending_credential_removal, full.pending_credential_removal);
}

// 600 rows of 100,000 bytes are cut to 2048 each before the list is measured, which is why more
// than 100 of them fit. Unlike the reporting state, an inventory that is too long is shortened and
// the write succeeds.
TEST(BudgetStateTest, TheInventoryIsBoundedRowByRow) {
  // Rows are cut to their field bounds, then kept up to the first one over the list's bytes.
  State state;
  for (int i = 0; i < 600; ++i) {
    Observation row;
    row.location = std::string(100'000, 'l');
    state.inventory.push_back(std::move(row));
  }
  base::Result<State> candidate =
      preparePersistentState(kReportingBytesBudget, kReportingPayloadBudget, state);
  ASSERT_TRUE(candidate) << candidate.error().message();
  ASSERT_GT(candidate->inventory.size(), 100u);
  ASSERT_LT(candidate->inventory.size(), 600u);
  EXPECT_EQ(candidate->inventory[0].location.size(), 2048u);
}

// The budgets as the agent applies them: refused writes change nothing, and the reporting
// budgets follow what was last written.
class BudgetPersistTest : public AgentFixture {
 protected:
  void SetUp() override { Reopen(); }
  void Reopen() {
    // The previous agent is destroyed before the next one opens, so two agents do not hold the
    // same state files at once.
    agent_.reset();
    auto opened = OpenAgent();
    ASSERT_TRUE(opened) << opened.error().message();
    agent_ = std::move(*opened);
  }

  // Applies `change` under `mu` and persists, putting the state back on failure as callers do.
  base::Status Change(const std::function<void(State&)>& change) {
    std::lock_guard lock(agent_->mu);
    // A full copy is taken before the change because a refused persistLocked leaves the change in
    // memory for its caller to undo. The lock is held from copy to restore, so nobody else sees
    // the rejected state.
    const State before = AgentTestAccess::state(*agent_);
    change(AgentTestAccess::state(*agent_));
    base::Status s = agent_->persistLocked();
    if (!s) AgentTestAccess::state(*agent_) = before;
    return s;
  }

  std::string OnDisk() {
    auto data = agent_->Files->Read(kStateFile, kMaxStateBytes);
    // A read failure comes back as text in angle brackets, so a comparison fails with the reason
    // visible instead of dereferencing an error.
    return data ? *data : "<" + data.error().message() + ">";
  }

  std::unique_ptr<Agent> agent_;
};

// A first successful write provides the file and memory to compare with. Each case then tries one
// kind of refusal: jobs, delivery keys, payloads and reporting runs.
TEST_F(BudgetPersistTest, ARefusedWriteLeavesMemoryAndDiskUnchanged) {
  ASSERT_TRUE(Change([](State& s) { s.last_checkin = base::Time::Unix(1); }));
  const std::string disk = OnDisk();
  const std::string memory = MarshalJSON(AgentTestAccess::state(*agent_));
  struct Case {
    const char* name;
    std::function<void(State&)> change;
  } cases[] = {
      {"queued jobs", [](State& s) { s.jobs = HeavyJobs(128, kJobQueued); }},
      {"delivery key", [](State& s) { s.deliveries[std::string(65, 'k')] = Delivery{}; }},
      {"payload", [](State& s) { s.outbox.push_back(BadReport("1 2")); }},
      {"reporting runs", [](State& s) { s.reporting_runs[std::string(65, 'k')] = {}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Status s = Change([&](State& state) {
      // A harmless change travels with the bad one, to show that a refusal discards the whole
      // update and not just the offending part.
      state.events.push_back(MakeEvent(5, "also this"));
      c.change(state);
    });
    ASSERT_FALSE(s);
    EXPECT_EQ(OnDisk(), disk);
    EXPECT_EQ(MarshalJSON(AgentTestAccess::state(*agent_)), memory);
    // A refusal comes before anything is written, so the outcome is known and the latch, which
    // only a restart clears, must stay unset.
    EXPECT_FALSE(agent_->persistence.stateUncertain);
  }
}

TEST_F(BudgetPersistTest, ScanResultsOfTheActiveScanJobAndAFailedWrite) {
  Job scan = MakeJob(1, kJobRunning);
  scan.command = "scan";
  ASSERT_TRUE(Change([&](State& s) { s.jobs = {scan}; }));
  Observation row;
  row.source = "file";
  row.monitor_id = "m";
  row.location = "/etc/ssl/a.pem";
  row.certificate = certificates::Facts{};
  row.chain_der = {{1, 2}};
  {
    // `activeJobID` tells persistScanResults which job receives the discoveries. The block ends
    // the lock before that call, which is made without `mu`.
    std::lock_guard lock(agent_->mu);
    agent_->jobRun.activeJobID = scan.id;
  }
  ASSERT_TRUE(agent_->persistScanResults({row}, false, agent_->Config()));
  {
    std::lock_guard lock(agent_->mu);
    ASSERT_EQ(AgentTestAccess::state(*agent_).inventory.size(), 1u);
    // The row was given a chain on purpose: inventory rows are stored without it, while the
    // certificate is still counted in the job's group below.
    EXPECT_TRUE(AgentTestAccess::state(*agent_).inventory[0].chain_der.empty());
    ASSERT_EQ(AgentTestAccess::state(*agent_).jobs[0].discoveries.size(), 1u);
    ASSERT_EQ(AgentTestAccess::state(*agent_).jobs[0].discovery_groups.size(), 1u);
    EXPECT_EQ(AgentTestAccess::state(*agent_).jobs[0].discovery_groups[0].certificates, 1);
    // A state that cannot be written: the next scan changes nothing in memory.
    AgentTestAccess::state(*agent_).outbox.push_back(BadReport("1 2"));
  }
  const std::string memory = [&] {
    std::lock_guard lock(agent_->mu);
    return MarshalJSON(AgentTestAccess::state(*agent_));
  }();
  Observation other = row;
  other.location = "/etc/ssl/b.pem";
  // Both values of the flag are tried, and both writes fail on the bad report planted above.
  // Inventory and job discoveries must be put back together, which the comparison of the whole
  // state confirms.
  EXPECT_FALSE(agent_->persistScanResults({other, other}, false, agent_->Config()));
  EXPECT_FALSE(agent_->persistScanResults({other}, true, agent_->Config()));
  std::lock_guard lock(agent_->mu);
  EXPECT_EQ(MarshalJSON(AgentTestAccess::state(*agent_)), memory);
}

// A reporting state of about `mib` MiB: 1000 reports with payloads of equal size.
std::vector<Report> Outbox(double mib) {
  // The 120 bytes are an allowance for the rest of each report, so for 6 MiB a payload has 6291 -
  // 120 = 6171 characters. `mib` must stay above about 0.115, or the unsigned subtraction wraps
  // round.
  const auto each = static_cast<size_t>(mib * 1024 * 1024 / 1000) - 120;
  return std::vector<Report>(1000, MakeReport(std::string(each, 'p')));
}

// The steps build on each other: an accepted write sets the budget for the next, and a refused one
// is undone by Change. So 5.6 fails after 5.5 although 6 was once allowed, and 3.9 passes after 1
// because of the lower bound.
TEST_F(BudgetPersistTest, AReportingStateFoundAtStartMayBeWrittenAgainButNotGrow) {
  {
    State big;
    big.outbox = Outbox(6);
    big.update.current_version = kVersion;
    Put(kStateFile, MarshalJSON(big));
  }
  Reopen();
  const int64_t loaded = agent_->persistence.reportingBytes;
  EXPECT_GT(loaded, 6'000'000);
  ASSERT_TRUE(Change([](State& s) { s.last_checkin = base::Time::Unix(1); }));

  // Growth beyond it is refused.
  base::Status grown = Change([](State& s) { s.outbox[0].route += "x"; });
  ASSERT_FALSE(grown);
  EXPECT_TRUE(grown.error().Is(errReportingStateBudget));

  // After shrinking, the smaller size is the budget ...
  ASSERT_TRUE(Change([](State& s) { s.outbox = Outbox(5.5); }));
  EXPECT_FALSE(Change([](State& s) { s.outbox = Outbox(5.6); }));
  // ... but never less than 5 MiB.
  ASSERT_TRUE(Change([](State& s) { s.outbox = Outbox(1); }));
  EXPECT_TRUE(Change([](State& s) { s.outbox = Outbox(3.9); }));
  EXPECT_FALSE(Change([](State& s) { s.outbox = Outbox(5.1); }));
}

// The file is written directly, past the bounds that a write would apply, so the trimming seen
// here is done on opening: 600 events to 500, 130 jobs to 128, and two check keys that are equal
// in their first 64 bytes to one.
TEST_F(BudgetPersistTest, StartBoundsTheLoadedState) {
  {
    State loaded;
    for (int i = 0; i < 600; ++i) loaded.events.push_back(MakeEvent(i, "e"));
    for (int i = 0; i < 130; ++i) loaded.jobs.push_back(MakeJob(i, kJobCompleted));
    loaded.renewal_checks[std::string(64, 'c') + "-a"] = Check(base::Time::Unix(1), "due");
    loaded.renewal_checks[std::string(64, 'c') + "-b"] = Check(base::Time::Unix(2), "due");
    loaded.deliveries["web"].reported_to = std::string(300, 'r');
    Put(kStateFile, MarshalJSON(loaded));
  }
  Reopen();
  std::lock_guard lock(agent_->mu);
  EXPECT_EQ(AgentTestAccess::state(*agent_).events.size(), 500u);
  EXPECT_EQ(AgentTestAccess::state(*agent_).jobs.size(), 128u);
  EXPECT_EQ(AgentTestAccess::state(*agent_).renewal_checks.size(), 1u);
  EXPECT_TRUE(
      AgentTestAccess::state(*agent_).deliveries.at("web").reported_to.starts_with("sha256:"));
}

TEST_F(BudgetPersistTest, AReportingStateOverItsBudgetsStopsTheStart) {
  State loaded;
  loaded.deliveries[std::string(65, 'k')] = Delivery{};
  Put(kStateFile, MarshalJSON(loaded));
  // Opens the agent by hand because Reopen asserts success, and here the opening itself has to
  // fail: an overlong delivery key is refused, not cut.
  agent_.reset();
  auto opened = OpenAgent();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "reporting state persistence budget exceeded");
}

}  // namespace
}  // namespace corvane::agent
