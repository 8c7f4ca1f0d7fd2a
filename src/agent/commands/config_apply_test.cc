/*
 * Checks how a candidate configuration replaces the live one, from the pure helpers up to the
 * config.apply command. The helper tests compare two configurations in memory. The ConfigApplyTest
 * cases open an agent with fake issuance, workflow and rotation neighbours, seed its state, edit a
 * copy of the live document and pass it to applyConfigLocked, then look at the response, the live
 * document, the files and the secret store. A refusal must leave all of these as they were, while
 * an accepted change raises the revision by one and clears dropped secrets. The last test sends an
 * encoded document through Handle with the engine-backed issuance.
 */
#include "agent/commands/config_apply.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "acmeengine/policy_hash.h"
#include "agent/core/agent.h"
#include "agent/core/agent_test_access.h"
#include "agent/core/engine_issuance.h"
#include "agent/renewal/renewal_test_util.h"
#include "base/json/bind.h"
#include "config/challenge.h"
#include "config/load.h"
#include "config/test_configs.h"
#include "secrets/store.h"

namespace corvane::agent {
namespace {

namespace fixtures = config::fixtures;

// The extension starts at the last dot after the last separator. So "/etc/ssl/site.pfx.bak" ends
// in ".bak" and "/etc/ssl.pfx/site" has none, because its dot belongs to a directory. A bare "pfx"
// has no dot and fails, whereas ".p12" is an extension with nothing before it and still counts.
TEST(ProtectedFileMonitorTest, KeystoreExtensionsInAnyCase) {
  struct Case {
    const char* path;
    bool protected_store;
  };
  for (const Case& c : {
           Case{"/etc/ssl/site.pfx", true},
           Case{"/etc/ssl/site.P12", true},
           Case{"C:\\certs\\store.JKS", true},
           Case{"/etc/ssl/site.pem", false},
           Case{"/etc/ssl/site.pfx.bak", false},
           Case{"/etc/ssl.pfx/site", false},
           Case{"C:\\certs.jks\\site", false},
           Case{"/etc/ssl/pfx", false},
           Case{"", false},
           Case{".p12", true},
       }) {
    EXPECT_EQ(protectedFileMonitor(c.path), c.protected_store) << c.path;
  }
}

// The output name is fixed to "site", so the keystore file is site.jks in the given directory.
// Output id, directory and alias each appear in the location string, and a change to the directory
// or alias of a started certificate is what the keystore rows further down exercise.
config::Output JKSOutput(std::string id, std::string directory, std::string alias = "web") {
  config::Output output;
  output.id = std::move(id);
  output.kind = "jks";
  output.directory = std::move(directory);
  output.name = "site";
  output.alias = std::move(alias);
  return output;
}

config::Deployment PlanWith(std::string id, std::vector<config::Output> outputs) {
  config::Deployment plan;
  plan.id = std::move(id);
  plan.outputs = std::move(outputs);
  return plan;
}

// A certificate can name several plans, and the location comes from the first keystore found in
// the certificate's own order. With {"a", "b"} the answer is plan a's keystore, although plan b
// stands earlier in the configuration.
TEST(JKSKeyLocationTest, FirstKeystoreOfThePlansInOrder) {
  config::Config config = fixtures::ValidConfig();
  // Two plans share the id "a"; the first one decides, so "ks-a2" does not show up in an expected
  // value. That first plan lists a PEM output ahead of its keystore, which has to be skipped. Its
  // directory "/srv//a/./x/.." cleans to "/srv/a", giving "/srv/a/site.jks".
  config.deployments = {
      fixtures::PemPlan("pem-plan"),
      PlanWith("b", {JKSOutput("ks-b", "/srv/b")}),
      PlanWith("a", {fixtures::PemPlan().outputs[0], JKSOutput("ks-a", "/srv//a/./x/..")}),
      PlanWith("a", {JKSOutput("ks-a2", "/srv/a2")}),
  };
  // A certificate refers to plans through a list and through a single id. The single id is used
  // when the list is empty ({} with "b" gives ks-b), and the list's keystore wins when both are
  // set ({"a"} with "b" gives ks-a). An unknown plan id yields an empty location, not an error.
  struct Case {
    std::vector<std::string> deployment_ids;
    std::string deployment_id;
    std::string location;
  } cases[] = {
      {{}, "", ""},
      {{"pem-plan"}, "", ""},
      {{"missing"}, "", ""},
      {{"a", "b"}, "", "a:ks-a:/srv/a/site.jks:web"},
      {{"pem-plan", "b", "a"}, "", "b:ks-b:/srv/b/site.jks:web"},
      {{}, "b", "b:ks-b:/srv/b/site.jks:web"},
      {{"a"}, "b", "a:ks-a:/srv/a/site.jks:web"},
  };
  for (const Case& c : cases) {
    config::Certificate certificate = fixtures::ACMECertificate();
    certificate.deployment_ids = c.deployment_ids;
    certificate.deployment_id = c.deployment_id;
    EXPECT_EQ(jksKeyLocation(config, certificate), c.location) << c.deployment_id;
  }
  // Two spellings of a keystore name two files on this host.
  config.deployments = {PlanWith("a", {JKSOutput("ks", "/srv/Keystores")})};
  config::Certificate certificate = fixtures::ACMECertificate();
  certificate.deployment_ids = {"a"};
  // The capital K has to survive. A path comparison form that folds letter case would fail here
  // and would also let the "keystore moved in letter case only" row pass.
  EXPECT_EQ(jksKeyLocation(config, certificate), "a:ks:/srv/Keystores/site.jks:web");
}

config::FileMonitor MonitorAt(std::string id, std::string path) {
  config::FileMonitor monitor;
  monitor.id = std::move(id);
  monitor.path = std::move(path);
  monitor.enabled = true;
  return monitor;
}

// The names are stored bare; the reference in the secret store is built from both parts, so id
// "wf" with name "token" becomes "workflow:wf:token".
config::Workflow WorkflowWithSecrets(std::string id, std::vector<std::string> names) {
  config::Workflow workflow = fixtures::MinimalWorkflow(std::move(id));
  workflow.secret_refs = std::move(names);
  return workflow;
}

// "gone" and "plain" are missing from the next document and "pem" changes from .pfx to .pem, so
// these three are returned in the previous order. "moved" gets a new directory and an upper-case
// extension but is still a keystore under the same id, so its password stays. "new" has no entry
// in the previous document and is left out.
TEST(RemovedSecretsTest, FileMonitorsDroppedOrNoLongerKeystores) {
  config::Config previous = fixtures::ValidConfig();
  previous.file_monitors = {MonitorAt("gone", "/c/a.pfx"), MonitorAt("pem", "/c/b.pfx"),
                            MonitorAt("kept", "/c/c.p12"), MonitorAt("moved", "/c/d.jks"),
                            MonitorAt("plain", "/c/e.pem")};
  config::Config next = fixtures::ValidConfig();
  next.file_monitors = {MonitorAt("pem", "/c/b.pem"), MonitorAt("kept", "/c/c.p12"),
                        MonitorAt("moved", "/other/d.JKS"), MonitorAt("new", "/c/f.pem")};
  EXPECT_EQ(
      removedFileMonitorSecrets(previous, next),
      (std::vector<std::string>{"file-monitor:gone", "file-monitor:pem", "file-monitor:plain"}));
  // A monitor that is no keystore may hold no password: its reference is always cleared.
  EXPECT_EQ(removedFileMonitorSecrets(next, next),
            (std::vector<std::string>{"file-monitor:pem", "file-monitor:new"}));
}

// The next document lists b before a, yet the result follows the previous order. Workflows are
// matched by id, not by position. The added name "y" is not reported, and comparing a document
// with itself gives nothing, unlike file monitors without a keystore extension, which are reported
// even when unchanged.
TEST(RemovedSecretsTest, WorkflowNamesNoLongerListed) {
  config::Config previous = fixtures::ValidConfig();
  previous.workflows = {WorkflowWithSecrets("a", {"token", "password"}),
                        WorkflowWithSecrets("gone", {"key"}), WorkflowWithSecrets("b", {"x"})};
  config::Config next = fixtures::ValidConfig();
  next.workflows = {WorkflowWithSecrets("b", {"x", "y"}), WorkflowWithSecrets("a", {"password"})};
  EXPECT_EQ(removedWorkflowSecrets(previous, next),
            (std::vector<std::string>{"workflow:a:token", "workflow:gone:key"}));
  EXPECT_TRUE(removedWorkflowSecrets(previous, previous).empty());
}

// A workflow engine whose two validations fail for the IDs the test names, recording each call.
class FakeWorkflowEngine final : public testing::WorkflowsStub {
 public:
  bool Upgrade(config::Workflow&) override { return false; }
  base::Status Validate(const config::Workflow& workflow) override {
    // The call is recorded before the failure check, so a refused workflow leaves a trace as well.
    calls.push_back("Validate " + workflow.id);
    if (fail_validate.contains(workflow.id)) return base::Fail("step 1 names no action");
    return base::Ok();
  }
  base::Status ValidateForSave(const config::Workflow& workflow) override {
    calls.push_back("ValidateForSave " + workflow.id);
    if (fail_save.contains(workflow.id)) return base::Fail("variable host is not defined");
    return base::Ok();
  }
  bool RedactProcessOutputs(workflow::Result&) override { return false; }

