/*
 * Connects the agent to the provisioning functions through the Provisioning interface. The class
 * defined here has no fields: its methods reach what they need through the Agent passed in and
 * hand the work to free functions declared in the included headers. Methods with the Locked suffix
 * run while the caller holds the agent's lock, and read settings from configLocked() or from the
 * config they are given. A few methods reshape the result, turning a status struct into JSON or
 * reducing it to a short summary.
 */
#include "agent/provisioning/provisioning.h"

#include <chrono>

#include "agent/core/agent.h"
#include "agent/provisioning/platform_accounts.h"
#include "agent/provisioning/platform_delegations.h"
#include "agent/provisioning/private_ca_cache.h"
#include "agent/provisioning/private_ca_issuer.h"
#include "agent/provisioning/private_ca_rotations.h"
#include "agent/provisioning/private_ca_trust.h"
#include "agent/provisioning/remote_credentials.h"
#include "agent/provisioning/sealing_key.h"
#include "base/json/bind.h"

namespace corvane::agent {
namespace {

// The status view and private-ca.list reuse a root trust reading younger than this.
constexpr base::Duration kTrustReadingAge = std::chrono::seconds(60);

// Many overrides share their name, and often their parameters, with the free function they call.
// Inside the class the member name hides that function, so the agent:: prefix is what reaches it;
// without the prefix, maybeProbePrivateCA(agent, ctx, config) would call itself without end.
// Functions with a distinct name, such as resetPrivateCAMemoryLocked, need no prefix.
class platformProvisioning final : public Provisioning {
 public:
  void loadCaches(Agent& agent) override {
    loadPrivateCACache(agent);
    loadPlatformAccountsCache(agent);
  }
  void maybeProbePrivateCA(Agent& agent, const base::Context& ctx,
                           const config::Config& config) override {
    agent::maybeProbePrivateCA(agent, ctx, config);
  }
  void makeProbeDueLocked(Agent& agent) override { agent::makeProbeDueLocked(agent); }
  void resetPrivateCALocked(Agent& agent) override { resetPrivateCAMemoryLocked(agent); }
  bool rotationAcceptedLocked(Agent& agent, std::string_view certificate_id,
                              std::string_view from_ca, std::string_view to_ca) override {
    return agent::rotationAcceptedLocked(agent, certificate_id, from_ca, to_ca);
  }
  // The issuer comes back as a unique_ptr, so the caller owns it and decides how long it lives.
  std::unique_ptr<acmeengine::PrivateCAIssuer> privateCAIssuer(
      Agent& agent, const config::Config& config) override {
    return newPrivateCAIssuer(agent, config);
  }
  void resetPlatformAccountsLocked(Agent& agent) override {
    agent::resetPlatformAccountsLocked(agent);
  }
  // Takes agent.mu itself while it looks up the workflow's assignment, so callers should not hold
  // that lock. The result is null when no random run id could be drawn, and callers have to handle
  // that case.
  std::shared_ptr<const RemoteRunContext> remoteRun(Agent& agent, const config::Config& config,
                                                    const config::Workflow& workflow) override {
    return agent::remoteRun(agent, config, workflow);
  }
  // Takes its settings from agent.Config() instead of configLocked(), so it belongs on paths that
  // do not hold the agent's lock.
  void refreshPrivateCATrust(Agent& agent) override {
    agent::refreshPrivateCATrust(agent, agent.Config(), kTrustReadingAge);
  }
  PrivateCATrustForHeartbeat privateCATrustForHeartbeat(Agent& agent, const config::Config& config,
                                                        base::Time now) override {
    return agent::privateCATrustForHeartbeat(agent, config, now);
  }
  void notePrivateCATrustSentLocked(Agent& agent, std::string_view digest,
                                    base::Time now) override {
    agent::notePrivateCATrustSentLocked(agent, digest, now);
  }
  base::json::Value privateCAStatusLocked(Agent& agent) override {
    return base::json::ToValue(agent::privateCAStatusLocked(agent, agent.configLocked()));
  }
  // The status comes from the same computation as the full status block, so the two agree for the
  // same config. Active CAs are counted only while the offer is available; otherwise CAs still in
  // the cache add nothing to the count. With three cached CAs whose Active() gives true, false and
  // true, the count grows by 2.
  PrivateCASummary privateCASummaryLocked(Agent& agent, const config::Config& config) override {
    const PrivateCAStatus view = agent::privateCAStatusLocked(agent, config);
    PrivateCASummary summary{.status = view.Status};
    if (view.Available) {
      for (const privateca::CA& ca : agent.privateCA.cache.CAs) summary.active += ca.Active();
    }
    return summary;
  }
  base::json::Value platformAccountsStatusLocked(Agent& agent) override {
    return base::json::ToValue(agent::platformAccountsStatusLocked(agent, agent.configLocked()));
  }
  std::string platformAccountsSignalLocked(Agent& agent, const config::Config& config,
                                           const cloud::HeartbeatResponse& answer) override {
    return agent::platformAccountsSignalLocked(agent, config, answer);
  }
  void makeAccountSyncDueLocked(Agent& agent) override { agent::makeAccountSyncDueLocked(agent); }
  void maybeSyncPlatformAccounts(Agent& agent, const base::Context& ctx,
                                 const config::Config& config) override {
    agent::maybeSyncPlatformAccounts(agent, ctx, config);
  }
  base::Result<std::vector<cloud::PlatformACMEAccount>> fetchPlatformAccounts(
      Agent& agent, const base::Context& ctx, const config::Config& config) override {
    return agent::fetchPlatformAccounts(agent, ctx, config);
  }
  // Returns nothing, so a caller cannot learn from the call whether the sync worked;
  // fetchPlatformAccounts is the variant that hands back the accounts or an error.
  void syncPlatformAccounts(Agent& agent, const base::Context& ctx,
                            const config::Config& config) override {
    agent::syncPlatformAccounts(agent, ctx, config);
  }
  bool platformAccountsTransientLocked(Agent& agent, const config::Config& config) override {
    return agent::platformAccountsTransientLocked(agent, config);
  }
  config::Config platformAccountsViewLocked(Agent& agent, const config::Config& config) override {
    return agent::platformAccountsViewLocked(agent, config);
  }
  bool assignmentsNeedPlatformAccounts(Agent& agent, base::Time now, const config::Config& config,
                                       const std::vector<assignments::Assignment>& list) override {
    return agent::assignmentsNeedPlatformAccounts(agent, now, config, list);
  }
  AccountForApproval platformAccountForApproval(Agent& agent, const base::Context& ctx,
                                                const config::Config& config,
                                                std::string_view account_id) override {
    return agent::platformAccountForApproval(agent, ctx, config, account_id);
  }
  DelegationsForApproval platformDelegationsForApproval(
      Agent& agent, const base::Context& ctx, const config::Config& config,
      const assignments::Assignment& assignment,
      const std::vector<assignments::DNSDelegationRef>& refs) override {
    return agent::platformDelegationsForApproval(agent, ctx, config, assignment, refs);
  }
  void forgetUnsavedDelegationSecrets(Agent& agent,
                                      const std::vector<platformDelegation>& added) override {
    agent::forgetUnsavedDelegationSecrets(agent, added);
  }
  void platformDelegationEvent(Agent& agent, std::string_view assignment_id,
                               const platformDelegation& item) override {
    agent::platformDelegationEvent(agent, assignment_id, item);
  }
  // Reads configLocked(), so the caller has to hold the agent's lock here too, as for the methods
  // with the Locked suffix.
  base::json::Value remoteCredentialsStatus(Agent& agent) override {
    return agent::remoteCredentialsStatus(agent, agent.configLocked());
  }
};

}  // namespace

// Each call makes an independent object. Since the class has no fields, nothing has to be set up
// before its first use beyond the Agent that each method receives.
std::unique_ptr<Provisioning> newProvisioning() { return std::make_unique<platformProvisioning>(); }

}  // namespace corvane::agent
