// The records of feature memory the Agent holds by value (each guarded by its `mu` unless said
// otherwise), declared here so that agent.h needs no feature's header: the feature that owns a
// record reads and writes it; nothing else does. Plain values, and the replacements tests make
// of a feature's outside effects.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/iis.h"
#include "agent/core/state.h"
#include "assignments/records.h"
#include "base/error.h"
#include "base/json/bind.h"
#include "base/secret_buffer.h"
#include "base/time.h"
#include "cloud/backoff.h"
#include "cloud/branding.h"
#include "cloud/enrollment.h"
#include "config/config.h"
#include "config/time_zone.h"
#include "configlock/configlock.h"
#include "discovery/files.h"
#include "ipc/message.h"
#include "platform/cert_store.h"
#include "platform/file.h"
#include "privateca/ca.h"
#include "privateca/trust_anchor.h"

namespace corvane::assignments {
struct Capabilities;
}

namespace corvane::agent {

// The longest wait of one activity.watch: 5 s short of the 30 s handler deadline.
inline constexpr base::Duration kActivityWatchLimit = std::chrono::seconds(25);

// --- Jobs and the work pass (jobs/) ------------------------------------------------------------

// The outcome of a job whose result could not be written.
struct UnsavedJobResult {
  std::string job_id;
  std::string phase;
  std::string error;
  base::Time completed_at;
  base::Status outcome{};  // the error value behind `error`, for the follow-ups
};

struct JobRun {
  std::string activeJobID;  // the job the work pass is running; guarded by mu
  // The job stays "running" (memory equals disk) until a later pass stores this. Guarded by
  // `work`.
  std::optional<UnsavedJobResult> unsavedJobResult;
  // The random source of job IDs; platform::RandomBytes when unset.
  std::function<base::Status(std::span<uint8_t>)> randomBytes;
};

// --- Platform approval tracking (jobs/approval.cc) ---------------------------------------------

struct ApprovalTracking {
  base::Time fastUntil;      // heartbeats come fast until then
  base::Time heartbeatNext;  // when the next heartbeat is due
};

// --- Renewal decisions (renewal/) --------------------------------------------------------------

struct RenewalMemory {
  // The key of the last "renewal-held" event by certificate ID.
  std::map<std::string, std::string> operatorHolds;
  // Certificates whose unsupported challenge was already noted in this run.
  std::map<std::string, bool> unsupportedChallenges;
  // The last renewal decision written for each certificate whose record the state file's size
  // budget left out of `State::renewal_checks`, so that an unchanged decision is not written
  // again.
  std::map<std::string, RenewalCheckRecord> decisions;
  // The zone renewal windows are read in; schedule::HostZone() when unset. Tests fix it; set
  // before work starts.
  std::function<const config::TimeZone*()> zone;
};

// --- Platform credential (core/credentials.cc, connection/credential_custody.cc) ---------------

struct CredentialTracking {
  base::Time recheckNext;  // when a rejected credential is tried again
  // Replacements of the platform key's put and remove; unset in the service, set by tests of
  // failed writes.
  std::function<base::Status(std::string_view reference, const base::SecretBuffer& key)> put;
  std::function<base::Status(std::string_view reference)> remove;
  base::Time unreadableNoted;  // when "credential-unreadable" was last recorded; zero at start
};

// --- Platform reporting (connection/outbox.cc, connection/ignored_policy.cc, commands/enroll.cc) -

struct ReportingSupport {
  bool policyCheckedThisRun = false;  // the ignored policy was considered in this service run
  // The pause after an accepted or refused report; tests and benchmarks shorten it.
  base::Duration pause = std::chrono::milliseconds(500);
  // Test hook: called under `mu` after each durable step of a fresh enrollment ("intent", "key",
  // "digest", "config").
  std::function<void(std::string_view step)> enrollStep;

