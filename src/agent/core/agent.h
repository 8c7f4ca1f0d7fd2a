// The Agent: the one long-lived service object. Open builds it from the agent data directory
// (single-instance lock, configuration with its automatic upgrades, the persisted state, the
// engines and stores the service uses); Run is its main loop; Close releases the directory.
//
// Ownership and threading: the service host owns the Agent, calls Open, starts Run on a thread
// of its own, serves local commands beside it, and calls Close once Run has returned. Two locks
// serialise everything else:
//   - `mu` guards `cfg`, `state` and the per-feature fields, the dashboard assignment cache
//     among them (whose file is written while `mu` is held, so the file always matches one
//     state of memory). It is held only for short sections, never across a network call, a
//     child process or a wait; a request through `Cloud` made while it is held aborts in builds
//     with lock checks (state_mutex.h), since its observer takes `mu` (requests through
//     Cloud.unobserved() are not checked). Operations whose names end in "Locked" require the
//     caller to hold it; Config, eventForJob, event and persistWorkflowRun
//     take it themselves and must not be called with it held.
//     The persisted state changes only by the rule of changeStateLocked: change under `mu`,
//     persist, and put the changed parts back when the write fails.
//   - `work` serialises long work (the work pass, update runs); commands that change
//     configuration, credentials or orders only try it.
// Lock order: `work` before `mu`; never wait for `work` while holding `mu`.
//
// Members named in lower camel case are the package's own: the other files of this package (the
// features that extend the Agent) and its tests use them; nothing outside the package does.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "agent/core/components.h"
#include "agent/core/iis.h"
#include "agent/core/platform_contact.h"
#include "agent/core/records.h"
#include "agent/core/seams.h"
#include "agent/core/signals.h"
#include "agent/core/state.h"
#include "agent/core/state_mutex.h"
#include "agent/core/work_steps.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/secret_buffer.h"
#include "base/time.h"
#include "cloud/backoff.h"
#include "cloud/client.h"
#include "cloud/enrollment.h"
#include "cloud/monitoring.h"
#include "config/config.h"
#include "config/time_zone.h"
#include "configlock/configlock.h"
#include "discovery/files.h"
#include "discovery/stores.h"
#include "ipc/message.h"
#include "ipc/roles.h"
#include "platform/file.h"
#include "platform/host_name.h"
#include "platform/machine_protect.h"
#include "safeio/journal.h"
#include "safeio/store.h"
#include "secrets/store.h"

namespace corvane::crl {
class Reader;
}

namespace corvane::agent {

// Results of feature operations declared below; their features' headers define them.
struct CrlMonitorStatus;      // scans/crl_monitors.h
struct ManagedProbe;          // scans/managed_endpoints.h
struct ManagedSubmission;     // scans/managed_endpoints.h
struct storePurgeSummary;     // renewal/store_purge.h
struct RefreshedRenewalInfo;  // renewal/renewal_info.h
enum class ReportOutcome;     // connection/outbox.h
struct InventoryCut;          // core/discovery_history.h

// Replaces one file write (agent-state.json or config.json) when set; receives the whole
// document.
using WriteHook = std::function<base::Status(std::string_view bytes)>;

inline constexpr std::string_view kConfigFile = "config.json";

// The main loop's rhythm.
inline constexpr base::Duration kTickInterval = std::chrono::seconds(30);

struct CommandCall;  // dispatch.h

// Error texts of this package that callers test or that cross into other Parts of the service.
inline constexpr std::string_view kErrOwnedText = "another service owns this state directory";
inline constexpr std::string_view kErrStateUncertainText =
    "agent state persistence is uncertain; restart required";
inline constexpr std::string_view kErrNotReadyText =
    "state durability is uncertain; restart the agent before changing credentials or reporting";
inline const base::Error errConfigPersistenceUncertain =
    base::Error::Sentinel("configuration persistence is uncertain; restart required");

struct OpenOptions {
  Neighbours neighbours;
  // The agent's time; tests pass a SimulatedClock. Must outlive the Agent.
  base::Clock* clock = &base::SystemClock();
  // The host name seeding the per-host spreading of periodic work; platform::HostName when
  // empty.
  platform::HostNameFunc host_name;
  // The machine binding of the secret store; the machine's own key when absent.
  std::optional<platform::MachineProtection> machine;
  // Replacements of the two document writes, for tests of failed writes.
  WriteHook stateWrite;
  WriteHook configWrite;
};

class Agent {
 public:
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  // Closes what is still open.
  ~Agent();

  // Closes the data-directory store and releases the single-instance lock. Safe on a partly
  // built Agent and more than once.
  void Close();

  // The main loop: records service-start, then every 30 s, or at once when woken, runs one work
  // pass and the periodic platform tasks, until `ctx` ends. Returns success once the cycle that
  // was running when `ctx` ended has finished.
  base::Status Run(const base::Context& ctx);

  // A deep copy of the live configuration. Takes `mu`.
  config::Config Config();

  // Writes the configuration as config.json (JSON indented two spaces), or hands the bytes to
  // `configWrite` when set, and remembers the bytes once written. Does not change the live
  // configuration.
  base::Status saveConfig(const config::Config& config);

  // The one rule for changing the configuration. The caller holds `mu`. Writes `next` as the
  // successor of the live configuration. Written: calls `adopting` with the live configuration and
  // `next`, then makes `next` live. When the write reports failure, finds out what is on disk:
  // still the bytes last read or written gives the write error and changes nothing; anything else
  // sets the persistence latch, makes `next` live without `adopting` (the latch stops all work
  // until a restart reads whichever document the file holds) and gives
  // errConfigPersistenceUncertain.
  base::Status replaceConfigLocked(
      config::Config next,
      const std::function<void(const config::Config& live, const config::Config& next)>& adopting =
          {});

