// The configuration change review of two configurations of 1,000 certificates, 200 workflows and
// 200 installation plans that differ in 1% of their records: the broker runs it inside an
// interactive request before an administrator sees the approval dialog.
#include <benchmark/benchmark.h>

#include <string>

#include "config/config.h"
#include "heap_counter.h"
#include "impact/config_changes.h"

namespace corvane {
namespace {

// Builds three copy steps and a closing wait. The copies name the dest variable instead of a path,
// so Changed can alter a workflow by setting that one variable and leaving its steps alone.
config::Workflow MakeWorkflow(int i) {
  config::Workflow w;
  w.schema_version = 1;
  w.id = "wf-" + std::to_string(i);
  w.name = "Workflow " + std::to_string(i);
  w.version = 1;
  w.variables.Set("dest", base::json::Value::String("/srv/site-" + std::to_string(i) + "/cert.pem"));
  w.variables.Set("port", base::json::Value::Int(8443));
  w.secret_refs = {"token"};
  for (int s = 0; s < 4; ++s) {
    config::WorkflowStep step;
    step.id = "s" + std::to_string(s);
    step.action = s == 3 ? "workflow.wait" : "file.copy";
    step.action_version = 1;
    if (s == 3) {
      step.with.Set("seconds", base::json::Value::Int(5));
    } else {
      step.with.Set("source", base::json::Value::String("/staging//site.pem"));
      step.with.Set("destination", base::json::Value::String("${variables.dest}"));
      step.with.Set("overwrite", base::json::Value::Bool(true));
    }
    w.steps.push_back(std::move(step));
  }
  return w;
}

// The pem output has to stay at index 0, because Changed rewrites the directory of outputs[0].
config::Deployment MakePlan(int i) {
  config::Deployment d;
  d.id = "plan-" + std::to_string(i);
  d.outputs.resize(2);
  d.outputs[0].id = "pem";
  d.outputs[0].kind = "pem";
  d.outputs[0].directory = "/nonexistent-bench/certs/" + std::to_string(i);
  d.outputs[1].id = "store";
  d.outputs[1].kind = "windows";
  d.outputs[1].store_name = "My";
  d.installations.resize(1);
  d.installations[0].kind = "windows-service";
  d.installations[0].service = "svc-" + std::to_string(i);
  return d;
}

// The records refer to each other by id: each certificate names the account "le" and either a
// workflow or a plan, so the id patterns here must match those in MakeWorkflow and MakePlan.
config::Config Large() {
  config::Config c;
  c.version = 3;
  c.api_base = "https://api.corvane.example";
  c.scan_interval_hours = 24;
  c.accounts.resize(1);
  c.accounts[0].id = "le";
  c.accounts[0].directory = "https://acme.example/dir";
  c.accounts[0].email = "ops@example.com";
  c.accounts[0].terms_agreed = true;
  for (int i = 0; i < 200; ++i) {
    c.workflows.push_back(MakeWorkflow(i));
    c.deployments.push_back(MakePlan(i));
  }
  for (int i = 0; i < 1000; ++i) {
    config::Certificate cert;
    cert.id = "cert-" + std::to_string(i);
    cert.account_id = "le";
    cert.domains = {"a" + std::to_string(i) + ".example.com", "b" + std::to_string(i) + ".example.com"};
    cert.key_type = "ec256";
    // Even certificates take a workflow and odd ones a plan, and i % 200 makes them share: cert-0,
    // cert-200, cert-400, cert-600 and cert-800 all name wf-0, while cert-201 names plan-1.
    if (i % 2 == 0) {
      cert.workflow_id = "wf-" + std::to_string(i % 200);
    } else {
      cert.deployment_ids = {"plan-" + std::to_string(i % 200)};
    }
    cert.enabled = true;
    c.certificates.push_back(std::move(cert));
  }
  return c;
}

// 1% of the records changed: 10 certificates with another name, 2 workflows with another
// destination, 2 plans with another output directory.
config::Config Changed(config::Config c) {
  // Picks cert-0, cert-100 and so on to cert-900. Each names wf-0 or wf-100 (300 % 200 = 100), the
  // same two workflows changed below, so these certificates differ in their own record and in the
  // workflow they use.
  for (int i = 0; i < 1000; i += 100) c.certificates[i].domains.push_back("new.example.com");
  for (int i = 0; i < 200; i += 100) {
    c.workflows[i].variables.Set("dest", base::json::Value::String("/srv/moved/cert.pem"));
    c.deployments[i].outputs[0].directory = "/nonexistent-bench/moved";
  }
  return c;
}

void BM_ConfigChanges(benchmark::State& state) {
  const config::Config current = Large();
  const config::Config proposed = Changed(current);
  size_t items = 0;
  // Read after both configurations are built, so that the allocations made for them stay out of
  // the figure.
  const size_t allocations_before = bench::HeapAllocations();
  for (auto _ : state) {
    auto result = impact::ConfigChanges(current, proposed);
    items = result.size();
    benchmark::DoNotOptimize(result);
  }
  // The count only grows, so the difference covers the loop, and dividing by the iterations gives
  // the mean for one comparison: 5,000 more allocations over 10 iterations would report 500.
  const double allocations =
      static_cast<double>(bench::HeapAllocations() - allocations_before) /
      static_cast<double>(state.iterations());
  state.counters["items"] = static_cast<double>(items);
  state.counters["allocations"] = allocations;
}
BENCHMARK(BM_ConfigChanges)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane
