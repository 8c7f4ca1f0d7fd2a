#include "agent/delivery/delivery_reports.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <mutex>

#include "agent/connection/outbox.h"
#include "agent/core/agent.h"
#include "agent/core/budgets.h"
#include "agent/delivery/deployment_run.h"
#include "agent/delivery/failed_step.h"
#include "agent/delivery/report_lines.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "cloud/client.h"
#include "redact/text.h"

namespace corvane::agent {
namespace {

using base::json::Value;
using Payload = std::map<std::string, Value>;

constexpr std::string_view kAcmeClient = "corvane-agent";
constexpr size_t kMaxSubjectCharacters = 255;
constexpr size_t kMaxStorePathCharacters = 400;

Value Text(std::string_view s) { return Value::String(std::string(s)); }

int64_t payloadBytes(const Report& report) {
  return static_cast<int64_t>(report.payload.size());
}

int64_t pendingBytes(const std::optional<Delivery>& record) {
  return record && record->pending_report ? payloadBytes(*record->pending_report) : 0;
}

// The values every report carries.
void addCommon(Agent& agent, const DeliveryReportSubject& subject, Payload& payload) {
  payload["renewal_id"] = Text(subject.certificate->id);
  payload["run_id"] = Text(subject.state->RunID);
  payload["friendly_name"] = Text(subject.certificate->friendly_name);
  payload["acme_client"] = Text(kAcmeClient);
  payload["computer_name"] = Text(agent.hostName);
}

// Encodes one success report; notes and logs what was dropped or why it was left out.
void addSuccessReport(Agent& agent, const DeliveryReportSubject& subject, std::string_view route,
                      std::string_view kind, Payload payload,
                      const std::vector<std::string>& optional, SuccessReports& out) {
  OmittingReport encoded = marshalReportOmitting(route, std::move(payload), optional);
  if (!encoded.encoded.status) {
    out.text = fmt::format("renewal {} report omitted because it could not fit the cloud request "
                           "limit",
                           kind);
    agent.Log.Error(fmt::format("renewal {} report omitted after deployment", kind),
                    {{"route", route},
                     {"payload_bytes", encoded.encoded.bytes},
                     {"max_request_bytes", kMaxReportBodyBytes},
                     {"error", encoded.encoded.status.error()}});
    return;
  }
  encoded.encoded.report.owner = subject.owner;
  out.reports.push_back(std::move(encoded.encoded.report));
  if (!encoded.omitted.empty()) {
    out.text = "renewal report optional fields omitted to satisfy cloud request limit";
    agent.Log.Warn(fmt::format("renewal {} optional fields omitted", kind),
                   {{"route", route},
                    {"fields", fmt::format("{}", fmt::join(encoded.omitted, ","))},
                    {"payload_bytes", encoded.encoded.bytes},
                    {"max_request_bytes", kMaxReportBodyBytes}});
  }
}

// The warning of a commit that had to drop or withdraw its reports; caller holds `mu`.
void warnOmittedLocked(Agent& agent, std::string_view text, std::string_view certificate_id) {
  const State& live = agent.stateLocked();
  agent.Log.Warn(text, {{"renewal", certificate_id},
                        {"queued_reports", live.outbox.size()},
                        {"queued_payload_bytes",
                         reportingPayloadBytes(live.outbox, live.deliveries)}});
}

}  // namespace

std::string deploymentLog(Agent& agent, std::string_view phase, const base::Error* err,
                          base::Time start, const config::Certificate& certificate) {
  std::vector<std::string> lines{"Certificate issuance completed."};
  if (!certificate.workflow_id.empty()) {
    std::optional<workflow::Result> run;
    {
      std::lock_guard lock(agent.mu);
      const auto& runs = agent.stateLocked().workflow_runs;
      if (auto it = runs.find(certificate.id); it != runs.end()) run = it->second;
    }
    if (run && (run->workflow_id.empty() || run->workflow_id == certificate.workflow_id) &&
        (start.IsZero() || !(run->started_at < start))) {
      for (std::string& line : workflowReportLines(*run)) lines.push_back(std::move(line));
    }
  }
  lines.push_back(err ? "Installation failed: " + redact::Text(err->message())
                      : "Installation outcome: " + redact::Text(phase));
  return fmt::format("{}", fmt::join(lines, "\n"));
}

FailureReport failureReport(Agent& agent, const DeliveryReportSubject& subject,
                            const std::string& log_output, const base::Error& err) {
  Payload payload;
  payload["status"] = Text("failure");
  payload["event_type"] = Text("installation_failed");
  addCommon(agent, subject, payload);
  payload["log_output"] = Text(log_output);
  payload["errors"] = Text(redact::Text(err.message()));
  if (const auto& facts = subject.state->Facts) {
    payload["certificate_thumbprint"] = Text(facts->Thumbprint);
    payload["certificate_b64"] = Text(facts->CertificateB64);
    payload["certificate_expiry"] = Text(facts->NotAfter.FormatSeconds());
    payload["fingerprint_sha256"] = Text(base::ToLowerASCII(facts->SHA256));
  }
  if (auto step = failedStepReport(agent, err, *subject.config, *subject.certificate)) {
    payload["failed_step"] = Value::MakeObject(std::move(*step));
  }
  OmittingReport encoded =
      marshalReportOmitting(kRouteRenewals, std::move(payload),
                            {"certificate_b64", "failed_step", "log_output", "friendly_name"});
  FailureReport out;
  if (!encoded.encoded.status) {
    const base::Error& failed = encoded.encoded.status.error();
    agent.Log.Error("installation failure report rejected before queueing",
                    {{"route", kRouteRenewals},
                     {"payload_bytes", encoded.encoded.bytes},
                     {"max_request_bytes", kMaxReportBodyBytes},
                     {"error", failed}});
    out.encoding_text = failed.Is(cloud::ErrRequestLimitExceeded)
                            ? "report exceeds cloud request byte limit"
                            : "report encoding failed";
    return out;
  }
  encoded.encoded.report.owner = subject.owner;
  if (!encoded.omitted.empty()) {
    agent.Log.Warn("installation failure report optional fields omitted",
                   {{"route", kRouteRenewals},
                    {"fields", fmt::format("{}", fmt::join(encoded.omitted, ","))},
                    {"payload_bytes", encoded.encoded.bytes},
                    {"max_request_bytes", kMaxReportBodyBytes}});
  }
  out.report = std::move(encoded.encoded.report);
  return out;
}

void carryPendingReport(Agent& agent, const Delivery& previous, std::string_view certificate_id,
                        SuccessReports& out) {
  if (!previous.pending_report) return;
  Report report = *previous.pending_report;
  const StoredReportProblem problem = storedReportProblem(report);
  if (!problem.reason.empty()) {
    out.text = "unsendable retained renewal report discarded";
    agent.Log.Error("unsendable retained renewal report discarded",
                    {{"route", report.route},
                     {"renewal", certificate_id},
                     {"reason", problem.reason}});
    return;
  }
  if (report.owner.empty()) report.owner = previous.owner;
  out.carried = report;
  out.reports.insert(out.reports.begin(), std::move(report));
}

void successReports(Agent& agent, const DeliveryReportSubject& subject, std::string_view phase,
                    std::string_view old_thumbprint, const std::string& log_output,
                    const std::optional<Value>& override_report, SuccessReports& out) {
  const certificates::Facts empty;
  const certificates::Facts& facts = subject.state->Facts ? *subject.state->Facts : empty;

  Payload enrichment;
  enrichment["status"] = Text("pending");
  enrichment["subject"] = Text(base::FirstCharacters(facts.Subject, kMaxSubjectCharacters));
  std::vector<Value> sans;
  for (const std::string& name : facts.SANs) sans.push_back(Text(name));
  enrichment["sans"] = Value::Array(std::move(sans));
  enrichment["certificate_thumbprint"] = Text(facts.Thumbprint);
  enrichment["certificate_b64"] = Text(facts.CertificateB64);
  enrichment["fingerprint_sha256"] = Text(facts.SHA256);
  enrichment["public_key_sha256"] = Text(facts.PublicKeySHA256);
  enrichment["serial_number"] = Text(facts.SerialNumber);
  std::vector<Value> extensions;
  for (const certificates::Extension& e : facts.Extensions) {
    base::json::Object item;
    item.Set("oid", Text(e.OID));
    item.Set("critical", Value::Bool(e.Critical));
    item.Set("value_b64", Text(e.ValueB64));
    extensions.push_back(Value::MakeObject(std::move(item)));
  }
  enrichment["extensions"] = Value::Array(std::move(extensions));
  enrichment["certificate_not_before"] = Text(facts.NotBefore.FormatSeconds());
  enrichment["certificate_expiry"] = Text(facts.NotAfter.FormatSeconds());
  addCommon(agent, subject, enrichment);
  const auto targets = deliveryTargets(*subject.config, *subject.certificate);
  const std::string directory =
      targets.empty() || !targets.front() ? std::string() : targets.front()->directory;
  enrichment["store_path"] = Text(base::FirstCharacters(directory, kMaxStorePathCharacters));
  addSuccessReport(agent, subject, kRouteRenewalsEnrich, "enrichment", std::move(enrichment),
                   {"extensions", "certificate_b64"}, out);

  Payload outcome;
  outcome["status"] = Text("success");
  outcome["event_type"] = Text(phase);
  addCommon(agent, subject, outcome);
  outcome["certificate_thumbprint"] = Text(facts.Thumbprint);
  outcome["certificate_b64"] = Text(facts.CertificateB64);
  outcome["fingerprint_sha256"] = Text(base::ToLowerASCII(facts.SHA256));
  outcome["old_certificate_thumbprint"] = Text(old_thumbprint);
  outcome["log_output"] = Text(log_output);
  if (override_report) outcome["deployment_window_override"] = *override_report;
  addSuccessReport(agent, subject, kRouteRenewals, "outcome", std::move(outcome),
                   {"certificate_b64", "log_output", "friendly_name", "old_certificate_thumbprint"},
                   out);
}

base::Status failureCommit(Agent& agent, const std::string& certificate_id,
                           const std::optional<Delivery>& previous, Delivery record,
                           FailureReport report, std::string& omission) {
  std::lock_guard lock(agent.mu);
  const State& live = agent.stateLocked();
  const auto stored = live.deliveries.find(certificate_id);
  const std::optional<Delivery> before =
      stored == live.deliveries.end() ? std::nullopt : std::optional<Delivery>(stored->second);
  const std::optional<Report> previous_pending =
      previous ? previous->pending_report : std::nullopt;

  std::string text = report.encoding_text;
  bool staged = false;
  std::optional<Report> appended;
  if (report.report) {
    report.report->queued_at = agent.clock->Now();
    const int64_t bytes = reportingPayloadBytes(live.outbox, live.deliveries) -
                          pendingBytes(before) + payloadBytes(*report.report);
    if (bytes > kReportingPayloadBudget) {
      text = "reporting queue byte limit; installation failure report omitted";
      record.pending_report = previous_pending;
      omission = text;
    } else if (live.outbox.size() >= kMaxOutboxReports) {
      text = "reporting queue full; installation failure retained for retry";
      record.pending_report = std::move(report.report);
      staged = true;
    } else {
      appended = std::move(report.report);
      record.pending_report.reset();
      staged = true;
    }
  }
  base::Status written =
      agent.changeStateLocked<&State::outbox, &State::deliveries, &State::reporting_error>(
          [&](State& s) {
            if (appended) s.outbox.push_back(*appended);
            if (!text.empty()) s.reporting_error = text;
            s.deliveries[certificate_id] = record;
          });
  if (written || !staged || !written.error().Is(errReportingStateBudget)) return written;

  // The staged report made the reporting state too large: store the record without it.
  constexpr std::string_view kWithdrawn =
      "installation failure report omitted because the reporting state component limit was "
      "reached";
  record.pending_report = previous_pending;
  warnOmittedLocked(agent, kWithdrawn, certificate_id);
  written = agent.changeStateLocked<&State::outbox, &State::deliveries, &State::reporting_error>(
      [&](State& s) {
        s.reporting_error = std::string(kWithdrawn);
        s.deliveries[certificate_id] = record;
      });
  if (written) omission = kWithdrawn;
  return written;
}

base::Status successCommit(Agent& agent, const std::string& certificate_id, Delivery record,
                           SuccessReports reports, const std::string& owner, bool reportable) {
  record.owner = owner;
  record.discarded = !reportable;
  record.reported_to = reportable ? owner : "";

  std::lock_guard lock(agent.mu);
  const State& live = agent.stateLocked();
  const auto stored = live.deliveries.find(certificate_id);
  const std::optional<Delivery> before =
      stored == live.deliveries.end() ? std::nullopt : std::optional<Delivery>(stored->second);
  int64_t bytes = reportingPayloadBytes(live.outbox, live.deliveries);
  if (!record.pending_report) bytes -= pendingBytes(before);
  for (const Report& r : reports.reports) bytes += payloadBytes(r);

  std::string text = reports.text;
  std::string_view dropped;
  if (reports.reports.size() + live.outbox.size() > kMaxOutboxReports) {
    dropped = "renewal reports omitted because the reporting queue is full";
  } else if (bytes > kReportingPayloadBudget) {
    dropped = "renewal reports omitted because the reporting queue byte limit was reached";
  }
  if (!dropped.empty()) {
    text = dropped;
    if (reports.carried) record.pending_report = reports.carried;
    reports.reports.clear();
    warnOmittedLocked(agent, dropped, certificate_id);
  }
  const base::Time now = agent.clock->Now();
  for (Report& r : reports.reports) {
    if (r.queued_at.IsZero()) r.queued_at = now;
  }
  base::Status written =
      agent.changeStateLocked<&State::outbox, &State::deliveries, &State::reporting_error>(
          [&](State& s) {
            for (const Report& r : reports.reports) s.outbox.push_back(r);
            if (!text.empty()) s.reporting_error = text;
            s.deliveries[certificate_id] = record;
          });
  if (written || reports.reports.empty() || !written.error().Is(errReportingStateBudget)) {
    return written;
  }

  constexpr std::string_view kWithdrawn =
      "renewal reports omitted because the reporting state component limit was reached";
  if (reports.carried) record.pending_report = reports.carried;
  warnOmittedLocked(agent, kWithdrawn, certificate_id);
  return agent.changeStateLocked<&State::outbox, &State::deliveries, &State::reporting_error>(
      [&](State& s) {
        s.reporting_error = std::string(kWithdrawn);
        s.deliveries[certificate_id] = record;
      });
}

}  // namespace corvane::agent