  // The one rule for changing the persisted state. The caller holds `mu`. Runs `change` on the
  // live state, writes the state (persistLocked) and, when the write fails, puts each part named
  // in `Parts` (members of State) back as it was before `change`, then returns the write's error.
  // `change` edits only the parts it names; a change that must stand whatever the write does
  // names none, and the next write that succeeds stores it. The persistence latch and the budgets
  // apply as in persistLocked.
  template <auto... Parts, class Change>
  base::Status changeStateLocked(Change&& change) {
    std::tuple saved{state.*Parts...};
    std::forward<Change>(change)(state);
    base::Status written = persistLocked();
    if (!written) {
      std::apply([&](auto&... before) { ((state.*Parts = std::move(before)), ...); }, saved);
    }
    return written;
  }
  // changeStateLocked, taking `mu` itself.
  template <auto... Parts, class Change>
  base::Status changeState(Change&& change) {
    std::lock_guard lock(mu);
    return changeStateLocked<Parts...>(std::forward<Change>(change));
  }

  // Writes the bounded state whole as agent-state.json (see persist.cc). The caller holds `mu`;
  // changes go through changeStateLocked, which calls this.
  base::Status persistLocked();

  // Stores what a scan found: a managed-only pass merges its rows into the inventory; a full scan
  // replaces the inventory and, when it runs as the active "scan" job, keeps its records and
  // groups with that job. Takes `mu`; a failed write leaves inventory and jobs as they were.
  // Rows the inventory's bounds left out are announced once the write succeeded.
  base::Status persistScanResults(const std::vector<Observation>& rows, bool managed_only,
                                  const config::Config& configuration);

  // Keeps one workflow run's result in the state and writes it. Takes `mu`.
  base::Status persistWorkflowRun(std::string_view run_id, workflow::Result result);

  // Records an activity event and mirrors it to the log; never fails towards the caller. An
  // empty job ID means the job the work pass is running. Takes `mu`.
  void eventForJob(std::string_view type, std::string_view resource, std::string_view job_id,
                   std::string_view message);
  void event(std::string_view type, std::string_view resource, std::string_view message);

  // Asks the main loop for a cycle now; false when one was already asked for.
  bool wake() { return signals.Wake(); }

  // --- Jobs and the work pass (jobs/) ------------------------------------------------------------

  // Queues one job, or returns the one already queued or running for the same command and
  // certificate (without a write or a wake). Refusals leave the state unchanged. Takes `mu`.
  base::Result<Job> enqueue(std::string_view command, std::string_view certificate_id);

  // One work pass: at most one queued job, then the periodic work that is due, in its fixed
  // order. Takes `work` for the whole pass and `mu` in short sections; the caller holds neither.
  // Called by the main loop.
  void process(const base::Context& ctx);

  // Removes the journalled DNS-01 records that no ACME order in progress still needs; a
  // certificate whose state cannot be read removes nothing. Within 60 s of `ctx`.
  base::Status cleanupDNS(const base::Context& ctx, const config::Config& config);

  // jobDescription of the job with the current configuration. Takes `mu`.
  std::string jobDescription(const Job& job);

  // Records "certificate-challenge-unsupported" once per service run for each certificate whose
  // challenge is not DNS-01 (renewal_pass.cc). Takes `mu` for each map access.
  void noteUnsupportedChallenges(const config::Config& config);

  // --- The renewal pass, its planning and renewal information (renewal/renewal_*.cc) -------------

  // Evaluates every configured certificate in configuration order, handing each operation to
  // `certificate_operation`; stops early only when `ctx` ends or state persistence becomes
  // uncertain. Runs inside the work pass; takes `mu` only in short sections.
  void evaluateRenewals(const base::Context& ctx, const config::Config& config,
                        const CertificateOperation& certificate_operation);
  // Records "renewal-held" for a certificate the engine holds for the operator, once per
  // generation, phase, attempt count and policy flag. Takes `mu`.
  void noteOperatorHold(std::string_view certificate_id, const acmeengine::State& state);
  // The automatic renewal-information check of the renewal pass for one certificate, when due.
  // Every failure leaves the state as given. Runs inside the work pass; call without `mu`.
  RefreshedRenewalInfo refreshRenewalInfo(const base::Context& ctx, const config::Config& config,
                                          const config::Certificate& certificate,
                                          const acmeengine::State& state);
  // Records "renewal-window-urgent" or "renewal-window" when the refresh brought a new window;
  // true when an event was recorded. Call without `mu`.
  bool noteWindowChange(std::string_view when, const config::Certificate& certificate,
                        const acmeengine::RenewalInfoResult& result);
  // `acme.check-ari`: the payload {"id": ...}. Tries `work` (never waits) and holds it until it
  // answers. Call without `mu` or `work`.
  ipc::Response checkRenewalInfoNow(const base::Context& ctx, const ipc::Request& request,
                                    const config::Config& config);
  // The renewal columns of a certificate's status row, written as members into the row's open
  // object after the state's own: for an issued certificate `renewal_basis` and `ari`.
  void writeRenewalColumns(const config::Certificate& certificate, const acmeengine::State& state,
                           base::json::Writer& row);
  // The zone renewal windows are read in: `renewal.zone` when set, else the host's.
  const config::TimeZone* renewalZoneInUse();
  // The next renewal check after `now`: the earliest due time of all certificates, bounded by
  // the safety net, never earlier than now + 60 s. Takes `mu` briefly; call without it.
  base::Time planRenewalCheck(base::Time now, const config::Config& config);
  // After a job: moves a set `next_renewal_check` earlier when the plan is earlier, and
  // persists. Never moves it later; leaves an unset check unset. Takes `mu`.
  void replanRenewalCheck(const config::Config& config);
  // Brings a set `next_renewal_check` to now + 60 s when that is earlier; true when moved. The
  // caller holds `mu` and persists.
  bool renewalCheckSoonLocked(base::Time now);
  // Records the decision for the certificate, logs its sentence and persists, unless the same
  // decision with the same times was recorded less than an hour ago. Takes `mu`.
  void recordRenewalCheckWithARI(const std::optional<acmeengine::RenewalInfo>& info, base::Time now,
                                 const config::Config& config,
                                 const config::Certificate& certificate,
                                 const acmeengine::State& state);
  // Logs the certificates `next` created or changed against `previous`, and forgets the renewal
  // checks of certificates no longer configured. The caller holds `mu` and persists.
  void logWorkflowConfigurationLocked(const config::Config& previous, const config::Config& next);

