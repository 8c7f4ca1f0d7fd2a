// The seams through which the Agent reaches the subsystems around it: one abstract class per
// neighbour, handed to Open in Neighbours. Open builds the service's implementation of every seam
// left empty. The seams have no default operations: each implementation provides every one, so a
// subsystem missing from the service fails to compile rather than answering its users with a
// stand-in. Tests hand Open their fakes (agent/core/seam_stubs_test_util.h).
//
// Ownership and threading: the Agent owns its neighbours for its whole life. Loading calls
// (Start, Load*Cache*, Cleanup, SetStagingDirectory) run once inside Open, before the Agent is
// shared. The periodic calls (Maybe*, RunUpdate) run on the main loop's thread only; each is
// given the Agent and must follow its lock discipline (`work` before `mu`; never call an
// operation that takes `mu` while holding it). Operations reached from command handlers
// (deliverWith, Load, Validate) may run on any thread and must be safe to call concurrently.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "acmeengine/renewal_info.h"
#include "acmeengine/state.h"
#include "agent/core/records.h"
#include "assignments/records.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json/value.h"
#include "base/log.h"
#include "base/secret_buffer.h"
#include "base/time.h"
#include "certificates/facts.h"
#include "cloud/acme_accounts.h"
#include "cloud/enrollment.h"
#include "config/config.h"
#include "deploy/worker.h"
#include "ipc/message.h"
#include "serverdetect/result.h"
#include "workflow/result.h"
#include "workflow/run_inputs.h"

namespace corvane::acmeengine {
class PrivateCAIssuer;
}
namespace corvane::dns01 {
struct DNSLookup;
}
namespace corvane::cloud {
struct Client;
}
namespace corvane::safeio {
class Store;
}
namespace corvane::secrets {
class Reader;
class Store;
}

namespace corvane::agent {

class Agent;

// What the service reads of one certificate's issuance state.
struct IssuanceState {
  std::string id;
  std::string run_id;
  std::string generation;
  std::string phase;         // "configured" for a certificate never issued
  std::string issuer;        // "private-ca" for private CA issuance
  bool facts = false;        // whether a leaf was issued
  std::string thumbprint{};  // the leaf's SHA-1, upper-case hex; empty without facts
  // The leaf's facts, for the texts that describe it; present exactly when `facts` is true.
  std::optional<certificates::Facts> leaf{};
};

// A renewal-information refresh with its error; the result is meaningful also on failure (it
// then holds the state as last read).
struct RenewalInfoRefresh {
  acmeengine::RenewalInfoResult result;
  base::Status status;
};

// Receives one progress notice of an issuance: its event type and message. May be called from
// any thread.
using IssuanceProgress = std::function<void(std::string_view type, std::string_view message)>;

// The appliance run context of one workflow (remoteRun of platform provisioning): the engine's
// RemoteContext for one run. The core only hands it from provisioning to the workflow engine.
struct RemoteRunContext {
  std::shared_ptr<const workflow::RemoteContext> context;
};

// Reads one secret a workflow declares, by its name.
using WorkflowSecretReader = std::function<base::Result<base::SecretBuffer>(std::string_view name)>;

// What one workflow run is given.
struct WorkflowRunOptions {
  bool dry_run = false;
  WorkflowSecretReader secrets;
  std::shared_ptr<const RemoteRunContext> remote;
  // Laid over the workflow's own variables (delivery passes {"renewal_id": id}).
  std::optional<workflow::Map> variables;
  // The issued certificate the run delivers; none outside delivery.
  std::shared_ptr<const workflow::Artifact> artifact;
  // Receives the run's progress reports on the running thread.
  workflow::LogFunc log;
};

// What one issuance asks of the engine.
struct IssueRequest {
  bool Renew = false;
  bool ForceRenew = false;
  bool ReplaceRevoked = false;
  bool Manual = false;  // an operator's job: the attempt limit and retry time do not hold it
  // DER request of a key kept in a Java keystore, with its reference "jks:<plan>:<output>".
  std::vector<uint8_t> CSR;
  std::string ExternalKeyRef;
  IssuanceProgress Progress;
};

// An issuance state with the error of the call that produced it; the state is meaningful also on
// failure (as far as it was read or changed).
struct IssuanceOutcome {
  IssuanceState state;
  base::Status status;
};

// What the issuance engine and its DNS-01 provider are built with.
struct IssuanceSetup {
  safeio::Store* files = nullptr;           // the data directory
  const secrets::Store* secrets = nullptr;  // over `files`
  const cloud::Client* cloud = nullptr;     // the agent's platform client
  base::Clock* clock = nullptr;             // the agent's clock
  std::string version;                      // the agent version
  std::vector<config::Delegation> delegations;
  base::log::Logger log;
};

// The certificate issuance engine and its DNS-01 record presenter.
class Issuance {
 public:
  virtual ~Issuance() = default;
  // Builds the engine and the provider; once, from Open.
  virtual base::Status Start(const IssuanceSetup& setup) = 0;
  // Makes `log` the logger of the engine and its DNS-01 provider. Called from Open and by the
  // service host once its logger exists, before work starts.
  virtual void SetLogger(const base::log::Logger& log) = 0;
  // The certificate's issuance state; a certificate never issued gives phase "configured".
  virtual base::Result<IssuanceState> Load(std::string_view certificate_id) = 0;
  // Removes every journalled DNS-01 record whose domain is not in `active`.
  virtual base::Status RecoverExcept(const base::Context& ctx,
                                     const std::set<std::string>& active) = 0;

