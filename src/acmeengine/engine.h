// The issuance engine: keeps one persisted issuance state per configured certificate and drives it
// through ACME or the platform's private CA. Every operation starts from the certificate's state
// file (Load) and ends by writing it back (save), so an issuance interrupted at any point resumes
// from the last written phase.
//
// Ownership: the agent builds one Engine at start-up and owns it for the life of the service. The
// engine borrows the data-directory store, the secret store and the DNS-01 provider, which must
// outlive it; it shares the base HTTP client.
//
// Threading: every operation that changes a state (issuance, revocation, reset, attempt
// preparation) holds the engine lock for its whole run, network traffic included, so they run one
// at a time. Load takes no lock and may run on any thread at any time: the store replaces files
// atomically, so it sees the previous or the new content, never a mix.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acme/client.h"
#include "acmeengine/decoded_files.h"
#include "acmeengine/renewal_info.h"
#include "acmeengine/state.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "certificates/certificate.h"
#include "config/config.h"
#include "dns01/provider.h"
#include "platform/host_name.h"
#include "platform/http_client.h"
#include "safeio/store.h"
#include "secrets/store.h"

namespace corvane::acmeengine {

class PrivateCAIssuer;

// Greatest size of an "order-<id>.json" file.
inline constexpr int64_t kMaxStateBytes = 1'048'576;

// What the engine works with. Pointers are borrowed and must outlive the engine; Files and Secrets
// are required.
struct EngineOptions {
  // The data-directory store: order, account, renewal-information and chain files.
  safeio::Store* Files = nullptr;
  // Private keys under "certificate:" and "account:" references, EAB keys.
  const secrets::Store* Secrets = nullptr;
  // Base client of ACME traffic, from which each directory's origin-pinned client is derived. The
  // agent passes the client the platform API client's constructor built. When absent, a client
  // with the platform layer's defaults is made per directory.
  std::shared_ptr<platform::HttpClient> HTTP{};
  // Agent version, sent in the ACME user agent "CorvaneAgent/<Version>".
  std::string Version{};
  // Record presenter and propagation checker of DNS-01 challenges.
  dns01::Provider* DNS = nullptr;
  // Discards everything unless the agent gives it a handler.
  base::log::Logger Log{};
  base::Clock* Clock = &base::SystemClock();
  RandomSource Random = SystemRandom;
  // The machine's host name, sent with private CA requests; absent means platform::HostName.
  platform::HostNameFunc HostName{};
};

// One step of an issuance, for the activity events of the agent's certificate job. The DNS-01
// provider reports its own steps with the same record.
using ProgressEvent = dns01::ProgressEvent;
using ProgressFunc = dns01::ProgressFunc;

// Progress event types of the ACME path, in the order they occur.
inline constexpr std::string_view kEventOrderCreating = "acme-order-creating";
inline constexpr std::string_view kEventOrderCreated = "acme-order-created";
inline constexpr std::string_view kEventChallengeStarting = "dns-challenge-starting";
inline constexpr std::string_view kEventPropagationCheck = "dns-propagation-check";
inline constexpr std::string_view kEventPropagated = "dns-propagated";
inline constexpr std::string_view kEventChallengeValidated = "dns-challenge-validated";
inline constexpr std::string_view kEventFinalizing = "certificate-finalizing";
inline constexpr std::string_view kEventDownloading = "certificate-downloading";
// Progress event types of the private CA path, in the order they occur (then kEventDownloading).
inline constexpr std::string_view kEventPrivateCAChecking = "private-ca-checking";
inline constexpr std::string_view kEventPrivateCARequestCreating = "private-ca-request-creating";
inline constexpr std::string_view kEventPrivateCARequesting = "private-ca-requesting";

// The deadline of the platform calls of one private CA issuance.
inline constexpr base::Duration kPrivateCAIssueLimit{300'000'000'000};

// Propagation checks per domain and run; the 31st fails the run.
inline constexpr int kMaxPropagationChecks = 30;
// Authorizations an order may have; more are refused before any is fetched.
inline constexpr size_t kMaxAuthorizations = 100;
// The wait between two reads of an order.
inline constexpr base::Duration kOrderPollInterval{2'000'000'000};
// The deadline of one issuance (account, order creation and the whole order loop).
inline constexpr base::Duration kIssueLimit{600'000'000'000};
// The deadline of one renewal-information query.
inline constexpr base::Duration kRenewalInfoLimit{30'000'000'000};

// What one issuance is asked to do.
struct IssueOptions {
  // A renewal of an issued certificate; refused while it is not due.
  bool Renew = false;
  // Renew an issued certificate now, due or not.
  bool ForceRenew = false;
  // A revoked certificate may be replaced by a new issuance.
  bool ReplaceRevoked = false;
  // An operator asked for this run: neither a policy refusal nor the attempt limit holds it, and
  // it may run before the next attempt time unless the last failure was a rate limit.
  bool Manual = false;
  // DER certificate request of a key held outside the engine (Java keystore), with its reference
  // ("jks:..."); both empty otherwise.
  std::vector<uint8_t> CSR{};
  std::string ExternalKeyRef{};
  // Receives the progress events; may be called from any thread. Empty: no events.
  ProgressFunc Progress{};
};

// The DNS-01 solver of one order run: the record presenter with the engine's propagation
// pre-check. Built afresh by setSolver at the start of every resume.
struct solverSet {
  // (context, domain, record name, value) -> (stop, error); called repeatedly until it stops.
  using PreCheck =
      std::function<std::pair<bool, base::Status>(const base::Context&, std::string_view domain,
                                                  std::string_view name, std::string_view value)>;
  PreCheck dns01{};
};

// A refresh's result with its error; the result is meaningful also when the refresh failed.
struct RenewalInfoOutcome {
  RenewalInfoResult result{};
  base::Status status{};
};

// A state with the error of the operation that produced it. Unlike a Result, the state is
// meaningful also when the operation failed: it is the state as far as it was read or changed.
struct Outcome {
  State state{};
  base::Status status{};
};

class Engine {
 public:
  // Proof that the caller holds the engine lock. Taken with Lock(); released when destroyed.
  class Locked {
   public:
    Locked(Locked&&) noexcept = default;
    Locked& operator=(Locked&&) = delete;

   private:
    friend class Engine;
    explicit Locked(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {}
    std::unique_lock<std::mutex> lock_;
  };

  explicit Engine(EngineOptions options);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Reads and validates the state of certificate `id`; takes no lock. A certificate without a
  // file has a fresh state (its id, phase "configured") and nothing is written. The store's and
  // the decoder's errors are returned unchanged; a state that fails a consistency check gives a
  // fixed text ("order state identity mismatch", "incomplete persisted order state", ...). Every
  // operation on that certificate fails the same way until the file is repaired or removed.
  base::Result<State> Load(std::string_view id) const;
  // As Load, without a copy of the state (`status` reads every certificate's on each call).
  base::Result<std::shared_ptr<const State>> LoadShared(std::string_view id) const;

  // Under the engine lock: Load, then prepareAttempt. The agent's certificate job calls it before
  // any issuance to obtain the attempt's run identifier. A load error comes with an empty state.
  Outcome BeginAttempt(std::string_view id);

  // Under the engine lock: Load; when the state has no valid run identifier, assigns one (and
  // marks the attempt prepared unless the state is idle: configured, issued or revoked) and saves.
  // Delivery calls it before deploying an issued generation.
  Outcome EnsureRunID(std::string_view id);

  // Runs, or resumes, the ACME issuance of `certificate` from `account` (the account it names).
  // Holds the engine lock for the whole call. Admission refusals, the profile refusal and local
  // key and request errors are returned without touching the retry bookkeeping; failures of the
  // network part are recorded (attempts, operator text, next attempt) and returned as the
  // recorded text. Every change of where the issuance stands is saved before the next request.
  Outcome IssueWithOptions(const base::Context& ctx, const config::Certificate& certificate,
                           const config::Account& account, const IssueOptions& options);

  // Runs, or resumes, the issuance of `certificate` (issuer "private-ca") from the platform's
  // private CA through `issuer`. Holds the engine lock for the whole call. The request is saved
  // as phase "requesting" before it is sent, so a failed or interrupted request is sent again,
  // unchanged, by the next call. Admission refusals are returned without touching the retry
  // bookkeeping; failures of the CA lookup, the platform's refusals and local checks of the
  // request and of the issued certificate are recorded with back-off. A recorded CA move accepted
  // by the operator (rotationAccepted) is the one policy change taken over into the state. The
  // state is empty only when the certificate is not for a private CA or cannot be loaded.
  Outcome IssuePrivateCA(const base::Context& ctx, const config::Certificate& certificate,
                         PrivateCAIssuer& issuer, const IssueOptions& options);

  // Asks the ACME CA to revoke the issued leaf of `certificate` (`account` is the account it
  // names). Holds the engine lock for the whole call, network requests included. A revoked
  // state is returned as it is; a private CA certificate is refused with ErrPrivateCARevocation.
  // The state is saved as "revoking" before the CA is asked, so issuance and reset hold the
  // certificate until a revocation succeeds; failures of the account or of the CA's answer are
  // recorded with back-off and the phase stays "revoking" ("revocation retry is not due" until
  // the next attempt). A CA that answers alreadyRevoked counts as success. The revoked
  // generation's key, chain file and superseded record stay until a replacing issuance.
  Outcome Revoke(const base::Context& ctx, const config::Certificate& certificate,
                 const config::Account& account);

  // Abandons the order or request in flight (or stuck, uncertain or failed) of certificate `id`
  // without asking the CA or the platform: the state goes back to its superseded generation when
  // it kept one, else to "configured" (same issuer and run identifier). The abandoned attempt's
  // own "certificate:" key is removed after the save; its chain file, if any, is left. Issued,
  // revoking, revoked and configured states are refused. Holds the engine lock. On error, the
  // state as loaded.
  Outcome ResetOrder(std::string_view id);

  // After the new generation of certificate `id` was delivered: drops its superseded generation
  // (previous_issued), saving the state first and then removing the superseded key and chain
  // file where the current generation does not use them (best effort). True when a superseded
  // generation was dropped; false, without error, when the state is not issued or has none.
  // Holds the engine lock.
  base::Result<bool> DiscardSuperseded(std::string_view id);

  // The automatic renewal-information refresh and the operator's check. Both only try the engine
  // lock (ErrEngineBusy), and query the CA with no lock held.
  RenewalInfoOutcome RefreshRenewalInfo(const base::Context& ctx,
                                        const config::Certificate& certificate,
                                        const config::Account& account);
  RenewalInfoOutcome CheckRenewalInfoNow(const base::Context& ctx,
                                         const config::Certificate& certificate,
                                         const config::Account& account);
  // The stored record of the state's issued leaf; absent when there is none, it is unreadable or
  // it belongs to another leaf. Takes no lock.
  std::optional<RenewalInfo> CurrentRenewalInfo(const State& state) const;
  // Removes "ari-<id>.json" when id is valid; errors are ignored. Takes no lock.
  void ForgetRenewalInfo(std::string_view id) const;

  // --- For the engine's own operations (and their tests) ---------------------------------------

  // Drives the saved order of `state` to issuance. Saves each phase before the request of its
  // step; returns the first error (which the caller records). When the CA ends the order or an
  // authorization, the state's phase becomes "failed" and `failedIn` names the phase in which
  // that was found.
  base::Status resume(const Locked& held, const base::Context& ctx, acme::Client& client,
                      State& state, const ProgressFunc& progress,
                      const config::Certificate& certificate, std::string& failedIn);
  // Registers, for one run, the DNS-01 solver with the engine's propagation pre-check (a check
  // count per domain, the run's start instant). Always succeeds.
  base::Status setSolver(solverSet& set, const ProgressFunc& progress);
  // Presents, pre-checks and validates the dns-01 challenges of the authorizations, then removes
  // the published values again.
  base::Status solve(const base::Context& ctx, acme::Client& client, const solverSet& set,
                     const std::vector<acme::Authorization>& authorizations);
  // Downloads the chain of a valid order, checks it against the generation's key and the
  // certificate's names, stores it as "cert-<id>-<generation>.pem", works out its renewal
  // instant and records the state as issued.
  base::Status download(const Locked& held, const base::Context& ctx, acme::Client& client,
                        State& state, std::string_view certificateURL,
                        const config::Certificate& certificate);

  base::Result<std::optional<RenewalInfo>> loadRenewalInfo(std::string_view id) const;
  base::Status saveRenewalInfo(const Locked& held, std::string_view id, const RenewalInfo& record);
  // The issued leaf of the state, read from its chain file.
  base::Result<certificates::Certificate> leaf(const State& state) const;
  // An unauthenticated ACME client of the account's directory, for renewal information.
  base::Result<std::unique_ptr<acme::Client>> directoryCore(const base::Context& ctx,
                                                            const config::Account& account);
  // Queries the renewal information of `leafCert` and evaluates it against `previous`. Never
  // fails: failures are recorded in the returned record. `client` may be null when coreErr is set.
  RenewalInfo checkRenewalInfo(const base::Context& ctx, acme::Client* client,
                               const base::Status& coreErr,
                               const certificates::Certificate& leafCert, std::string_view id,
                               std::string_view fingerprint,
                               const std::optional<RenewalInfo>& previous, base::Time now);
  RenewalInfoOutcome refreshRenewalInfo(const base::Context& ctx,
                                        const config::Certificate& certificate,
                                        const config::Account& account, bool manual);
  // Saves `next` and moves the state's next_renewal to what it gives (or back to the lifetime
  // instant when a window the state relied on disappeared).
  base::Status applyRenewalInfo(const Locked& held, State& state,
                                const std::optional<RenewalInfo>& previous,
                                const RenewalInfo& next);

  // The ACME client of a configured account, signing with the account's key and, once
  // registered, with its account URL. Creates the account key on first use, reuses the
  // registration kept in "account-<account ID>.json" and otherwise registers the account (with
  // External Account Binding when the account names an EAB key ID). Refuses an account whose terms
  // are not accepted before anything else. Call with the engine lock held.
  base::Result<std::unique_ptr<acme::Client>> account(const Locked& held, const base::Context& ctx,
                                                      const config::Account& account);

  // Takes the engine lock, waiting for it.
  [[nodiscard]] Locked Lock();
  // Takes the engine lock only when it is free at once, for work that gives way to a running
  // operation (the renewal-information refresh).
  [[nodiscard]] std::optional<Locked> TryLock();

  // Sets UpdatedAt to now (UTC) and atomically replaces "order-<id>.json". Encoding and write
  // errors are returned unchanged; `state` keeps the new UpdatedAt either way, and on error the
  // file keeps its previous content.
  base::Status save(const Locked& held, State& state);

  // Draws a new run identifier and marks the attempt prepared, saving the state, when the state
  // has no valid run identifier or is idle (configured, issued, revoked) and not yet prepared.
  // Otherwise nothing changes and nothing is written. On a random-source error neither the state
  // nor the file changes; on a save error `state` holds the new values that were not written.
  base::Status prepareAttempt(const Locked& held, State& state);

  // Drops a superseded record's material: its "certificate:" key unless it is `currentKeyRef`, and
  // its chain file unless it is `currentFile` or not a valid store name. Best effort: a failed
  // removal leaves an orphan and is not reported.
  void discardRecord(std::string_view currentKeyRef, std::string_view currentFile,
                     const IssuedRecord& record) const;

  // Removes the key of an abandoned attempt when it is a "certificate:" key that the state's kept
  // superseded issuance does not use. Best effort, like discardRecord.
  void removeAttemptKey(std::string_view ref, const State& state) const;

  // Records a failure of an issuance or revocation step in `state` and saves it: one more attempt,
  // the operator text (failureMessage) in Error, the policy flag of an order failure, and the next
  // automatic attempt by back-off, never before a CA's or the platform's retry time. The phase is
  // left as the caller set it. `phase` names the phase in the text when the caller already moved
  // the state to "failed" (the phase in which the terminal status was found); the state's phase
  // otherwise. Returns an error whose text is the operator text (and, when the save failed, a line
  // break and the save error's text); `cause` stays matchable through it.
  base::Error recordFailure(const Locked& held, State& state, const base::Error& cause,
                            std::string_view phase = {});

  // The HTTP client of one ACME directory: talks only to the directory's origin, never follows a
  // redirect, and refuses answers longer than 2 MiB. Errors: "ACME directory URL is invalid" and
  // those of originForACMEURL.
  base::Result<std::shared_ptr<platform::HttpClient>> httpClient(std::string_view directory) const;

  const EngineOptions& options() const { return o_; }
  // Replaces the logger of the options; only before the engine is shared between threads.
  void SetLogger(const base::log::Logger& log) { o_.Log = log; }

  // How many times a state or renewal-information file was opened and read since the start; a
  // read of a certificate whose files are unchanged opens none. For tests and benchmarks.
  uint64_t FileReads() const { return states_.Reads() + renewal_infos_.Reads(); }

 private:
  // recordFailure, then the state as recorded with the recorded error.
  Outcome recorded(const Locked& held, State& state, const base::Error& cause,
                   std::string_view phase = {});

  EngineOptions o_;
  // Decoded "order-<id>.json" and "ari-<id>.json" files; every write and removal here forgets
  // the file's copy.
  DecodedFiles<State> states_;
  DecodedFiles<RenewalInfo> renewal_infos_;
  // The engine lock. Lock order: the agent's work lock, then this lock (or the DNS-01 provider's),
  // then the agent's state lock. Held by every operation that changes a state, for its whole run.
  std::mutex mu_;
};

}  // namespace corvane::acmeengine
