// The platform reports of a delivery pass: the three payloads, the deployment log text, the
// failure and success commits at the outbox's count and byte limits, a carried pending report,
// the reporting binding's refusals, and failed state writes (plain and over the reporting-state
// size limit).
#include "agent/delivery/delivery_reports.h"

#include <gtest/gtest.h>

#include "agent/connection/outbox.h"
#include "agent/core/agent_test_access.h"
#include "agent/core/budgets.h"
#include "agent/delivery/delivery_test_util.h"
#include "agent/delivery/deployment_run.h"
#include "platform/http_client.h"
#include "platform/test_support.h"
#include "testing/fake_platform.h"

namespace corvane::agent {
namespace {

// Tests reach the code in two ways: they call the report builders directly with a Subject, or run
// a whole delivery with Pass and then read what it left in the agent's state. The helpers that
// touch that state take `mu` themselves, so a test must not call them while it holds the lock.
class DeliveryReportTest : public testing::DeliveryFixture {
 protected:
  void SetUp() override {
    DeliveryFixture::SetUp();
    acmeengine::State& s = issuance_->states["web"];
    s.RunID = "run-1";
    certificates::Facts& f = *s.Facts;
    f.Subject = "www.example.test";
    f.SANs = {"www.example.test"};
    // Upper case on purpose of comparison: the enrichment report carries "CD34" as it stands,
    // while the failure and outcome reports carry "cd34".
    f.SHA256 = "CD34";
    f.PublicKeySHA256 = "ef56";
    f.SerialNumber = "1F";
    f.Extensions = {{.OID = "2.5.29.19", .Critical = true, .ValueB64 = "MAA="}};
    f.NotBefore = base::Time::Date(2026, 1, 1, 0, 0, 0);
    f.CertificateB64 = "TUlJ";
  }

  config::Config Configured(std::vector<std::string> targets = {"a"}) {
    config::Config c = Config(std::move(targets));
    c.certificates[0].friendly_name = "Web";
    // The directory of the first target comes back as store_path in the enrichment report,
    // "/srv/a" for target "a".
    for (config::Deployment& d : c.deployments) d.directory = "/srv/" + d.id;
    return c;
  }
  // The result is dereferenced unchecked, so `c` must be a configuration that has a reporting
  // owner; the unconnected one in BindingRefusals goes to Pass alone.
  std::string Owner(const config::Config& c) { return *agent_->reportingOwner(c); }
  // The subject points into `c` and the fixture's issuance state and owns neither, so `c` must be
  // a named object that outlives it. Later edits to the stored facts show in the next subject's
  // reports.
  DeliveryReportSubject Subject(const config::Config& c) {
    return {.config = &c,
            .certificate = &c.certificates[0],
            .state = &issuance_->states["web"],
            .owner = Owner(c)};
  }

