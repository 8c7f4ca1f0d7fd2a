// The issuance seam over the real issuance engine and its DNS-01 provider: what the service uses.
// Built once by Open (Start), then shared: Load and RecoverExcept follow the engine's and the
// provider's own threading rules.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "acmeengine/engine.h"
#include "agent/core/seams.h"
#include "cloud/client.h"
#include "dns01/lookup.h"
#include "dns01/provider.h"

namespace corvane::agent {

// Where the engine finds its peers when they are not the production ones; tests point them at
// their loopback servers. Without them (NewEngineIssuance) ACME servers are verified against the
// system's trust store, the delegation API is reached through the agent's platform client and the
// DNS-01 checks ask the public resolvers.
struct IssuancePeers {
  // When not empty, ACME servers are trusted only under these roots (PEM).
  std::string acme_roots_pem{};
  // When set, the delegation API is reached through this client instead of the agent's.
  std::optional<cloud::Client> platform{};
  // When set, the DNS-01 CNAME and propagation checks ask through this lookup.
  std::optional<dns01::DNSLookup> dns{};
};

class EngineIssuance final : public Issuance {
 public:
  EngineIssuance() = default;
  explicit EngineIssuance(IssuancePeers peers) : peers_(std::move(peers)) {}

  base::Status Start(const IssuanceSetup& setup) override;
  void SetLogger(const base::log::Logger& log) override;
  base::Result<IssuanceState> Load(std::string_view certificate_id) override;
  base::Status RecoverExcept(const base::Context& ctx,
                             const std::set<std::string>& active) override;
  base::Result<acmeengine::State> LoadFull(std::string_view certificate_id) override;
  base::Result<std::shared_ptr<const acmeengine::State>> LoadShared(
      std::string_view certificate_id) override;
  std::optional<acmeengine::RenewalInfo> CurrentRenewalInfo(
      const acmeengine::State& state) override;
  RenewalInfoRefresh RefreshRenewalInfo(const base::Context& ctx, bool manual,
                                        const config::Certificate& certificate,
                                        const config::Account& account) override;
  IssuanceOutcome BeginAttempt(std::string_view certificate_id) override;
  IssuanceOutcome Issue(const base::Context& ctx, const config::Certificate& certificate,
                        const config::Account& account, const IssueRequest& request) override;
  IssuanceOutcome IssuePrivateCA(const base::Context& ctx, const config::Certificate& certificate,
                                 acmeengine::PrivateCAIssuer& issuer,
                                 const IssueRequest& request) override;
  base::Status Revoke(const base::Context& ctx, const config::Certificate& certificate,
                      const config::Account& account) override;
  std::function<void()> InstallDNSProgress(IssuanceProgress progress) override;
  base::Result<acmeengine::State> ResetOrder(std::string_view certificate_id) override;
  void ForgetRenewalInfo(std::string_view certificate_id) override;
  base::Result<acmeengine::State> EnsureRunID(std::string_view certificate_id) override;
  base::Result<bool> DiscardSuperseded(std::string_view certificate_id) override;
  base::Status CheckDelegationRemoval(const std::vector<config::Delegation>& delegations) override;
  void SetDelegations(std::vector<config::Delegation> delegations) override;
  void UseDNSLookup(const std::function<dns01::DNSLookup()>& make) override;

  // The engine and the provider, for the certificate operations; null before Start.
  acmeengine::Engine* engine() { return engine_.get(); }
  dns01::Provider* provider() { return provider_.get(); }

 private:
  // Points the provider's CNAME and TXT checks at `lookup`; the provider exists.
  void useLookup(const dns01::DNSLookup& lookup);

  IssuancePeers peers_;
  std::unique_ptr<dns01::Provider> provider_;
  std::unique_ptr<acmeengine::Engine> engine_;
};

std::unique_ptr<Issuance> NewEngineIssuance();

// What the service reads of an issuance state (IssuanceState), the leaf's facts included.
IssuanceState issuanceStateOf(const acmeengine::State& state);

}  // namespace corvane::agent
