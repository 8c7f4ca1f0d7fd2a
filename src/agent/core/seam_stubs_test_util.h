// Test support: bases for the fakes of the neighbour seams (seams.h). The seams have no default
// operations, so that the service's implementations provide every one; a test's fake derives
// from the stub of its seam and overrides only what the test exercises. Each stub operation does
// nothing, or fails with kStubbed where it would have to produce something, and never claims work
// it did not do.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acmeengine/private_ca_issuer.h"
#include "acmeengine/renewal_info.h"
#include "agent/core/answers.h"
#include "agent/core/seams.h"
#include "base/format.h"
#include "base/strings.h"

namespace corvane::agent::testing {

// What a stub answers for a command its test does not exercise.
inline ipc::Response unavailable(std::string_view command) {
  // With "update.check" the text reads "update.check is not served by this test's stub". The view
  // is copied into a string first because the concatenation needs one.
  return bad("unavailable", std::string(command) + " is not served by this test's stub");
}

// The error of every stub operation that would have to produce something.
inline constexpr std::string_view kStubbed = "not done by this test's fake";

// Converts to the failure of any result type.
inline auto Stubbed() { return base::Fail(std::string(kStubbed)); }

// A private CA issuer that neither reads nor issues.
class IssuerStub final : public acmeengine::PrivateCAIssuer {
 public:
  // Fails before any CA data exists, so code under test that asks for the CA takes its error path.
  // It carries the kStubbed text, as Stubbed() would.
  base::Result<privateca::CA> CA(const base::Context&, const config::Certificate&) override {
    return base::Fail(std::string(kStubbed));
  }
  base::Result<privateca::Issued> Issue(const base::Context&, std::string_view,
                                        const cloud::PrivateCAIssueRequest&) override {
    return base::Fail(std::string(kStubbed));
  }
};

// Start, SetLogger, Load and RecoverExcept stay pure, so a fake must define these before it can be
// created. LoadShared is not overridden either: its inherited default calls LoadFull virtually, so
// a fake that overrides LoadFull serves both.
class IssuanceStub : public Issuance {
 public:
  base::Result<acmeengine::State> LoadFull(std::string_view) override { return Stubbed(); }
  std::optional<acmeengine::RenewalInfo> CurrentRenewalInfo(const acmeengine::State&) override {
    // No record is a valid answer here, not an error, so callers go on as for a certificate
    // without stored renewal information.
    return std::nullopt;
  }
  RenewalInfoRefresh RefreshRenewalInfo(const base::Context&, bool, const config::Certificate&,
                                        const config::Account&) override {
    // The sentinel stands in place of kStubbed so that a caller sees "not applicable" instead of
    // an unexpected failure. The result part stays default, holding no state that was read.
    return {{}, base::Fail(acmeengine::ErrRenewalInfoNotApplicable)};
  }
  // The state beside the error is a default IssuanceState: its phase is empty, not "configured". A
  // test that looks at the state after a failed attempt must override this.
  IssuanceOutcome BeginAttempt(std::string_view) override { return {{}, Stubbed()}; }
  IssuanceOutcome Issue(const base::Context&, const config::Certificate&, const config::Account&,
                        const IssueRequest&) override {
    return {{}, Stubbed()};
  }
  IssuanceOutcome IssuePrivateCA(const base::Context&, const config::Certificate&,
                                 acmeengine::PrivateCAIssuer&, const IssueRequest&) override {
    // The issuer argument is never called, so a test cannot observe issuer use through this stub.
    return {{}, Stubbed()};
  }
  base::Status Revoke(const base::Context&, const config::Certificate&,
                      const config::Account&) override {
    return Stubbed();
  }
  // An empty function is the answer for "no provider". The caller must test it before calling,
  // since calling an empty std::function throws.
  std::function<void()> InstallDNSProgress(IssuanceProgress) override { return {}; }
  base::Result<acmeengine::State> ResetOrder(std::string_view) override { return Stubbed(); }
  void ForgetRenewalInfo(std::string_view) override {}
  base::Result<acmeengine::State> EnsureRunID(std::string_view) override { return Stubbed(); }
  // An error and not false, because false would say that the state was looked at and held nothing
  // to drop.
  base::Result<bool> DiscardSuperseded(std::string_view) override { return Stubbed(); }
  // No DNS-01 provider: no challenge value was ever published, so none is waiting.
  base::Status CheckDelegationRemoval(const std::vector<config::Delegation>&) override {
    return base::Ok();
  }
  void SetDelegations(std::vector<config::Delegation>) override {}
  // The factory is not called, as the seam asks when there is no provider, so no lookup object is
  // ever built.
  void UseDNSLookup(const std::function<dns01::DNSLookup()>&) override {}
};

// Overrides every pure operation of its seam, so it can be handed to Open as it is. A fake derives
// from it only to make some deployment succeed or to record calls.
class DeploymentStub : public Deployment {
 public:
  base::Result<DeploymentResult> Apply(const base::Context&, const config::Deployment&,
                                       std::string_view, std::string_view, std::string_view,
                                       const std::vector<std::string>&,
                                       const secrets::Reader&) override {
    return Stubbed();
  }
  base::Result<DeploymentResult> ApplyJKS(const base::Context&, const config::Deployment&,
                                          std::string_view, std::string_view,
                                          const base::SecretBuffer&) override {
    return Stubbed();
  }
  void SetStagingDirectory(const std::string&) override {}
  base::Result<std::vector<uint8_t>> PrepareJKSCSR(const base::Context&, const config::Output&,
                                                   const base::SecretBuffer&,
                                                   const std::vector<std::string>&,
                                                   std::string_view, std::string_view) override {
    return Stubbed();
  }
  base::Status CleanupWindowsStore(const base::Context&, std::string_view, std::string_view,
                                   std::string_view) override {
    // The error is built from kStubbed and not from errCertificateInUse, so a test of the "still
    // in use" path must override this and return that sentinel.
    return Stubbed();
  }
  base::Result<serverdetect::Result> DetectServers(const base::Context&) override {
    // Fails instead of returning an empty result, which would read as a machine that was examined
    // and has no servers.
    return Stubbed();
  }
};

// Upgrade, Validate and RedactProcessOutputs are left to the fake. ValidateForSave keeps its
// inherited default, which calls Validate, so the fake's Validate decides both checks unless it
// overrides the two separately.
class WorkflowsStub : public Workflows {
 public:
  void SetLogger(const base::log::Logger&) override {}
  base::Result<std::vector<base::json::Value>> Definitions() override { return Stubbed(); }
  base::Result<std::vector<base::json::Value>> Catalog() override { return Stubbed(); }
  base::Result<workflow::Result> Run(const base::Context&, const config::Workflow&,
                                     const WorkflowRunOptions&) override {
    // The options are ignored: no secret is read and the log callback receives nothing, so a test
    // that waits for progress reports needs its own Run.
    return Stubbed();
  }
};

// deliverWith and loadDeploymentDeferrals stay pure, so each fake states what delivery does.
class DeliveriesStub : public Deliveries {
 public:
  void pruneDeploymentDeferralsLocked(Agent&, const config::Config&) override {}
  base::Status ensureDeploymentSecrets(Agent&, const config::Config&,
                                       const config::Certificate&) override {
    // Succeeds without creating a password, so the caller can go on. A fake whose deployment reads
    // output passwords has to supply them itself.
    return base::Ok();
  }
  ipc::Response serversDetect(Agent&, const base::Context&, const ipc::Request& request) override {
    return unavailable(request.command);
  }
};

// No attempt is reportable, so nothing is queued.
class ReportingStub : public Reporting {
 public:
  base::Result<ReportingAttempt> prepareReportingRun(Agent&, std::string_view) override {
    // A successful result whose default fields are reportable false and an empty owner. The
    // attempt itself is therefore not stopped, only its reporting.
    return ReportingAttempt{};
  }
  base::Result<bool> finishReportingRun(Agent&, std::string_view, const config::Config&,
                                        const IssuanceState&) override {
    // The false is a value inside a successful result: the run stays unreported, but binding it
    // did not fail.
    return false;
  }
  base::Status queueReportWithEvidence(Agent&, std::string_view, std::string_view,
                                       const std::optional<ChainEvidence>&) override {
    // Success would claim that a report sits in the outbox, so a test that reaches this must
    // override it.
    return Stubbed();
  }
  bool queueInternalCertificate(Agent&, std::string_view, std::string_view, int, std::string_view,
                                const certificates::Facts&,
                                const std::vector<std::vector<uint8_t>>&) override {
    // False means that the ignored-certificate policy did not hold the report back. It does not
    // signal a failure.
    return false;
  }
};

// No private CA, no organization accounts, no platform delegations.
class ProvisioningStub : public Provisioning {
 public:
  // loadCaches and maybeProbePrivateCA are the operations of this seam that a fake still has to
  // define.
  void makeProbeDueLocked(Agent&) override {}
  bool rotationAcceptedLocked(Agent&, std::string_view, std::string_view,
                              std::string_view) override {
    return false;
  }
  std::unique_ptr<acmeengine::PrivateCAIssuer> privateCAIssuer(Agent&,
                                                               const config::Config&) override {
    // The seam promises a non-null issuer, so callers may use it unchecked. The failure comes
    // later, from the issuer's own operations.
    return std::make_unique<IssuerStub>();
  }
  void resetPrivateCALocked(Agent&) override {}
  void resetPlatformAccountsLocked(Agent&) override {}
  std::shared_ptr<const RemoteRunContext> remoteRun(Agent&, const config::Config&,
                                                    const config::Workflow&) override {
    // Null is the seam's answer for a workflow without an appliance step.
    return nullptr;
  }
  void refreshPrivateCATrust(Agent&) override {}
  PrivateCATrustForHeartbeat privateCATrustForHeartbeat(Agent&, const config::Config&,
                                                        base::Time) override {
    // Both send and complete are false by default, so the heartbeat is told to leave the trust
    // reading out.
    return {};
  }
  void notePrivateCATrustSentLocked(Agent&, std::string_view, base::Time) override {}
  base::json::Value privateCAStatusLocked(Agent&) override {
    return base::json::Value::MakeObject();
  }
  base::json::Value platformAccountsStatusLocked(Agent&) override {
    return base::json::Value::MakeObject();
  }
  base::json::Value remoteCredentialsStatus(Agent&) override {
    return base::json::Value::MakeObject();
  }
  // The default summary has status "unknown" and zero active CAs, the same as for a cache not
  // bound to the connection.
  PrivateCASummary privateCASummaryLocked(Agent&, const config::Config&) override { return {}; }
  std::string platformAccountsSignalLocked(Agent&, const config::Config&,
                                           const cloud::HeartbeatResponse&) override {
    return {};
  }
  void makeAccountSyncDueLocked(Agent&) override {}
  void maybeSyncPlatformAccounts(Agent&, const base::Context&, const config::Config&) override {}
  base::Result<std::vector<cloud::PlatformACMEAccount>> fetchPlatformAccounts(
      Agent&, const base::Context&, const config::Config&) override {
    return base::Fail("the platform does not offer organization ACME accounts to this agent");
  }
  void syncPlatformAccounts(Agent&, const base::Context&, const config::Config&) override {}
  // False says that the account offer is settled, so a proposal naming an organization account is
  // judged at once and not kept waiting.
  bool platformAccountsTransientLocked(Agent&, const config::Config&) override { return false; }
  config::Config platformAccountsViewLocked(Agent&, const config::Config& config) override {
    // Returns a copy with nothing appended, so missingPlatformAccount gives the same answer for
    // this view as for the configuration itself.
    return config;
  }
  bool assignmentsNeedPlatformAccounts(Agent&, base::Time, const config::Config&,
                                       const std::vector<assignments::Assignment>&) override {
    return false;
  }
  AccountForApproval platformAccountForApproval(Agent&, const base::Context&, const config::Config&,
                                                std::string_view account_id) override {
    // Only the status is set. The unavailable flag stays false, which tells the approval that
    // retrying later will not help, and the account stays default.
    return {.status = base::Fail(base::Errorf(
                "ACME account {} is not configured and the platform does not offer organization "
                "ACME accounts to this agent",
                base::Quote(account_id)))};
  }
  // Only delegations the configuration already has serve.
  DelegationsForApproval platformDelegationsForApproval(
      Agent&, const base::Context&, const config::Config& config, const assignments::Assignment&,
      const std::vector<assignments::DNSDelegationRef>& refs) override {
    // Each reference must find a configured delegation, and the first that does not ends the call.
    // With "a.test" configured, the references "A.TEST" and "b.test" pass the first and fail
    // naming "b.test". An empty list skips the loop.
    for (const assignments::DNSDelegationRef& ref : refs) {
      bool served = false;
      for (const config::Delegation& d : config.delegations) {
        // Domains are compared without regard to ASCII case. Once one matches, the short-circuit
        // keeps served true through the remaining delegations.
        served = served || base::EqualFoldASCII(d.domain, ref.domain);
      }
      if (!served) {
        return {.status =
                    base::Fail(base::Errorf("DNS-01 delegation for {}: {}", ref.domain, kStubbed))};
      }
    }
    // The added list is empty because existing delegations serve, so the approval has nothing new
    // to configure and no stored credential to remove if saving fails.
    return {};
  }
  void forgetUnsavedDelegationSecrets(Agent&, const std::vector<platformDelegation>&) override {}
  void platformDelegationEvent(Agent&, std::string_view, const platformDelegation&) override {}
};

// No assignment cache; the commands answer "unavailable".
class AssignmentsStub : public Assignments {
 public:
  // A fake must still define loadCaches, maybeAssignments, assignmentJobCurrent and
  // assignmentJobFinished. The inherited assignmentJobOutcome passes its text to
  // assignmentJobFinished, so overriding that one sees both.
  void makePollDueLocked(Agent&) override {}
  void resetAssignmentsLocked(Agent&) override {}
  void assignmentPolicyNoticeLocked(Agent&, std::string_view) override {}
  base::json::Value assignmentsStatusLocked(Agent&, bool) override {
    return base::json::Value::MakeObject();
  }
  // The default view has bound false, so provisioning must not treat it as the origin of any
  // workflow.
  AssignmentsView assignmentsViewLocked(Agent&, const config::Config&) override { return {}; }
  void forgetCapabilitiesLocked(Agent&) override {}
  void clearCapabilitiesAcknowledgedLocked(Agent&) override {}
  void syncAssignmentLock(Agent&, bool) override {}
  ipc::Response assignmentsList(Agent&, const ipc::Request& request,
                                const config::Config&) override {
    return unavailable(request.command);
  }
  ipc::Response assignmentsGet(Agent&, const ipc::Request& request) override {
    return unavailable(request.command);
  }
  ipc::Response assignmentsRefresh(Agent&, const base::Context&, const config::Config&) override {
    // This operation receives no request to take the name from, so the command is spelled out.
    return unavailable("assignments.refresh");
  }
  ipc::Response assignmentsApprove(Agent&, const base::Context&, const ipc::Request& request,
                                   const config::Config&) override {
    // The payload is not decoded, so even a malformed request gets "unavailable" and not a
    // decoding error.
    return unavailable(request.command);
  }
  ipc::Response assignmentsReject(Agent&, const base::Context&,
                                  const ipc::Request& request) override {
    return unavailable(request.command);
  }
  ipc::Response assignmentsDismiss(Agent&, const base::Context&,
                                   const ipc::Request& request) override {
    return unavailable(request.command);
  }
};

// Takes no update request; the commands answer "unavailable".
class UpdatesStub : public Updates {
 public:
  bool noteUpdateRequestLocked(Agent&, const std::optional<cloud::UpdateRequest>&) override {
    // False tells the caller that no request became pending, so the main loop has none to decide
    // on.
    return false;
  }
  ipc::Response queueUpdate(Agent&, bool install) override {
    // One operation serves two commands, so the flag picks the name to report: true gives
    // "update.install", false "update.check".
    return unavailable(install ? "update.install" : "update.check");
  }
  ipc::Response enableAutoInstall(Agent&) override {
    return unavailable("update.enable-auto-install");
  }
};

}  // namespace corvane::agent::testing