  // Returns a copy made under the lock, so callers can inspect it after the lock is gone.
  // References into the result last no longer than the returned vector.
  std::vector<Report> Outbox() {
    std::lock_guard lock(agent_->mu);
    return agent_->stateLocked().outbox;
  }
  std::vector<std::string> Routes() {
    std::vector<std::string> out;
    for (const Report& r : Outbox()) out.push_back(r.route);
    return out;
  }
  std::string ReportingError() {
    std::lock_guard lock(agent_->mu);
    return agent_->stateLocked().reporting_error;
  }
  // `count` reports of `payload_bytes` each (at least 20) on the outbox, in memory only.
  void FillOutbox(size_t count, size_t payload_bytes = 20) {
    // The outbox is replaced, not extended: a count of 0 empties it.
    Report r = Filler(payload_bytes);
    std::lock_guard lock(agent_->mu);
    AgentTestAccess::state(*agent_).outbox.assign(count, r);
  }
  // Builds a JSON object whose text is exactly `payload_bytes` long, so that tests can aim at a
  // byte limit. For 20 bytes, "{" takes 1, the head "k0":" takes 6 and the closing quote and brace
  // take 2, which leaves 11 filler characters.
  static Report Filler(size_t payload_bytes, std::string route = "internal-certs") {
    // Members of at most 60,000 characters: a stored text must stay within the strict limits.
    std::string text = "{";
    for (int i = 0;; ++i) {
      const std::string head = (i ? ",\"k" : "\"k") + std::to_string(i) + "\":\"";
      // The 2 reserves the closing quote and brace. The arithmetic is unsigned, so the size asked
      // for must leave room for the head and those two characters in the last member; otherwise
      // `left` wraps to a huge number.
      const size_t left = payload_bytes - text.size() - head.size() - 2;
      if (left <= 60'000) {
        text += head + std::string(left, 'x') + "\"}";
        break;
      }
      text += head + std::string(60'000, 'x') + "\"";
    }
    return marshalReport(route, text).report;
  }
  void SetRecord(Delivery d) {
    std::lock_guard lock(agent_->mu);
    AgentTestAccess::state(*agent_).deliveries["web"] = std::move(d);
  }
  // A failed attempt of "g1" for `c` whose retry is due.
  Delivery DueFailure(const config::Config& c) {
    Delivery d;
    d.generation = "g1";
    // Hashed from the same configuration the pass will use, so the record describes the same
    // targets as the coming attempt.
    d.target_hash = deliveryTargetHash(c, c.certificates[0]);
    d.phase = "failed";
    d.owner = Owner(c);
    // next_attempt keeps its default, which makes the retry due at once. A further failed attempt
    // counts on from here, to 2.
    d.attempts = 1;
    return d;
  }
  bool Logged(std::string_view message) {
    for (const auto& e : log_->Entries()) {
      if (e.message == message) return true;
    }
    return false;
  }
};

// Calls the builders without committing, so the outbox plays no part. The whole payload text is
// compared, which pins member names, member order and escaping: a renamed, added or reordered
// field fails here.
TEST_F(DeliveryReportTest, Payloads) {
  const config::Config c = Configured();
  const base::Status failed = base::Fail("plan a: nginx reload failed");
  FailureReport failure =
      failureReport(*agent_, Subject(c), "Certificate issuance completed.\nInstallation failed: x",
                    failed.error());
  ASSERT_TRUE(failure.report);
  // Failure and outcome reports share this route; event_type and status tell them apart.
  EXPECT_EQ(failure.report->route, "renewals");
  EXPECT_EQ(failure.report->owner, Owner(c));
  EXPECT_EQ(
      failure.report->payload.text(),
      R"({"acme_client":"corvane-agent","certificate_b64":"TUlJ","certificate_expiry":"2026-06-01T00:00:00Z",)"
      R"("certificate_thumbprint":")" +
          issuance_->states["web"].Facts->Thumbprint +
          R"(","computer_name":"host-a","errors":"plan a: nginx reload failed",)"
          R"("event_type":"installation_failed","fingerprint_sha256":"cd34","friendly_name":"Web",)"
          R"("log_output":"Certificate issuance completed.\nInstallation failed: x",)"
          R"("renewal_id":"web","run_id":"run-1","status":"failure"})");

  SuccessReports success;
  base::json::Object window;
  window.Set("reason", base::json::Value::String("expiry"));
  // The phase becomes event_type, the old thumbprint becomes old_certificate_thumbprint, and the
  // window object goes into the outcome report unchanged. The enrichment report carries none of
  // the three.
  successReports(*agent_, Subject(c), "installed", "OLD1", "log",
                 base::json::Value::MakeObject(window), success);
  ASSERT_EQ(success.reports.size(), 2u);
  EXPECT_EQ(success.text, "");
  const std::string thumbprint = issuance_->states["web"].Facts->Thumbprint;
  // The enrichment comes first and says "pending"; the result itself follows in the second report.
  // The order of the vector is the order in which the outbox receives them.
  EXPECT_EQ(success.reports[0].route, "renewals/enrich");
  EXPECT_EQ(
      success.reports[0].payload.text(),
      R"({"acme_client":"corvane-agent","certificate_b64":"TUlJ","certificate_expiry":"2026-06-01T00:00:00Z",)"
      R"("certificate_not_before":"2026-01-01T00:00:00Z","certificate_thumbprint":")" +
          thumbprint +
          R"(","computer_name":"host-a",)"
          R"("extensions":[{"oid":"2.5.29.19","critical":true,"value_b64":"MAA="}],)"
          R"("fingerprint_sha256":"CD34","friendly_name":"Web","public_key_sha256":"ef56",)"
          R"("renewal_id":"web","run_id":"run-1","sans":["www.example.test"],"serial_number":"1F",)"
          R"("status":"pending","store_path":"/srv/a","subject":"www.example.test"})");
  EXPECT_EQ(success.reports[1].route, "renewals");
  EXPECT_EQ(success.reports[1].payload.text(),
            R"({"acme_client":"corvane-agent","certificate_b64":"TUlJ","certificate_thumbprint":")" +
                thumbprint +
                R"(","computer_name":"host-a","deployment_window_override":{"reason":"expiry"},)"
                R"("event_type":"installed","fingerprint_sha256":"cd34","friendly_name":"Web",)"
                R"("log_output":"log","old_certificate_thumbprint":"OLD1","renewal_id":"web",)"
                R"("run_id":"run-1","status":"success"})");
}

