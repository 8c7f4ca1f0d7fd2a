/*
 * Sends workflow.delete to an agent opened on a prepared configuration and checks what is left in
 * four places: the configuration, the state records, the secret store and the data files. A test
 * first opens the agent with OpenWith, then plants records, secrets and files through that open
 * agent, sends the deletion and reads everything back. Refusals are compared with a snapshot taken
 * before the command. Failed writes are produced by replacing the agent's configuration or state
 * write hook, which shows how far a deletion gets before it stops.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "acmeengine/account.h"
#include "agent/commands/dispatch_test_util.h"
#include "agent/commands/issuance_states_test_util.h"
#include "agent/core/agent_test_access.h"
#include "config/eab.h"
#include "config/secret_refs.h"
#include "config/test_configs.h"
#include "dns01/journal.h"
#include "dns01/provider.h"

namespace corvane::agent {
namespace {

using config::fixtures::ACMECertificate;
using config::fixtures::DelegationFor;
using config::fixtures::DirectoryPlan;
using config::fixtures::LetsEncryptAccount;
using config::fixtures::MinimalWorkflow;
using config::fixtures::PemPlan;
using config::fixtures::ValidConfig;
using testing::CommandFixture;
using testing::FileOf;
using testing::KeyOf;
using testing::kGeneration;
using testing::kOldGeneration;

constexpr char kEABKeyID[] = "kid-1";

// The counts of a successful deletion, as the answer writes them.
std::string Counts(int plans, int workflows, int accounts, int delegations) {
  // Compared with the marshalled answer as text, so the order of the fields must follow the
  // handler. Counts(0, 1, 1, 0) gives
  // {"plans":0,"modular_workflows":1,"accounts":1,"delegations":0}.
  return "{\"plans\":" + std::to_string(plans) +
         ",\"modular_workflows\":" + std::to_string(workflows) +
         ",\"accounts\":" + std::to_string(accounts) +
         ",\"delegations\":" + std::to_string(delegations) + "}";
}

// "web" alone on its account "solo" (with EAB) and on its workflow "wf-solo" (one declared
// secret) or its plan "web-plan" (one output), with the delegation of example.org; "api" on
// "le-prod" for `api_names`, with the legacy plan "shared-plan".
config::Config TwoLifecycles(std::vector<std::string> web_names, std::vector<std::string> api_names,
                             bool web_workflow = true) {
  config::Config c = ValidConfig();
  config::Account solo = LetsEncryptAccount("solo");
  solo.directory = "https://acme.example.net/directory";
  solo.eab_key_id = kEABKeyID;
  // Appended behind the account of ValidConfig, so "le-prod" is at index 0 and "solo" at index 1;
  // tests pick them by these positions.
  c.accounts.push_back(solo);
  // Both plans and the workflow are configured in either variant, so the one "web" does not use
  // has no user at all. A deletion must leave it alone, because it removes only what the deleted
  // certificate itself named.
  c.deployments = {PemPlan("web-plan"), DirectoryPlan("shared-plan")};
  config::Workflow own = MinimalWorkflow("wf-solo");
  own.secret_refs = {"token"};
  c.workflows = {own};
  c.certificates.clear();
  config::Certificate web = ACMECertificate("web", std::move(web_names));
  web.account_id = "solo";
  if (web_workflow) {
    web.workflow_id = "wf-solo";
  } else {
    web.deployment_ids = {"web-plan"};
  }
  c.certificates.push_back(web);
  // With no names for "api", "web" is the only certificate and its deletion leaves an empty
  // certificate list.
  if (!api_names.empty()) {
    config::Certificate api = ACMECertificate("api", std::move(api_names));
    api.deployment_ids = {"shared-plan"};
    c.certificates.push_back(api);
  }
  return c;
}

class WorkflowDeleteTest : public CommandFixture {
 protected:
  // Replaces the setup of the base fixture: each test opens the agent itself, on a configuration
  // of its own.
  void SetUp() override {}
  void TearDown() override { agent_.reset(); }

  void OpenWith(const config::Config& c) {
    // Tests that loop over cases call this repeatedly. The previous agent is released before the
    // directory changes and the next one opens.
    agent_.reset();
    NextDir();
    Put(kConfigFile, config::EncodeIndented(c));
    auto opened = OpenAgent();
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    agent_ = std::move(*opened);
  }

  void PutSecret(const std::string& ref) {
    // A failed assertion leaves only this helper; the test continues with the failure recorded.
    ASSERT_TRUE(agent_->Secrets->Put(ref, base::SecretBuffer("s3cret")));
  }
  bool HasSecret(const std::string& ref) { return agent_->Secrets->Get(ref).has_value(); }
  void PutFile(const std::string& name, std::string_view data = "x") {
    ASSERT_TRUE(agent_->Files->Write(name, data));
  }
  // A file counts as present only if it can be read, here with a limit of 1 << 22 = 4194304 bytes.
  bool HasFile(const std::string& name) { return agent_->Files->Read(name, 1 << 22).has_value(); }

  // State records of `id` in every map the deletion clears, and one job per phase.
  void AddRecords(const std::string& id) {
    // The records are changed in memory only; nothing is saved here. The lock ends with the
    // helper, which matters because the deletion takes `mu` itself.
    const std::lock_guard lock(agent_->mu);
    Delivery delivery;
    delivery.generation = kGeneration;
    delivery.discarded = true;
    AgentTestAccess::state(*agent_).deliveries[id] = delivery;
    workflow::Result run;
    // The map is keyed by certificate id. The workflow id inside the run has no influence on
    // whether the deletion removes it.
    run.workflow_id = "wf";
    run.status = "succeeded";
    AgentTestAccess::state(*agent_).workflow_runs[id] = run;
    RenewalCheckRecord check;
    check.decision = "not-due";
    AgentTestAccess::state(*agent_).renewal_checks[id] = check;
    ReportingRun reporting;
    reporting.discarded = true;
    AgentTestAccess::state(*agent_).reporting_runs[id] = reporting;
    // The deletion selects jobs by certificate id whatever their phase, so queued and running ones
    // must go too. The job ids, such as "web-queued", are later searched for in the state file.
    for (std::string_view phase : {kJobQueued, kJobRunning, kJobCompleted, kJobFailed}) {
      Job job;
      job.id = id + "-" + std::string(phase);
      job.command = "acme.renew";
      job.certificate_id = id;
      job.phase = std::string(phase);
      AgentTestAccess::state(*agent_).jobs.push_back(std::move(job));
    }
  }
  // Each map adds 0 or 1 and each matching job adds 1, so a certificate filled by AddRecords
  // counts 4 + 4 = 8 and a fully cleared one 0.
  size_t RecordsOf(const std::string& id) {
    const std::lock_guard lock(agent_->mu);
    const State& s = AgentTestAccess::state(*agent_);
    size_t n = s.deliveries.count(id) + s.workflow_runs.count(id) + s.renewal_checks.count(id) +
               s.reporting_runs.count(id);
    for (const Job& job : s.jobs) n += job.certificate_id == id ? 1 : 0;
    return n;
  }

  // An issued state of `id` with a kept previous generation, and its keys and chain files.
  void Issued(const std::string& id) {
    // The state names a current and a previous generation, the two for which the deletion accepts
    // keys and chain files as the certificate's own.
    testing::WriteIssuanceState(
        *agent_, testing::StateIn(acmeengine::kPhaseIssued, testing::PreviousOf(id), id));
    for (const std::string& generation : {kGeneration, kOldGeneration}) {
      PutSecret(KeyOf(id, generation));
      PutFile(FileOf(id, generation));
    }
    // The deletion does not name this file itself and its filter on chain files would not let it
    // through, so its disappearance depends on ForgetRenewalInfo.
    PutFile("ari-" + id + ".json", "{}");
  }
  // True as soon as a single piece is left. A false result therefore proves that everything is
  // gone, while a true one does not prove that everything stayed; tests for kept certificates
  // check single files and keys instead.
  bool IssuanceLeft(const std::string& id) {
    bool any = HasFile(acmeengine::orderFile(id)) || HasFile("ari-" + id + ".json");
    for (const std::string& generation : {kGeneration, kOldGeneration}) {
      any = any || HasSecret(KeyOf(id, generation)) || HasFile(FileOf(id, generation));
    }
    return any;
  }

  // The id is put into the JSON text without escaping, so it must not contain quotes or
  // backslashes.
  ipc::Response Delete(std::string_view id) {
    return Send("workflow.delete", R"({"id":")" + std::string(id) + "\"}");
  }
  // An unreadable file gives an empty string, which fails a comparison with a real document.
  std::string ConfigOnDisk() {
    auto data = agent_->Files->Read(kConfigFile, 1 << 20);
    return data ? *data : "";
  }
};

TEST_F(WorkflowDeleteTest, SharedPlanAccountAndWorkflowStay) {
  config::Config c = ValidConfig();
  c.deployments = {DirectoryPlan("shared-plan")};
  c.workflows = {MinimalWorkflow("wf")};
  // Two certificates share a plan, two others a workflow; all four share the account.
  c.certificates = {ACMECertificate("web"), ACMECertificate("api", {"example.org"}),
                    ACMECertificate("web-wf"), ACMECertificate("api-wf", {"*.example.org"})};
  c.certificates[0].deployment_ids = {"shared-plan"};
  c.certificates[1].deployment_ids = {"shared-plan"};
  c.certificates[2].workflow_id = "wf";
  c.certificates[3].workflow_id = "wf";
  OpenWith(c);
  AddRecords("web");
  AddRecords("api");
  Issued("web");
  Issued("api");
  const uint64_t revision = agent_->Config().revision;

  const ipc::Response answer = Delete("web");
  ASSERT_TRUE(answer.ok) << answer.message;
  EXPECT_EQ(base::json::Marshal(*answer.data), Counts(0, 0, 0, 0));
  EXPECT_EQ(agent_->Config().revision, revision + 1);
  // "api-wf" still uses the workflow, so this deletion takes nothing shared either.
  const ipc::Response second = Delete("web-wf");
  ASSERT_TRUE(second.ok) << second.message;
  EXPECT_EQ(base::json::Marshal(*second.data), Counts(0, 0, 0, 0));

  const config::Config live = agent_->Config();
  EXPECT_EQ(live.revision, revision + 2);
  ASSERT_EQ(live.certificates.size(), 2u);
  EXPECT_EQ(live.certificates[0].id, "api");
  EXPECT_EQ(live.certificates[1].id, "api-wf");
  EXPECT_EQ(live.deployments.size(), 1u);
  EXPECT_EQ(live.workflows.size(), 1u);
  EXPECT_EQ(live.accounts.size(), 1u);
  // The names "example.org" of "api" and "*.example.org" of "api-wf" both reduce to example.org,
  // which keeps its delegation in use.
  EXPECT_EQ(live.delegations.size(), 1u);
  EXPECT_EQ(ConfigOnDisk(), config::EncodeIndented(live));

  EXPECT_EQ(RecordsOf("web"), 0u);
  EXPECT_EQ(RecordsOf("api"), 8u);
  // The file is checked as well as memory. AddRecords saved nothing, so finding "api-queued" here
  // shows that the deletion wrote the state, and the absence of "web-queued" that it wrote it
  // without the removed jobs.
  auto state = agent_->Files->Read(kStateFile, kMaxStateBytes);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->find("web-queued"), std::string::npos);
  EXPECT_NE(state->find("api-queued"), std::string::npos);
  EXPECT_FALSE(IssuanceLeft("web"));
  EXPECT_TRUE(HasFile(acmeengine::orderFile("api")));
  EXPECT_TRUE(HasSecret(KeyOf("api", kGeneration)));
}

TEST_F(WorkflowDeleteTest, OnlyUserTakesItsAccountPlanWorkflowAndSecrets) {
  for (bool web_workflow : {true, false}) {
    SCOPED_TRACE(web_workflow ? "workflow" : "plan");
    // "api" also covers example.org, so the delegation and its credential stay in both variants,
    // and the last count is 0.
    const config::Config c =
        TwoLifecycles({"example.org", "*.example.org"}, {"example.org"}, web_workflow);
    OpenWith(c);
    const config::Account& solo = c.accounts[1];
    const std::string eab = *config::EABSecretRef(solo);
    const std::string account_key = acmeengine::accountKeyRef("solo", solo.directory);
    const std::string le_key = acmeengine::accountKeyRef("le-prod", c.accounts[0].directory);
    const std::string own_secret = web_workflow ? config::WorkflowSecretRef("wf-solo", "token")
                                                : config::OutputSecretRef("web-plan", "pem");
    // Secrets that must go and secrets that must stay are stored together; otherwise the checks
    // for kept ones could not tell a wrong removal from a missing secret.
    for (const std::string& ref :
         {eab, std::string("eab:solo"), account_key, le_key, std::string("eab:le-prod"), own_secret,
          dns01::SecretRef(c.delegations[0])}) {
      PutSecret(ref);
    }
    PutFile(acmeengine::accountFile("solo"), "{}");
    PutFile(acmeengine::accountFile("le-prod"), "{}");

    const ipc::Response answer = Delete("web");
    ASSERT_TRUE(answer.ok) << answer.message;
    EXPECT_EQ(base::json::Marshal(*answer.data),
              web_workflow ? Counts(0, 1, 1, 0) : Counts(1, 0, 1, 0));
    for (const std::string& gone : {eab, std::string("eab:solo"), account_key, own_secret}) {
      EXPECT_FALSE(HasSecret(gone)) << gone;
    }
    EXPECT_FALSE(HasFile(acmeengine::accountFile("solo")));
    // What the remaining certificate uses stays.
    for (const std::string& kept :
         {le_key, std::string("eab:le-prod"), dns01::SecretRef(c.delegations[0])}) {
      EXPECT_TRUE(HasSecret(kept)) << kept;
    }
    EXPECT_TRUE(HasFile(acmeengine::accountFile("le-prod")));
    const config::Config live = agent_->Config();
    ASSERT_EQ(live.accounts.size(), 1u);
    EXPECT_EQ(live.accounts[0].id, "le-prod");
    // In the workflow variant both plans remain, although "web-plan" has no user, since "web"
    // never named it. In the plan variant the same holds for "wf-solo" on the next line.
    EXPECT_EQ(live.deployments.size(), web_workflow ? 2u : 1u);
    EXPECT_EQ(live.workflows.size(), web_workflow ? 0u : 1u);
  }
}

// Names are compared without a leading "*.". Deleting "*.example.org" beside a certificate for
// "example.org" finds example.org among both the deleted and the still used names, so 0
// delegations go; without a second certificate nothing uses it and 1 goes.
TEST_F(WorkflowDeleteTest, WildcardNamesAndDelegations) {
  struct Case {
    std::vector<std::string> web;
    std::vector<std::string> api;  // empty: no second certificate
    int delegations;
  } cases[] = {
      {{"*.example.org"}, {}, 1},
      {{"example.org"}, {}, 1},
      {{"*.example.org"}, {"example.org"}, 0},
      {{"example.org"}, {"*.example.org"}, 0},
      {{"*.example.org"}, {"*.example.org"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.web[0] + " / " + (c.api.empty() ? "-" : c.api[0]));
    const config::Config configured = TwoLifecycles(c.web, c.api);
    OpenWith(configured);
    PutSecret(dns01::SecretRef(configured.delegations[0]));
    const ipc::Response answer = Delete("web");
    ASSERT_TRUE(answer.ok) << answer.message;
    EXPECT_EQ(answer.data->Find("delegations")->AsInt64().value_or(-1), c.delegations);
    // One delegation is configured, so 1 minus the removed count must remain, and the credential
    // must be present exactly when the delegation is.
    EXPECT_EQ(agent_->Config().delegations.size(), static_cast<size_t>(1 - c.delegations));
    EXPECT_EQ(HasSecret(dns01::SecretRef(configured.delegations[0])), c.delegations == 0);
  }
}

// One platform delegation user may serve several domains: they share one stored credential,
// which stays while any delegation that is kept still uses it.
TEST_F(WorkflowDeleteTest, DelegationCredentialSharedWithAKeptDelegationStays) {
  config::Config c = TwoLifecycles({"example.org"}, {"example.net"});
  c.delegations.push_back(DelegationFor("example.net"));
  // The precondition of this test: if the two delegations had separate credentials, the checks
  // below would say nothing about sharing.
  ASSERT_EQ(dns01::SecretRef(c.delegations[0]), dns01::SecretRef(c.delegations[1]));
  OpenWith(c);
  PutSecret(dns01::SecretRef(c.delegations[0]));

  const ipc::Response answer = Delete("web");
  ASSERT_TRUE(answer.ok) << answer.message;
  EXPECT_EQ(answer.data->Find("delegations")->AsInt64().value_or(-1), 1);
  ASSERT_EQ(agent_->Config().delegations.size(), 1u);
  EXPECT_EQ(agent_->Config().delegations[0].domain, "example.net");
  EXPECT_TRUE(HasSecret(dns01::SecretRef(c.delegations[1])));

  // Deleting the last user of the credential removes it.
  const ipc::Response last = Delete("api");
  ASSERT_TRUE(last.ok) << last.message;
  EXPECT_FALSE(HasSecret(dns01::SecretRef(c.delegations[1])));
}

TEST_F(WorkflowDeleteTest, PendingChallengeRecordRemovesNothing) {
  // "web" has to be the only certificate. With another user of example.org the delegation would
  // not be up for removal, and its pending record would not stop the deletion.
  const config::Config c = TwoLifecycles({"example.org", "*.example.org"}, {});
  OpenWith(c);
  ASSERT_TRUE(dns01::saveJournal(*agent_->Files,
                                 {dns01::Pending{.delegation = c.delegations[0], .value = "v"}}));
  AddRecords("web");
  Issued("web");
  PutSecret(dns01::SecretRef(c.delegations[0]));
  const std::string before = ConfigOnDisk();
  // The live configuration includes the revision, so this also shows that no new revision was
  // adopted. The deletion works on a copy until the write.
  const std::string live = config::EncodeIndented(agent_->Config());

  const ipc::Response answer = Delete("web");
  EXPECT_EQ(answer.code, "conflict");
  EXPECT_EQ(answer.message, "DNS delegation still has a pending challenge record to clean up");
  EXPECT_EQ(ConfigOnDisk(), before);
  EXPECT_EQ(config::EncodeIndented(agent_->Config()), live);
  EXPECT_EQ(RecordsOf("web"), 8u);
  EXPECT_TRUE(HasFile(acmeengine::orderFile("web")));
  EXPECT_TRUE(HasSecret(dns01::SecretRef(c.delegations[0])));
}

TEST_F(WorkflowDeleteTest, RefusalsBeforeAnyChange) {
  OpenWith(ValidConfig());
  AddRecords("web");
  const std::string before = ConfigOnDisk();
  {
    // With `work` held the command cannot get its lock and answers at once. The unknown id shows
    // that this comes before the lookup, which would have answered "not-found".
    const std::lock_guard pass(agent_->work);
    const ipc::Response busy = Delete("nope");
    EXPECT_EQ(busy.code, "busy");
    EXPECT_EQ(busy.message, "wait for active work before deleting the certificate lifecycle");
  }
  const ipc::Response unknown = Delete("nope");
  EXPECT_EQ(unknown.code, "not-found");
  EXPECT_EQ(unknown.message, "certificate lifecycle unavailable");
  // Ids are compared exactly, including case.
  EXPECT_EQ(Delete("WEB").code, "not-found");
  EXPECT_EQ(Send("workflow.delete", "").code, "invalid");
  // A field the payload does not define is refused, even though the id is valid.
  EXPECT_EQ(Send("workflow.delete", R"({"id":"web","all":true})").code, "invalid");

  // The latch is checked before the certificate is looked up, so an existing id is refused too.
  agent_->persistence.stateUncertain = true;
  const ipc::Response latched = Delete("web");
  EXPECT_EQ(latched.code, "storage");
  EXPECT_EQ(latched.message, kErrNotReadyText);
  agent_->persistence.stateUncertain = false;

  EXPECT_EQ(ConfigOnDisk(), before);
  EXPECT_EQ(RecordsOf("web"), 8u);
}

TEST_F(WorkflowDeleteTest, UnreadableIssuanceStateStillGoes) {
  OpenWith(ValidConfig());
  AddRecords("web");
  // The state cannot be loaded, so the deletion learns no key or chain names from it. The order
  // file is removed by a name derived from the certificate id, which needs no readable state.
  PutFile(acmeengine::orderFile("web"), "{broken");
  PutSecret(KeyOf("web", kGeneration));
  PutFile(FileOf("web", kGeneration));

  const ipc::Response answer = Delete("web");
  ASSERT_TRUE(answer.ok) << answer.message;
  EXPECT_TRUE(agent_->Config().certificates.empty());
  EXPECT_EQ(RecordsOf("web"), 0u);
  EXPECT_FALSE(HasFile(acmeengine::orderFile("web")));
  // What only the unreadable state could name stays behind.
  EXPECT_TRUE(HasSecret(KeyOf("web", kGeneration)));
  EXPECT_TRUE(HasFile(FileOf("web", kGeneration)));
}

// A state file that names another certificate's key and chain, or a file of the agent itself,
// removes none of them.
TEST_F(WorkflowDeleteTest, IssuanceFilesOfOthersStay) {
  config::Config c = ValidConfig();
  c.certificates.push_back(ACMECertificate("api", {"example.org"}));
  OpenWith(c);
  acmeengine::State altered =
      testing::StateIn(acmeengine::kPhaseIssued, testing::PreviousOf("web"));
  // The current generation now points at the key and chain of "api", and the previous one at the
  // agent's state file. None of these match the names built from "web" and its two generations, so
  // the filter drops them. The key of the previous generation is left unaltered and still matches.
  altered.KeyRef = KeyOf("api", kGeneration);
  altered.CertificateFile = FileOf("api", kGeneration);
  altered.Previous->CertificateFile = std::string(kStateFile);
  testing::WriteIssuanceState(*agent_, altered);
  PutSecret(KeyOf("api", kGeneration));
  PutFile(FileOf("api", kGeneration));
  PutSecret(KeyOf("web", kOldGeneration));
  AddRecords("api");

  const ipc::Response answer = Delete("web");
  ASSERT_TRUE(answer.ok) << answer.message;
  EXPECT_TRUE(HasSecret(KeyOf("api", kGeneration)));
  EXPECT_TRUE(HasFile(FileOf("api", kGeneration)));
  // The deletion saves the state before it removes issuance files, so a wrong removal would show
  // as a missing file here.
  EXPECT_TRUE(HasFile(std::string(kStateFile)));
  EXPECT_EQ(RecordsOf("api"), 8u);
  // What it names in the engine's own way for this certificate goes.
  EXPECT_FALSE(HasSecret(KeyOf("web", kOldGeneration)));
  EXPECT_FALSE(HasFile(acmeengine::orderFile("web")));
}

TEST_F(WorkflowDeleteTest, FailedConfigurationWriteChangesNothing) {
  const config::Config c = TwoLifecycles({"example.org", "*.example.org"}, {});
  OpenWith(c);
  AddRecords("web");
  Issued("web");
  PutSecret(dns01::SecretRef(c.delegations[0]));
  PutSecret(config::OutputSecretRef("web-plan", "pem"));
  // The document on disk as the agent writes it, so that the failed write is known to have
  // changed nothing.
  ASSERT_TRUE(agent_->saveConfig(agent_->Config()));
  // Taken after the agent's own save, so the text can be compared with the file and with the
  // encoded live configuration alike.
  const std::string before = ConfigOnDisk();
  // The hook fails without touching the file. The old document is still intact on disk, so the
  // result is a plain failure and not an uncertain one.
  agent_->configWrite = [](std::string_view) { return base::Fail("disk full"); };

  const ipc::Response answer = Delete("web");
  EXPECT_EQ(answer.code, "storage");
  EXPECT_EQ(answer.message, "workflow could not be deleted");
  EXPECT_EQ(ConfigOnDisk(), before);
  EXPECT_EQ(config::EncodeIndented(agent_->Config()), before);
  EXPECT_EQ(RecordsOf("web"), 8u);
  EXPECT_TRUE(HasFile(acmeengine::orderFile("web")));
  EXPECT_TRUE(HasSecret(KeyOf("web", kGeneration)));
  EXPECT_TRUE(HasSecret(dns01::SecretRef(c.delegations[0])));
  EXPECT_TRUE(HasSecret(config::OutputSecretRef("web-plan", "pem")));
  // A write known to have changed nothing must not latch the agent; it can go on accepting
  // changes.
  EXPECT_FALSE(agent_->persistence.stateUncertain);
}

TEST_F(WorkflowDeleteTest, UncertainConfigurationWriteAdoptsAndLatches) {
  OpenWith(ValidConfig());
  AddRecords("web");
  Issued("web");
  Agent* agent = agent_.get();
  // The write leaves neither document on disk.
  agent_->configWrite = [agent](std::string_view) {
    (void)agent->Files->Write(kConfigFile, "{");
    return base::Fail("device gone");
  };
  const ipc::Response answer = Delete("web");
  EXPECT_EQ(answer.code, "storage");
  EXPECT_EQ(answer.message, "configuration persistence is uncertain; restart required");
  // Unlike after a plain failure, the new configuration is now the live one, although the command
  // reports an error. The latch on the next line goes with it.
  EXPECT_TRUE(agent_->Config().certificates.empty());
  EXPECT_TRUE(agent_->persistence.stateUncertain);
  // Nothing after the configuration ran.
  EXPECT_EQ(RecordsOf("web"), 8u);
  EXPECT_TRUE(HasFile(acmeengine::orderFile("web")));
}

TEST_F(WorkflowDeleteTest, FailedStateWriteKeepsTheRemovalInMemory) {
  OpenWith(ValidConfig());
  AddRecords("web");
  Issued("web");
  // Only the state write fails; the configuration has been saved by then. The deletion logs this
  // and goes on, so the answer is still a success and the keys and files are removed as usual.
  agent_->stateWrite = [](std::string_view) { return base::Fail("disk full"); };
  const ipc::Response answer = Delete("web");
  ASSERT_TRUE(answer.ok) << answer.message;
  EXPECT_EQ(RecordsOf("web"), 0u);
  EXPECT_FALSE(IssuanceLeft("web"));
}

}  // namespace
}  // namespace corvane::agent
