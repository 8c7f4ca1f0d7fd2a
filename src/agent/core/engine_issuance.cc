/*
 * Puts the ACME engine and the DNS-01 provider behind the agent's Issuance interface. Start builds
 * the provider first and then the engine, which holds a plain pointer to it. Later calls go to one
 * of the two, with requests, progress callbacks and results translated between the agent's types
 * and the engine's. Until Start has succeeded both members are empty, and each method checks the
 * one it uses: most report an error, while a few do nothing or return an empty value.
 */
#include "agent/core/engine_issuance.h"

#include <utility>

#include "cloud/client.h"
#include "platform/http_client.h"

namespace corvane::agent {

// Without certificate facts, `facts` stays false and the thumbprint empty, so callers can tell a
// state that has no certificate yet.
IssuanceState issuanceStateOf(const acmeengine::State& state) {
  IssuanceState s{.id = state.ID,
                  .run_id = state.RunID,
                  .generation = state.Generation,
                  .phase = state.Phase,
                  .issuer = state.Issuer};
  if (state.Facts) {
    s.facts = true;
    s.thumbprint = state.Facts->Thumbprint;
    s.leaf = state.Facts;
  }
  return s;
}

namespace {

// Passes the state on along with the status, even when the status is a failure.
IssuanceOutcome outcome(const acmeengine::Outcome& o) {
  return {issuanceStateOf(o.state), o.status};
}

acmeengine::IssueOptions engineOptions(const IssueRequest& request) {
  acmeengine::IssueOptions o;
  o.Renew = request.Renew;
  o.ForceRenew = request.ForceRenew;
  o.ReplaceRevoked = request.ReplaceRevoked;
  o.Manual = request.Manual;
  o.CSR = request.CSR;
  o.ExternalKeyRef = request.ExternalKeyRef;
  // An absent callback has to stay absent, as wrapping it would give the engine one that looks set
  // but has nothing to call. The lambda holds its own copy, so it does not depend on the request
  // staying alive.
  if (request.Progress) {
    o.Progress = [progress = request.Progress](const acmeengine::ProgressEvent& e) {
      progress(e.Type, e.Message);
    };
  }
  return o;
}

const base::Error errNotStarted = base::Error("issuance engine is not started");

}  // namespace

// Everything that can fail comes before the members are assigned, so a failed first Start leaves
// the object unstarted and the other methods keep answering accordingly.
base::Status EngineIssuance::Start(const IssuanceSetup& setup) {
  if (setup.files == nullptr || setup.secrets == nullptr || setup.cloud == nullptr) {
    return base::Fail("issuance engine needs the data directory, secrets and platform client");
  }
  base::Clock* clock = setup.clock != nullptr ? setup.clock : &base::SystemClock();
  std::shared_ptr<platform::HttpClient> acme_http;
  if (peers_.acme_roots_pem.empty()) {
    // A client of its own, made the way the platform client's is.
    acme_http = cloud::New(setup.version).HTTP;
  } else {
    // When roots are supplied they replace the usual ones instead of adding to them, so only
    // servers chaining to these roots are accepted.
    base::Result<std::unique_ptr<platform::HttpClient>> made = platform::NewHttpClient(
        {.extra_roots_pem = peers_.acme_roots_pem, .only_extra_roots = true});
    if (!made) return base::Fail(std::move(made.error()));
    acme_http = std::move(*made);
  }

  provider_ = std::make_unique<dns01::Provider>();
  provider_->Client = peers_.platform ? *peers_.platform : *setup.cloud;
  // Without a lookup from the peers, the provider keeps the lookups it was made with.
  if (peers_.dns) useLookup(*peers_.dns);
  provider_->Secrets = setup.secrets;
  provider_->Files = setup.files;
  provider_->Log = setup.log;
  provider_->clock = clock;
  provider_->SetDelegations(setup.delegations);

  acmeengine::EngineOptions options;
  options.Files = setup.files;
  options.Secrets = setup.secrets;
  options.HTTP = std::move(acme_http);
  options.Version = setup.version;
  // A plain pointer, so the provider must live as long as the engine uses it. Replacing provider_
  // alone would leave the engine pointing at a destroyed object.
  options.DNS = provider_.get();
  options.Log = setup.log;
  options.Clock = clock;
  engine_ = std::make_unique<acmeengine::Engine>(std::move(options));
  return base::Ok();
}

void EngineIssuance::SetLogger(const base::log::Logger& log) {
  // Called from Open and by the service host before work starts: before the engine and the
  // provider are shared.
  if (provider_) provider_->Log = log;
  // The provider and the engine each hold a logger, so both need the new one.
  if (engine_) engine_->SetLogger(log);
}

// Returns the agent's reduced view of the stored state; LoadFull and LoadShared return the
// engine's own type.
base::Result<IssuanceState> EngineIssuance::Load(std::string_view certificate_id) {
  if (!engine_) return base::Fail("issuance engine is not started");
  base::Result<acmeengine::State> loaded = engine_->Load(certificate_id);
  if (!loaded) return base::Fail(loaded.error());
  return issuanceStateOf(*loaded);
}

base::Status EngineIssuance::RecoverExcept(const base::Context& ctx,
                                           const std::set<std::string>& active) {
  // Recovery runs on the provider alone, so that is the member tested here.
  if (!provider_) return base::Fail("issuance engine is not started");
  return provider_->RecoverExcept(ctx, active);
}

base::Result<acmeengine::State> EngineIssuance::LoadFull(std::string_view certificate_id) {
  if (!engine_) return base::Fail("issuance engine is not started");
  return engine_->Load(certificate_id);
}

base::Result<std::shared_ptr<const acmeengine::State>> EngineIssuance::LoadShared(
    std::string_view certificate_id) {
  if (!engine_) return base::Fail("issuance engine is not started");
  return engine_->LoadShared(certificate_id);
}

std::optional<acmeengine::RenewalInfo> EngineIssuance::CurrentRenewalInfo(
    const acmeengine::State& state) {
  if (!engine_) return std::nullopt;
  return engine_->CurrentRenewalInfo(state);
}

RenewalInfoRefresh EngineIssuance::RefreshRenewalInfo(const base::Context& ctx, bool manual,
                                                      const config::Certificate& certificate,
                                                      const config::Account& account) {
  if (!engine_) return {{}, base::Fail("issuance engine is not started")};
  // A manual request takes the engine's immediate check, any other its ordinary refresh. Both give
  // the same outcome type, so the caller sees no difference in form.
  acmeengine::RenewalInfoOutcome out = manual
                                           ? engine_->CheckRenewalInfoNow(ctx, certificate, account)
                                           : engine_->RefreshRenewalInfo(ctx, certificate, account);
  return {std::move(out.result), std::move(out.status)};
}

IssuanceOutcome EngineIssuance::BeginAttempt(std::string_view certificate_id) {
  if (!engine_) return {{}, base::Fail(errNotStarted)};
  return outcome(engine_->BeginAttempt(certificate_id));
}

IssuanceOutcome EngineIssuance::Issue(const base::Context& ctx,
                                      const config::Certificate& certificate,
                                      const config::Account& account, const IssueRequest& request) {
  if (!engine_) return {{}, base::Fail(errNotStarted)};
  return outcome(engine_->IssueWithOptions(ctx, certificate, account, engineOptions(request)));
}

IssuanceOutcome EngineIssuance::IssuePrivateCA(const base::Context& ctx,
                                               const config::Certificate& certificate,
                                               acmeengine::PrivateCAIssuer& issuer,
                                               const IssueRequest& request) {
  if (!engine_) return {{}, base::Fail(errNotStarted)};
  return outcome(engine_->IssuePrivateCA(ctx, certificate, issuer, engineOptions(request)));
}

base::Status EngineIssuance::Revoke(const base::Context& ctx,
                                    const config::Certificate& certificate,
                                    const config::Account& account) {
  if (!engine_) return base::Fail(errNotStarted);
  // Only the status goes back; the state in the engine's outcome is dropped.
  return engine_->Revoke(ctx, certificate, account).status;
}

// Replaces the provider's progress callback and returns a function that puts the earlier one back.
// Nested installs must be undone in reverse order, or an outer callback is lost. Before Start the
// returned function is empty, so the caller has to test it before calling.
std::function<void()> EngineIssuance::InstallDNSProgress(IssuanceProgress progress) {
  if (!provider_) return {};
  dns01::ProgressFunc previous =
      provider_->SetProgress([progress = std::move(progress)](const dns01::ProgressEvent& e) {
        progress(e.Type, e.Message);
      });
  // Captures `this`, so it must run while this object exists. It gives the saved callback away
  // when it runs and is therefore good for one call only.
  return [this, previous = std::move(previous)]() mutable {
    provider_->SetProgress(std::move(previous));
  };
}

base::Result<acmeengine::State> EngineIssuance::ResetOrder(std::string_view certificate_id) {
  if (!engine_) return base::Fail(errNotStarted);
  acmeengine::Outcome out = engine_->ResetOrder(certificate_id);
  // The engine reports a state and a status together, but a Result holds one or the other, so on
  // failure the state is not passed on. EnsureRunID does the same.
  if (!out.status) return base::Fail(std::move(out.status.error()));
  return std::move(out.state);
}

void EngineIssuance::ForgetRenewalInfo(std::string_view certificate_id) {
  if (engine_) engine_->ForgetRenewalInfo(certificate_id);
}

base::Result<acmeengine::State> EngineIssuance::EnsureRunID(std::string_view certificate_id) {
  if (!engine_) return base::Fail(errNotStarted);
  acmeengine::Outcome out = engine_->EnsureRunID(certificate_id);
  if (!out.status) return base::Fail(std::move(out.status.error()));
  return std::move(out.state);
}

base::Result<bool> EngineIssuance::DiscardSuperseded(std::string_view certificate_id) {
  if (!engine_) return base::Fail(errNotStarted);
  return engine_->DiscardSuperseded(certificate_id);
}

base::Status EngineIssuance::CheckDelegationRemoval(
    const std::vector<config::Delegation>& delegations) {
  // Before Start there is no provider to object, so the removal is allowed rather than reported as
  // an error.
  if (!provider_) return base::Ok();
  return provider_->CheckDelegationRemoval(delegations);
}

void EngineIssuance::SetDelegations(std::vector<config::Delegation> delegations) {
  // A list given before Start is dropped; Start takes its delegations from the setup.
  if (provider_) provider_->SetDelegations(std::move(delegations));
}

void EngineIssuance::UseDNSLookup(const std::function<dns01::DNSLookup()>& make) {
  // `make` is called only when there is a provider to receive the lookup.
  if (provider_) useLookup(make());
}

// Each lambda captures the lookup by value, so the caller's object may go away once this returns.
// Both hooks are set together, which keeps CNAME and TXT queries on the same lookup.
void EngineIssuance::useLookup(const dns01::DNSLookup& lookup) {
  provider_->LookupCNAME = [lookup](const base::Context& ctx, std::string_view name) {
    return lookup.CNAME(ctx, name);
  };
  provider_->CheckTXT = [lookup](const base::Context& ctx, std::string_view name,
                                 std::string_view value) { return lookup.TXT(ctx, name, value); };
}

// The object comes back unstarted; Start must succeed before it can issue anything.
std::unique_ptr<Issuance> NewEngineIssuance() { return std::make_unique<EngineIssuance>(); }

}  // namespace corvane::agent