TEST_F(DeliveryReportTest, OversizedOptionalFieldsAreDropped) {
  // A certificate encoding over the request limit: the optional fields go in their order.
  const config::Config c = Configured();
  // This field alone fills the whole request limit, so a report that contains it is too large
  // whatever else it holds.
  issuance_->states["web"].Facts->CertificateB64 = std::string(kMaxReportBodyBytes, 'A');
  SuccessReports success;
  successReports(*agent_, Subject(c), "stored", "", "log", std::nullopt, success);
  ASSERT_EQ(success.reports.size(), 2u);
  // Extensions go first, but removing them frees too little, so the certificate goes as well and
  // the required subject stays. The outcome report has no extensions and loses just the
  // certificate, which is why its log survives.
  EXPECT_EQ(success.reports[0].payload.value().Find("certificate_b64"), nullptr);
  EXPECT_NE(success.reports[0].payload.value().Find("subject"), nullptr);
  EXPECT_NE(success.reports[1].payload.value().Find("log_output"), nullptr)
      << "dropped only as needed";
  EXPECT_EQ(success.reports[1].payload.value().Find("certificate_b64"), nullptr);
  EXPECT_EQ(success.text, "renewal report optional fields omitted to satisfy cloud request limit");
  std::vector<std::string> fields;
  for (const auto& e : log_->Entries()) {
    if (e.message.ends_with("optional fields omitted")) fields.push_back(e.attrs.at("fields"));
  }
  // One entry for each report, in the order they were built, with the fields in the order they
  // were removed.
  EXPECT_EQ(fields, (std::vector<std::string>{"extensions,certificate_b64", "certificate_b64"}));

  // The failure report: certificate_b64 first, then failed_step, log_output, friendly_name.
  const base::Status failed = base::Fail("boom");
  FailureReport failure =
      failureReport(*agent_, Subject(c), "log", failed.error());
  ASSERT_TRUE(failure.report);
  EXPECT_EQ(failure.report->payload.value().Find("certificate_b64"), nullptr);
  EXPECT_NE(failure.report->payload.value().Find("log_output"), nullptr);
  EXPECT_EQ(log_->Entries().back().attrs.at("fields"), "certificate_b64");

  // Too large even without them: not staged, and the text for reporting_error.
  issuance_->states["web"].Facts->Thumbprint = std::string(kMaxReportBodyBytes, 'F');
  // The thumbprint is not an optional field, so no amount of dropping brings the report under the
  // limit.
  failure = failureReport(*agent_, Subject(c), "log", failed.error());
  EXPECT_FALSE(failure.report);
  EXPECT_EQ(failure.encoding_text, "report exceeds cloud request byte limit");
  EXPECT_TRUE(Logged("installation failure report rejected before queueing"));
}

