// The dashboard assignment store: every change of a record rewrites the whole cache while `mu` is
// held, so the time of one save bounds how long commands wait behind it. Measured: the save and
// the load of a cache of 256 records of realistic size (on the disk), and a save that must trim a
// cache of 4 MiB + 1 byte.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/assignments/store.h"
#include "agent/core/agent.h"
#include "assignments/records.h"
#include "base/clock.h"
#include "base/json/bind.h"
#include "platform/test_support.h"

namespace corvane::agent {
namespace {

const base::Time kAt = base::Time::Date(2026, 3, 1, 12, 0, 0);

// A record as the platform's proposals make them: a few variables, three domains, a delegation,
// a decision with its reason, a pending report.
assignments::AssignmentRecord MakeRecord(int i, std::string_view state) {
  assignments::AssignmentRecord r;
  assignments::Assignment& a = r.assignment;
  a.id = fmt::format("7c1d2e3f-4a5b-4c6d-8e9f-{:012x}", i);
  a.revision = 3;
  a.state = "proposed";
  a.organization_id = "3f2a1b4c-5d6e-4f70-8192-a3b4c5d6e7f8";
  a.template_ = {.id = "iis-site-binding", .version = "1.2.0"};
  a.variables.Set("site", base::json::Value::String(fmt::format("Default Web Site {}", i)));
  a.variables.Set("port", base::json::Value::String("443"));
  a.variables.Set("store", base::json::Value::String("WebHosting"));
  a.certificate.id = fmt::format("web-{}", i);
  a.certificate.name = fmt::format("Public web site {}", i);
  a.certificate.domains = {fmt::format("www{}.example.com", i), fmt::format("api{}.example.com", i),
                           fmt::format("static{}.example.com", i)};
  a.issuer = {.kind = "acme", .ca_id = "", .account_id = "org-letsencrypt"};
  a.note = "Rolled out from the dashboard for the spring migration of the public sites";
  a.created_at = kAt;
  a.created_by = "admin@example.com";
  a.dns_delegations = {{.domain = fmt::format("www{}.example.com", i),
                        .id = "0f8e2d4c-6b1a-4e3f-8c7d-5a9b1e2f3c4d",
                        .cname_target = "d1.acme-delegation.corvane.example"}};
  r.state = std::string(state);
  r.received_at = kAt.Add(base::kSecond * i);
  r.decided_at = kAt;
  r.decided_by = "administrator";
  r.caller = "EXAMPLE\\admin";
  r.reason = "approved after review of the deployment window and the binding";
  r.certificate_id = a.certificate.id;
  r.workflow_id = fmt::format("wf-web-{}", i);
  r.job_id = fmt::format("{:032x}", i);
  r.thumbprint = std::string(40, 'A');
  r.config_revision = 42;
  r.target_digest = std::string(64, 'd');
  assignments::queueAssignmentReport(r, kAt);
  return r;
}

struct Bench {
  platform::testing::TempDir tmp;
  base::SimulatedClock clock{kAt};
  std::unique_ptr<Agent> agent;

  explicit Bench(benchmark::State& bench) {
    OpenOptions options;
    options.clock = &clock;
    options.host_name = [] { return base::Result<std::string>("bench"); };
    options.machine = platform::MachineProtection(tmp.Join("machine/key"));
    auto opened = Open(tmp.Join("data"), "1.0.0", base::log::Logger(), std::move(options));
    if (!opened) {
      bench.SkipWithError(opened.error().message().c_str());
      return;
    }
    agent = std::move(*opened);
    std::lock_guard lock(agent->mu);
    assignmentsCache& cache = agent->dashboardAssignments.cache;
    cache.api_base = "https://platform.example";
    cache.owner = std::string(64, 'a');
    cache.status = "available";
    for (int i = 0; i < 256; i++) cache.records.push_back(MakeRecord(i, "applied"));
  }
};

void BM_Save256Records(benchmark::State& bench) {
  Bench b(bench);
  if (!b.agent) return;
  std::lock_guard lock(b.agent->mu);
  for (auto _ : bench) {
    if (base::Status s = saveAssignmentsCacheLocked(*b.agent); !s) {
      bench.SkipWithError(s.error().message().c_str());
      return;
    }
  }
  bench.counters["file_bytes"] =
      static_cast<double>(base::json::Marshal(b.agent->dashboardAssignments.cache).size());
}

void BM_Load256Records(benchmark::State& bench) {
  Bench b(bench);
  if (!b.agent) return;
  {
    std::lock_guard lock(b.agent->mu);
    if (!saveAssignmentsCacheLocked(*b.agent)) bench.SkipWithError("save failed");
  }
  for (auto _ : bench) {
    loadAssignmentsCache(*b.agent);
    benchmark::DoNotOptimize(b.agent->dashboardAssignments.cache.records.size());
  }
}

// One save of a cache of 4 MiB + 1 byte: the oldest settled record is dropped, then written.
void BM_TrimFrom4MiBPlusOne(benchmark::State& bench) {
  Bench b(bench);
  if (!b.agent) return;
  std::lock_guard lock(b.agent->mu);
  assignmentsCache& cache = b.agent->dashboardAssignments.cache;
  cache.records.front().state = "awaiting_approval";
  cache.records.front().reason = "x";
  const size_t size = base::json::Marshal(cache).size();
  cache.records.front().reason = std::string(1 + kMaxAssignmentsCacheBytes + 1 - size, 'x');
  const assignmentsCache full = cache;
  for (auto _ : bench) {
    bench.PauseTiming();
    cache = full;
    bench.ResumeTiming();
    if (base::Status s = saveAssignmentsCacheLocked(*b.agent); !s) {
      bench.SkipWithError(s.error().message().c_str());
      return;
    }
  }
}

BENCHMARK(BM_Save256Records)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load256Records)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrimFrom4MiBPlusOne)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::agent