  // The reporting owner last derived from the platform credential, with what it was derived from
  // (Agent::reportingOwner). The owner is no secret, every queued report stores it; keeping it
  // spares reading and unsealing the credential for each report while its file is unchanged.
  struct OwnerMemo {
    std::string api_base;
    std::string organization;
    platform::FileVersion credential;
    std::string owner;
  };
  std::mutex ownerMu;
  std::optional<OwnerMemo> owner;  // guarded by ownerMu
};

// --- Persistence bookkeeping (core/persist.cc) -------------------------------------------------

struct PersistenceRecord {
  int64_t reportingBytes = 0;
  int64_t reportingPayloadBytes = 0;
  bool policyUncertain = false;
  // The persistence latch: set when the outcome of a write could not be confirmed; cleared only
  // by a restart. Atomic so the readiness of credential transitions can be read without `mu`.
  std::atomic<bool> stateUncertain = false;
  // The state document last written, or read at start: when a write reports failure, the file
  // on disk is compared with it. Kept whole rather than as a digest so that a write needs no pass
  // over the document besides encoding and checking it; its report payloads are the reports'.
  base::json::SplicedText document;
  // The storage of the document written before it, which the next write encodes into.
  std::string spare;
  bool hasState = false;
};

// --- Scans (scans/) ----------------------------------------------------------------------------

// Set before work starts.
struct ScanSettings {
  // The limits, programs and store root of the discovery probes; the clock is the agent's.
  discovery::ProbeOptions probeOptions;
  // The jitter of the managed result submission's back-off; cloud::DefaultJitter() when unset.
  cloud::Jitter managedJitter;
};

// --- Local commands (commands/) ----------------------------------------------------------------

// The records of refused local commands written per account in its current one-second
// interval, and how many were left out. Its own lock: the audit hook runs on request threads and
// takes no other lock.
struct RefusalAuditLimit {
  struct Interval {
    base::Time start;
    int written = 0;
    int64_t left_out = 0;
  };
  std::mutex mu;
  std::map<std::string, Interval> accounts;  // by caller SID
};

// Set before the agent serves commands.
struct LocalCommandSupport {
  // The IIS listing and its cache (the cache has its own lock).
  IISLister listIISSites = deployIISSites;
  IISSiteCache iisCache;
  // The longest wait of one activity.watch; tests shorten it.
  base::Duration activityWatchLimit = kActivityWatchLimit;
  // Sees each command payload once it has been overwritten, right before Handle returns; for
  // tests that check the wipe.
  std::function<void(std::string_view wiped)> payloadWiped;
  RefusalAuditLimit refusalAudit;
};

// --- Certificate delivery ----------------------------------------------------------------------

// An installation held back until a deployment window opens; owned by certificate delivery.
struct DeploymentDeferral {
  std::string generation;
  std::string target_hash;
  std::string phase = "deferred";  // the only phase a kept deferral has
  base::Time deferred_until;
  std::string window_source;  // "workflow" or "agent": the window that holds it back
  base::Time since;           // when this generation was first held back

  // Defined by certificate delivery, which alone reads and writes the deferral file.
  static const base::json::Table<DeploymentDeferral>& JsonTable();
  friend bool operator==(const DeploymentDeferral&, const DeploymentDeferral&) = default;
};

// --- Platform reporting ------------------------------------------------------------------------

// The branding the agent shows, as platform reporting keeps it. Guarded by the Agent's `mu`.
struct BrandingStatus {
  std::optional<struct cloud::Branding> effective;  // the platform's record, when one was accepted
  std::string status;
  base::Time checked_at;
};

// --- Dashboard renewal requests (renewal/renewal_requests.h) -----------------------------------

inline constexpr int64_t kRenewalRequestsSchema = 1;

// The states of a handled request.
inline constexpr std::string_view kRequestAccepted = "accepted";
inline constexpr std::string_view kRequestRefused = "refused";
inline constexpr std::string_view kRequestSucceeded = "succeeded";
inline constexpr std::string_view kRequestFailed = "failed";

// One decided request.
struct renewalRequestRecord {
  std::string ID;  // the platform's UUID, lower case; matched ignoring case
  std::string CertificateID;
  std::string State;
  std::string ReasonCode;         // optional
  std::string Reason;             // optional; failure texts redacted
  std::string JobID;              // optional
  std::string FingerprintSHA256;  // optional
  base::Time ReceivedAt;
  base::Time At;
  bool Reported = false;