  // --- Superseded Windows-store certificates (renewal/store_purge.cc) ----------------------------

  // Remembers `previous_thumbprint` as superseded by the new generation `issued` in each of the
  // certificate's Windows stores, and persists. Called after a delivery; takes `mu`.
  void recordStorePredecessors(std::string_view previous_thumbprint, const config::Config& config,
                               const config::Certificate& certificate, const IssuanceState& issued);
  // One purge run over the recorded predecessors. Caller holds `work`, not `mu`.
  storePurgeSummary purgeStorePredecessors(const base::Context& ctx, const config::Config& config);
  // The purge when enabled and due by `next`, then the next run's schedule. Caller holds `work`.
  void runStorePurgeIfDue(const base::Context& ctx, base::Time next, const config::Config& config);
  // The store clean-up of the purge; Open points it at the deployment seam, tests replace it.
  std::function<base::Status(const base::Context& ctx, std::string_view store,
                             std::string_view current, std::string_view previous)>
      cleanupWindowsStore;

  // --- Dashboard renewal requests (renewal/renewal_requests*.cc) ---------------------------------

  // Takes the requests of one assignment poll: logs each skipped one, keeps the new ones for the
  // next turn and wakes the main loop when the list held any. Caller holds `mu`.
  void noteRenewalRequestsLocked(const std::vector<assignments::RenewalRequest>& requests,
                                 const std::vector<std::string>& skipped);
  // Reads renewal-requests.json once per run; an unreadable or invalid file leaves the record
  // empty (with a warning) until the next save replaces it. Caller holds `mu`.
  void loadRenewalRequestsLocked();
  // The handled request with this ID, letter case ignored. Caller holds `mu`.
  std::optional<renewalRequestRecord> renewalRequestLocked(std::string_view id);
  // Replaces the entries of `changed` (moved to the end) and writes the file; on failure the
  // record in memory is unchanged. Caller holds `mu`.
  base::Status saveRenewalRequestsLocked(std::vector<renewalRequestRecord> changed);

  // Decides one request from the platform exactly once: a request already handled is only
  // reported again; a new one is refused with a reason code or accepted by queueing (or
  // reusing) a forced renewal job. Takes `mu` in short sections.
  void handleRenewalRequest(std::string_view id, std::string_view certificate_id,
                            const config::Config& config);
  // Whether the certificate was renewed at the dashboard's request less than an hour before
  // `now`. Caller holds `mu`.
  bool recentRemoteRenewalLocked(std::string_view certificate_id, base::Time now);

  // The main loop's turn, after the work pass and the other platform tasks: reconciles once per
  // run, decides the requests the polls brought, then reports outcomes. Returns at once when
  // there is nothing to do. Takes `mu` in short sections, never `work`.
  void maybeRenewalRequests(const base::Context& ctx);
  // After the result of an "acme.force-renew" job was stored (`failure` empty on success): closes
  // the requests the job served, or points them at a new job when it failed only because the
  // configuration changed after it was queued. Does nothing for a job of no request. Takes `mu`
  // in short sections.
  void renewalJobFinished(std::string_view failure, const Job& job);
  // Moves every request accepted for `job_id` to "succeeded" (with the certificate's SHA-256
  // fingerprint when its issuance state has one) or "failed" (with the redacted failure), to be
  // reported again, and records an event for each. Takes `mu` in short sections.
  void closeRenewalRequests(std::string_view job_id, std::string_view certificate_id,
                            std::string_view failure);
  // Once per run, before any request is decided: settles accepted requests whose job ended, or
  // was lost, before this run. Takes `mu` in short sections.
  void reconcileRenewalRequests();
  // Reports the outcomes not yet reported whose retry time has come, one at a time (30 s each),
  // with the platform key read for this flush and wiped after it; gives up outcomes older than
  // 24 hours. Does nothing without an API base or while the credential is suspended. Takes `mu`
  // in short sections, never across a report.
  void flushRenewalReports(const base::Context& ctx, const config::Config& config);

  // --- Platform credential and persistence readiness ---------------------------------------------

  // Whether the platform key for `api_base` is stored and readable; both false while the base is
  // empty, the persistence latch is set or an unregistration or enrollment is pending. Caller
  // holds `mu`.
  struct CredentialState {
    bool present = false;
    bool unreadable = false;
  };
  CredentialState credentialStateLocked(std::string_view api_base);
  // credentialStateLocked(api_base).present. Takes `mu`.
  bool credentialPresent(std::string_view api_base);
  // Whether the platform has rejected the credential. Takes `mu`.
  bool credentialSuspended();
  // kErrNotReadyText while the persistence latch is set. persistenceReady takes `mu`.
  base::Status persistenceReady();
  base::Status persistenceReadyLocked();
  // Whether the state holds reporting bound to the current tenant, tested in this order: the
  // legacy marker, a queued report, a delivery with a pending report or not discarded, a reporting
  // run not discarded. Guards tenant changes, registration and workflow deletion. Caller holds
  // `mu`.
  bool hasTenantBoundReportingStateLocked() const;
  // Records the first rejection of the credential (time, status, route), schedules the re-check
  // 15 minutes later and logs it. Caller holds `mu` and persists.
  void recordCredentialRejectionLocked(int64_t status, std::string_view route);
  // Drops the rejection and the re-check time (memory only). Caller holds `mu`.
  void clearCredentialRejectionLocked();

  // --- Configuration apply (commands/config_apply.cc) --------------------------------------------