  // Calls accumulate over the life of the fake, so a test that compares the whole list has to do
  // so before it triggers another validation.
  std::vector<std::string> calls;
  // Workflow ids for which Validate fails. It is separate from fail_save so that a test can tell
  // which of the two validations the agent chose for a workflow.
  std::set<std::string> fail_validate;
  std::set<std::string> fail_save;
};

// Provisioning whose accepted-rotation journal holds "<certificate>|<from>|<to>" entries.
class FakeRotations final : public testing::ProvisioningStub {
 public:
  void loadCaches(Agent&) override {}
  void maybeProbePrivateCA(Agent&, const base::Context&, const config::Config&) override {}
  // The match is on the exact triple, direction included: an entry "internal|A|B" accepts a move
  // from A to B, but neither B to A nor the same move for another certificate.
  bool rotationAcceptedLocked(Agent&, std::string_view id, std::string_view from,
                              std::string_view to) override {
    return accepted.contains(std::string(id) + "|" + std::string(from) + "|" + std::string(to));
  }
  std::set<std::string> accepted;
};

Report ReportTo(std::string route) {
  Report report;
  report.route = std::move(route);
  return report;
}

// The discarded flag matters to some checks and not to others. A discarded run no longer blocks a
// tenant change, but it still makes its certificate ID count as known, so that ID is not treated
// as new and cannot be removed through configuration.
ReportingRun RunOf(bool discarded) {
  ReportingRun run;
  run.owner = "org";
  run.run_id = "run-1";
  run.discarded = discarded;
  return run;
}

// The CA that the rotation rows move to. It must differ from the ca_id of the private CA fixture,
// or the "private CA move not accepted" row would change nothing.
constexpr char kNewCA[] = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

// Builds the state of a certificate that has started and finished issuance. The policy hash covers
// the account as well as the certificate, so the fixture account must be the one the certificate
// uses. The row that points the certificate at a missing account therefore gets the "unavailable"
// text and not the one about a changed identity.
acmeengine::State IssuedACME(const config::Certificate& certificate) {
  acmeengine::State s;
  s.ID = certificate.id;
  s.Phase = acmeengine::kPhaseIssued;
  s.RunID = "run-1";
  s.Generation = "gen-1";
  s.PolicyHash = acmeengine::PolicyHash(certificate, fixtures::LetsEncryptAccount());
  s.KeyRef = "certificate:" + certificate.id + ":gen-1";
  return s;
}

// The phase is a parameter because it decides the outcome: the same change of names passes while
// the phase is requesting and is refused once it is issued.
acmeengine::State IssuedPrivate(const config::Certificate& certificate, std::string phase) {
  acmeengine::State s;
  s.ID = certificate.id;
  s.Issuer = acmeengine::kIssuerPrivateCA;
  s.Phase = std::move(phase);
  s.RunID = "run-1";
  s.Generation = "gen-1";
  s.PolicyHash = acmeengine::PrivateCAPolicyHash(certificate);
  return s;
}

// Each test calls Start before anything else, since Start creates the agent and its fakes. The
// agent owns the fakes through its neighbours; the raw pointers here only reach into them and hold
// until the next Stop.
class ConfigApplyTest : public testing::AgentFixture {
 protected:
  void TearDown() override { Stop(); }