  // --- Renewal planning and renewal information ----------------------------------------------

  // The whole issuance state, as Load reads it; the planner and the renewal pass need its times.
  virtual base::Result<acmeengine::State> LoadFull(std::string_view certificate_id) = 0;
  // LoadFull without a copy, for readers of every certificate's state (`status`); by default
  // LoadFull's state.
  virtual base::Result<std::shared_ptr<const acmeengine::State>> LoadShared(
      std::string_view certificate_id);
  // The stored renewal-information record of the state's issued leaf, or none. Takes no lock.
  virtual std::optional<acmeengine::RenewalInfo> CurrentRenewalInfo(
      const acmeengine::State& state) = 0;
  // One renewal-information refresh: automatic (`manual` false) on the renewal pass, or the
  // operator's check. Only tries the engine lock; queries the CA with no lock held.
  virtual RenewalInfoRefresh RefreshRenewalInfo(const base::Context& ctx, bool manual,
                                                const config::Certificate& certificate,
                                                const config::Account& account) = 0;
  // The certificate operations (engine.h of the issuance engine). Called on the main loop's
  // thread under `work`; the engine serialises them with its own lock.
  virtual IssuanceOutcome BeginAttempt(std::string_view certificate_id) = 0;
  virtual IssuanceOutcome Issue(const base::Context& ctx, const config::Certificate& certificate,
                                const config::Account& account, const IssueRequest& request) = 0;
  virtual IssuanceOutcome IssuePrivateCA(const base::Context& ctx,
                                         const config::Certificate& certificate,
                                         acmeengine::PrivateCAIssuer& issuer,
                                         const IssueRequest& request) = 0;
  virtual base::Status Revoke(const base::Context& ctx, const config::Certificate& certificate,
                              const config::Account& account) = 0;
  // Makes `progress` the DNS-01 provider's progress callback and returns the function that puts
  // the previous one back; an empty function when there is no provider. Issuances never overlap,
  // which is what makes replacing a shared callback safe.
  virtual std::function<void()> InstallDNSProgress(IssuanceProgress progress) = 0;

  // --- Order reset and lifecycle deletion ------------------------------------------------------

