// Provider publishes and removes the TXT values of ACME DNS-01 challenges through the platform's
// DNS delegation API; the service never writes DNS records itself. For each challenge it checks
// the delegation's credential with the platform, waits until "_acme-challenge." + domain is a
// CNAME to the delegation's target, adds the value to the delegation's TXT values (at most two)
// and records the addition in the journal (journal.h) before asking the platform. Clean-up, after
// validation or after a crash, removes exactly the values the journal holds and nothing else.
//
// Ownership: the service builds one Provider at start, sets its public fields, and shares it for
// its lifetime; the fields are not changed afterwards. `Client`, `Secrets` and `Files` are
// borrowed and must outlive it.
//
// Threading and lock order: Present, CleanUp, RecoverExcept and CheckDelegationRemoval hold the
// provider lock for their whole run (network requests and the CNAME wait included), so one runs at
// a time. The progress function is called with that lock held; it must not call back into the
// provider, and the service's function takes the agent's state lock, so the order is the agent's
// work lock, then the provider lock, then the agent's state lock. The service calls
// CheckDelegationRemoval while holding its state lock (the other order), which is safe only
// because it, too, runs after taking the work lock, which every other locking call runs under.
// CheckPropagation, Timeout, SetDelegations, SetProgress, Value and SecretRef take no provider
// lock and may run on any thread, as may Present and CleanUp (the ACME client library calls them
// from its own threads).
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/secret_buffer.h"
#include "base/time.h"
#include "cloud/client.h"
#include "config/config.h"
#include "dns01/journal.h"
#include "safeio/store.h"
#include "secrets/store.h"

namespace corvane::dns01 {

// One step of an issuance reported to the service (which records it as an activity event).
struct ProgressEvent {
  std::string Type;
  std::string Message;
};
using ProgressFunc = std::function<void(const ProgressEvent&)>;

inline constexpr base::Duration kDefaultPropagationTimeout{300'000'000'000};
inline constexpr base::Duration kDefaultPollingInterval{10'000'000'000};
// Lookups of the CNAME wait before it gives up.
inline constexpr int kCNAMEAttempts = 30;
// Own time limit of a clean-up started by CleanUp, whatever became of the caller's context.
inline constexpr base::Duration kCleanUpLimit{30'000'000'000};

// The DNS-01 TXT value of a key authorization (RFC 8555 section 8.4): base64url without padding
// of its SHA-256 digest.
std::string Value(std::string_view keyAuthorization);

// The secret store reference of a delegation's credential: "dns:" + APIBase + ":" + ID, the
// texts exactly as configured.
std::string SecretRef(const config::Delegation& delegation);

class Provider {
 public:
  using LookupCNAMEFunc =
      std::function<base::Result<std::string>(const base::Context& ctx, std::string_view name)>;
  using CheckTXTFunc = std::function<base::Status(const base::Context& ctx, std::string_view name,
                                                  std::string_view value)>;

  Provider() = default;
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  // Sends the delegation API requests, without telling its observer (callDelegation).
  cloud::Client Client{};
  // Holds each delegation's credential under SecretRef.
  const secrets::Reader* Secrets = nullptr;
  // The data-directory store that holds the journal.
  safeio::Store* Files = nullptr;
  // The CNAME chain lookup; absent means CNAME of a DNSLookup whose only set field is Log.
  LookupCNAMEFunc LookupCNAME{};
  // The authoritative TXT check; absent means TXT of such a DNSLookup.
  CheckTXTFunc CheckTXT{};
  base::log::Logger Log{};
  // 0 or less means kDefaultPropagationTimeout and kDefaultPollingInterval.
  base::Duration PropagationTimeout{};
  base::Duration PollingInterval{};
  // Measures the waits between CNAME lookups (tests give a simulated clock).
  base::Clock* clock = &base::SystemClock();

  // Replaces the configured delegations (when the configuration changes).
  void SetDelegations(std::vector<config::Delegation> delegations);
  std::vector<config::Delegation> Delegations() const;

  // Installs the function that receives progress events and returns the one it replaces, which
  // the caller puts back when its issuance ends. An empty function sends no events.
  ProgressFunc SetProgress(ProgressFunc progress);

  // Publishes Value(keyAuthorization) for `domain` (a leading "*." is ignored). The token is not
  // used. A value already published succeeds without a request; a delegation that holds two
  // values of other challenges refuses.
  base::Status Present(const base::Context& ctx, std::string_view domain, std::string_view token,
                       std::string_view keyAuthorization);

  // Removes the value again if the journal says this service published it. Runs on its own
  // 30-second limit, so it completes after the caller's context was cancelled.
  base::Status CleanUp(const base::Context& ctx, std::string_view domain, std::string_view token,
                       std::string_view keyAuthorization);

  // (propagation time-out, polling interval) with the defaults applied.
  std::pair<base::Duration, base::Duration> Timeout() const;

  // Succeeds when every authoritative server of the domain's delegation target publishes `value`.
  base::Status CheckPropagation(const base::Context& ctx, std::string_view domain,
                                std::string_view value) const;

  // Removes every journaled value whose delegation domain is not in `activeDomains` (the domains,
  // without "*.", of orders still in progress); the first failure stops the walk.
  base::Status RecoverExcept(const base::Context& ctx, const std::set<std::string>& activeDomains);

  // Refuses the removal of delegations of which the journal still holds a value. Two
  // delegations are the same when their delegationIdentity is.
  base::Status CheckDelegationRemoval(const std::vector<config::Delegation>& delegations);

 private:
  base::Result<config::Delegation> resolve(std::string_view domain) const;
  base::Result<std::vector<std::string>> values(const base::Context& ctx,
                                                const base::SecretBuffer& key,
                                                const config::Delegation& delegation) const;
  base::Status waitForCNAME(const base::Context& ctx, const LookupCNAMEFunc& lookup,
                            const config::Delegation& delegation) const;
  base::Status cleanupLocked(const base::Context& ctx, std::string_view value,
                             const config::Delegation& delegation);
  base::Status presentLocked(const base::Context& ctx, std::string_view domain,
                             std::string_view keyAuthorization);
  void progress(std::string_view type, std::string_view message,
                const config::Delegation& delegation) const;

  // The provider lock; see the file comment for its order with the agent's locks.
  std::mutex mu_;
  // Guards delegations_ and progress_ only; never held while calling out. Innermost.
  mutable std::mutex settings_mu_;
  std::vector<config::Delegation> delegations_;
  ProgressFunc progress_;
};

}  // namespace corvane::dns01