  // Closes the agent before destroying it. It may run with no agent, as in the first Start of a
  // test, and may be repeated.
  void Stop() {
    if (agent_) agent_->Close();
    agent_.reset();
  }

  // A fresh agent in a fresh data directory whose live configuration, also in config.json, is
  // `live`.
  void Start(config::Config live = fixtures::ValidConfig()) {
    // The table test calls Start once per row, so the previous agent is closed before the fixture
    // moves on to a new directory.
    Stop();
    NextDir();
    // The agent opens on the plain valid document whatever `live` holds. `live` is installed
    // further down, so a row can use a document that did not go through opening.
    Put(kConfigFile, config::EncodeIndented(fixtures::ValidConfig()));
    OpenOptions o = Options();
    auto issuance = std::make_unique<testing::FakeIssuance>();
    auto workflows = std::make_unique<FakeWorkflowEngine>();
    auto rotations = std::make_unique<FakeRotations>();
    // The raw pointers are taken before the moves below, which leave the unique_ptr variables
    // empty.
    issuance_ = issuance.get();
    workflows_ = workflows.get();
    rotations_ = rotations.get();
    o.neighbours.issuance = std::move(issuance);
    o.neighbours.workflows = std::move(workflows);
    o.neighbours.provisioning = std::move(rotations);
    auto opened = OpenAgent(std::move(o));
    ASSERT_TRUE(opened) << opened.error().message();
    agent_ = std::move(*opened);
    // Disk comes first and memory second, and both must hold the same document, because later
    // checks compare the files as well as the live text. The move into the agent comes last since
    // saveConfig still needs `live`.
    ASSERT_TRUE(agent_->saveConfig(live));
    const std::lock_guard lock(agent_->mu);
    AgentTestAccess::config(*agent_) = std::move(live);
  }

  // applyConfigLocked as config.apply calls it, with both locks.
  ipc::Response Apply(config::Config next) {
    // Takes `work` before `mu` and holds both for the whole call. The argument is evaluated by the
    // caller before either lock is taken, so Apply(agent_->Config()) reads the configuration
    // first.
    const std::lock_guard work(agent_->work);
    const std::lock_guard mu(agent_->mu);
    return agent_->applyConfigLocked(std::move(next));
  }

  // Comparing the encoded text covers the whole document, revision included, without naming
  // fields.
  std::string LiveText() { return config::EncodeIndented(agent_->Config()); }

  void PutSecret(std::string_view reference) {
    ASSERT_TRUE(agent_->Secrets->Put(reference, base::SecretBuffer(std::string_view("s3cret"))));
  }
  // A Get that fails for whatever reason reads as absent.
  bool HasSecret(std::string_view reference) {
    return static_cast<bool>(agent_->Secrets->Get(reference));
  }

