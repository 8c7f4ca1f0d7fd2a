// The records of the persisted service state, agent-state.json, other than State itself: each
// with the one field table that both reads and writes it, so strict reading refuses exactly the
// keys the service does not declare. Most of them are owned by the features that fill them (jobs,
// discovery, reporting, delivery, self-update); they are declared together here because the
// state document must know every one of them.
//
// Plain values, copied freely; none is thread-aware (the Agent guards them with its `mu`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/json/bind.h"
#include "base/json/value.h"
#include "base/time.h"
#include "certificates/facts.h"
#include "config/config.h"
#include "crl/report.h"
#include "discovery/observation.h"

namespace corvane::agent {

namespace json = base::json;

// One activity entry.
struct Event {
  base::Time at;
  std::string type;      // lower-case words joined by hyphens
  std::string resource;  // optional: what the event is about, usually a certificate ID
  std::string job_id;    // optional: the job during which it happened
  std::string message;   // redacted text for the operator

  static const json::Table<Event>& JsonTable();
  friend bool operator==(const Event&, const Event&) = default;
};

// One discovered certificate, CRL or failed probe of the inventory: the discovery probes' own
// record.
using Observation = discovery::Observation;

// The certificate part of a scan job's discovery record.
struct DiscoveryCertificate {
  std::string subject;
  std::string issuer;
  std::string thumbprint;
  std::string sha256;
  std::string serial_number;  // optional
  std::string template_oid;   // optional
  std::string template_name;  // optional
  bool is_ca = false;         // optional
  base::Time not_before;
  base::Time not_after;
  std::string adcs_template_name;  // optional

  static const json::Table<DiscoveryCertificate>& JsonTable();
  friend bool operator==(const DiscoveryCertificate&, const DiscoveryCertificate&) = default;
};

// One row of a scan job.
struct DiscoveryRecord {
  std::string source;                               // optional
  std::string monitor_id;                           // optional
  std::string monitor_kind;                         // optional
  std::string platform;                             // optional
  std::optional<DiscoveryCertificate> certificate;  // optional
  bool report_skipped_by_policy = false;            // optional
  std::optional<crl::Facts> crl;                    // optional
  bool paused = false;                              // optional
  std::string location;
  std::string error;  // optional
  bool trusted = false;
  base::Time observed_at;
  std::string notes;  // optional

  static const json::Table<DiscoveryRecord>& JsonTable();
};

// One summary per monitor or target of a scan job.
struct DiscoveryGroup {
  std::string key;
  std::string source;        // optional
  std::string monitor_id;    // optional
  std::string monitor_kind;  // optional
  std::string platform;      // optional
  std::string target;
  int64_t certificates = 0;
  int64_t crls = 0;     // optional
  int64_t errors = 0;   // optional
  std::string details;  // optional

  static const json::Table<DiscoveryGroup>& JsonTable();
  friend bool operator==(const DiscoveryGroup&, const DiscoveryGroup&) = default;
};

// Job phases.
inline constexpr std::string_view kJobQueued = "queued";
inline constexpr std::string_view kJobRunning = "running";
inline constexpr std::string_view kJobCompleted = "completed";
inline constexpr std::string_view kJobFailed = "failed";

// One queued operation; the state's job list is the queue.
struct Job {
  std::string id;  // 32 lower-case hex digits
  std::string command;
  std::string certificate_id;  // optional
  uint64_t revision = 0;       // configuration revision when queued
  std::string phase;
  std::string error;  // optional
  base::Time queued_at;
  base::Time started_at;
  base::Time completed_at;
  std::vector<Event> events;                 // optional; never stored, filled for job.get answers
  std::vector<DiscoveryRecord> discoveries;  // optional
  std::vector<DiscoveryGroup> discovery_groups;  // optional

  static const json::Table<Job>& JsonTable();
};

// Whether the job is still to be done: queued or running.
inline bool activeJob(const Job& job) {
  return job.phase == kJobQueued || job.phase == kJobRunning;
}

// The last renewal decision for one certificate. All four keys are always written.
struct RenewalCheckRecord {
  base::Time at;
  std::string decision;
  base::Time next_renewal;
  base::Time next_attempt;

