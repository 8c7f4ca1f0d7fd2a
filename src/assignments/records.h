// The dashboard's workflow proposals as the platform sends them, the list envelope they arrive in,
// and the status reports the agent answers with. These are the one definition of the platform's
// assignment formats for the whole agent: the platform client carries them, the assignment store
// keeps `Assignment` under the same keys.
//
// Records are plain values, copied freely; none is thread-aware.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/bind.h"
#include "base/json/value.h"
#include "base/time.h"
#include "config/config.h"

namespace corvane::assignments {

namespace json = base::json;

struct TemplateRef {
  std::string id{};
  std::string version{};

  static const json::Table<TemplateRef>& JsonTable();
};

struct CertificateSpec {
  std::string id{};
  std::string name{};  // optional
  std::vector<std::string> domains{};
  std::string key_type{};                        // optional; empty means "ec256"
  std::optional<bool> auto_renew{};              // optional; absent means true
  int64_t validity_days = 0;                     // optional
  std::vector<std::string> ip_addresses{};       // optional
  std::optional<config::Challenge> challenge{};  // optional
  std::string private_ca_profile{};              // optional

  // The key type with its default.
  std::string EffectiveKeyType() const;
  // The renewal switch with its default.
  bool AutoRenewEnabled() const;

  static const json::Table<CertificateSpec>& JsonTable();
};

struct Issuer {
  std::string kind{};        // "acme" or "private-ca"
  std::string ca_id{};       // optional
  std::string account_id{};  // optional

  // "Corvane Private CA <ca_id>" for kind "private-ca", else "ACME account <account_id>".
  std::string String() const;

  static const json::Table<Issuer>& JsonTable();
};

struct DNSDelegationRef {
  std::string domain{};
  std::string id{};
  std::string cname_target{};

  static const json::Table<DNSDelegationRef>& JsonTable();
};

// One revision of one workflow proposal.
struct Assignment {
  std::string id{};
  int64_t revision = 0;
  std::string state{};
  std::string organization_id{};
  TemplateRef template_{};  // key "template"
  json::Object variables{};
  CertificateSpec certificate{};
  Issuer issuer{};
  bool issue_now = false;
  std::string note{};  // optional
  base::Time created_at{};
  std::string created_by{};                                     // optional
  base::Time expires_at{};                                      // zero: no expiry
  std::optional<config::DeploymentWindow> deployment_window{};  // optional
  std::vector<DNSDelegationRef> dns_delegations{};              // optional

  // The one-line description of activity events and log records: "template ID VERSION,
  // certificate ID (DOMAINS), ISSUER", then the platform's delegations and ", issue now" when
  // they apply.
  std::string Summary() const;
  // The domains of the delegation references that `cfg` already serves (a DNS-01 delegation with
  // that domain in any letter case), in reference order and as the references spell them.
  std::vector<std::string> KeptDNSDelegations(const config::Config& cfg) const;

  static const json::Table<Assignment>& JsonTable();
};

// A dashboard request to renew one configured certificate now.
struct RenewalRequest {
  std::string id{};
  std::string certificate_id{};

  static const json::Table<RenewalRequest>& JsonTable();
};

// The decoded assignment list. Held in memory only.
struct ListResponse {
  std::string OrganizationID{};  // lower case
  int64_t PollIntervalSeconds = 0;
  std::vector<Assignment> Assignments{};
  std::vector<RenewalRequest> RenewalRequests{};
  std::vector<std::string> SkippedRenewalRequests{};
};

// A list entry that could not be accepted. `ID` is empty when the entry named no usable UUID;
// only an entry with an ID can be refused back to the platform.
struct Invalid {
  std::string ID{};
  int64_t Revision = 0;
  std::string Reason{};
};

// The status of one assignment revision, sent to the platform.
struct Report {
  int64_t revision = 0;
  std::string state{};
  std::string decided_by{};      // optional
  std::string reason{};          // optional
  std::string certificate_id{};  // optional
  std::string workflow_id{};     // optional
  std::string job_id{};          // optional
  std::string thumbprint{};      // optional
  uint64_t config_revision = 0;  // optional
  base::Time reported_at{};

  static const json::Table<Report>& JsonTable();
  friend bool operator==(const Report&, const Report&) = default;
};

// The longest reason a report carries, in characters.
inline constexpr size_t kMaxReportReasonCharacters = 2000;

// `report` with its reason cut to kMaxReportReasonCharacters characters.
Report Bounded(Report report);

// A status report waiting to be sent for one assignment record.
struct AssignmentReport {
  Report report{};
  int64_t attempts = 0;       // failed deliveries so far
  base::Time next_attempt{};  // zero: at once
  base::Time queued_at{};     // start of the delivery period

  static const json::Table<AssignmentReport>& JsonTable();
};

// The record states.
inline constexpr std::string_view kAwaitingApproval = "awaiting_approval";
inline constexpr std::string_view kApplying = "applying";
inline constexpr std::string_view kApplied = "applied";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kRejected = "rejected";
inline constexpr std::string_view kSuperseded = "superseded";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kExpired = "expired";

// One received revision of one assignment in the agent's assignment cache, with what the agent
// decided about it.
struct AssignmentRecord {
  Assignment assignment{};
  std::string state{};  // one of the record states above
  base::Time received_at{};
  base::Time decided_at{};
  // The decision behind the current state, as its status report carries it: "administrator",
  // "policy" or "agent".
  std::string decided_by{};
  std::string caller{};  // who acted locally
  std::string reason{};
  std::string certificate_id{};
  std::string workflow_id{};
  std::string job_id{};
  std::string thumbprint{};
  uint64_t config_revision = 0;
  base::Time completed_at{};
  std::optional<AssignmentReport> pending_report{};
  bool report_refused = false;  // the platform refused a report of this record for good
  std::string target_digest{};
  bool auto_apply_pending = false;  // approved by policy, waiting to be applied
  // Only in the copies handed out for records awaiting approval; never stored.
  std::vector<std::string> kept_dns_delegations{};

  // Awaiting approval or applying: never trimmed, pruned or dismissed.
  bool Live() const;
  bool Terminal() const { return !Live(); }

  static const json::Table<AssignmentRecord>& JsonTable();
};

// Sets the record's pending report to its status report for its current state, reported and
// queued at `now` (in UTC), with its reason redacted and cut to kMaxReportReasonCharacters; a
// record in a state the platform is not told of (superseded, cancelled, expired) loses its
// pending report instead. The caller saves the cache.
void queueAssignmentReport(AssignmentRecord& record, base::Time now);

// The platform's view of an assignment after a report.
struct ReportResponse {
  std::string state{};
  int64_t revision = 0;

  static const json::Table<ReportResponse>& JsonTable();
};

}  // namespace corvane::assignments