  std::unique_ptr<Agent> agent_;
  testing::FakeIssuance* issuance_ = nullptr;
  FakeWorkflowEngine* workflows_ = nullptr;
  FakeRotations* rotations_ = nullptr;
};

// The private CA certificate is appended, which puts it at index 1, where Internal looks for it.
// Internal must therefore be used with documents built here.
config::Config WithPrivateCA() {
  config::Config c = fixtures::ValidConfig();
  c.certificates.push_back(fixtures::PrivateCACertificate());
  return c;
}

// The resulting key location is "jks-plan:ks:/srv/keystores/site.jks:web". The rows that use this
// document change one part of it at a time, or spell the same directory differently.
config::Config WithKeystore() {
  config::Config c = fixtures::ValidConfig();
  c.deployments = {PlanWith("jks-plan", {JKSOutput("ks", "/srv/keystores")})};
  c.certificates[0].deployment_ids = {"jks-plan"};
  return c;
}

config::Certificate& Web(config::Config& c) { return c.certificates[0]; }
config::Certificate& Internal(config::Config& c) { return c.certificates[1]; }

// Each row seeds state, applies one change to a copy of the live document and names the expected
// code and message. Rows that break two rules at once fix the order of the checks: the latch comes
// before the revision, the revision before api_base, and the challenge before api_base. Passing
// rows sit next to the refusals they resemble, so that a check that becomes too strict fails as
// well.
TEST_F(ConfigApplyTest, RefusalsInOrderAndTheirPassingCounterparts) {
  using Setup = std::function<void(Agent&, testing::FakeIssuance&, FakeRotations&)>;
  using Change = std::function<void(config::Config&)>;
  const config::Certificate web = fixtures::ACMECertificate();
  const config::Certificate internal = fixtures::PrivateCACertificate();
  const Setup none = [](Agent&, testing::FakeIssuance&, FakeRotations&) {};
  // The issued state is built from the fixture certificate, not from the row's live document. The
  // two can differ, and the row that changes the names back depends on that.
  const Setup web_issued = [web](Agent&, testing::FakeIssuance& i, FakeRotations&) {
    i.states["web"] = IssuedACME(web);
  };
  const Change another_tenant = [](config::Config& c) {
    c.policy_organization_id = fixtures::kOrganizationID;
  };
  const Change add_new = [](config::Config& c) {
    c.certificates.push_back(fixtures::ACMECertificate("new", {"new.example.org"}));
  };
  const Change drop_web = [](config::Config& c) { c.certificates.erase(c.certificates.begin()); };
  const std::string ok;  // the expected code of a change that passes

  // An empty code marks a change that must pass; its message is then not looked at. `setup` runs
  // with the agent's `mu` held, and `change` edits a copy outside the lock.
  struct Case {
    const char* name;
    config::Config live;
    Setup setup;
    Change change;
    std::string code;
    std::string message;
  } cases[] = {
      {"latch", fixtures::ValidConfig(),
       [](Agent& a, testing::FakeIssuance&, FakeRotations&) {
         // The change below also carries a wrong revision, so this row shows that the latch is
         // reported before staleness.
         a.persistence.stateUncertain = true;
       },
       [](config::Config& c) { c.revision = 9; }, "storage", std::string(kErrNotReadyText)},
      {"stale revision wins over api_base", fixtures::ValidConfig(), none,
       [](config::Config& c) {
         c.revision = 9;
         c.api_base = "https://other.example.com";
       },
       "conflict", std::string(kStaleRevisionText)},
      {"challenge added, before api_base", fixtures::ValidConfig(), none,
       [](config::Config& c) {
         c.api_base = "https://other.example.com";
         Web(c).challenge = testing::ChallengeOf("dns-01");
       },
       "invalid", config::kErrChallengeUnsupported.message()},
      {"api_base changed", fixtures::ValidConfig(), none,
       [](config::Config& c) { c.api_base = "https://platform.example.com/"; }, "conflict",
       std::string(kAPIBaseChangeText)},
      {"tenant: legacy marker", fixtures::ValidConfig(),
       [](Agent& a, testing::FakeIssuance&, FakeRotations&) {
         AgentTestAccess::state(a).legacy_unowned_reporting = true;
       },
       another_tenant, "conflict", std::string(kTenantChangeText)},
      {"tenant: one report", fixtures::ValidConfig(),
       [](Agent& a, testing::FakeIssuance&, FakeRotations&) {
         AgentTestAccess::state(a).outbox.push_back(ReportTo("certificates/report"));
       },
       another_tenant, "conflict", std::string(kTenantChangeText)},
      {"tenant: one live delivery", fixtures::ValidConfig(),
       [](Agent& a, testing::FakeIssuance&, FakeRotations&) {
         AgentTestAccess::state(a).deliveries["web"] =
             testing::DeliveryOf("gen-1", "hash", "installed");
       },
       another_tenant, "conflict", std::string(kTenantChangeText)},
      {"tenant: discarded delivery with a pending report", fixtures::ValidConfig(),
       [](Agent& a, testing::FakeIssuance&, FakeRotations&) {
         // Being discarded is not enough to release a delivery: while a report is still pending,
         // the tenant change is refused. The row with everything discarded has the same delivery
         // without that report and passes.
         Delivery d = testing::DeliveryOf("gen-1", "hash", "installed");
         d.discarded = true;
         d.pending_report = ReportTo("deployments/report");
         AgentTestAccess::state(a).deliveries["web"] = d;
       },
       another_tenant, "conflict", std::string(kTenantChangeText)},
      {"tenant: one live reporting run", fixtures::ValidConfig(),
       [](Agent& a, testing::FakeIssuance&, FakeRotations&) {
         AgentTestAccess::state(a).reporting_runs["web"] = RunOf(false);
       },
       another_tenant, "conflict", std::string(kTenantChangeText)},
      {"tenant: everything discarded passes", fixtures::ValidConfig(),
       [](Agent& a, testing::FakeIssuance&, FakeRotations&) {
         Delivery d = testing::DeliveryOf("gen-1", "hash", "installed");
         d.discarded = true;
         AgentTestAccess::state(a).deliveries["web"] = d;
         AgentTestAccess::state(a).reporting_runs["web"] = RunOf(true);
       },
       another_tenant, ok, ""},
      {"new ID with stale state", fixtures::ValidConfig(),
       [](Agent&, testing::FakeIssuance& i, FakeRotations&) {
         // The configured phase with no run and no generation is what counts as fresh. This row
         // and the next two each break one of these conditions, so that each is shown to be
         // sufficient for a refusal by itself.
         i.states["new"] = testing::StateIn("new", std::string(acmeengine::kPhaseConfigured));
         i.states["new"].Generation = "gen-9";
       },
       add_new, "conflict", std::string(kNewIDUnownedStateText)},
      {"new ID with a run ID", fixtures::ValidConfig(),
       [](Agent&, testing::FakeIssuance& i, FakeRotations&) {
         i.states["new"] = testing::StateIn("new", std::string(acmeengine::kPhaseConfigured));
         i.states["new"].RunID = "run-9";
       },
       add_new, "conflict", std::string(kNewIDUnownedStateText)},
      {"new ID in another phase", fixtures::ValidConfig(),
       [](Agent&, testing::FakeIssuance& i, FakeRotations&) {
         i.states["new"] = testing::StateIn("new", std::string(acmeengine::kPhaseFailed));
       },
       add_new, "conflict", std::string(kNewIDUnownedStateText)},
      {"new ID with unreadable state", fixtures::ValidConfig(),
       [](Agent&, testing::FakeIssuance& i, FakeRotations&) { i.unreadable.insert("new"); },
       add_new, "conflict", std::string(kNewIDUnreadableText)},
      {"new ID with fresh state passes", fixtures::ValidConfig(), none, add_new, ok, ""},
      {"an ID with a reporting run is not new", fixtures::ValidConfig(),
       [](Agent& a, testing::FakeIssuance& i, FakeRotations&) {
         // The issued state alone would be refused as unowned for a new ID. The reporting run,
         // though discarded, shows that the agent already knows the ID, so the new-ID check does
         // not apply.
         i.states["new"] = testing::StateIn("new", std::string(acmeengine::kPhaseIssued));
         AgentTestAccess::state(a).reporting_runs["new"] = RunOf(true);
       },
       add_new, ok, ""},
      {"issuer change of a started certificate", fixtures::ValidConfig(), web_issued,
       [](config::Config& c) {
         Web(c).issuer = "private-ca";
         Web(c).private_ca = fixtures::PrivateCACertificate().private_ca;
       },
       "conflict", std::string(kIssuerChangeText)},
      {"issuer change before issuance passes", fixtures::ValidConfig(), none,
       [](config::Config& c) {
         Web(c).issuer = "private-ca";
         Web(c).private_ca = fixtures::PrivateCACertificate().private_ca;
       },
       ok, ""},
      {"names changed", fixtures::ValidConfig(), web_issued,
       [](config::Config& c) { Web(c).domains = {"other.example.org"}; }, "conflict",
       std::string(kACMEIdentityText)},
      {"names changed back to the issued ones pass",
       [] {
         // The live document already differs from what was issued, and the change restores the
         // issued names. It passes because the identity is compared with the engine's stored
         // state, not with the live configuration.
         config::Config c = fixtures::ValidConfig();
         Web(c).domains = {"changed.example.org"};
         return c;
       }(),
       web_issued, [web](config::Config& c) { Web(c).domains = web.domains; }, ok, ""},
      {"friendly name of a started certificate passes", fixtures::ValidConfig(), web_issued,
       [](config::Config& c) { Web(c).friendly_name = "Public site"; }, ok, ""},
      {"account of a started certificate gone", fixtures::ValidConfig(), web_issued,
       [](config::Config& c) { Web(c).account_id = "missing"; }, "conflict",
       std::string(kACMEIdentityUnavailableText)},
      {"private CA identity while requesting passes", WithPrivateCA(),
       [internal](Agent&, testing::FakeIssuance& i, FakeRotations&) {
         i.states["internal"] = IssuedPrivate(internal, std::string(acmeengine::kPhaseRequesting));
       },
       [](config::Config& c) { Internal(c).domains = {"portal.corp"}; }, ok, ""},
      {"private CA identity after issuance", WithPrivateCA(),
       [internal](Agent&, testing::FakeIssuance& i, FakeRotations&) {
         i.states["internal"] = IssuedPrivate(internal, std::string(acmeengine::kPhaseIssued));
       },
       [](config::Config& c) { Internal(c).domains = {"portal.corp"}; }, "conflict",
       std::string(kPrivateCAIdentityText)},
      {"private CA move not accepted", WithPrivateCA(),
       [internal](Agent&, testing::FakeIssuance& i, FakeRotations&) {
         i.states["internal"] = IssuedPrivate(internal, std::string(acmeengine::kPhaseIssued));
       },
       [](config::Config& c) { Internal(c).private_ca->ca_id = kNewCA; }, "conflict",
       std::string(kPrivateCAIdentityText)},
      {"accepted private CA rotation passes", WithPrivateCA(),
       [internal](Agent&, testing::FakeIssuance& i, FakeRotations& r) {
         i.states["internal"] = IssuedPrivate(internal, std::string(acmeengine::kPhaseIssued));
         // The accepted entry names the certificate, its current CA and the new one, which is
         // exactly the move made below.
         r.accepted.insert("internal|" + internal.private_ca->ca_id + "|" + kNewCA);
       },
       [](config::Config& c) { Internal(c).private_ca->ca_id = kNewCA; }, ok, ""},
      {"accepted rotation does not carry other changes", WithPrivateCA(),
       [internal](Agent&, testing::FakeIssuance& i, FakeRotations& r) {
         i.states["internal"] = IssuedPrivate(internal, std::string(acmeengine::kPhaseIssued));
         r.accepted.insert("internal|" + internal.private_ca->ca_id + "|" + kNewCA);
       },
       [](config::Config& c) {
         // The CA move alone would pass as in the row above. The acceptance covers the CA and
         // nothing else, so the changed names still cause a refusal.
         Internal(c).private_ca->ca_id = kNewCA;
         Internal(c).domains = {"portal.corp"};
       },
       "conflict", std::string(kPrivateCAIdentityText)},
      {"keystore moved to another directory", WithKeystore(), web_issued,
       [](config::Config& c) { c.deployments[0].outputs[0].directory = "/srv/other"; }, "conflict",
       std::string(kJKSLocationText)},
      {"keystore moved in letter case only", WithKeystore(), web_issued,
       [](config::Config& c) { c.deployments[0].outputs[0].directory = "/srv/Keystores"; },
       "conflict", std::string(kJKSLocationText)},
      {"keystore alias changed", WithKeystore(), web_issued,
       [](config::Config& c) { c.deployments[0].outputs[0].alias = "site"; }, "conflict",
       std::string(kJKSLocationText)},
      {"same keystore spelled otherwise passes", WithKeystore(), web_issued,
       [](config::Config& c) { c.deployments[0].outputs[0].directory = "/srv//keystores/."; }, ok,
       ""},
      {"keystore key without a keystore", fixtures::ValidConfig(),
       [web](Agent&, testing::FakeIssuance& i, FakeRotations&) {
         i.states["web"] = IssuedACME(web);
         // The key reference says the key lives in a keystore, while the document has no matching
         // keystore. Even a new friendly name, which passes for the same certificate with an
         // ordinary key reference, is then refused.
         i.states["web"].KeyRef = "jks:jks-plan:ks";
       },
       [](config::Config& c) { Web(c).friendly_name = "Public site"; }, "conflict",
       std::string(kJKSLocationText)},
      {"started removal", fixtures::ValidConfig(), web_issued, drop_web, "conflict",
       std::string(kStartedRemovalText)},
      {"removal with a reporting run", fixtures::ValidConfig(),
       [](Agent& a, testing::FakeIssuance&, FakeRotations&) {
         AgentTestAccess::state(a).reporting_runs["web"] = RunOf(true);
       },
       drop_web, "conflict", std::string(kStartedRemovalText)},
      {"removal with unreadable state", fixtures::ValidConfig(),
       [](Agent&, testing::FakeIssuance& i, FakeRotations&) { i.unreadable.insert("web"); },
       drop_web, "conflict", std::string(kStartedRemovalText)},
      {"never-started removal passes", fixtures::ValidConfig(), none, drop_web, ok, ""},
  };

  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every change also drops a keystore monitor, whose password must outlive a refusal.
    c.live.file_monitors.push_back(MonitorAt("fm", "/certs/site.pfx"));
    Start(c.live);
    // A fatal assertion inside Start ends Start, not this test, so a failed opening has to be
    // caught again here before the agent is used.
    ASSERT_TRUE(agent_);
    {
      // The lock is confined to this block because Apply takes `mu` itself later on.
      const std::lock_guard lock(agent_->mu);
      c.setup(*agent_, *issuance_, *rotations_);
    }
    PutSecret("file-monitor:fm");
    // Taken after the setup and the secret are in place, so that any later difference comes from
    // the apply.
    const std::map<std::string, std::string> files = Snapshot();
    const std::string live = LiveText();
    std::string state_before;
    {
      const std::lock_guard lock(agent_->mu);
      state_before = base::json::Marshal(AgentTestAccess::state(*agent_));
    }

    // Starting from the live document carries the current revision along. A document built from
    // scratch could be refused as stale before the check that the row is about.
    config::Config next = agent_->Config();
    c.change(next);
    next.file_monitors.clear();
    const ipc::Response answer = Apply(next);

    if (c.code.empty()) {
      ASSERT_TRUE(answer.ok) << answer.code << ": " << answer.message;
      // The fixture starts at revision 0, so one accepted change gives 1.
      EXPECT_EQ(agent_->Config().revision, 1u);
      EXPECT_FALSE(HasSecret("file-monitor:fm"));
      continue;
    }
    EXPECT_TRUE(HasSecret("file-monitor:fm"));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.code, c.code);
    EXPECT_EQ(answer.message, c.message);
    EXPECT_FALSE(answer.data.has_value());
    EXPECT_EQ(LiveText(), live);
    EXPECT_EQ(Snapshot(), files);
    const std::lock_guard lock(agent_->mu);
    EXPECT_EQ(base::json::Marshal(AgentTestAccess::state(*agent_)), state_before);
  }
}