  // Abandons the order in flight of the certificate (engine.h of the issuance engine): back to
  // its kept previous generation, else to "configured". The state after the reset, or the
  // engine's refusal. Holds the engine lock.
  virtual base::Result<acmeengine::State> ResetOrder(std::string_view certificate_id) = 0;
  // Drops the certificate's stored renewal information; errors are ignored.
  virtual void ForgetRenewalInfo(std::string_view certificate_id) = 0;
  // Under the engine lock: the state with a run identifier, assigned and saved when it had none.
  virtual base::Result<acmeengine::State> EnsureRunID(std::string_view certificate_id) = 0;
  // Drops the superseded key and certificate file of an issued state; true when one was dropped.
  virtual base::Result<bool> DiscardSuperseded(std::string_view certificate_id) = 0;
  // Refuses the removal of delegations that still have a challenge value waiting for clean-up.
  // Takes the DNS-01 provider's lock; the caller holds the agent's `work`.
  virtual base::Status CheckDelegationRemoval(
      const std::vector<config::Delegation>& delegations) = 0;
  // Replaces the DNS-01 provider's delegation list (after an accepted configuration change); safe
  // against the provider's concurrent readers. Does nothing when there is no provider.
  virtual void SetDelegations(std::vector<config::Delegation> delegations) = 0;
  // Points the DNS-01 provider's CNAME and propagation checks at the lookup `make` builds; builds
  // nothing when there is no provider. Once, after Open and before Run.
  virtual void UseDNSLookup(const std::function<dns01::DNSLookup()>& make) = 0;
};

// What one installation plan's deployment did.
struct DeploymentResult {
  std::string phase;  // "stored" or "installed" ("staged" for a legacy plan)
  std::string directory;
  std::vector<std::string> files;
};

// Local deployment.
class Deployment {
 public:
  virtual ~Deployment() = default;
  // Deploys `generation` (`chain` PEM leaf first, `key` unencrypted PEM) by the plan `target`,
  // reading output passwords from `secrets`. A failed installation program's error carries its
  // HookError payload (deploy/installation.h). Runs on the delivery pass's thread.
  virtual base::Result<DeploymentResult> Apply(const base::Context& ctx,
                                               const config::Deployment& target,
                                               std::string_view generation, std::string_view chain,
                                               std::string_view key,
                                               const std::vector<std::string>& domains,
                                               const secrets::Reader& secrets) = 0;
  // Deploys a generation whose key lives in the plan's Java keystore, opened with `password`.
  virtual base::Result<DeploymentResult> ApplyJKS(const base::Context& ctx,
                                                  const config::Deployment& target,
                                                  std::string_view generation,
                                                  std::string_view chain,
                                                  const base::SecretBuffer& password) = 0;
  // The directory in which deployments stage files.
  virtual void SetStagingDirectory(const std::string& path) = 0;
  // Prepares the key inside the Java keystore of `output` and returns its DER certificate
  // request. `password` is the keystore's; the caller wipes it.
  virtual base::Result<std::vector<uint8_t>> PrepareJKSCSR(const base::Context& ctx,
                                                           const config::Output& output,
                                                           const base::SecretBuffer& password,
                                                           const std::vector<std::string>& names,
                                                           std::string_view key_type,
                                                           std::string_view common_name) = 0;
  // Deletes certificate `previous` from Windows store `store` ("My" or "WebHosting") while
  // keeping `current`; errCertificateInUse when a consumer still uses `previous` or it cannot
  // be inspected. Runs on the work pass's thread.
  virtual base::Status CleanupWindowsStore(const base::Context& ctx, std::string_view store,
                                           std::string_view current, std::string_view previous) = 0;
  // The certificate-using servers of this machine (the deployment worker's "servers" action).
  virtual base::Result<serverdetect::Result> DetectServers(const base::Context& ctx) = 0;
};

inline const base::Error& errCertificateInUse = deploy::ErrCertificateInUse;

// The workflow engine.
class Workflows {
 public:
  virtual ~Workflows() = default;
  // Brings a stored workflow up to the current template versions (store clean-up, first
  // issuance, IIS binding, in this order, all three every time); true when it changed.
  virtual bool Upgrade(config::Workflow& workflow) = 0;
  // Validation without resolving variable references.
  virtual base::Status Validate(const config::Workflow& workflow) = 0;
  // Validation as for saving: whole-value references to the workflow's own variables resolved
  // before each action checks its inputs. An engine that resolves nothing validates as Validate.
  virtual base::Status ValidateForSave(const config::Workflow& workflow);
  // Scrubs the process output of a stored run; true when it changed.
  virtual bool RedactProcessOutputs(workflow::Result& result) = 0;
  // Makes `log` the logger of the engine's runs. Called from Open and by the service host once
  // its logger exists, before work starts.
  virtual void SetLogger(const base::log::Logger& log) = 0;

