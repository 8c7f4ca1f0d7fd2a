#include "agent/core/seams.h"

#include "acmeengine/private_ca_issuer.h"
#include "agent/core/agent.h"
#include "agent/core/answers.h"
#include "agent/core/engine_issuance.h"
#include "agent/core/workflow_engine.h"
#include "base/format.h"
#include "base/secret_buffer.h"
#include "base/strings.h"

namespace corvane::agent {

// Defaults of the operations that later seams gained, so each implementation overrides only
// what it offers.

IssuanceOutcome Issuance::BeginAttempt(std::string_view) {
  return {{}, base::Fail(std::string(kIssuanceUnavailable))};
}
IssuanceOutcome Issuance::Issue(const base::Context&, const config::Certificate&,
                                const config::Account&, const IssueRequest&) {
  return {{}, base::Fail(std::string(kIssuanceUnavailable))};
}
IssuanceOutcome Issuance::IssuePrivateCA(const base::Context&, const config::Certificate&,
                                         acmeengine::PrivateCAIssuer&, const IssueRequest&) {
  return {{}, base::Fail(std::string(kIssuanceUnavailable))};
}
base::Status Issuance::Revoke(const base::Context&, const config::Certificate&,
                              const config::Account&) {
  return base::Fail(std::string(kIssuanceUnavailable));
}
std::function<void()> Issuance::InstallDNSProgress(IssuanceProgress) { return {}; }
base::Result<acmeengine::State> Issuance::ResetOrder(std::string_view) {
  return base::Fail(std::string(kIssuanceUnavailable));
}
void Issuance::ForgetRenewalInfo(std::string_view) {}
base::Result<acmeengine::State> Issuance::EnsureRunID(std::string_view) {
  return base::Fail(std::string(kIssuanceUnavailable));
}
base::Result<bool> Issuance::DiscardSuperseded(std::string_view) {
  return base::Fail(std::string(kIssuanceUnavailable));
}
// Without a DNS-01 provider no challenge value was ever published, so none is waiting.
base::Status Issuance::CheckDelegationRemoval(const std::vector<config::Delegation>&) {
  return base::Ok();
}
void Issuance::SetDelegations(std::vector<config::Delegation>) {}
void Issuance::UseDNSLookup(const std::function<dns01::DNSLookup()>&) {}

void Workflows::SetLogger(const base::log::Logger&) {}

base::Status Workflows::ValidateForSave(const config::Workflow& workflow) {
  return Validate(workflow);
}

base::Result<std::vector<uint8_t>> Deployment::PrepareJKSCSR(const base::Context&,
                                                             const config::Output&,
                                                             const base::SecretBuffer&,
                                                             const std::vector<std::string>&,
                                                             std::string_view, std::string_view) {
  return base::Fail("Java keystore deployment is not available in this build");
}

base::Status Deliveries::ensureDeploymentSecrets(Agent&, const config::Config&,
                                                 const config::Certificate&) {
  return base::Ok();
}

// Without delivery no deferral is ever recorded, so there is nothing to prune.
void Deliveries::pruneDeploymentDeferralsLocked(Agent&, const config::Config&) {}

base::Result<Reporting::ReportingAttempt> Reporting::prepareReportingRun(Agent&, std::string_view) {
  return ReportingAttempt{};
}
base::Result<bool> Reporting::finishReportingRun(Agent&, std::string_view, const config::Config&,
                                                 const IssuanceState&) {
  return false;
}
base::Status Reporting::queueReportWithEvidence(Agent&, std::string_view, std::string_view,
                                                const std::optional<ChainEvidence>&) {
  return base::Fail("platform reporting is not available in this build");
}

bool Reporting::queueInternalCertificate(Agent&, std::string_view, std::string_view, int,
                                         std::string_view, const certificates::Facts&,
                                         const std::vector<std::vector<uint8_t>>&) {
  return false;
}

std::unique_ptr<acmeengine::PrivateCAIssuer> Provisioning::privateCAIssuer(Agent&,
                                                                           const config::Config&) {
  return nullptr;
}
std::shared_ptr<const RemoteRunContext> Provisioning::remoteRun(Agent&, const config::Config&,
                                                                const config::Workflow&) {
  return nullptr;
}

base::Result<std::vector<base::json::Value>> Workflows::Definitions() {
  return base::Fail(errWorkflowEngineUnavailable);
}
base::Result<std::vector<base::json::Value>> Workflows::Catalog() {
  return base::Fail(errWorkflowEngineUnavailable);
}
base::Result<workflow::Result> Workflows::Run(const base::Context&, const config::Workflow&,
                                              const WorkflowRunOptions&) {
  return base::Fail(errWorkflowEngineUnavailable);
}

base::Result<DeploymentResult> Deployment::Apply(const base::Context&, const config::Deployment&,
                                                 std::string_view, std::string_view,
                                                 std::string_view, const std::vector<std::string>&,
                                                 const secrets::Reader&) {
  return base::Fail(std::string(kDeploymentUnavailable));
}
base::Result<DeploymentResult> Deployment::ApplyJKS(const base::Context&,
                                                    const config::Deployment&, std::string_view,
                                                    std::string_view, const base::SecretBuffer&) {
  return base::Fail(std::string(kDeploymentUnavailable));
}

base::Status Deployment::CleanupWindowsStore(const base::Context&, std::string_view,
                                             std::string_view, std::string_view) {
  return base::Fail(std::string(kStoreCleanupUnavailable));
}

base::Result<serverdetect::Result> Deployment::DetectServers(const base::Context&) {
  return base::Fail("server detection is not available in this build");
}

ipc::Response Deliveries::serversDetect(Agent&, const base::Context&, const ipc::Request&) {
  return bad("unavailable", "servers.detect is not available in this agent build yet");
}

namespace {

// Stand-in for local deployment (package deploy, with the deployment worker).
class NoDeployment final : public Deployment {
 public:
  void SetStagingDirectory(const std::string&) override {}
};

// Stand-in for certificate delivery and its deployment deferrals (folder agent/delivery).
class NoDelivery final : public Deliveries {
 public:
  // A certificate with neither installation targets nor a workflow has nothing to install, which
  // delivery itself answers with success; anything else needs the delivery this build lacks.
  base::Status deliverWith(Agent&, const base::Context&, const config::Config&,
                           const config::Certificate& certificate, const IssuanceState&,
                           DeliveryOptions) override {
    if (certificate.deployment_id.empty() && certificate.deployment_ids.empty() &&
        certificate.workflow_id.empty()) {
      return base::Ok();
    }
    return base::Fail(std::string(kDeliveryUnavailable));
  }
  void loadDeploymentDeferrals(Agent&) override {}
};

// Stand-in for platform reporting, branding and heartbeats (folder agent/reporting).
class NoReporting final : public Reporting {
 public:
  void configLockState(Agent&, base::Duration) override {}
  void maybeBranding(Agent&, const base::Context&) override {}
  void maybeHeartbeat(Agent&, const base::Context&) override {}
  base::Status loadIgnoredPolicy(Agent&) override { return base::Ok(); }
  void noteCredentialUnreadable(Agent&, std::string_view) override {}
  bool revalidateCredential(Agent&, const base::Context&, const config::Config&) override {
    return false;
  }
  void refreshIgnoredPolicy(Agent&, const base::Context&, const config::Config&) override {}
  void flush(Agent&, const base::Context&, const config::Config&) override {}
};

// Stand-in for platform provisioning and the private CA (folder agent/provisioning).
class NoProvisioning final : public Provisioning {
 public:
  void loadCaches(Agent&) override {}
  void maybeProbePrivateCA(Agent&, const base::Context&, const config::Config&) override {}
};

// Stand-in for dashboard assignments (folder agent/assignments, over package assignments).
class NoAssignments final : public Assignments {
 public:
  void loadCaches(Agent&) override {}
  // Without the assignment cycle, its turn still syncs the organization ACME accounts when that
  // is due, under `work` as the cycle would hold it.
  void maybeAssignments(Agent& agent, const base::Context& ctx) override {
    std::unique_lock held(agent.work, std::try_to_lock);
    if (!held.owns_lock()) return;
    agent.neighbours.provisioning->maybeSyncPlatformAccounts(agent, ctx, agent.Config());
  }
  bool assignmentJobCurrent(Agent&, const Job&, const config::Config&) override { return false; }
  void assignmentJobFinished(Agent&, std::string_view, const Job&) override {}
};

// Stand-in for self-update (folder agent/updates, over package updater).
class NoUpdates final : public Updates {
 public:
  base::Status Cleanup() override { return base::Ok(); }
  void maybeUpdate(Agent&, const base::Context&) override {}
  void maybeUpdateRequest(Agent&, const base::Context&) override {}
  void runUpdate(Agent&, const base::Context&, bool) override {}
};

}  // namespace

void fillDefaults(Neighbours& n) {
  if (!n.issuance) n.issuance = NewEngineIssuance();
  if (!n.deployment) n.deployment = std::make_unique<NoDeployment>();
  if (!n.workflows) n.workflows = NewEngineWorkflows();
  if (!n.delivery) n.delivery = std::make_unique<NoDelivery>();
  if (!n.reporting) n.reporting = std::make_unique<NoReporting>();
  if (!n.provisioning) n.provisioning = std::make_unique<NoProvisioning>();
  if (!n.assignments) n.assignments = std::make_unique<NoAssignments>();
  if (!n.updates) n.updates = std::make_unique<NoUpdates>();
}

std::vector<std::string_view> standInsInUse(const Neighbours& n) {
  std::vector<std::string_view> out;
  const auto note = [&](bool stand_in, std::string_view name) {
    if (stand_in) out.push_back(name);
  };
  note(dynamic_cast<const NoDeployment*>(n.deployment.get()) != nullptr, "deployment");
  note(dynamic_cast<const NoDelivery*>(n.delivery.get()) != nullptr, "delivery");
  note(dynamic_cast<const NoReporting*>(n.reporting.get()) != nullptr, "reporting");
  note(dynamic_cast<const NoProvisioning*>(n.provisioning.get()) != nullptr, "provisioning");
  note(dynamic_cast<const NoAssignments*>(n.assignments.get()) != nullptr, "assignments");
  note(dynamic_cast<const NoUpdates*>(n.updates.get()) != nullptr, "updates");
  return out;
}

}  // namespace corvane::agent