TEST_F(DeliveryReportTest, DeploymentLog) {
  config::Config c = Configured();
  const base::Status failed = base::Fail("plan a: refused");
  EXPECT_EQ(deploymentLog(*agent_, "stored", nullptr, {}, c.certificates[0]),
            "Certificate issuance completed.\nInstallation outcome: stored");
  // With an error given, the last line comes from the error and the phase is not used, so it can
  // be empty.
  const std::string text = deploymentLog(*agent_, "", &failed.error(), {}, c.certificates[0]);
  EXPECT_EQ(text, "Certificate issuance completed.\nInstallation failed: plan a: refused");

  // The run the deployment stored for the certificate: left out when it started before the
  // attempt, or is of another workflow; always in with no start time.
  c.workflows = {testing::ExportWorkflow("wf", tmp_.Join("out"))};
  c.certificates[0].workflow_id = "wf";
  c.certificates[0].deployment_ids.clear();
  // Runs the workflow for real so that the agent stores a run for the certificate; deploymentLog
  // reads that stored run, not the return value of this call.
  auto [phase, deployed] =
      deploy(*agent_, base::Context::Background(), c, c.certificates[0], issuance_->states["web"]);
  ASSERT_TRUE(deployed) << deployed.error().message();
  base::Time started;
  {
    std::lock_guard lock(agent_->mu);
    started = agent_->stateLocked().workflow_runs.at("web").started_at;
  }
  // Counts newlines and adds one, because the last line has no newline after it.
  auto lines = [&](base::Time start) {
    const std::string log = deploymentLog(*agent_, "installed", nullptr, start, c.certificates[0]);
    return std::count(log.begin(), log.end(), '\n') + 1;
  };
  // Between the first and the last line: the header, the export step and its outputs.
  EXPECT_EQ(lines({}), 5);
  // A run that started exactly at `start` still counts as part of the attempt: 1 opening line, 3
  // run lines and 1 outcome line. One second later the run is older than the attempt and the 3
  // lines go, leaving 2.
  EXPECT_EQ(lines(started), 5);
  EXPECT_EQ(lines(started.Add(base::kSecond)), 2);
  c.certificates[0].workflow_id = "other";
  // A zero start lifts the time check but not the workflow check, so the run stored for "wf" stays
  // out.
  EXPECT_EQ(lines({}), 2);
}

// A workflow whose program fails: the run stored for the certificate fills the failure report's
// log, and the failed step travels from the engine through the deployment into failed_step.
TEST_F(DeliveryReportTest, AFailedWorkflowProgramIsTheFailedStep) {
  const std::string script = tmp_.Join("reload.sh");
  // The script prints the platform key on stdout, plain text on stderr, and exits with 1, so one
  // run covers redaction, both output tails and the exit code.
  ASSERT_TRUE(platform::testing::WriteFile(script, "#!/bin/sh\necho \"reload with " +
                                                       std::string(testing::kKey) +
                                                       "\"\necho refused >&2\nexit 1\n"));
  ASSERT_TRUE(platform::testing::ChangeMode(script, 0700));
  config::Config c = Configured();
  config::Workflow w = testing::ExportWorkflow("wf", tmp_.Join("out"));
  w.steps[0].id = "reload";
  w.steps[0].action = "process.execute";
  w.steps[0].with = base::json::Object();
  w.steps[0].with.Set("executable", base::json::Value::String(script));
  c.workflows = {w};
  c.certificates[0].workflow_id = "wf";
  c.certificates[0].deployment_ids.clear();
  ASSERT_FALSE(Pass(c));

  ASSERT_EQ(Routes(), std::vector<std::string>{"renewals"});
  // The value is copied because Outbox() returns a temporary, and `step` below points into this
  // copy.
  base::json::Value payload = Outbox()[0].payload.value();
  const base::json::Value* step = payload.Find("failed_step");
  ASSERT_NE(step, nullptr);
  EXPECT_EQ(step->Find("step_id")->text(), "reload");
  EXPECT_EQ(step->Find("action")->text(), "process.execute");
  EXPECT_EQ(step->Find("exit_code")->AsInt64().value_or(-1), 1);
  // The key is replaced and the rest of the line, with its newline, is kept; the `redacted` flag
  // records that this happened.
  EXPECT_EQ(step->Find("stdout_tail")->text(), "reload with [redacted]\n");
  EXPECT_EQ(step->Find("stderr_tail")->text(), "refused\n");
  EXPECT_TRUE(step->Find("redacted")->bool_value());
  EXPECT_FALSE(step->Find("truncated")->bool_value());
  const std::string log = payload.Find("log_output")->text();
  EXPECT_NE(log.find("\nWorkflow step reload (process.execute v1): failed; "), std::string::npos)
      << log;

  // Turned off for the workflow: the step without its output.
  w.report_step_output = false;
  // The configuration holds its own copy of the workflow, so the changed `w` has to be put in
  // again.
  c.workflows = {w};
  {
    std::lock_guard lock(agent_->mu);
    AgentTestAccess::state(*agent_).outbox.clear();
    // Without the first failure's record the second pass starts as a first attempt and does not
    // have to wait for a retry time.
    AgentTestAccess::state(*agent_).deliveries.clear();
  }
  ASSERT_FALSE(Pass(c));
  ASSERT_EQ(Outbox().size(), 1u);
  payload = Outbox()[0].payload.value();
  // Looked up again because the assignment to `payload` replaced the value the old pointer led
  // into.
  step = payload.Find("failed_step");
  ASSERT_NE(step, nullptr);
  EXPECT_EQ(step->Find("exit_code")->AsInt64().value_or(-1), 1);
  EXPECT_EQ(step->Find("stdout_tail")->text(), "");
  EXPECT_FALSE(step->Find("redacted")->bool_value());
}