  // Turns `next`, which passed config::Validate and validateWorkflows, into the next revision of
  // the live configuration: refuses a latch, a stale revision, a challenge change, an endpoint
  // change, a tenant change under bound reporting state and an identity change of a started
  // certificate; then saves, reschedules, adopts, drops the secrets no longer referenced and
  // hands delegations and log retention to their owners. Answers the saved document. The caller
  // holds `work` and `mu`, in that order.
  ipc::Response applyConfigLocked(config::Config next);
  // Every workflow of `candidate` through the workflow engine: Validate for one stored unchanged,
  // ValidateForSave otherwise; the first failure as `workflow "<id>": <error>`. Takes a snapshot
  // of the live configuration through Config, so must be called without `mu`.
  base::Status validateWorkflows(const config::Config& candidate);
  // Whether `next` keeps the issuance identity of every started certificate (config_apply.h has
  // the refusal texts). Reads issuance states without the engine lock. Caller holds `mu`.
  base::Status validateIssuanceIdentity(const config::Config& next);
  // Whether a private CA certificate's identity change is an accepted rotation: a CA move (ids
  // differ ignoring case) that the operator accepted, the rest of the policy unchanged. Caller
  // holds `mu`.
  bool rotationIdentityAllowedLocked(const config::Certificate& previous,
                                     const config::Certificate& next,
                                     const acmeengine::State& issued);

  // --- Periodic task schedule (commands/schedule.cc) ---------------------------------------------

  // The schedule block of the status document and of the `schedule.run` answer, for `config` and
  // the state's due times. Caller holds `mu`.
  base::json::Value scheduleStatusLocked(const config::Config& config);
  // Moves the endpoint-check, renewal-check and store-purge times that the change from
  // `previous` to `next` affects; when any moved, persists (a failure only warns) and wakes the
  // main loop. Caller holds `mu`, after `next` was saved and before it is live.
  void rescheduleLocked(const config::Config& previous, const config::Config& next);
  // `schedule.run`: queues a scan job, or makes the managed, renewal or purge task due now and
  // answers the schedule block. Takes `mu`; the caller must not hold it.
  ipc::Response runScheduledTask(std::string_view task);

  // --- Platform credential custody (connection/credential_custody.cc) ----------------------------
  // The API key's put, restore and removal, each checked by reading the secret back, and the
  // resets of what the agent cached from a platform connection. All require `mu`.

  // Stores `key` at `reference`. When that fails, puts `prior` back (or removes the secret when
  // !prior_present) and returns the put error once a read-back confirms it; otherwise sets the
  // persistence latch and returns "credential persistence is uncertain; restart required".
  base::Status replaceCredentialVerified(std::string_view reference, const base::SecretBuffer& key,
                                         const base::SecretBuffer& prior, bool prior_present);
  // Puts `prior` back at `reference` (or removes the secret when !prior_present) and confirms it
  // by read-back; otherwise sets the latch and returns "credential persistence is uncertain;
  // restart required".
  base::Status restoreCredentialVerified(std::string_view reference,
                                         const base::SecretBuffer& prior, bool prior_present);
  // Removes the secret and makes sure by read-back that it is gone: "credential remains present;
  // retry unregister", "credential removal could not be verified; retry unregister", or, when the
  // removal failed although the secret is gone, sets the latch and returns "credential removal
  // durability is uncertain; restart and retry unregister".
  base::Status removeCredentialVerified(std::string_view reference);
  // Branding status and the branding and heartbeat timers: all due at once.
  void resetBrandingLocked();
  // The private CA cache and its refresh time; removes "private-ca.json" (a failure is ignored).
  void resetPrivateCALocked();
  // The organization ACME account cache, and the dashboard assignment cache; each seam removes
  // its own files.
  void resetPlatformAccountsLocked();
  void resetAssignmentsLocked();
  // Records why the dashboard auto-apply policy was turned off (the assignments seam's notice).
  void assignmentPolicyNoticeLocked(std::string_view reason);

  // --- Enrollment and the credential's state (commands/enroll.cc, connection/credential_state.cc)

  // `enroll`: exchanges an install token for the platform key through persisted intents. Tries
  // `work`, then holds `mu` for the whole command, the exchange with the platform included.
  ipc::Response enroll(const base::Context& ctx, const ipc::Request& request);
  // While a rejection of the key is recorded: at most every 15 minutes (at once after a start),
  // asks the platform whether the key is accepted again and clears the rejection when it is. True
  // when the key is not refused (any more). Takes `mu` in short sections, never across the check.
  bool revalidateCredential(const base::Context& ctx, const config::Config& config);
  // Records the event "credential-unreadable" for `api_base` on the first call and then at most
  // hourly. Takes `mu`.
  void noteCredentialUnreadable(std::string_view api_base);

  // --- Secrets, registration and unregistration (commands/)

  // `secret.set`: stores one secret the configuration refers to. Takes `work` (tried) and not
  // `mu`; the value never reaches an answer or a log.
  ipc::Response secret(const ipc::Request& request);
  // `register` (a keyword in C++): proves an API key with the platform and stores it with the
  // origin as one transition. Takes `work` (tried) and `mu` in two sections, never across the
  // platform request.
  ipc::Response registerAgent(const base::Context& ctx, const ipc::Request& request);
  // `unregister`: notifies the platform, removes the API keys and detaches the reporting state,
  // resumably through the persisted credential-removal intent. Holds `work` (tried) and `mu` for
  // its whole run, the bounded notifications included.
  ipc::Response unregister(const base::Context& ctx);

  // --- Certificate operations (jobs/certificate_operation.cc) ------------------------------------

