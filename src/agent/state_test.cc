/*
 * Checks the JSON document that holds the agent's state, in both directions. A filled state is
 * encoded, decoded and encoded again, and the two texts are compared, so the records need no
 * equality operator. Other tests pin the exact text of an empty state, keep one in-memory field
 * out of the document, and make sure that the decoder refuses keys it does not know, however
 * deeply they are nested.
 */
#include "agent/state.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::agent {
namespace {

// A state with every key and record filled.
State Full() {
  // One fixed instant serves for all the times, so the document is the same on each run.
  const base::Time t = base::Time::Date(2026, 3, 1, 12, 30, 0);
  State s;
  // Used twice below, as the delivery's pending report and as an outbox entry, so the same record
  // is encoded and decoded in both places.
  Report report;
  report.route = "internal-certs";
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
  // Carries certificate and CRL facts together, so a single record takes both nested objects
  // through the round trip.
  DiscoveryRecord record;
  record.source = "tls";
  // The values here and in the CRL facts below go by position. A field inserted in the middle of
  // either type shifts the later ones, and between neighbours of the same type the compiler would
  // not notice.
  record.certificate = DiscoveryCertificate{
      "cn", "issuer", std::string(40, 'A'), std::string(64, 'b'), "01", "", "", true, t, t, ""};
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
  // The certificate is optional, so it must be given a value before its subject can be set through
  // it.
  row.certificate = certificates::Facts{};
  row.certificate->Subject = "cn";
  row.location = "/srv/a.pem";
  row.trusted = true;
  row.observed_at = t;
  s.inventory.push_back(row);
  s.outbox.push_back(report);
  s.ignored_policy.api_base = "https://platform.example.com";
  s.ignored_policy.fingerprints = {std::string(64, 'e')};
  s.ignored_policy.refreshed_at = t;
  s.next_scan = t;
  s.last_store_purge = t;
  s.store_predecessors.push_back(
      StorePredecessor{"web", "My", std::string(40, 'A'), std::string(40, 'B'), t});
  s.managed_endpoints["0b9e6c1a-55d2-4f0e-9a43-7c1d2e3f4a5b"] =
      KnownManagedEndpoint{"host", 443, "label", t};
  s.last_checkin = t;
  s.reporting_error = "late";
  s.update.current_version = "1.4.0";
  s.update.installer_pid = 7;
  workflow::Result run;
  run.workflow_id = "wf";
  run.status = "succeeded";
  workflow::StepResult step;
  step.id = "s1";
  step.action = "file.write";
  // Step outputs are free-form JSON values set by key, unlike the fixed fields around them.
  step.outputs.Set("path", base::json::Value::String("/srv/a"));
  run.steps.push_back(step);
  s.workflow_runs["run-1"] = run;
  s.renewal_checks["web"] = RenewalCheckRecord{t, "due", t, t};
  s.reporting_runs["web"] = ReportingRun{std::string(64, 'a'), "r", "g", false};
  s.pending_enrollment = EnrollmentIntent{"https://platform.example.com", ""};
  s.legacy_unowned_reporting = true;
  s.credential_rejected = CredentialRejection{t, 401, "checkins"};
  s.approval_pending_since = t;
  return s;
}

TEST(StateDocumentTest, EveryRecordRoundTrips) {
  const State full = Full();
  const std::string doc = MarshalJSON(full);
  base::Result<State> back = DecodeState(doc);
  // Has to be an ASSERT, because the next check dereferences the result.
  ASSERT_TRUE(back) << back.error().message();
  // Whatever a record failed to read back would be missing from its encoding.
  EXPECT_EQ(MarshalJSON(*back), doc);
  // Equal texts alone would not reveal a field that the encoder leaves out both times. These two
  // searches show that the keys are present in the first encoding.
  EXPECT_NE(doc.find("\"signature_algorithm\":\"sha256WithRSAEncryption\""), std::string::npos);
  EXPECT_NE(doc.find("\"approval_pending_since\""), std::string::npos);
}

TEST(StateDocumentTest, AnEmptyStateWritesItsAlwaysKeys) {
  // The whole text is compared, so key order counts as well as content. Empty collections appear
  // as {} or [] and unset times as year 1, while a key such as approval_pending_since, which the
  // filled state does write, is left out. A new field that is always written must be added to this
  // literal.
  EXPECT_EQ(MarshalJSON(State{}),
            R"({"deliveries":{},"events":[],"jobs":[],"inventory":[],"outbox":[],)"
            R"("ignored_policy":{"refreshed_at":"0001-01-01T00:00:00Z",)"
            R"("next_attempt":"0001-01-01T00:00:00Z"},)"
            R"("next_scan":"0001-01-01T00:00:00Z","last_scan":"0001-01-01T00:00:00Z",)"
            R"("next_managed_scan":"0001-01-01T00:00:00Z",)"
            R"("last_managed_scan":"0001-01-01T00:00:00Z",)"
            R"("next_renewal_check":"0001-01-01T00:00:00Z",)"
            R"("last_renewal_check":"0001-01-01T00:00:00Z",)"
            R"("next_store_purge":"0001-01-01T00:00:00Z",)"
            R"("last_store_purge":"0001-01-01T00:00:00Z",)"
            R"("last_checkin":"0001-01-01T00:00:00Z",)"
            R"("update":{"current_version":"","update_available":false,)"
            R"("last_checked":"0001-01-01T00:00:00Z","next_check":"0001-01-01T00:00:00Z",)"
            R"("checking":false,"install_started":"0001-01-01T00:00:00Z"}})");
}

TEST(StateDocumentTest, TheChainOfAnObservationIsNeverWritten) {
  State s;
  Observation row;
  // A chain of one certificate whose three bytes spell DER in capitals, so the search cannot be
  // misled by the lower-case keys around it.
  row.chain_der = {{'D', 'E', 'R'}};
  s.inventory.push_back(row);
  EXPECT_EQ(MarshalJSON(s).find("DER"), std::string::npos);
}

TEST(StateDocumentTest, UndeclaredKeysAreRefusedAtEveryDepth) {
  // Each document is well-formed JSON with a key the decoder must refuse, placed in a different
  // object, since a check at the top level would not cover the nested records. Not all the keys
  // are invented: chain_der is a real member of an observation, so the field that is never written
  // is not accepted on reading either. The name failure is refused both in a workflow step and in
  // the run that holds it.
  const char* docs[] = {
      R"({"unknown": 1})",
      R"({"deliveries": {"web": {"generation": "g", "extra": 1}}})",
      R"({"deliveries": {"web": {"pending_report": {"route": "r", "extra": 1}}}})",
      R"({"jobs": [{"discoveries": [{"certificate": {"subject": "s", "extra": 1}}]}]})",
      R"({"jobs": [{"discovery_groups": [{"key": "k", "extra": 1}]}]})",
      R"({"inventory": [{"crl": {"issuer_dn": "x", "extra": 1}}]})",
      R"({"inventory": [{"certificate": {"subject": "x", "extra": 1}}]})",
      R"({"inventory": [{"chain_der": []}]})",
      R"({"outbox": [{"chain_evidence": {"captured": 1, "extra": 1}}]})",
      R"({"ignored_policy": {"extra": 1}})",
      R"({"store_predecessors": [{"extra": 1}]})",
      R"({"managed_endpoints": {"id": {"extra": 1}}})",
      R"({"update": {"extra": 1}})",
      R"({"workflow_runs": {"r": {"steps": [{"id": "s", "failure": {}}]}}})",
      R"({"workflow_runs": {"r": {"failure": {}}}})",
      R"({"renewal_checks": {"web": {"extra": 1}}})",
      R"({"reporting_runs": {"web": {"extra": 1}}})",
      R"({"pending_enrollment": {"extra": 1}})",
      R"({"pending_credential_removal": {"extra": 1}})",
      R"({"credential_rejected": {"extra": 1}})",
  };
  for (const char* doc : docs) {
    base::Result<State> s = DecodeState(doc);
    // Stops at the first document that is accepted, as there would be no error to read below; the
    // document is printed to show which one it was.
    ASSERT_FALSE(s) << doc;
    // Checking the message ties the refusal to the extra key. Several documents, such as the
    // managed endpoint with nothing but that key, also lack the usual fields, and a refusal for
    // that reason would prove nothing here.
    EXPECT_NE(s.error().message().find("unknown field"), std::string::npos)
        << doc << ": " << s.error().message();
  }
}

}  // namespace
}  // namespace corvane::agent