// `reported_to` decides whether reports are still owed, separately from whether the installation
// is done. The first pass sets it, the second changes nothing, and clearing it makes the third
// queue both reports again without another installation.
TEST_F(DeliveryReportTest, SuccessQueuesReportsOnceForTheOwner) {
  const config::Config c = Configured();
  ASSERT_TRUE(Pass(c));
  EXPECT_EQ(Routes(), (std::vector<std::string>{"renewals/enrich", "renewals"}));
  for (const Report& r : Outbox()) EXPECT_EQ(r.owner, Owner(c));
  Delivery record = Record();
  EXPECT_EQ(record.owner, Owner(c));
  EXPECT_EQ(record.reported_to, Owner(c));
  EXPECT_FALSE(record.discarded);

  ASSERT_TRUE(Pass(c));
  EXPECT_EQ(Outbox().size(), 2u) << "handled for this owner";
  EXPECT_EQ(Record(), record);

  // Completed but not reported to this owner: the reports only, no installation.
  record.reported_to.clear();
  SetRecord(record);
  ASSERT_TRUE(Pass(c));
  EXPECT_EQ(deployment_->calls, std::vector<std::string>{"Apply a g1"});
  EXPECT_EQ(Outbox().size(), 4u);
  EXPECT_EQ(Record().reported_to, Owner(c));
}

TEST_F(DeliveryReportTest, FullOutboxDropsSuccessReportsButMarksReported) {
  const config::Config c = Configured();
  // One place is left under the limit of 1000, but a successful pass needs two. Neither report is
  // queued, so the platform does not get an enrichment without its outcome.
  FillOutbox(999);
  ASSERT_TRUE(Pass(c));
  EXPECT_EQ(Outbox().size(), 999u);
  // The record counts as handled even though the reports were dropped, so later passes do not
  // queue them again.
  EXPECT_EQ(Record().reported_to, Owner(c));
  EXPECT_EQ(ReportingError(), "renewal reports omitted because the reporting queue is full");
  EXPECT_TRUE(Logged("renewal reports omitted because the reporting queue is full"));
}

// Unlike the reports of a success, a failure report that finds no free place is kept on the
// delivery record. Nothing is lost, so the pass returns the installation error with no text added.
TEST_F(DeliveryReportTest, FullOutboxKeepsTheFailureReportOnTheRecord) {
  const config::Config c = Configured();
  FillOutbox(1000);
  deployment_->failing = {"a"};
  base::Status s = Pass(c);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "plan a: nginx reload failed");
  const Delivery record = Record();
  ASSERT_TRUE(record.pending_report);
  EXPECT_EQ(record.pending_report->route, "renewals");
  EXPECT_EQ(record.pending_report->payload.value().Find("status")->text(), "failure");
  EXPECT_EQ(Outbox().size(), 1000u);
  EXPECT_EQ(ReportingError(), "reporting queue full; installation failure retained for retry");
}

TEST_F(DeliveryReportTest, FailureReportOverTheByteBudgetIsLeftOut) {
  const config::Config c = Configured();
  Delivery previous = DueFailure(c);
  previous.pending_report = Filler(20, "renewals");
  SetRecord(previous);
  // Outbox and pending reports 100 bytes short of the budget.
  const size_t quarter = (kReportingPayloadBudget - 100 - 20) / 4;
  FillOutbox(3, quarter);
  {
    std::lock_guard lock(agent_->mu);
    AgentTestAccess::state(*agent_).outbox.push_back(
        Filler(kReportingPayloadBudget - 100 - 20 - 3 * quarter));
  }
  deployment_->failing = {"a"};
  base::Status s = Pass(c);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "plan a: nginx reload failed\n"
            "reporting queue byte limit; installation failure report omitted");
  // The report already retained stays; the new one is left out and does not replace it. The
  // attempt itself is still recorded, so the count rises from 1 to 2.
  EXPECT_EQ(Record().pending_report, previous.pending_report);
  EXPECT_EQ(Record().attempts, 2);
  EXPECT_EQ(Outbox().size(), 4u);
  EXPECT_EQ(ReportingError(), "reporting queue byte limit; installation failure report omitted");
}