// There is no shortcut for an unchanged document: it is written, logged and given revision 1. The
// response data, the live configuration and the file must all show that new revision, so that a
// client can base its next change on the answer.
TEST_F(ConfigApplyTest, IdenticalDocumentIsSavedWithTheNextRevision) {
  Start();
  const ipc::Response answer = Apply(agent_->Config());
  ASSERT_TRUE(answer.ok) << answer.message;
  const config::Config live = agent_->Config();
  EXPECT_EQ(live.revision, 1u);
  EXPECT_EQ(*answer.data, base::json::ToValue(live));
  EXPECT_EQ(Snapshot()[std::string(kConfigFile)], config::EncodeIndented(live));
  EXPECT_EQ(log_->With("Configuration saved").size(), 1u);
  // A second apply of the old revision is now stale.
  config::Config stale = live;
  stale.revision = 0;
  EXPECT_EQ(Apply(stale).message, kStaleRevisionText);
}

// A change that drops a workflow secret, enables the store purge and removes a certificate, so
// that each of the steps after the save leaves a trace.
config::Config TracedChange(config::Config next) {
  // Indexes the first workflow, so the document passed in must have one, as WithWorkflowSecret
  // provides.
  next.workflows[0].secret_refs.clear();
  next.store_purge.emplace();
  next.store_purge->enabled = true;
  return next;
}