  // --- The catalogue and the checks of the workflow commands -----------------------------------

  // Every registered action kind as its ActionDefinition document, sorted by type, then version.
  virtual base::Result<std::vector<base::json::Value>> Definitions() = 0;
  // A fresh copy of the built-in template catalogue, each template as its document.
  virtual base::Result<std::vector<base::json::Value>> Catalog() = 0;
  // Validates, then runs the workflow's steps (their preflight in a dry run). The run's result;
  // an error only when the engine could not run it at all.
  virtual base::Result<workflow::Result> Run(const base::Context& ctx,
                                             const config::Workflow& workflow,
                                             const WorkflowRunOptions& options) = 0;
};

struct DeliveryOptions {
  bool operator_run = false;  // an operator's job: the deployment windows do not hold it back
  // The reporting owner of the pass's configuration, read by a caller that holds `work` across
  // many passes (the key cannot change meanwhile: every credential change takes `work`); empty:
  // the pass reads the stored key itself.
  std::string reporting_owner{};
};

// Certificate delivery.
class Deliveries {
 public:
  virtual ~Deliveries() = default;
  // Installs the issued generation at the certificate's targets or runs its workflow.
  virtual base::Status deliverWith(Agent& agent, const base::Context& ctx,
                                   const config::Config& config,
                                   const config::Certificate& certificate,
                                   const IssuanceState& state, DeliveryOptions options) = 0;
  // Reads the deferred installations; a missing or bad file leaves none.
  virtual void loadDeploymentDeferrals(Agent& agent) = 0;
  // Drops the deferrals of certificates no longer configured; the renewal planning calls it.
  // Caller holds `mu`.
  virtual void pruneDeploymentDeferralsLocked(Agent& agent, const config::Config& config) = 0;
  // Creates the passwords delivery will need for this certificate's outputs that have none.
  virtual base::Status ensureDeploymentSecrets(Agent& agent, const config::Config& config,
                                               const config::Certificate& certificate) = 0;
  // The local command "servers.detect"; may be called from several command tasks at once,
  // without `work` or `mu`.
  virtual ipc::Response serversDetect(Agent& agent, const base::Context& ctx,
                                      const ipc::Request& request) = 0;
};

// Platform connection and reporting.
class Reporting {
 public:
  virtual ~Reporting() = default;
  // Refreshes the cached configuration-lock state when it is older than `max_age`.
  virtual void configLockState(Agent& agent, base::Duration max_age) = 0;
  virtual void maybeBranding(Agent& agent, const base::Context& ctx) = 0;
  virtual void maybeHeartbeat(Agent& agent, const base::Context& ctx) = 0;
  // Loads the ignored-certificate policy's fingerprints into the state at start; an error stops
  // the start-up.
  virtual base::Status loadIgnoredPolicy(Agent& agent) = 0;
  // Records at most once an hour that platform work is paused because the credential for
  // `api_base` cannot be read. Called without `mu`.
  virtual void noteCredentialUnreadable(Agent& agent, std::string_view api_base) = 0;
  // While a rejection of the credential is recorded, checks the key again (at most every 15
  // minutes) and clears the rejection when it validates.
  virtual bool revalidateCredential(Agent& agent, const base::Context& ctx,
                                    const config::Config& config) = 0;
  // Fetches the ignored-certificate policy when due; keeps the last valid one on failure.
  virtual void refreshIgnoredPolicy(Agent& agent, const base::Context& ctx,
                                    const config::Config& config) = 0;
  // Sends the due reports of the outbox and records their outcome.
  virtual void flush(Agent& agent, const base::Context& ctx, const config::Config& config) = 0;

