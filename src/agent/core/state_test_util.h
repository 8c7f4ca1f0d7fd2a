// Test support for the agent package: a state with every key and record filled.
#pragma once

#include <string>

#include "agent/core/state.h"

namespace corvane::agent::testing {

// A state with every key and record filled.
inline State FullState() {
  // Fixed and non-zero, so that the document is the same on every run and times written only when
  // set do appear.
  const base::Time t = base::Time::Date(2026, 3, 1, 12, 30, 0);
  State s;
  Report report;
  report.route = "internal-certs";
  // An empty object, since a default payload would be written as null.
  report.payload = base::json::Value::MakeObject();
  report.owner = std::string(64, 'a');
  report.attempts = 2;
  report.next_attempt = t;
  report.queued_at = t;
  report.chain_evidence = ChainEvidence{.captured = 3, .submitted = 2, .omission = "size"};
  Delivery delivery;
  delivery.generation = "g1";
  delivery.target_hash = std::string(64, 'c');
  delivery.phase = "installed";
  delivery.owner = "legacy-unowned";
  delivery.discarded = true;
  delivery.reported_to = "x";
  delivery.attempts = 1;
  delivery.next_attempt = t;
  delivery.error = "e";
  delivery.thumbprint = std::string(40, 'A');
  // The report must be complete by here: it is copied into the delivery now and into the outbox
  // later, so it is encoded in both places.
  delivery.pending_report = report;
  delivery.deferred_until = t;
  delivery.window_source = "workflow";
  s.deliveries["web"] = delivery;
  s.events.push_back(Event{t, "job-queued", "web", "j", "queued"});
  Job job;
  job.id = std::string(32, 'f');
  job.command = "scan";
  job.revision = 4;
  job.phase = "completed";
  job.queued_at = t;
  job.started_at = t;
  job.completed_at = t;
  DiscoveryRecord record;
  record.source = "tls";
  record.certificate = DiscoveryCertificate{
      "cn", "issuer", std::string(40, 'A'), std::string(64, 'b'), "01", "", "", true, t, t, ""};
  // The same record also carries a certificate, so one discovery covers both nested forms.
  // EveryRecordRoundTrips searches the document for the signature algorithm given here.
  record.crl = crl::Facts{
      "CN=ca", "ca", t, t, "7", false, "", 3, "sha256WithRSAEncryption", "ab", std::string(64, 'd'),
      100};
  record.location = "host:443";
  record.observed_at = t;
  job.discoveries.push_back(record);
  job.discovery_groups.push_back(
      DiscoveryGroup{"k", "tls", "m", "", "", "host:443", 1, 0, 1, "refused"});
  s.jobs.push_back(job);
  Observation row;
  row.source = "file";
  // The row needs a certificate before the next line can set a field through it.
  row.certificate = certificates::Facts{};
  row.certificate->Subject = "cn";
  row.location = "/srv/a.pem";
  row.trusted = true;
  row.observed_at = t;
  s.inventory.push_back(row);
  s.outbox.push_back(report);
  s.ignored_policy.api_base = "https://platform.example.com";
  // Kept inline: a policy held in a slot file is written without its fingerprints.
  s.ignored_policy.fingerprints = {std::string(64, 'e')};
  s.ignored_policy.refreshed_at = t;
  // The sibling times left unset are still written, as 0001-01-01T00:00:00Z.
  s.next_scan = t;
  s.last_store_purge = t;
  s.store_predecessors.push_back(
      StorePredecessor{"web", "My", std::string(40, 'A'), std::string(40, 'B'), t});
  s.managed_endpoints["0b9e6c1a-55d2-4f0e-9a43-7c1d2e3f4a5b"] =
      KnownManagedEndpoint{"host", 443, "label", t};
  s.last_checkin = t;
  s.reporting_error = "late";
  s.update.current_version = "1.4.0";
  // An empty state's document has no such key, so a non-zero value is needed to see it written.
  s.update.installer_pid = 7;
  workflow::Result run;
  run.workflow_id = "wf";
  run.status = "succeeded";
  workflow::StepResult step;
  step.id = "s1";
  step.action = "file.write";
  step.outputs.Set("path", base::json::Value::String("/srv/a"));
  run.steps.push_back(step);
  s.workflow_runs["run-1"] = run;
  s.renewal_checks["web"] = RenewalCheckRecord{t, "due", t, t};
  s.reporting_runs["web"] = ReportingRun{std::string(64, 'a'), "r", "g", false};
  s.pending_enrollment = EnrollmentIntent{"https://platform.example.com", ""};
  // Written only when set, so false would leave the key out.
  s.legacy_unowned_reporting = true;
  s.credential_rejected = CredentialRejection{t, 401, "checkins"};
  // EveryRecordRoundTrips expects this key in the document, and an unset time would leave it out.
  s.approval_pending_since = t;
  return s;
}

}  // namespace corvane::agent::testing