config::Config WithWorkflowSecret() {
  config::Config c = fixtures::ValidConfig();
  c.workflows = {WorkflowWithSecrets("wf", {"token"})};
  return c;
}

TEST_F(ConfigApplyTest, FailedSaveKeepsTheLiveConfiguration) {
  Start(WithWorkflowSecret());
  PutSecret("workflow:wf:token");
  const std::map<std::string, std::string> files = Snapshot();
  const std::string live = LiveText();
  // The write is replaced after Start, because Start itself saves the live document and needs a
  // working write.
  agent_->configWrite = [](std::string_view) { return base::Fail("no space left on device"); };

  const ipc::Response answer = Apply(TracedChange(agent_->Config()));
  EXPECT_EQ(answer.code, "storage");
  EXPECT_EQ(answer.message, kConfigNotSavedText);
  EXPECT_EQ(LiveText(), live);
  EXPECT_EQ(Snapshot(), files);
  // Nothing reached the disk, so file and memory still agree and the latch stays open for a retry.
  // The uncertain save in the next test differs in exactly this point.
  EXPECT_FALSE(agent_->persistence.stateUncertain);
  EXPECT_TRUE(HasSecret("workflow:wf:token"));
  EXPECT_FALSE(agent_->signals.TakeWake());
}

TEST_F(ConfigApplyTest, UncertainSaveAdoptsTheNextConfigurationAndStopsThere) {
  Start(WithWorkflowSecret());
  PutSecret("workflow:wf:token");
  base::Time purge_before;
  {
    const std::lock_guard lock(agent_->mu);
    // Kept for comparison after the apply: enabling the purge would move this time if the steps
    // after the save ran.
    purge_before = AgentTestAccess::state(*agent_).next_store_purge;
  }
  // The document reaches the disk, yet the write reports failure.
  agent_->configWrite = [this](std::string_view bytes) -> base::Status {
    if (base::Status s = agent_->Files->Write(kConfigFile, bytes); !s) return s;
    return base::Fail("flush failed");
  };

  const config::Config next = TracedChange(agent_->Config());
  const ipc::Response answer = Apply(next);
  EXPECT_EQ(answer.code, "storage");
  EXPECT_EQ(answer.message, errConfigPersistenceUncertain.message());
  EXPECT_TRUE(agent_->persistence.stateUncertain);
  // The new document with revision 1 is on disk, so memory has to follow it despite the error.
  // Keeping the old document would leave the two disagreeing.
  config::Config adopted = next;
  adopted.revision = 1;
  EXPECT_EQ(LiveText(), config::EncodeIndented(adopted));
  // Nothing after the save ran: no reschedule, no secret removal, no "saved" record.
  EXPECT_TRUE(HasSecret("workflow:wf:token"));
  {
    const std::lock_guard lock(agent_->mu);
    EXPECT_EQ(AgentTestAccess::state(*agent_).next_store_purge, purge_before);
  }
  EXPECT_FALSE(agent_->signals.TakeWake());
  EXPECT_TRUE(log_->With("Configuration saved").empty());
  // And the latch refuses the next change.
  EXPECT_EQ(Apply(agent_->Config()).message, kErrNotReadyText);
}