  static const json::Table<RenewalCheckRecord>& JsonTable();
  friend bool operator==(const RenewalCheckRecord&, const RenewalCheckRecord&) = default;
};

// A superseded Windows-store certificate awaiting purge.
struct StorePredecessor {
  std::string renewal_id;
  std::string store;
  std::string thumbprint;
  std::string superseded_by;
  base::Time superseded_at;

  static const json::Table<StorePredecessor>& JsonTable();
  friend bool operator==(const StorePredecessor&, const StorePredecessor&) = default;
};

// An endpoint the platform leased to this agent and that it has checked.
struct KnownManagedEndpoint {
  std::string hostname;
  int64_t port = 0;
  std::string label;  // optional
  base::Time last_seen;

  static const json::Table<KnownManagedEndpoint>& JsonTable();
  friend bool operator==(const KnownManagedEndpoint&, const KnownManagedEndpoint&) = default;
};

// What happened to the chain of an internal-certificate report.
struct ChainEvidence {
  int64_t captured = 0;
  int64_t submitted = 0;
  std::string omission;  // optional

  static const json::Table<ChainEvidence>& JsonTable();
  friend bool operator==(const ChainEvidence&, const ChainEvidence&) = default;
};

// A report's request body: one JSON value held as its compact text, which is what the state
// file stores and the platform receives. The text is fixed once made and copies share it, so
// the many whole-state writes that a queued report outlives copy and write it without encoding
// it again. Whether it reads back by the strict reader's rules is found once, when it is made.
class ReportPayload {
 public:
  ReportPayload() = default;  // null
  // The value's compact encoding. Implicit: a payload is its value.
  ReportPayload(const json::Value& value);  // NOLINT(google-explicit-constructor)
  // Text the strict state reader has just read as one value, with its deepest value `nesting`
  // levels below it.
  static ReportPayload Read(std::string_view text, size_t nesting);

  const std::string& text() const;
  size_t size() const { return text().size(); }
  bool is_object() const { return text().starts_with('{'); }
  // Whether the text reads back as one value by the strict reader's rules.
  bool readable() const { return held_ == nullptr || held_->readable; }
  // The value, read from the text anew (null if it does not read).
  json::Value value() const;
  // Writes the text; one that reads strictly is left where it is by a splicing writer.
  void WriteTo(json::Writer& w) const;

  friend bool operator==(const ReportPayload& a, const ReportPayload& b) {
    return a.text() == b.text();
  }

 private:
  struct Held {
    std::string text;
    bool readable = false;
    size_t nesting = 0;  // of a readable text: how deep below it its deepest value lies
  };
  std::shared_ptr<const Held> held_;  // null: the JSON null
};

}  // namespace corvane::agent

namespace corvane::base::json {

template <>
struct Codec<agent::ReportPayload> {
  static Status Read(const Value& v, agent::ReportPayload& out, BindState&) {
    out = agent::ReportPayload(v);
    return Ok();
  }
  static bool Decode(Decoder& d, agent::ReportPayload& out, BindState& st) {
    std::string_view text;
    size_t nesting = 0;
    if (!d.SkipText(text, &nesting)) return false;
    if (!st.checking()) out = agent::ReportPayload::Read(text, nesting);
    return true;
  }
  static void Write(const agent::ReportPayload& x, Writer& w) { x.WriteTo(w); }
  static bool Empty(const agent::ReportPayload& x) { return x.text() == "null"; }
};

}  // namespace corvane::base::json

namespace corvane::agent {

// One report waiting to be sent to the platform.
struct Report {
  std::string route;
  ReportPayload payload;  // the request body exactly as encoded when queued
  std::string owner;      // optional: the reporting owner at queueing time
  int64_t attempts = 0;
  base::Time next_attempt;
  base::Time queued_at;                         // optional
  std::optional<ChainEvidence> chain_evidence;  // optional