  static const base::json::Table<renewalRequestRecord>& JsonTable();
  friend bool operator==(const renewalRequestRecord&, const renewalRequestRecord&) = default;
};

// The whole file.
struct renewalRequestsRecord {
  int64_t Schema = kRenewalRequestsSchema;
  std::vector<renewalRequestRecord> Handled;  // oldest change first

  static const base::json::Table<renewalRequestsRecord>& JsonTable();
  friend bool operator==(const renewalRequestsRecord&, const renewalRequestsRecord&) = default;
};

// The agent's memory of dashboard renewal requests (`renewals` of the Agent, guarded by `mu`;
// nothing of it is persisted but `record`).
struct renewalRequestState {
  std::vector<assignments::RenewalRequest> pending;  // not yet decided; unique by exact ID
  renewalRequestsRecord record;                      // the file's content
  bool loaded = false;                               // the file was read (or failed to be)
  bool reconciled = false;                           // the start-up reconciliation ran
  std::map<std::string, base::Time> retryAt;         // by request ID: next report attempt
  std::map<std::string, int> attempts;               // by request ID: failed report attempts
};

// --- Platform provisioning: the private CA offer and its root trust (provisioning/) -----------

// The private CA offer as last read from the platform, bound to the connection that read it; the
// content of "private-ca.json" (provisioning/private_ca_cache.h).
struct privateCACache {
  std::string APIBase{};  // the configured api_base, byte for byte
  std::string Owner{};    // the reporting owner of the connection that read it
  std::string Status{};   // "pending", "available", "forbidden", "unsupported", "error"; "" cleared
  std::string Detail{};
  base::Time CheckedAt{};
  base::Time NextProbe{};
  int64_t Attempts = 0;
  std::vector<privateca::CA> CAs{};  // each valid by CA::Validate, in the platform's order

  static const base::json::Table<privateCACache>& JsonTable();
};

// "private-ca-trust.json": what the last heartbeat that carried the root trust reading carried.
struct privateCATrustRecord {
  int64_t Schema = 0;
  std::string Digest{};
  base::Time SentAt{};

  static const base::json::Table<privateCATrustRecord>& JsonTable();
};

// The root trust reading of the offered CAs (provisioning/private_ca_trust.h).
struct privateCATrustState {
  // Replaceable; the machine root store's checker over `store` when unset.
  std::shared_ptr<const privateca::TrustChecker> checker{};
  std::vector<cloud::PrivateCATrust> last{};
  base::Time lastAt{};
  std::string lastBinding{};  // api_base, NUL, owner of the offer cache the reading belongs to
  privateCATrustRecord sent{};
  bool sentLoaded = false;
};

// One accepted CA move of the rotation journal "private-ca-rotation.json"
// (provisioning/private_ca_rotations.h).
struct privateCARotationEntry {
  std::string CertificateID{};  // as configured
  std::string FromCAID{};       // lower case
  std::string ToCAID{};         // lower case
  base::Time At{};

  static const base::json::Table<privateCARotationEntry>& JsonTable();
};

struct privateCARotationJournal {
  int64_t Schema = 1;
  std::vector<privateCARotationEntry> Accepted{};  // oldest first, at most 256