  // The reporting identity of one certificate attempt.
  struct ReportingAttempt {
    bool reportable = false;
    std::string owner;  // "legacy-unowned" for legacy state without a trustworthy owner
  };
  virtual base::Result<ReportingAttempt> prepareReportingRun(Agent& agent,
                                                             std::string_view certificate_id) = 0;
  // Binds the attempt's run to the issuance state; answers whether it stays reportable.
  virtual base::Result<bool> finishReportingRun(Agent& agent, std::string_view certificate_id,
                                                const config::Config& config,
                                                const IssuanceState& state) = 0;
  // Queues one report (a compact JSON object) for `route` in the outbox, with the evidence of
  // the certificate chain it carries: only a producer that observed the chain it reports has
  // evidence to give; the others pass none.
  virtual base::Status queueReportWithEvidence(Agent& agent, std::string_view route,
                                               std::string_view payload,
                                               const std::optional<ChainEvidence>& evidence) = 0;
  // Reports one discovered certificate (its facts and the chain captured with it, leaf first) as
  // an internal-certificate report; true when the ignored-certificate policy held it back. Takes
  // `mu` itself.
  virtual bool queueInternalCertificate(Agent& agent, std::string_view computer_name,
                                        std::string_view host, int port, std::string_view notes,
                                        const certificates::Facts& facts,
                                        const std::vector<std::vector<uint8_t>>& chain_der) = 0;
};

// The root trust reading of the offered private CAs as the heartbeat carries it: the items, whether
// every offered CA was read, the reading's digest and whether this heartbeat should send it.
struct PrivateCATrustForHeartbeat {
  std::vector<cloud::PrivateCATrust> items{};
  bool complete = false;
  std::string digest{};
  bool send = false;
};

// One DNS-01 delegation an approved assignment adds: the delegation to configure and whether
// this approval fetched and stored its credential (false when a credential already on the device,
// or one fetched for an earlier entry of the same proposal, serves).
struct platformDelegation {
  config::Delegation Delegation{};
  bool Stored = false;
};

// Platform provisioning and private CA management.
class Provisioning {
 public:
  virtual ~Provisioning() = default;
  // The private CA and platform ACME account caches; missing or bad files are ignored.
  virtual void loadCaches(Agent& agent) = 0;
  // Probes the platform's private CA offer when due and follows CA rotations.
  virtual void maybeProbePrivateCA(Agent& agent, const base::Context& ctx,
                                   const config::Config& config) = 0;
  // Makes the private CA probe due at once (after approval). Caller holds `mu`.
  virtual void makeProbeDueLocked(Agent&) = 0;
  // Whether an operator accepted moving certificate `certificate_id` from private CA `from_ca` to
  // `to_ca` (the accepted-rotation journal). Caller holds `mu`.
  virtual bool rotationAcceptedLocked(Agent&, std::string_view /*certificate_id*/,
                                      std::string_view /*from_ca*/, std::string_view /*to_ca*/) = 0;
  // The private CA issuer adapter over the agent and `config`; never null.
  virtual std::unique_ptr<acmeengine::PrivateCAIssuer> privateCAIssuer(
      Agent& agent, const config::Config& config) = 0;
  // Forget what the platform connection provided: the private CA cache with its manual-refresh
  // time, and the organization ACME account cache with its files. Caller holds `mu`.
  virtual void resetPrivateCALocked(Agent&) = 0;
  virtual void resetPlatformAccountsLocked(Agent&) = 0;
  // The appliance run context of `workflow` over `config`; none when the workflow has no
  // appliance step. Takes `mu` itself.
  virtual std::shared_ptr<const RemoteRunContext> remoteRun(Agent& agent,
                                                            const config::Config& config,
                                                            const config::Workflow& workflow) = 0;
  // The status blocks of the feature. Refreshes the trust status of the offered roots when it
  // is older than 60 s; called without `mu`.
  virtual void refreshPrivateCATrust(Agent&) = 0;
  // Before each heartbeat: reads the root trust of the offered CAs and decides whether the
  // heartbeat carries it (changed, a day old, or the record of the last sending implausible).
  // Takes `mu` itself.
  virtual PrivateCATrustForHeartbeat privateCATrustForHeartbeat(Agent&, const config::Config&,
                                                                base::Time /*now*/) = 0;
  // After the platform accepted a heartbeat that carried the reading with `digest`. Caller holds
  // `mu`.
  virtual void notePrivateCATrustSentLocked(Agent&, std::string_view /*digest*/,
                                            base::Time /*now*/) = 0;
  // The "private_ca", "platform_acme_accounts" and "remote_credentials" blocks of the status
  // document. Caller holds `mu`.
  virtual base::json::Value privateCAStatusLocked(Agent&) = 0;
  virtual base::json::Value platformAccountsStatusLocked(Agent&) = 0;
  virtual base::json::Value remoteCredentialsStatus(Agent&) = 0;

