/*
 * Turns platform proposals and the agent's own records of them into log text and JSON, and
 * prepares the status report that answers each one. The JsonTable functions bind members to JSON
 * keys, and a table's order is the order in which its keys are written. When a record's state is
 * to be reported, queueAssignmentReport copies the decision fields into a Report, Bounded limits
 * its reason, and the result stays in the record's pending_report until it is delivered. Nothing
 * here sends or saves.
 */
#include "assignments/records.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <string_view>

#include "base/strings.h"
#include "base/utf8.h"
#include "redact/text.h"

namespace corvane::assignments {

using json::Field;
using json::Optional;

// Leaves key_type itself empty, so a marshalled spec still shows that the platform named no key
// type.
std::string CertificateSpec::EffectiveKeyType() const {
  return key_type.empty() ? "ec256" : key_type;
}

// Only an absent value becomes true; an explicit false is kept, which is why the member is an
// optional and not a plain bool.
bool CertificateSpec::AutoRenewEnabled() const { return auto_renew.value_or(true); }

std::string Assignment::Summary() const {
  // With no domains the join yields nothing and the text reads "certificate web ()"; the
  // parentheses stay.
  std::string text = fmt::format("template {} {}, certificate {} ({}), {}", template_.id,
                                 template_.version, certificate.id,
                                 fmt::join(certificate.domains, ", "), issuer.String());
  if (!dns_delegations.empty()) {
    std::vector<std::string_view> domains;
    // The views borrow from dns_delegations, which does not change before they are joined below.
    for (const DNSDelegationRef& ref : dns_delegations) domains.push_back(ref.domain);
    text += fmt::format(", DNS-01 delegations from the platform for {}", fmt::join(domains, ", "));
  }
  if (issue_now) text += ", issue now";
  return text;
}

// Compares by ASCII letter case alone, without the normalisation that checkDNSDelegations applies.
// References A.Example, new.example and b.example against a configuration serving b.example and
// a.example give A.Example and b.example. The result holds copies, so it may outlive both the
// assignment and `cfg`. A domain referenced twice appears twice.
std::vector<std::string> Assignment::KeptDNSDelegations(const config::Config& cfg) const {
  std::vector<std::string> kept;
  for (const DNSDelegationRef& ref : dns_delegations) {
    const bool served = std::any_of(
        cfg.delegations.begin(), cfg.delegations.end(),
        [&](const config::Delegation& d) { return base::EqualFoldASCII(d.domain, ref.domain); });
    if (served) kept.push_back(ref.domain);
  }
  return kept;
}

// Any kind other than "private-ca", even an empty one, is worded as an ACME account. Validate is
// where unknown kinds are refused, so this text alone does not prove that the kind is supported.
std::string Issuer::String() const {
  if (kind == "private-ca") return "Corvane Private CA " + ca_id;
  return "ACME account " + account_id;
}

const json::Table<TemplateRef>& TemplateRef::JsonTable() {
  // Built on the first call, with initialisation that is safe between threads, and kept until the
  // program ends, so callers may hold the returned reference. The same holds for the other tables
  // below.
  static const json::Table<TemplateRef> table{
      Field("id", &TemplateRef::id),
      Field("version", &TemplateRef::version),
  };
  return table;
}

const json::Table<CertificateSpec>& CertificateSpec::JsonTable() {
  static const json::Table<CertificateSpec> table{
      Field("id", &CertificateSpec::id),
      Optional("name", &CertificateSpec::name),
      Field("domains", &CertificateSpec::domains),
      Optional("key_type", &CertificateSpec::key_type),
      Optional("auto_renew", &CertificateSpec::auto_renew),
      Optional("validity_days", &CertificateSpec::validity_days),
      Optional("ip_addresses", &CertificateSpec::ip_addresses),
      Optional("challenge", &CertificateSpec::challenge),
      Optional("private_ca_profile", &CertificateSpec::private_ca_profile),
  };
  return table;
}

const json::Table<Issuer>& Issuer::JsonTable() {
  static const json::Table<Issuer> table{
      Field("kind", &Issuer::kind),
      Optional("ca_id", &Issuer::ca_id),
      Optional("account_id", &Issuer::account_id),
  };
  return table;
}

const json::Table<DNSDelegationRef>& DNSDelegationRef::JsonTable() {
  static const json::Table<DNSDelegationRef> table{
      Field("domain", &DNSDelegationRef::domain),
      Field("id", &DNSDelegationRef::id),
      Field("cname_target", &DNSDelegationRef::cname_target),
  };
  return table;
}

const json::Table<Assignment>& Assignment::JsonTable() {
  // The member bound to "template" ends in an underscore because the bare word is a C++ keyword;
  // the JSON key has none.
  static const json::Table<Assignment> table{
      Field("id", &Assignment::id),
      Field("revision", &Assignment::revision),
      Field("state", &Assignment::state),
      Field("organization_id", &Assignment::organization_id),
      Field("template", &Assignment::template_),
      Field("variables", &Assignment::variables),
      Field("certificate", &Assignment::certificate),
      Field("issuer", &Assignment::issuer),
      Field("issue_now", &Assignment::issue_now),
      Optional("note", &Assignment::note),
      Field("created_at", &Assignment::created_at),
      Optional("created_by", &Assignment::created_by),
      Field("expires_at", &Assignment::expires_at),
      Optional("deployment_window", &Assignment::deployment_window),
      Optional("dns_delegations", &Assignment::dns_delegations),
  };
  return table;
}

const json::Table<RenewalRequest>& RenewalRequest::JsonTable() {
  static const json::Table<RenewalRequest> table{
      Field("id", &RenewalRequest::id),
      Field("certificate_id", &RenewalRequest::certificate_id),
  };
  return table;
}

const json::Table<Report>& Report::JsonTable() {
  // An optional member at its empty or zero value gets no key, so a config_revision of 0 reads the
  // same as none.
  static const json::Table<Report> table{
      Field("revision", &Report::revision),
      Field("state", &Report::state),
      Optional("decided_by", &Report::decided_by),
      Optional("reason", &Report::reason),
      Optional("certificate_id", &Report::certificate_id),
      Optional("workflow_id", &Report::workflow_id),
      Optional("job_id", &Report::job_id),
      Optional("thumbprint", &Report::thumbprint),
      Optional("config_revision", &Report::config_revision),
      Field("reported_at", &Report::reported_at),
  };
  return table;
}

const json::Table<ReportResponse>& ReportResponse::JsonTable() {
  static const json::Table<ReportResponse> table{
      Field("state", &ReportResponse::state),
      Field("revision", &ReportResponse::revision),
  };
  return table;
}

// Works on its own copy: the caller's report changes only if it was moved in. The limit counts
// characters, so a reason in multi-byte text can take more than 2000 bytes.
Report Bounded(Report report) {
  report.reason = base::FirstCharacters(report.reason, kMaxReportReasonCharacters);
  return report;
}

const json::Table<AssignmentReport>& AssignmentReport::JsonTable() {
  static const json::Table<AssignmentReport> table{
      Field("report", &AssignmentReport::report),
      Optional("attempts", &AssignmentReport::attempts),
      Optional("next_attempt", &AssignmentReport::next_attempt),
      Optional("queued_at", &AssignmentReport::queued_at),
  };
  return table;
}

// Terminal() is the plain negation, so an empty or unknown state counts as terminal. A new state
// that still awaits work must be added here.
bool AssignmentRecord::Live() const { return state == kAwaitingApproval || state == kApplying; }

const json::Table<AssignmentRecord>& AssignmentRecord::JsonTable() {
  // kept_dns_delegations is bound like the rest, but as an optional key it stays out of the JSON
  // while the list is empty.
  static const json::Table<AssignmentRecord> table{
      Field("assignment", &AssignmentRecord::assignment),
      Field("state", &AssignmentRecord::state),
      Field("received_at", &AssignmentRecord::received_at),
      Optional("decided_at", &AssignmentRecord::decided_at),
      Optional("decided_by", &AssignmentRecord::decided_by),
      Optional("caller", &AssignmentRecord::caller),
      Optional("reason", &AssignmentRecord::reason),
      Optional("certificate_id", &AssignmentRecord::certificate_id),
      Optional("workflow_id", &AssignmentRecord::workflow_id),
      Optional("job_id", &AssignmentRecord::job_id),
      Optional("thumbprint", &AssignmentRecord::thumbprint),
      Optional("config_revision", &AssignmentRecord::config_revision),
      Optional("completed_at", &AssignmentRecord::completed_at),
      Optional("pending_report", &AssignmentRecord::pending_report),
      Optional("report_refused", &AssignmentRecord::report_refused),
      Optional("target_digest", &AssignmentRecord::target_digest),
      Optional("auto_apply_pending", &AssignmentRecord::auto_apply_pending),
      Optional("kept_dns_delegations", &AssignmentRecord::kept_dns_delegations),
  };
  return table;
}

void queueAssignmentReport(AssignmentRecord& record, base::Time now) {
  const std::string_view s = record.state;
  // Lists the states that are reported, so an unknown or empty state is treated like superseded
  // and drops its report.
  if (s != kAwaitingApproval && s != kApplying && s != kApplied && s != kFailed && s != kRejected) {
    // Without this, a report queued for an earlier state could still be delivered after the record
    // had moved on.
    record.pending_report.reset();
    return;
  }
  Report report;
  report.revision = record.assignment.revision;
  report.state = record.state;
  report.decided_by = record.decided_by;
  // Redaction comes before the cut in Bounded. The other way round, a cut through the middle of a
  // secret could leave a piece that redaction no longer recognises. The record keeps its
  // unredacted reason.
  report.reason = redact::Unbounded(record.reason).text;
  report.certificate_id = record.certificate_id;
  report.workflow_id = record.workflow_id;
  report.job_id = record.job_id;
  report.thumbprint = record.thumbprint;
  report.config_revision = record.config_revision;
  report.reported_at = now;
  // Replaces any earlier report whole: attempts falls back to 0 and next_attempt to zero, so the
  // new state does not inherit the old one's retry delay.
  record.pending_report = AssignmentReport{.report = Bounded(std::move(report)), .queued_at = now};
}

}  // namespace corvane::assignments
