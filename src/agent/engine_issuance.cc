/*
 * Connects the agent's issuance interface to the ACME engine and its DNS-01 provider. Start checks
 * its inputs, builds the provider and then the engine that uses it; the other methods forward to
 * one of the two and convert results where the agent has its own types. Before a successful Start,
 * the loading, recovery and refresh calls report an error, CurrentRenewalInfo gives no value and
 * SetLogger does nothing.
 */
#include "agent/engine_issuance.h"

#include "cloud/client.h"

namespace corvane::agent {

base::Status EngineIssuance::Start(const IssuanceSetup& setup) {
  if (setup.files == nullptr || setup.secrets == nullptr || setup.cloud == nullptr) {
    return base::Fail("issuance engine needs the data directory, secrets and platform client");
  }
  // Without a clock in the setup the system clock is used; provider and engine get the same one,
  // so they agree on the time.
  base::Clock* clock = setup.clock != nullptr ? setup.clock : &base::SystemClock();
  provider_ = std::make_unique<dns01::Provider>();
  provider_->Client = *setup.cloud;
  provider_->Secrets = setup.secrets;
  provider_->Files = setup.files;
  provider_->Log = setup.log;
  provider_->clock = clock;
  provider_->SetDelegations(setup.delegations);

  acmeengine::EngineOptions options;
  options.Files = setup.files;
  options.Secrets = setup.secrets;
  // A client of its own, made the way the platform client's is.
  options.HTTP = cloud::New(setup.version).HTTP;
  options.Version = setup.version;
  // A plain pointer: provider_ keeps the ownership and has to live as long as the engine uses it.
  options.DNS = provider_.get();
  options.Log = setup.log;
  options.Clock = clock;
  engine_ = std::make_unique<acmeengine::Engine>(std::move(options));
  return base::Ok();
}

void EngineIssuance::SetLogger(const base::log::Logger& log) {
  // Called from Open, before the provider is shared.
  if (provider_) provider_->Log = log;
}

// Copies the fields the agent works with out of the engine's state; LoadFull returns that state
// whole.
base::Result<IssuanceState> EngineIssuance::Load(std::string_view certificate_id) {
  if (!engine_) return base::Fail("issuance engine is not started");
  base::Result<acmeengine::State> loaded = engine_->Load(certificate_id);
  if (!loaded) return base::Fail(loaded.error());
  IssuanceState state;
  state.id = loaded->ID;
  state.run_id = loaded->RunID;
  state.generation = loaded->Generation;
  state.phase = loaded->Phase;
  state.issuer = loaded->Issuer;
  // Without facts `facts` is not set and the thumbprint is not filled in, so callers check the
  // flag first.
  if (loaded->Facts) {
    state.facts = true;
    state.thumbprint = loaded->Facts->Thumbprint;
  }
  return state;
}

// Needs the provider alone, hence the check of provider_ and not engine_.
base::Status EngineIssuance::RecoverExcept(const base::Context& ctx,
                                           const std::set<std::string>& active) {
  if (!provider_) return base::Fail("issuance engine is not started");
  return provider_->RecoverExcept(ctx, active);
}

base::Result<acmeengine::State> EngineIssuance::LoadFull(std::string_view certificate_id) {
  if (!engine_) return base::Fail("issuance engine is not started");
  return engine_->Load(certificate_id);
}

std::optional<acmeengine::RenewalInfo> EngineIssuance::CurrentRenewalInfo(
    const acmeengine::State& state) {
  if (!engine_) return std::nullopt;
  return engine_->CurrentRenewalInfo(state);
}

// `manual` chooses the engine's immediate check over its ordinary refresh. Result and status
// travel side by side, so an error can come with a result.
RenewalInfoRefresh EngineIssuance::RefreshRenewalInfo(const base::Context& ctx, bool manual,
                                                      const config::Certificate& certificate,
                                                      const config::Account& account) {
  if (!engine_) return {{}, base::Fail("issuance engine is not started")};
  acmeengine::RenewalInfoOutcome out = manual
                                           ? engine_->CheckRenewalInfoNow(ctx, certificate, account)
                                           : engine_->RefreshRenewalInfo(ctx, certificate, account);
  return {std::move(out.result), std::move(out.status)};
}

std::unique_ptr<Issuance> NewEngineIssuance() { return std::make_unique<EngineIssuance>(); }

}  // namespace corvane::agent