  // Carries out one certificate command ("acme.issue", "acme.renew", "acme.force-renew",
  // "acme.revoke", "deployment.retry") for `certificate_id`: prepares the attempt's reporting
  // identity, issues through the engine, hands an issued generation to delivery and queues the
  // platform reports on every way out. `operator_run` is set for jobs. The caller holds `work`
  // and not `mu`.
  base::Status certificate(const base::Context& ctx, std::string_view certificate_id,
                           std::string_view command, bool operator_run,
                           const config::Config& config);
  // The progress callback of one issuance (recording each notice as an event about the
  // certificate) and the function that puts the DNS-01 provider's previous callback back, to be
  // called on every way out.
  std::pair<IssuanceProgress, std::function<void()>> issuanceProgress(
      std::string_view certificate_id);
  // Test hook: sees each keystore password buffer right after it was wiped.
  std::function<void(const base::SecretBuffer&)> keystorePasswordWiped;

  // --- Platform approval tracking (jobs/approval.cc) ---------------------------------------------

  // Notes a 428 answer of `route`: true when the wait for an administrator's approval starts now.
  // Caller holds `mu` and persists on true.
  bool noteApprovalPendingLocked(std::string_view route);
  // Notes a successful answer of `route`: true when a wait ended now; then the heartbeat, the
  // private CA probe and the assignment poll are due at once. Caller holds `mu` and persists on
  // true.
  bool noteApprovedLocked(std::string_view route);
  // When the heartbeat after one sent at `now` is due: fast (60-75 s) for 15 min after a wait
  // starts or ends, every 15 min for the rest of a wait, else `regular` plus up to 5 min spread
  // per host. Caller holds `mu`.
  base::Time nextHeartbeatLocked(std::string_view host, base::Time now, base::Duration regular);
  // persistLocked for an approval change: a failure is logged and the change stays in memory.
  // Caller holds `mu`.
  void persistApprovalLocked();
  // Records the events of a wait that started and of an approval. Takes `mu`.
  void approvalEvents(bool wait_started, bool approved, std::string_view route);
  // The one rule for every answer to a request made with the agent's own platform credential, the
  // observer of `Cloud`: 428 starts the wait, a success (2xx, or 304 to a conditional request)
  // ends it; the change is persisted, its event recorded, and an approval wakes the main loop.
  // Requests made with another credential (the DNS-01 delegation API's) go through
  // Cloud.unobserved() and never reach it. Runs on the thread of the request and takes `mu`: a
  // request through `Cloud` is never made with `mu` held (of the two commands that hold it across
  // their exchange, unregister notifies through Cloud.unobserved() and enroll's install-token
  // exchange does not reach it).
  void platformAnswered(std::string_view route, int status);
  // Called before each request through `Cloud` is sent, on its thread: aborts in builds with lock
  // checks when that thread holds `mu`, where platformAnswered would wait for it forever.
  void platformRequesting() const;
  // A failed cloud check: a 428 anywhere in the error's chain (the wait already noted by
  // platformAnswered) is logged at debug level; any other error records the event `type` with
  // "message: error". Takes `mu`.
  void cloudCheckFailed(std::string_view type, std::string_view route, std::string_view message,
                        const base::Error& error);

  // --- Platform-leased endpoint checks (scans/managed_endpoints.cc) ------------------------------

  // One pass: claims up to 25 batches of leased endpoints, probes each and reports its result.
  // Returns the rows so far with the error that ended the pass. Caller holds neither lock.
  ScanRows managed(const base::Context& ctx, const config::Config& config);
  // Checks one leased endpoint and submits its result before the lease expires; no row when the
  // lease was too short to start. An error ends the pass. Takes `mu` only briefly.
  ManagedProbe probeManagedEndpoint(const base::Context& ctx, const base::SecretBuffer& key,
                                    std::string_view computer, const config::Config& config,
                                    const cloud::ManagedEndpoint& endpoint);
  // Reports one endpoint's row as its result (certificate, failure, or policy skip), at most
  // three attempts, waiting on `clock` between them.
  ManagedSubmission submitManagedObservation(
      const base::Context& ctx, const base::SecretBuffer& key, std::string_view computer,
      const config::Config& config, const cloud::ManagedEndpoint& endpoint, const Observation& row);
  // Remembers the endpoints as seen now and persists; a failed write keeps the old map. Takes
  // `mu`.
  void rememberManagedEndpoints(const std::vector<cloud::ManagedEndpoint>& endpoints);
  // Logs one scan row: a failed probe at error level, a found certificate at info level, nothing
  // for a CRL row.
  void logObservation(const Observation& row);

  // --- CRL monitors (scans/crl_monitors.cc, scans/crl_status.cc) ---------------------------------

  // One CRL pass over the platform's and the configuration's monitors; `host` is this computer's
  // name. Returns the observations with the monitor-list fetch error or the context's error.
  // Caller holds neither lock.
  ScanRows scanCrlMonitors(const base::Context& ctx, std::string_view host,
                           const config::Config& config);
  // The status document's CRL rows from `config` and the stored inventory; an empty list when
  // there are none. Caller holds `mu`.
  std::vector<CrlMonitorStatus> crlMonitorStatusLocked(base::Time now,
                                                       const config::Config& config);
  // `crl.revoked`: reads one monitored CRL again and lists its first chunk of revoked entries.
  // Takes `mu` only to search the inventory.
  ipc::Response crlRevoked(const base::Context& ctx, const ipc::Request& request);

  // --- Reporting policy and chain evidence (connection/chain_evidence.cc) ------------------------