TEST_F(DeliveryReportTest, CarriedPendingReport) {
  const config::Config c = Configured();
  struct Case {
    std::string route;
    std::vector<std::string> routes;  // outbox afterwards
    std::string reporting_error;
  };
  for (const Case& k : std::vector<Case>{
           {"renewals", {"renewals", "renewals/enrich", "renewals"}, ""},
           {"not-a-route",
            {"renewals/enrich", "renewals"},
            "unsendable retained renewal report discarded"}}) {
    SCOPED_TRACE(k.route);
    // The second case must not see the reports that the first one queued.
    FillOutbox(0);
    Delivery previous = DueFailure(c);
    previous.pending_report = Filler(20, k.route);
    SetRecord(previous);
    ASSERT_TRUE(Pass(c));
    // A sendable pending report goes ahead of the pass's own two, which keeps the older failure
    // before the newer success.
    EXPECT_EQ(Routes(), k.routes);
    EXPECT_FALSE(Record().pending_report);
    EXPECT_EQ(Outbox().front().owner, Owner(c)) << "the record's owner when it had none";
    EXPECT_EQ(ReportingError(), k.reporting_error);
  }
  EXPECT_TRUE(Logged("unsendable retained renewal report discarded"));
}

TEST_F(DeliveryReportTest, BindingRefusals) {
  const config::Config c = Configured();
  // No platform connection: nothing is installed.
  config::Config unconnected = c;
  unconnected.api_base.clear();
  EXPECT_EQ(Pass(unconnected).error().message(),
            "platform credential is unavailable; reporting ownership was not created");
  EXPECT_TRUE(deployment_->calls.empty());

  // A record from before owners refuses a real owner, unless discarded.
  Delivery legacy = DueFailure(c);
  legacy.owner.clear();
  SetRecord(legacy);
  EXPECT_EQ(Pass(c).error().message(), "delivery belongs to another reporting credential");
  EXPECT_TRUE(deployment_->calls.empty());
  legacy.discarded = true;
  // An older generation matters here: a discarded record of the current generation would leave the
  // new delivery unreported too, as the next test shows.
  legacy.generation = "g0";
  SetRecord(legacy);
  ASSERT_TRUE(Pass(c));
  EXPECT_EQ(Record().owner, Owner(c));
  EXPECT_EQ(Outbox().size(), 2u);

  // History quarantined behind the legacy latch: refused before anything runs.
  {
    std::lock_guard lock(agent_->mu);
    State& s = AgentTestAccess::state(*agent_);
    s.reporting_runs.clear();
    s.legacy_unowned_reporting = true;
  }
  // The same configuration was delivered a moment ago, so the refusal comes from the latch and not
  // from the record.
  EXPECT_EQ(Pass(c).error().message(),
            "legacy certificate reporting state has no trustworthy credential owner; unregister "
            "explicitly before retrying");
}

// The installation still runs, since the record's phase is "failed", but the discarded mark
// carries over to the delivered record. With that mark the delivery counts as handled although
// reported_to stays empty.
TEST_F(DeliveryReportTest, DiscardedRecordOfTheGenerationIsNotReported) {
  const config::Config c = Configured();
  Delivery discarded = DueFailure(c);
  discarded.discarded = true;
  SetRecord(discarded);
  ASSERT_TRUE(Pass(c));
  EXPECT_TRUE(Outbox().empty());
  EXPECT_TRUE(Record().discarded);
  EXPECT_EQ(Record().reported_to, "");
  ASSERT_TRUE(Pass(c));
  EXPECT_EQ(deployment_->calls.size(), 1u) << "completed and discarded counts as handled";
}

TEST_F(DeliveryReportTest, FailedCommitRestoresRecordOutboxAndReportingError) {
  const config::Config c = Configured();
  FillOutbox(1);
  {
    std::lock_guard lock(agent_->mu);
    AgentTestAccess::state(*agent_).reporting_error = "earlier";
  }
  const Delivery previous = DueFailure(c);
  SetRecord(previous);
  fail_writes_ = true;
  // The first round must leave the record exactly as it was, or the second would start from a
  // different one. In the failing round the write error is returned in place of the installation
  // error.
  for (bool failing : {true, false}) {
    SCOPED_TRACE(failing);
    deployment_->failing.clear();
    if (failing) deployment_->failing = {"a"};
    base::Status s = Pass(c);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "disk full");
    EXPECT_EQ(Record(), previous);
    EXPECT_EQ(Outbox().size(), 1u);
    EXPECT_EQ(ReportingError(), "earlier");
  }
}