  static const json::Table<Report>& JsonTable();
  friend bool operator==(const Report&, const Report&) = default;
};

// The installation state of one certificate's current generation.
struct Delivery {
  std::string generation;
  std::string target_hash;
  std::string phase;        // "failed" or empty: to be retried at next_attempt
  std::string owner;        // optional
  bool discarded = false;   // optional
  std::string reported_to;  // optional
  int64_t attempts = 0;
  base::Time next_attempt;
  std::string error;                     // optional
  std::string thumbprint;                // optional
  std::optional<Report> pending_report;  // optional
  base::Time deferred_until;             // optional
  std::string window_source;             // optional

  static const json::Table<Delivery>& JsonTable();
  friend bool operator==(const Delivery&, const Delivery&) = default;
};

// SHA-256 (lower-case hex) of the compact JSON of the certificate's deployment targets: the one
// target or an empty deployment record, or the list when there are two or more.
std::string deliveryTargetHash(const config::Config& config,
                               const config::Certificate& certificate);

// The reporting binding of one certificate.
struct ReportingRun {
  std::string owner;       // optional
  std::string run_id;      // optional
  std::string generation;  // optional
  bool discarded = false;  // optional

  static const json::Table<ReportingRun>& JsonTable();
  friend bool operator==(const ReportingRun&, const ReportingRun&) = default;
};

// A set built from a policy's fingerprints for constant-time look-ups; shared by the copies of
// the policy, never changed once built. Being derived from the list, it takes no part in
// comparisons.
struct FingerprintIndex {
  std::shared_ptr<const std::unordered_set<std::string>> set;
  friend bool operator==(const FingerprintIndex&, const FingerprintIndex&) { return true; }
};

// The ignored-certificate policy bound to one platform connection. When fingerprint_file names a
// slot file, the fingerprints live there and the inline list is never written.
struct IgnoredPolicy {
  std::string api_base;                   // optional
  std::string organization;               // optional
  std::string key_hash;                   // optional
  std::string scope;                      // optional
  std::vector<std::string> fingerprints;  // optional; see above
  std::string fingerprint_file;           // optional
  std::string fingerprint_hash;           // optional
  int64_t fingerprint_count = 0;          // optional
  base::Time refreshed_at;
  base::Time next_attempt;
  // The look-up set of `fingerprints`, in memory only; built by indexedIgnoredPolicy.
  FingerprintIndex index{};

  static const json::Table<IgnoredPolicy>& JsonTable();
  friend bool operator==(const IgnoredPolicy&, const IgnoredPolicy&) = default;
};

// An unfinished enrollment with an install token.
struct EnrollmentIntent {
  std::string api_base;
  std::string key_hash;  // empty before the key exchange, else keyDigest of the received key

  static const json::Table<EnrollmentIntent>& JsonTable();
  friend bool operator==(const EnrollmentIntent&, const EnrollmentIntent&) = default;
};

// An unfinished unregistration.
struct CredentialRemovalIntent {
  std::vector<std::string> api_bases;
  bool notification_uncertain = false;  // optional

  static const json::Table<CredentialRemovalIntent>& JsonTable();
  friend bool operator==(const CredentialRemovalIntent&, const CredentialRemovalIntent&) = default;
};

// The platform refused the API key.
struct CredentialRejection {
  base::Time at;
  int64_t status = 0;
  std::string route;  // optional

  static const json::Table<CredentialRejection>& JsonTable();
  friend bool operator==(const CredentialRejection&, const CredentialRejection&) = default;
};

// Self-update status.
struct UpdateStatus {
  std::string current_version;
  std::string latest_version;  // optional
  bool update_available = false;
  base::Time last_checked;
  base::Time next_check;
  bool checking = false;
  base::Time install_started;
  std::string install_version;  // optional
  int64_t installer_pid = 0;    // optional
  std::string error;            // optional

  static const json::Table<UpdateStatus>& JsonTable();
  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

}  // namespace corvane::agent