  // --- What the heartbeat reads and reports -------------------------------------------------

  // The cached private CA status for `config` ("unknown" when the cache is not bound to the
  // current connection) and the number of cached CAs whose status is "active". Caller holds `mu`.
  struct PrivateCASummary {
    std::string status = "unknown";
    int64_t active = 0;
  };
  virtual PrivateCASummary privateCASummaryLocked(Agent&, const config::Config&) = 0;
  // Why the heartbeat's organization ACME account digest asks for an account sync; empty when it
  // does not. Caller holds `mu`.
  virtual std::string platformAccountsSignalLocked(Agent&, const config::Config&,
                                                   const cloud::HeartbeatResponse&) = 0;
  // Makes the organization ACME account sync due at once. Caller holds `mu`.
  virtual void makeAccountSyncDueLocked(Agent&) = 0;

  // --- Organization ACME accounts and DNS-01 delegations for dashboard assignments ------------

  // Reads and applies the organization's ACME accounts when a sync is due. Called from the
  // assignment cycle of the main loop with `work` held and `mu` not held.
  virtual void maybeSyncPlatformAccounts(Agent&, const base::Context&, const config::Config&) = 0;
  // One reading of the list into the cache (a manual assignment refresh). Takes `mu` itself.
  virtual base::Result<std::vector<cloud::PlatformACMEAccount>> fetchPlatformAccounts(
      Agent& agent, const base::Context& ctx, const config::Config& config) = 0;
  // One reading, applied to the configuration when the local policy consents (an automatic
  // assignment poll). Caller holds `work`, not `mu`.
  virtual void syncPlatformAccounts(Agent&, const base::Context&, const config::Config&) = 0;
  // Whether the account offer for `config` is not settled yet, so that judging a proposal that
  // needs an organization account waits. Caller holds `mu`.
  virtual bool platformAccountsTransientLocked(Agent&, const config::Config&) = 0;
  // `config` with the cached organization accounts it lacks appended, for judging proposals.
  // Caller holds `mu`.
  virtual config::Config platformAccountsViewLocked(Agent&, const config::Config& config) = 0;
  // Whether the assignment poll should read the account list now: a listed proposal names an
  // organization account the view lacks and no on-demand reading happened in the last 60 s.
  // Takes `mu` itself.
  virtual bool assignmentsNeedPlatformAccounts(Agent&, base::Time /*now*/, const config::Config&,
                                               const std::vector<assignments::Assignment>&) = 0;
  // The organization account `account_id` for an approved assignment, its EAB key stored. On
  // failure `unavailable` tells whether the approval may be retried later. Takes `mu` itself.
  struct AccountForApproval {
    config::Account account{};
    bool unavailable = false;
    base::Status status{};
  };
  virtual AccountForApproval platformAccountForApproval(Agent& agent, const base::Context& ctx,
                                                        const config::Config& config,
                                                        std::string_view account_id) = 0;
  // The DNS-01 delegations an approved assignment needs, their credentials fetched, proven and
  // stored; on failure nothing is kept and `unavailable` tells whether the approval may be
  // retried later. Takes `mu` only briefly, never across a platform request.
  struct DelegationsForApproval {
    std::vector<platformDelegation> added{};
    bool unavailable = false;
    base::Status status{};
  };
  virtual DelegationsForApproval platformDelegationsForApproval(
      Agent& agent, const base::Context& ctx, const config::Config& config,
      const assignments::Assignment& assignment,
      const std::vector<assignments::DNSDelegationRef>& refs) = 0;
  // Removes the credentials stored for `added` that no configured delegation uses (the approval
  // did not save its configuration). Takes `mu` itself.
  virtual void forgetUnsavedDelegationSecrets(Agent&, const std::vector<platformDelegation>&) = 0;
  // Records the activity event of one delegation added for an assignment. Takes `mu` itself.
  virtual void platformDelegationEvent(Agent&, std::string_view /*assignment_id*/,
                                       const platformDelegation&) = 0;
};

// An organization account a proposal names and `config` lacks: the proposal's account ID when it
// issues from "acme" with an account ID beginning "org-" that no configured account has; else
// empty.
std::string missingPlatformAccount(const assignments::Assignment& proposal,
                                   const config::Config& config);

// One record of the dashboard assignment cache as platform provisioning reads it: the origin of
// the workflow an assignment created.
struct AssignmentOrigin {
  std::string assignment_id;
  int64_t revision = 0;
  std::string organization_id;  // the assignment's organization
  std::string state;            // "applied", "applying", "awaiting_approval", ...
  std::string workflow_id;
};

// What platform provisioning reads of the dashboard assignment cache.
struct AssignmentsView {
  // The cache was filled for this configuration's API base under the current connection's
  // reporting owner; an unbound cache is no origin of anything.
  bool bound = false;
  std::string organization_id;            // the organization of the agent's assignments
  // The digest of the capability document the assignment cycle last built; the heartbeat sends
  // it as "capabilities_sha256".
  std::string capabilities_digest{};
  std::vector<AssignmentOrigin> records;  // in the cache's order
};

// Dashboard assignments.
class Assignments {
 public:
  virtual ~Assignments() = default;
  // The assignment cache and the dismissed assignments; missing or bad files are ignored.
  virtual void loadCaches(Agent& agent) = 0;
  virtual void maybeAssignments(Agent& agent, const base::Context& ctx) = 0;
  // Makes the assignment poll due at once (after approval). Caller holds `mu`.
  virtual void makePollDueLocked(Agent&) = 0;
  // True only for an "acme.issue" job of an applying assignment whose target is unchanged in
  // `config`. Takes `mu`.
  virtual bool assignmentJobCurrent(Agent& agent, const Job& job, const config::Config& config) = 0;
  // Settles the assignment of a finished "acme.issue" job; `failure` is empty on success. Does
  // nothing for a job of no assignment.
  virtual void assignmentJobFinished(Agent& agent, std::string_view failure, const Job& job) = 0;
  // The same with the job's outcome as an error value, so that a refusal for configuration drift
  // is recognised by its sentinel. The job worker calls this one; the default hands the text on.
  virtual void assignmentJobOutcome(Agent& agent, const base::Status& outcome, const Job& job) {
    assignmentJobFinished(agent, outcome ? std::string_view() : outcome.error().message(), job);
  }
  // Forgets the assignment cache and removes its files. Caller holds `mu`.
  virtual void resetAssignmentsLocked(Agent&) = 0;
  // Records the notice that the auto-apply policy was turned off, with its reason. Caller holds
  // `mu`.
  virtual void assignmentPolicyNoticeLocked(Agent&, std::string_view) = 0;
  // The "dashboard_assignments" block of the status document. Caller holds `mu`.
  virtual base::json::Value assignmentsStatusLocked(Agent&, bool /*list_all*/) = 0;
  // The assignment cache for `config`, as platform provisioning reads it. Caller holds `mu`.
  virtual AssignmentsView assignmentsViewLocked(Agent&, const config::Config&) = 0;
  // Drops the cached capability document so that the next assignment cycle builds and sends it
  // again (after the sealing key changed). Caller holds `mu`.
  virtual void forgetCapabilitiesLocked(Agent&) = 0;
  // Clears the digest of the capability document the platform acknowledged, so that the next
  // cycle publishes it again. Caller holds `mu`.
  virtual void clearCapabilitiesAcknowledgedLocked(Agent&) = 0;
  // The assignment cycle's turn of the configuration-lock reports: under `mu`, runs
  // syncAssignmentLockReportsLocked over the cached records and saves the cache when that changed
  // anything. Takes `mu`.
  virtual void syncAssignmentLock(Agent&, bool /*locked*/) = 0;

