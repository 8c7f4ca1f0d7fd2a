// The state write of the agent: budgets, document encoding and the strict check of every change,
// for a typical state, for one near the budgets and for one holding only queued reports. The file
// write is replaced, so the disk does not take part: the check runs before it, not beside, and the
// replacement takes the document in one piece, so its report payloads are copied together, which
// the real write, from the pieces, does not do.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "agent/core/agent.h"
#include "agent/core/agent_test_access.h"
#include "agent/core/budgets.h"
#include "base/clock.h"
#include "base/json/value.h"
#include "platform/test_support.h"

namespace corvane::agent {
namespace {

// Times the agent's persistLocked on made-up states. Small builders produce events, jobs,
// inventory rows and reports, three functions combine them into states of different size and
// shape, and Persist opens an agent in a temporary directory, puts one such state in place of its
// own and persists it repeatedly. This one instant stamps the records and also starts the
// simulated clock, so the times in the document do not depend on when the bench runs.
const base::Time kAt = base::Time::Date(2026, 3, 1, 12, 0, 0);

// The job id is formatted as in MakeJob, so event i names job i where the state holds one; in
// Typical, events 40 to 99 name none. `message` is the length of the text, not the text.
Event MakeEvent(int i, size_t message) {
  return Event{.at = kAt.Add(base::kSecond * i),
               .type = "job-completed",
               .resource = fmt::format("{:032x}", i),
               .job_id = fmt::format("{:032x}", i),
               .message = std::string(message, 'm')};
}

// A positive `discoveries` makes a scan with that many records and no certificate id; zero makes a
// renewal of one of 20 certificates, so job 25 belongs to web-5.
Job MakeJob(int i, int discoveries) {
  Job job;
  job.id = fmt::format("{:032x}", i);
  job.command = discoveries > 0 ? "scan" : "acme.renew";
  job.certificate_id = discoveries > 0 ? "" : "web-" + std::to_string(i % 20);
  job.revision = 7;
  job.phase = std::string(kJobCompleted);
  job.queued_at = job.started_at = job.completed_at = kAt;
  for (int k = 0; k < discoveries; ++k) {
    DiscoveryRecord r;
    r.source = "file";
    r.location = fmt::format("/srv/certs/site-{}.pem", k);
    r.observed_at = kAt;
    r.certificate = DiscoveryCertificate{.subject = "CN=site.example.com",
                                         .issuer = "CN=Issuing CA",
                                         .thumbprint = std::string(40, 'A'),
                                         .sha256 = std::string(64, 'b'),
                                         .serial_number = "01",
                                         .template_oid = "",
                                         .template_name = "",
                                         .is_ca = false,
                                         .not_before = kAt,
                                         .not_after = kAt,
                                         .adcs_template_name = ""};
    job.discoveries.push_back(std::move(r));
  }
  return job;
}

Observation Row(int i) {
  Observation row;
  row.source = "tls";
  row.location = fmt::format("host-{}.example.com:443", i);
  row.error = "connection refused";
  row.observed_at = kAt;
  return row;
}

// `payload` is the length of the inner string; the object around it adds 18 characters in compact
// JSON, so 4000 gives 4018.
Report MakeReport(size_t payload) {
  Report r;
  r.route = "internal-certs";
  base::json::Object o;
  o.Set("certificate", base::json::Value::String(std::string(payload, 'p')));
  r.payload = base::json::Value::MakeObject(std::move(o));
  r.owner = std::string(64, 'a');
  r.next_attempt = kAt;
  return r;
}

State Typical() {
  State s;
  for (int i = 0; i < 100; ++i) s.events.push_back(MakeEvent(i, 120));
  // Only the last job, 39, is a scan, with 60 records; the other 39 are renewals.
  for (int i = 0; i < 40; ++i) s.jobs.push_back(MakeJob(i, i == 39 ? 60 : 0));
  for (int i = 0; i < 400; ++i) s.inventory.push_back(Row(i));
  for (int i = 0; i < 60; ++i) s.outbox.push_back(MakeReport(1000));
  // The keys are the same web-0 to web-19 that MakeJob gives its renewals.
  for (int i = 0; i < 20; ++i) {
    s.renewal_checks["web-" + std::to_string(i)] =
        RenewalCheckRecord{.at = kAt, .decision = "due", .next_renewal = kAt, .next_attempt = kAt};
  }
  return s;
}

State NearBudgets() {
  State s;
  for (int i = 0; i < 500; ++i) s.events.push_back(MakeEvent(i, 130));
  // Every eighth job is a scan: 16 of the 128, holding 1,920 discovery records together.
  for (int i = 0; i < 128; ++i) s.jobs.push_back(MakeJob(i, i % 8 == 0 ? 120 : 0));
  for (int i = 0; i < 3000; ++i) s.inventory.push_back(Row(i));
  for (int i = 0; i < 1000; ++i) s.outbox.push_back(MakeReport(4000));
  return s;
}

// The state of the outbox bench half way: 500 queued reports of 4 KiB and nothing else.
State QueuedReports() {
  State s;
  for (int i = 0; i < 500; ++i) s.outbox.push_back(MakeReport(4000));
  return s;
}

void Persist(benchmark::State& bench, State (*make)()) {
  platform::testing::TempDir tmp;
  OpenOptions options;
  // The agent gets a pointer to this clock, so the clock is declared before it and is destroyed
  // after it.
  base::SimulatedClock clock(kAt);
  options.clock = &clock;
  options.host_name = [] { return base::Result<std::string>("bench"); };
  options.machine = platform::MachineProtection(tmp.Join("machine/key"));
  options.stateWrite = [](std::string_view) { return base::Ok(); };
  auto agent = Open(tmp.Join("data"), "1.0.0", base::log::Logger(), std::move(options));
  if (!agent) {
    bench.SkipWithError(agent.error().message().c_str());
    return;
  }
  // Taken once for the whole loop, as both the state swap and persistLocked work on state under
  // this mutex; locking is therefore not part of the measured time. Declared after the agent, the
  // guard releases the mutex before the agent is destroyed.
  std::lock_guard lock((*agent)->mu);
  // Built once, outside the timed loop, and replaces the entire state that Open left.
  AgentTestAccess::state(**agent) = make();
  for (auto _ : bench) {
    base::Status s = (*agent)->persistLocked();
    // A rejected state ends the bench with the error instead of reporting the time of a failed
    // persist.
    if (!s) {
      bench.SkipWithError(s.error().message().c_str());
      return;
    }
  }
  // Encoded once more after the loop, so measuring the size costs no measured time.
  bench.counters["document_bytes"] =
      static_cast<double>(MarshalJSON(AgentTestAccess::state(**agent)).size());
}

void BM_PersistTypical(benchmark::State& bench) { Persist(bench, Typical); }
void BM_PersistNearBudgets(benchmark::State& bench) { Persist(bench, NearBudgets); }
void BM_PersistQueuedReports(benchmark::State& bench) { Persist(bench, QueuedReports); }

BENCHMARK(BM_PersistTypical)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PersistNearBudgets)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PersistQueuedReports)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::agent