TEST_F(ConfigApplyTest, DroppedSecretsLeaveTheSecretStore) {
  config::Config live = fixtures::ValidConfig();
  live.workflows = {WorkflowWithSecrets("wf", {"token", "other"})};
  live.file_monitors = {MonitorAt("store", "/certs/site.pfx"), MonitorAt("kept", "/certs/b.p12")};
  Start(live);
  for (const char* reference :
       {"workflow:wf:token", "workflow:wf:other", "file-monitor:store", "file-monitor:kept"}) {
    PutSecret(reference);
  }
  config::Config next = agent_->Config();
  // "token" is dropped while "other" stays, and the monitor below keeps its id but loses its
  // keystore extension. Both ways of giving up a secret are thus tested beside a neighbour that
  // must survive.
  next.workflows[0].secret_refs = {"other"};
  next.file_monitors[0].path = "/certs/site.pem";

  const ipc::Response answer = Apply(next);
  ASSERT_TRUE(answer.ok) << answer.message;
  EXPECT_FALSE(HasSecret("workflow:wf:token"));
  EXPECT_FALSE(HasSecret("file-monitor:store"));
  EXPECT_TRUE(HasSecret("workflow:wf:other"));
  EXPECT_TRUE(HasSecret("file-monitor:kept"));
}