  // A copy of the ignored-certificate policy when it belongs to the configured API base, policy
  // organization and `key`, and no write of it or of the state is in doubt; else an empty
  // policy. Takes `mu`.
  IgnoredPolicy reportingPolicy(const base::SecretBuffer& key, const config::Config& config);
  // reportingPolicy for the stored key of the live configuration; an empty policy when the key
  // cannot be read. Takes `mu`.
  IgnoredPolicy currentReportingPolicy();
  // The policy's fingerprints from its slot file (or a legacy inline list moved to the first
  // slot) into the state at start; a damaged, missing or tampered slot is an error. Takes `mu`.
  base::Status loadIgnoredPolicy();
  // Stores `next`: its list in the slot the current policy does not use, then the state; the old
  // slot is removed once the state names the new one. Caller holds `mu`.
  base::Status persistIgnoredPolicyLocked(IgnoredPolicy next);
  // Rebinds the policy to the current key and configuration and fetches it on the first call of
  // a run and then daily (hourly after a failure); never fails, it logs. Takes `mu` in short
  // sections, never across the fetch.
  void refreshIgnoredPolicy(const base::Context& ctx, const config::Config& config);
  // Queues the report of one discovered certificate with its chain while a valid policy allows
  // it; true when the policy held it back (ignored, or no valid policy). Takes `mu` through what
  // it calls.
  bool queueInternalCertificate(std::string_view computer, std::string_view host, int port,
                                std::string_view notes, const certificates::Facts& facts,
                                const std::vector<std::vector<uint8_t>>& chain);
  // Logs "Certificate chain evidence" for one report stage.
  void logChainEvidence(std::string_view stage, const ChainEvidence& evidence,
                        const certificates::Facts& facts);

  // --- Reporting owner and reporting runs (connection/reporting_runs.cc) -------------------------
  // Each reads the key and the issuance state without `mu`, then takes it for the checks and the
  // change. Refused while the latch is set or a credential transition is unfinished.

  // The reporting owner of `config` with its stored key; an error when there is no API base or
  // no readable, non-empty key.
  base::Result<std::string> reportingOwner(const config::Config& config);
  // Whether the certificate was ever worked on (a run ID, a generation, or a phase other than
  // "configured"); false without an issuance engine. An unreadable state is an error.
  base::Result<bool> historicalReportingArtifact(std::string_view certificate_id);
  // Sets the legacy latch for a historical certificate and persists; a failed write clears it
  // again. Caller holds `mu`.
  base::Status quarantineHistoricalRunLocked(bool historical);
  // Whom a certificate's work is reported to; not reportable: do the work, report nothing
  // ("legacy-unowned": refuse the work).
  struct ReportingBinding {
    std::string owner;
    bool reportable = false;
  };
  // Before a certificate job: creates the run for the active owner when the certificate has none.
  base::Result<ReportingBinding> prepareReportingRun(std::string_view certificate_id,
                                                     const config::Config& config);
  // After the engine recorded a run identity, and after the attempt: binds the run to `issued`.
  base::Result<ReportingBinding> finishReportingRun(std::string_view certificate_id,
                                                    const config::Config& config,
                                                    const IssuanceState& issued);
  // For the delivery of the generation in `issued`; its owner is stamped on the delivery record.
  // `known_owner`: reportingOwner(config) as the caller read it under `work`; empty: read here.
  base::Result<ReportingBinding> reportingRunForDelivery(std::string_view certificate_id,
                                                         const config::Config& config,
                                                         const IssuanceState& issued,
                                                         std::string_view known_owner = {});

  // --- Report outbox (connection/outbox.cc) -----------------------------------------------------

  // Queues one report (`payload_json`: the compact JSON object) for `route` with its chain
  // evidence, stamped with the current reporting owner. Refusals are logged and, except for a
  // missing key, kept in reporting_error; while not connected, latched or in a credential
  // transition the report is dropped without a trace. Takes `mu`.
  void queueReportWithEvidence(std::string_view route, std::string_view payload_json,
                               std::optional<ChainEvidence> evidence = std::nullopt);
  // One sending pass of the work pass: at most 20 reports, one at a time, each outcome persisted
  // before the next. Takes `mu` in short sections, never across a send or the pause.
  void flush(const base::Context& ctx, const config::Config& config);
  // Removes the reports of `owner` that cannot be sent unchanged (outbox and pending delivery
  // reports); ok is false only when the removal could not be written. Takes `mu`.
  struct DiscardResult {
    bool ok = true;
    bool discarded = false;
  };
  DiscardResult discardUnsendableStoredReports(std::string_view owner);
  // Removes the reports of `owner` that failed 24 times or are over 14 days old; false only when
  // the removal could not be written. Takes `mu`.
  bool discardExhaustedReports(std::string_view owner);
  // Moves one delivery's pending report into the outbox, unless the outbox is full. Takes `mu`.
  void promoteDeliveryReport();

  // --- Configuration lock, branding and heartbeat (connection/config_lock.cc, branding.cc,
  //     heartbeat.cc, managed_status.cc) ---------------------------------------------------------

  // The configuration-lock state, read from config.lock again unless a reading of this run is
  // younger than `max_age` (0: always read). A change from the previous reading pulls the
  // heartbeat to at most 30 s ahead and records one activity event. Never fails: problems are in
  // the state's error. Takes `mu` for the cache only; the file is read without it.
  configlock::State configLockState(base::Duration max_age);
  // Queues, once per assignment revision and service run, the report that an assignment waiting
  // for approval is blocked by the lock, and the ordinary report once the lock is off again.
  // True when a record changed (the caller saves the assignment cache). Caller holds `mu`.
  bool syncAssignmentLockReportsLocked(std::vector<assignments::AssignmentRecord>& records, bool locked,
                                       base::Time now);
  // The main-loop step of branding: tries `work` (returns when it is held) and refreshes when due.
  void maybeBranding(const base::Context& ctx);
  // One branding refresh: the periodic one (`manual` false) when its gates are open, or the
  // operator's. Returns how long the manual gate stays closed when it refused, else 0. The caller
  // holds `work`, not `mu`.
  base::Duration refreshBranding(const base::Context& ctx, bool manual,
                                 const config::Config& config);
  // `branding.refresh`. Tries `work` and holds it to the end.
  ipc::Response refreshBrandingNow(const base::Context& ctx, const ipc::Request& request);
  // The main-loop step of the heartbeat: tries `work` (returns when it is held) and sends one
  // when due.
  void maybeHeartbeat(const base::Context& ctx);
  // One heartbeat exchange and its reactions, when due and allowed. The caller holds `work`, not
  // `mu`; `mu` is never held across the exchange.
  void heartbeat(const base::Context& ctx, const config::Config& config);
  // Why the heartbeat's private CA fields disagree with the cached private CA status; empty when
  // they do not. Caller holds `mu`.
  std::string privateCASignalDisagreesLocked(const config::Config& config,
                                             const cloud::HeartbeatResponse& answer);
  // Why the heartbeat's assignment fields ask for an assignment poll; empty when they do not.
  // Clears the acknowledged capability digest when the platform lost the report. Caller holds
  // `mu`.
  std::string assignmentSignalLocked(std::string_view capabilities_digest,
                                     const config::Config& config,
                                     const cloud::HeartbeatResponse& answer);
  // The managed-certificate block of the heartbeat, at most 500 records by certificate ID with
  // its digest. Reads the issuance states without `mu`; takes it only to copy the delivery
  // records and the deferrals.
  struct ManagedCertificatesBlock {
    std::vector<cloud::ManagedCertificateStatus> Items;
    bool Complete = true;
    std::string Digest;
  };
  ManagedCertificatesBlock managedCertificates(const config::Config& config);