  // The local commands "assignments.list", "assignments.get", "assignments.approve",
  // "assignments.reject" and "assignments.dismiss", each decoding its own payload; `config` is a
  // fresh copy of the configuration. Called on the pipe server's threads; approve tries `work`,
  // the others take `mu`.
  virtual ipc::Response assignmentsList(Agent& agent, const ipc::Request& request,
                                        const config::Config& config) = 0;
  virtual ipc::Response assignmentsGet(Agent& agent, const ipc::Request& request) = 0;
  // "assignments.refresh": tries `work`.
  virtual ipc::Response assignmentsRefresh(Agent& agent, const base::Context& ctx,
                                           const config::Config& config) = 0;
  virtual ipc::Response assignmentsApprove(Agent& agent, const base::Context& ctx,
                                           const ipc::Request& request,
                                           const config::Config& config) = 0;
  virtual ipc::Response assignmentsReject(Agent& agent, const base::Context& ctx,
                                          const ipc::Request& request) = 0;
  virtual ipc::Response assignmentsDismiss(Agent& agent, const base::Context& ctx,
                                           const ipc::Request& request) = 0;
};

// Self-update.
class Updates {
 public:
  virtual ~Updates() = default;
  // Removes obsolete downloaded installers.
  virtual base::Status Cleanup() = 0;
  virtual void maybeUpdate(Agent& agent, const base::Context& ctx) = 0;
  virtual void maybeUpdateRequest(Agent& agent, const base::Context& ctx) = 0;
  // One update check, installing when `install`; waits for the agent's `work` lock.
  virtual void runUpdate(Agent& agent, const base::Context& ctx, bool install) = 0;
  // Takes the update request of a heartbeat answer: true when it became the pending request (the
  // main loop then decides on it). Caller holds `mu`.
  virtual bool noteUpdateRequestLocked(Agent&, const std::optional<cloud::UpdateRequest>&) = 0;
  // The local commands "update.check" (`install` false) and "update.install": queue one run for
  // the main loop. Take `mu`.
  virtual ipc::Response queueUpdate(Agent& agent, bool install) = 0;
  // The local command "update.enable-auto-install". Tries `work`, then takes `mu`.
  virtual ipc::Response enableAutoInstall(Agent& agent) = 0;
  // Whether this build installs verified updates by itself; the status command shows it. The
  // service behaves as the Windows agent, which does.
  virtual bool autoInstallBuild() const { return true; }
};

// Why a build does not install updates by itself (status detail and request refusals).
inline constexpr std::string_view kAutoInstallUnavailable =
    "Automatic installation on Linux is not available in this release; install updates with "
    "`corvane update install` or your package manager.";

// The neighbours of one Agent. Open builds the service's own implementation of each one the
// caller leaves empty (tests hand theirs in).
struct Neighbours {
  std::unique_ptr<Issuance> issuance;
  std::unique_ptr<Deployment> deployment;
  std::unique_ptr<Workflows> workflows;
  std::unique_ptr<Deliveries> delivery;
  std::unique_ptr<Reporting> reporting;
  std::unique_ptr<Provisioning> provisioning;
  std::unique_ptr<Assignments> assignments;
  std::unique_ptr<Updates> updates;
};

}  // namespace corvane::agent