TEST_F(ConfigApplyTest, FailedSecretRemovalDoesNotFailTheChange) {
  config::Config live = fixtures::ValidConfig();
  live.workflows = {WorkflowWithSecrets("wf", {"token"})};
  live.file_monitors = {MonitorAt("store", "/certs/site.pfx")};
  Start(live);
  PutSecret("file-monitor:store");
  // Where the workflow secret's file would be stands a directory with content: removing it fails.
  const std::filesystem::path blocked =
      std::filesystem::path(Dir()) / "secrets" / secrets::filename("workflow:wf:token");
  // The inner directory makes the blocked path non-empty, so that an ordinary remove fails on it.
  std::filesystem::create_directories(blocked / "inside");

  config::Config next = agent_->Config();
  next.workflows.clear();
  next.file_monitors.clear();
  const ipc::Response answer = Apply(next);
  ASSERT_TRUE(answer.ok) << answer.message;
  EXPECT_EQ(agent_->Config().revision, 1u);
  // One failed removal must not stop the other, and the change itself stands because it was
  // already saved. The failure shows up as a single log record.
  EXPECT_FALSE(HasSecret("file-monitor:store"));
  EXPECT_TRUE(std::filesystem::exists(blocked));
  EXPECT_EQ(log_->With("secret removal after configuration change failed").size(), 1u);
}

// A workflow equal to its stored form gets Validate, and one that is edited or added gets
// ValidateForSave. This way a stored workflow with a problem that only the save check finds does
// not block unrelated changes.
TEST_F(ConfigApplyTest, ValidateWorkflowsRevalidatesOnlyWhatChanged) {
  config::Config live = fixtures::ValidConfig();
  live.workflows = {fixtures::MinimalWorkflow("same"), fixtures::MinimalWorkflow("edited")};
  Start(live);
  config::Config candidate = agent_->Config();
  // Changing one step parameter is enough to make the workflow count as edited.
  candidate.workflows[1].steps[0].with.Set("path", base::json::Value::String("/srv/out"));
  candidate.workflows.push_back(fixtures::MinimalWorkflow("added"));

  // Stored unchanged, a workflow valid only without reference resolution still passes.
  workflows_->fail_save = {"same"};
  ASSERT_TRUE(agent_->validateWorkflows(candidate));
  EXPECT_EQ(workflows_->calls, (std::vector<std::string>{"Validate same", "ValidateForSave edited",
                                                         "ValidateForSave added"}));

  // Both workflows would fail, and the expected message names "edited", the first in document
  // order, with its id put in front of the engine's text.
  workflows_->fail_save = {"edited", "added"};
  base::Status refused = agent_->validateWorkflows(candidate);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "workflow \"edited\": variable host is not defined");

  workflows_->fail_save.clear();
  // An unchanged workflow is still checked: when Validate fails for it, the candidate is refused.
  workflows_->fail_validate = {"same"};
  refused = agent_->validateWorkflows(candidate);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "workflow \"same\": step 1 names no action");
}

// The path the service takes for an administrator's document: the real engine's stored states
// and the real secret store.
class ConfigApplyEngineTest : public testing::AgentFixture {};

// Exercises the command from encoded payload to saved file. The added certificate uses the added
// account, so both have to be accepted together in one document, and the fixture's certificate can
// leave because it has no stored progress.
TEST_F(ConfigApplyEngineTest, AddsAnAccountAndCertificateThroughTheCommand) {
  Put(kConfigFile, config::EncodeIndented(fixtures::ValidConfig()));
  auto opened = OpenAgent();
  ASSERT_TRUE(opened) << opened.error().message();
  std::unique_ptr<Agent> agent = std::move(*opened);
  // Confirms that the default options gave the engine-backed issuance; the static_cast near the
  // end relies on this.
  ASSERT_NE(dynamic_cast<EngineIssuance*>(agent->neighbours.issuance.get()), nullptr);

  config::Config next = agent->Config();
  config::Account pebble;
  pebble.id = "pebble";
  pebble.directory = "https://127.0.0.1:14000/dir";
  pebble.email = "ops@example.org";
  pebble.terms_agreed = true;
  next.accounts.push_back(pebble);
  config::Certificate demo = fixtures::ACMECertificate("demo", {"demo.example.org"});
  demo.account_id = "pebble";
  // The certificate that was never started leaves with the change.
  next.certificates = {demo};
  next.delegations.push_back(
      fixtures::DelegationFor("demo.example.org", "5c4b3a29-1807-4f6e-9d5c-4b3a29180765"));

  ipc::Request request;
  request.version = 1;
  request.command = "config.apply";
  // The payload is the whole document, not a difference. It carries revision 0, which matches the
  // live one.
  request.payload = base::SecretBuffer(config::EncodeIndented(next));
  const ipc::Response answer = agent->Handle(base::Context::Background(), std::move(request));
  ASSERT_TRUE(answer.ok) << answer.code << ": " << answer.message;

  const config::Config live = agent->Config();
  EXPECT_EQ(live.revision, 1u);
  ASSERT_EQ(live.certificates.size(), 1u);
  EXPECT_EQ(live.certificates[0].id, "demo");
  EXPECT_EQ(*answer.data, base::json::ToValue(live));
  auto disk = config::DecodeStrict(Snapshot()[std::string(kConfigFile)]);
  ASSERT_TRUE(disk) << disk.error().message();
  EXPECT_EQ(disk->revision, 1u);
  // The provider reads the new delegations.
  dns01::Provider* provider =
      static_cast<EngineIssuance*>(agent->neighbours.issuance.get())->provider();
  ASSERT_NE(provider, nullptr);
  // The fixture's delegation plus the one added above. The agent was not reopened, so the apply
  // itself must have passed the new list on to the provider.
  EXPECT_EQ(provider->Delegations().size(), 2u);
  // This fixture has no TearDown of its own that closes the agent, so the test does it here.
  agent->Close();
}

}  // namespace
}  // namespace corvane::agent