  // --- Local commands ----------------------------------------------------------------------------

  // The service's command handler: answers one local command (dispatch.cc). The caller has been
  // identified and authorised; the context carries it and the handler's deadline. Never fails
  // otherwise than with an answer whose `ok` is false. Wipes the request's payload before it
  // returns. Safe to call from many request threads at once; takes neither `work` nor `mu` on
  // entry.
  ipc::Response Handle(const base::Context& ctx, ipc::Request request);

  // The command server's audit hook: logs refused requests (at most 5 a second per account, then
  // how many were left out), and answered requests of commands that need an administrator, with
  // the agent's logger. Called on the request thread after the answer was built; touches nothing
  // but the logger and the limit of refusal records.
  void AuditCaller(const ipc::Caller& caller, const ipc::Request& request,
                   const ipc::Response& response);
  // Writes the left-out counts of refusal intervals that ended, so the count of a flood that
  // stopped is not held back until the same account is refused again. Called each loop cycle.
  void flushRefusalAudit();

  // The status document as JSON text, as the `status` answer carries it (status.cc). Never
  // fails: unreadable parts show as values. Takes `mu`, never `work`; the caller must hold
  // neither.
  std::string StatusText();
  // The same document read back as a value.
  base::json::Value Status();

  // --- Local scan (scans/) -----------------------------------------------------------------------

  // One full discovery run: every source, each certificate reported unless the ignore policy
  // holds it back, the inventory replaced. Caller holds `work`, not `mu`.
  base::Status scan(const base::Context& ctx, const config::Config& config);
  // The platform-leased endpoint checks alone, when enabled and a platform is configured.
  // Caller holds `work`, not `mu`.
  base::Status scanManaged(const base::Context& ctx, const config::Config& config);
  // Reports the observation's certificate (setting `report_skipped_by_policy`) and turns the
  // observation into its stored form. Takes `mu` through what it calls.
  void queueLocalObservation(Observation& observation, std::string_view computer_name,
                             std::string_view host, int port, std::string_view notes);
  // The certificates of LocalMachine\My issued from the platform's active AD CS templates,
  // reported and logged; the rows gathered with the error that ended the read, if any. Called
  // without `mu`.
  discovery::StoreRows scanAdcsTemplates(const base::Context& ctx, std::string_view host,
                                         const config::Config& config);

  // `session.info`: the context's caller, its role and the administrator commands.
  ipc::Response sessionInfo(const base::Context& ctx);
  // `iis.sites`: the machine's IIS sites through `listIISSites`, kept for kIISCacheLifetime. Takes
  // only the cache's lock.
  ipc::Response iisSites(const base::Context& ctx);

  // `acme.reset-order` (reset_order.cc): abandons a certificate's order in progress, uncertain or
  // failed. Tries `work` (held to the end) and takes `mu` only for short sections.
  ipc::Response resetOrder(const CommandCall& call);
  // `workflow.delete` (workflow_delete.cc): removes a certificate lifecycle with what only it
  // uses and every piece of agent-owned data that belongs to it. Tries `work`, then takes `mu`;
  // both are held to the end.
  ipc::Response deleteWorkflow(const CommandCall& call);

  // --- Fields ------------------------------------------------------------------------------------

  std::unique_ptr<safeio::Store> Files;   // the agent data directory
  std::optional<secrets::Store> Secrets;  // over Files
  cloud::Client Cloud;                    // built with the agent version, observed by
                                          // platformRequesting and platformAnswered
  base::log::Logger Log;                  // replaced by the service host after Open
  std::unique_ptr<safeio::Journal> Journal;
  std::string Version;
  Neighbours neighbours;
  base::Clock* clock = &base::SystemClock();
  std::string hostName;  // empty when the host would not tell
  // The CRL reader of the CRL pass and crl.revoked; built by Open, shared by both.
  std::unique_ptr<crl::Reader> CRL;

  // Held for long work. Lock order: work before mu; never wait for work while holding mu.
  std::mutex work;
  // Guards cfg, state and the per-feature fields below. Taken after work, never before.
  StateMutex mu;

  Signals signals;                      // wake and updateWake
  std::optional<platform::File> lease;  // the locked service.lock

  // Feature memory, each record owned by the feature its type names (core/components.h).
  // Guarded by mu unless the record says otherwise.
  JobRun jobRun;
  ApprovalTracking approval;
  RenewalMemory renewal;
  renewalRequestState renewals;
  CredentialTracking credential;
  ConfigLockCache configLockCache;
  PersistenceRecord persistence;
  ReportingSupport reporting;
  BrandingStatus branding;
  BrandingTimers brandingTimers;
  HeartbeatMemory heartbeatMemory;
  // The private CA offer, its manual-probe gate and the root trust reading; platform
  // provisioning keeps them.
  PrivateCAMemory privateCA;
  // The organization ACME account cache with its gates; platform provisioning keeps it.
  PlatformAccountsMemory platformAccounts;
  // Installations held back until a deployment window opens, by certificate ID; certificate
  // delivery keeps them.
  std::map<std::string, DeploymentDeferral> deploymentDeferrals;
  // The dashboard assignment cache, the dismissed list and the assignment schedule's memory;
  // dashboard assignments keep them, and every change of the cache is saved while `mu` is held.
  AssignmentsMemory dashboardAssignments;
  ScanSettings scans;
  LocalCommandSupport localCommands;