TEST_F(DeliveryReportTest, ReportingStateSizeLimitRepeatsTheWriteWithoutReports) {
  const config::Config c = Configured();
  // The first write that carries a report of the pass is refused as too large.
  int refusals = 0;
  agent_->stateWrite = [&](std::string_view bytes) -> base::Status {
    // The text matches both routes of the pass, in the outbox or on the record. Writes without a
    // report pass through and do not use up the refusal.
    if (refusals > 0 && bytes.find(R"("route":"renewals)") != std::string_view::npos) {
      --refusals;
      return base::Fail(errReportingStateBudget);
    }
    return agent_->Files->Write(kStateFile, bytes);
  };
  // Failure commit.
  refusals = 1;
  deployment_->failing = {"a"};
  base::Status s = Pass(c);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "plan a: nginx reload failed\ninstallation failure report omitted because the "
            "reporting state component limit was reached");
  EXPECT_TRUE(Outbox().empty());
  EXPECT_EQ(Record().phase, "failed");
  EXPECT_FALSE(Record().pending_report);
  EXPECT_EQ(ReportingError(),
            "installation failure report omitted because the reporting state component limit "
            "was reached");

  // Success commit.
  refusals = 1;
  deployment_->failing.clear();
  // The failed attempt above set a retry time; clearing it makes the record due now. This write
  // carries no report, so the refusal is still there for the commit.
  ASSERT_TRUE(agent_->changeState<&State::deliveries>(
      [](State& st) { st.deliveries["web"].next_attempt = base::Time(); }));
  ASSERT_TRUE(Pass(c));
  EXPECT_TRUE(Outbox().empty());
  EXPECT_EQ(Record().phase, "stored");
  // Marked as reported although the reports were left out: the repeated write stores the delivery
  // itself, and the reports are not tried again.
  EXPECT_EQ(Record().reported_to, Owner(c));
  EXPECT_EQ(ReportingError(),
            "renewal reports omitted because the reporting state component limit was reached");
}

// The pass's reports reach the platform over TLS as they were queued.
TEST_F(DeliveryReportTest, FlushCarriesTheReportsToThePlatform) {
  corvane::testing::FakePlatform platform;
  platform.Answer("POST", "/api/v1/renewals", {.status = 200, .body = "{}"});
  platform.Answer("POST", "/api/v1/renewals/enrich", {.status = 200, .body = "{}"});
  config::Config c = Configured();
  c.api_base = platform.Origin();
  // The credential's reference is derived from api_base, so the address must be set first.
  ASSERT_TRUE(
      agent_->Secrets->Put(cloudCredentialRef(c.api_base), base::SecretBuffer(testing::kKey)));
  {
    std::lock_guard lock(agent_->mu);
    AgentTestAccess::config(*agent_) = c;
  }
  auto http =
      platform::NewHttpClient({.extra_roots_pem = platform.RootPEM(), .only_extra_roots = true});
  ASSERT_TRUE(http.has_value());
  agent_->Cloud.HTTP = std::shared_ptr<platform::HttpClient>(std::move(*http));
  agent_->reporting.pause = base::Duration();

  ASSERT_TRUE(Pass(c));
  // The texts are saved before the flush because delivered reports leave the outbox. Comparing
  // them with the request bodies shows that sending does not encode the payload anew in another
  // form.
  std::vector<std::string> queued;
  for (const Report& r : Outbox()) queued.push_back(r.payload.text());
  ASSERT_EQ(queued.size(), 2u);
  agent_->flush(base::Context::Background(), c);
  EXPECT_TRUE(Outbox().empty());
  const auto enrich = platform.Requests("POST", "/api/v1/renewals/enrich");
  const auto outcome = platform.Requests("POST", "/api/v1/renewals");
  ASSERT_EQ(enrich.size(), 1u);
  ASSERT_EQ(outcome.size(), 1u);
  EXPECT_EQ(enrich[0].body, queued[0]);
  EXPECT_EQ(outcome[0].body, queued[1]);
  EXPECT_EQ(outcome[0].Header("X-Api-Key"), testing::kKey);
  agent_.reset();  // before the platform it talks to
}

}  // namespace
}  // namespace corvane::agent