  static const base::json::Table<privateCARotationJournal>& JsonTable();
};

// The private CA feature's memory. Guarded by `mu`.
struct PrivateCAMemory {
  privateCACache cache{};
  base::Time manualNext{};  // before it, a manual probe only reports
  privateCATrustState trust{};
  privateCARotationJournal journal{};
  bool journalLoaded = false;       // read once per service run
  std::set<std::string> noticed{};  // one-time notice keys of this run
  // The configuration apply of the local commands (Agent::applyConfigLocked), by which an
  // accepted CA move becomes the next revision. Required: Open sets it (the commands sit above
  // this feature) and refuses to start without it. Caller holds `work` and `mu`.
  std::function<ipc::Response(config::Config next)> applyConfigLocked{};
  // The machine's certificate stores (LocalMachine\Root among them); tests give a root of their
  // own. Set before work starts.
  platform::CertStoreOptions store{};
};

// --- Organization ACME accounts (provisioning/platform_accounts.cc) -----------------------------

// The organization's ACME accounts as last read from the platform, bound to the connection that
// read them; the content of "platform-acme-accounts.json" (provisioning/platform_accounts.h).
struct platformAccountsCache {
  std::string APIBase{};  // the configured api_base, byte for byte
  std::string Owner{};    // the reporting owner of the connection that read it
  std::string Status{};   // "available", "pending", "unsupported", "error"; "" before a reading
  std::string Detail{};
  std::string SHA256{};  // the heartbeat's list digest before the last successful reading
  base::Time CheckedAt{};
  base::Time NextSync{};
  int64_t Attempts = 0;
  std::vector<config::Account> Accounts{};  // source "platform", in the platform's order

  static const base::json::Table<platformAccountsCache>& JsonTable();
};

// The organization ACME account feature's memory. Guarded by `mu`.
struct PlatformAccountsMemory {
  platformAccountsCache cache{};
  std::string reported{};    // the last well-formed digest the heartbeat reported
  base::Time onDemandAt{};   // the last on-demand reading for a dashboard proposal
  std::string lastNotice{};  // the text of the last notice logged
  // The configuration apply of the local commands (Agent::applyConfigLocked). Required: Open sets
  // it (the commands sit above this feature) and refuses to start without it. Caller holds `work`
  // and `mu`.
  std::function<ipc::Response(config::Config next)> applyConfigLocked{};
};

// --- Dashboard assignments (assignments/) -------------------------------------------------------

// The dashboard assignment cache bound to the platform connection that filled it; the content of
// "assignments.json" (assignments/store.h).
struct assignmentsCache {
  std::string api_base{};
  std::string owner{};  // the reporting owner of the connection that filled it
  std::string organization_id{};
  std::string status{};  // "unknown", "available", "pending", "unsupported" or "error"
  std::string detail{};
  std::string etag{};
  base::Time checked_at{};
  base::Time next_poll{};
  int64_t attempts = 0;
  int64_t poll_interval_seconds = 0;
  std::string capabilities_acknowledged{};
  std::string capabilities_failed{};
  base::Time capabilities_retry_at{};
  int64_t capabilities_attempts = 0;
  std::string capabilities_error{};
  bool listed = false;
  std::vector<assignments::AssignmentRecord> records{};  // oldest received first

  static const base::json::Table<assignmentsCache>& JsonTable();
};

// The dashboard assignment feature's memory. Guarded by `mu`; only the cache and the dismissed
// list are persisted.
struct AssignmentsMemory {
  assignmentsCache cache{};
  // "assignments-dismissed.json": the highest dismissed revision by assignment ID (lower case).
  std::map<std::string, int64_t> dismissed{};
  base::Time manualNext{};           // earliest next manual refresh
  std::string capabilitiesDigest{};  // of the capability report last computed
  base::Time privateCAProbeAt{};     // last re-probe of the private CA offer for assignments
  // The capability report last built and the configuration revision it was built from; dropped
  // when the sealing key or the organization account offer changes.
  std::shared_ptr<const assignments::Capabilities> capabilities{};
  uint64_t capabilitiesRevision = 0;
  // An unreadable API key: warned about once, and automatic polls wait until keyRetry.
  bool keyUnreadable = false;
  base::Time keyRetry{};
  // The configuration apply and workflow check of the local commands, for approvals. Required:
  // Open sets them (the commands sit above this feature) and refuses to start without them.
  // applyConfigLocked: caller holds `work` and
  // `mu`; validateWorkflows: caller holds `work`, not `mu`.
  std::function<ipc::Response(config::Config next)> applyConfigLocked{};
  std::function<base::Status(const config::Config& candidate)> validateWorkflows{};
};

}  // namespace corvane::agent