namespace corvane::agent {

base::Result<acmeengine::State> Issuance::LoadFull(std::string_view) {
  return base::Fail("the issuance engine keeps no certificate state in this build");
}

base::Result<std::shared_ptr<const acmeengine::State>> Issuance::LoadShared(
    std::string_view certificate_id) {
  base::Result<acmeengine::State> loaded = LoadFull(certificate_id);
  if (!loaded) return base::Fail(std::move(loaded.error()));
  return std::make_shared<const acmeengine::State>(std::move(*loaded));
}

ipc::Response Updates::queueUpdate(Agent&, bool install) {
  return unavailable(install ? "update.install" : "update.check");
}

ipc::Response Updates::enableAutoInstall(Agent&) {
  return unavailable("update.enable-auto-install");
}

ipc::Response Assignments::assignmentsList(Agent&, const ipc::Request& request,
                                           const config::Config&) {
  return unavailable(request.command);
}

ipc::Response Assignments::assignmentsGet(Agent&, const ipc::Request& request) {
  return unavailable(request.command);
}

ipc::Response Assignments::assignmentsRefresh(Agent&, const base::Context&,
                                              const config::Config&) {
  return unavailable("assignments.refresh");
}

ipc::Response Assignments::assignmentsApprove(Agent&, const base::Context&,
                                              const ipc::Request& request, const config::Config&) {
  return unavailable(request.command);
}

ipc::Response Assignments::assignmentsReject(Agent&, const base::Context&,
                                             const ipc::Request& request) {
  return unavailable(request.command);
}

ipc::Response Assignments::assignmentsDismiss(Agent&, const base::Context&,
                                              const ipc::Request& request) {
  return unavailable(request.command);
}

std::optional<acmeengine::RenewalInfo> Issuance::CurrentRenewalInfo(const acmeengine::State&) {
  return std::nullopt;
}

RenewalInfoRefresh Issuance::RefreshRenewalInfo(const base::Context&, bool,
                                                const config::Certificate&,
                                                const config::Account&) {
  return {{}, base::Fail(acmeengine::ErrRenewalInfoNotApplicable)};
}

base::Result<std::vector<cloud::PlatformACMEAccount>> Provisioning::fetchPlatformAccounts(
    Agent&, const base::Context&, const config::Config&) {
  return base::Fail("the platform does not offer organization ACME accounts to this agent");
}

Provisioning::AccountForApproval Provisioning::platformAccountForApproval(
    Agent&, const base::Context&, const config::Config&, std::string_view account_id) {
  return {.status = base::Fail(base::Errorf(
              "ACME account {} is not configured and the platform does not offer organization "
              "ACME accounts to this agent",
              base::Quote(account_id)))};
}

Provisioning::DelegationsForApproval Provisioning::platformDelegationsForApproval(
    Agent&, const base::Context&, const config::Config& config, const assignments::Assignment&,
    const std::vector<assignments::DNSDelegationRef>& refs) {
  for (const assignments::DNSDelegationRef& ref : refs) {
    bool served = false;
    for (const config::Delegation& d : config.delegations) {
      served = served || base::EqualFoldASCII(d.domain, ref.domain);
    }
    if (!served) {
      return {.status = base::Fail(base::Errorf(
                  "DNS-01 delegation for {}: platform delegations are not available in this build",
                  ref.domain))};
    }
  }
  return {};
}

std::string missingPlatformAccount(const assignments::Assignment& proposal,
                                   const config::Config& config) {
  const std::string& id = proposal.issuer.account_id;
  if (proposal.issuer.kind != "acme" || !id.starts_with("org-")) return {};
  for (const config::Account& account : config.accounts) {
    if (account.id == id) return {};
  }
  return id;
}

}  // namespace corvane::agent