  // Replacements of the document writes; unset in the service, set by tests of failed writes.
  WriteHook stateWrite;
  WriteHook configWrite;
  WriteHook deferralsWrite;  // "deployment-deferrals.json"

  // The steps of the work pass that other features provide (core/work_steps.h). Required: Open
  // wires every one and refuses to start without it; tests replace single steps.
  WorkSteps steps;

  // A const view of the live configuration and state. The caller holds `mu` for as long as it
  // uses the view; changes go through changeStateLocked (state) and applyConfigLocked (cfg).
  const config::Config& configLocked() const { return cfg; }
  const State& stateLocked() const { return state; }

 private:
  friend class AgentTestAccess;  // agent_test_access.h

  config::Config cfg;  // guarded by mu; replaced whole on every accepted change
  State state;         // guarded by mu

  // Parts of certificate (certificate_operation.cc).
  base::Status certificateSteps(const base::Context& ctx, std::string_view id,
                                std::string_view command, bool operator_run,
                                const config::Config& config, bool& reportable,
                                bool& outcome_reported, std::string& run_id);
  base::Status issue(const base::Context& ctx, const config::Config& config,
                     const config::Certificate& certificate, const config::Account* account,
                     IssueRequest request, bool& reportable, bool& outcome_reported,
                     std::string& run_id);
  base::Status prepareKeystoreRequest(const base::Context& ctx, const config::Config& config,
                                      const config::Certificate& certificate,
                                      IssueRequest& request);
  base::Status retryInstallation(const base::Context& ctx, const config::Config& config,
                                 const config::Certificate& certificate, bool& outcome_reported,
                                 std::string& run_id);
  // The refusal of reporting-run work while the latch is set or a transition is unfinished.
  // Caller holds `mu`.
  base::Status reportingRunRefusalLocked();
  // finishReportingRun, or with `delivery` reportingRunForDelivery; a non-empty `known_owner`
  // stands for reportingOwner(config).
  base::Result<ReportingBinding> bindReportingRun(std::string_view certificate_id,
                                                  const config::Config& config,
                                                  const IssuanceState& issued, bool delivery,
                                                  std::string_view known_owner = {});
  // The body of an "internal-certs" report checked against `policy` and re-packed with its
  // chain, or the report removed (ignored or unverifiable) and the next one due, or the pass
  // ended by a failed write.
  struct InternalReportBody {
    enum Next { kSend, kNextReport, kStop } next = kSend;
    base::json::Value body{};
  };
  InternalReportBody internalReportBody(const Report& report, const IgnoredPolicy& policy,
                                        size_t index);
  // Records the outcome of sending the outbox report at `index`; false when the state write
  // failed (everything was put back).
  bool recordReportOutcome(const Report& report, size_t index, const base::Status& sent,
                           ReportOutcome outcome, bool& discard_mark, bool& unsupported_logged);
  // Queues one report; a refusal is logged, never fails the operation.
  void queueReport(std::string_view route, std::string_view payload);

  friend base::Result<std::unique_ptr<Agent>> Open(std::string_view, std::string, base::log::Logger,
                                                   OpenOptions);
  Agent() = default;

  // config.json as last read by Open or written by saveConfig: the document an upgrade backs up,
  // and what a failed write must have left for the write to count as not done. Guarded by mu
  // once Open has returned.
  std::string lastConfigBytes;

  // Steps of Open after the lock is taken; an error leaves closing to Open.
  base::Status build(OpenOptions& options);
  base::Status loadConfig(std::string& assignment_notice);
  base::Status upgradeWorkflows();
  // Removes an upgrade's backup after the upgraded configuration could not be written, unless
  // config.json no longer holds `original`; returns `failure`.
  base::Status dropBackup(const std::string& backup, std::string_view original,
                          base::Status failure);
  base::Status loadState();
  // What bounding the stored inventory left out goes to `inventory_cut`, for build to announce.
  base::Status repairState(InventoryCut& inventory_cut);

  // Waits for a tick, a signal or the end of `ctx`; see run.cc.
  enum class Woken { kTick, kWake, kUpdate, kDone };
  Woken waitForCycle(const base::Context& ctx, base::Time& next_tick, bool& install);

  // Parts of the work pass (work_pass.cc); a false return ends the pass.
  bool runJob(const base::Context& ctx, const config::Config& config, const Job& job);
  bool storeUnsavedJobResult(const base::Context& ctx, const config::Config& config);
  enum class Stored { kYes, kNo, kGone };
  Stored storeJobResult(const UnsavedJobResult& result, Job& stored);
  bool jobFollowUps(const base::Context& ctx, const config::Config& config, const Job& job,
                    const base::Status& outcome, bool stored);
  // The periodic work of the pass, due by the times the pass found before its job.
  void periodicWork(const base::Context& ctx, const config::Config& config, const State& due);
  // Stores the next and the last run of one periodic task by the rule of changeStateLocked.
  template <base::Time State::*Next, base::Time State::*Last>
  base::Status setScheduleLocked(base::Time next_value, base::Time last_value) {
    return changeStateLocked<Next, Last>([&](State& live) {
      live.*Next = next_value;
      live.*Last = last_value;
    });
  }
};

// Builds the Agent from the data directory at `dir`. On any error every resource already taken
// is released and no Agent is returned.
base::Result<std::unique_ptr<Agent>> Open(std::string_view dir, std::string version,
                                          base::log::Logger log, OpenOptions options = {});

}  // namespace corvane::agent
