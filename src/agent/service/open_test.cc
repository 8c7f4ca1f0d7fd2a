/*
 * Starts the Agent on prepared data directories and checks what the start leaves in memory, on
 * disk and in the log. A test typically puts config.json or agent-state.json in place, opens the
 * Agent through the fixture, and compares a snapshot of the files with the one taken before.
 * AgentTestAccess reads the state behind the Agent's interface. Since Open holds the directory's
 * lock, a test that starts twice in one directory must close or destroy the first Agent before the
 * second can succeed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/agent.h"
#include "agent/core/agent_test_access.h"
#include "agent/core/agent_test_util.h"
#include "agent/core/discovery_history.h"
#include "agent/core/inventory_test_util.h"
#include "agent/service/wiring.h"
#include "config/load.h"
#include "config/test_configs.h"
#include "deploy/jks.h"
#include "workflow/template.h"

namespace corvane::agent {
namespace {

using testing::AgentFixture;
using testing::FakeWorkflows;

// Has to match the warning in loadConfig word for word, because the log is searched by the full
// text.
constexpr char kMigrationNotice[] =
    "Internal TLS Probe - Cloud was disabled during configuration security migration; an "
    "administrator must explicitly enable it again";

// Repeats the wording of assignmentNotice, which sits in an unnamed namespace of the service and
// cannot be called from here.
std::string ConsentNotice(std::string_view reason) {
  return "Automatic application of dashboard-assigned workflows was turned off: " +
         std::string(reason) + "; an administrator must confirm the policy again";
}

// A version 1 document whose auto-apply consent names no organization.
constexpr char kVersionOneWithConsent[] = R"({
  "version": 1,
  "revision": 7,
  "api_base": "",
  "scan_interval_hours": 12,
  "accounts": [],
  "delegations": [],
  "certificates": [],
  "deployments": [],
  "monitors": [],
  "stores": [],
  "managed_checks": true,
  "dashboard_assignments": {"auto_apply": true}
})";

// A document in the current format, so nothing is migrated. The consent names no organization,
// which makes the decoder drop it, and the start then has to save revision 3 as 4.
std::string CurrentWithConsent() {
  config::Config c = config::Default();
  c.revision = 3;
  c.dashboard_assignments =
      config::DashboardAssignmentPolicy{.auto_apply = true, .organization_id = "", .api_base = ""};
  return config::EncodeIndented(c);
}

// Revision 11 with the single workflow "wf", the ID by which the tests tell the fake which
// workflow to upgrade.
std::string WithWorkflow() {
  config::Config c = config::Default();
  c.revision = 11;
  c.workflows.push_back(config::fixtures::MinimalWorkflow("wf"));
  return config::EncodeIndented(c);
}

// Counts both kinds of backup, since the migration's and the workflow upgrade's names share this
// prefix.
size_t Backups(const std::map<std::string, std::string>& files) {
  size_t n = 0;
  for (const auto& [name, data] : files) n += name.starts_with("config-before-") ? 1 : 0;
  return n;
}

class OpenTest : public AgentFixture {};

// A state written before workflow runs were kept by certificate: the run stored under the run ID
// of a certificate's last issuance is found under the certificate's ID after the start.
TEST_F(OpenTest, AWorkflowRunStoredUnderTheIssuanceRunIDMovesToItsCertificate) {
  // The version tells two runs of the same workflow apart, which shows below which of them was
  // kept.
  auto run = [](std::string workflow_id, int64_t version) {
    workflow::Result r;
    r.workflow_id = std::move(workflow_id);
    r.version = version;
    r.status = "succeeded";
    return r;
  };
  {
    State stored;
    // "web" has a run only under its run ID, so that run moves.
    stored.reporting_runs["web"] =
        ReportingRun{.owner = "", .run_id = "cv-run-1", .generation = "g1", .discarded = false};
    // "api" has a run under its run ID and a newer one under its own ID; the newer one must win.
    stored.reporting_runs["api"] =
        ReportingRun{.owner = "", .run_id = "cv-run-2", .generation = "g1", .discarded = false};
    // "db" has no run ID, so there is nothing to look up and it must not gain an entry.
    stored.reporting_runs["db"] =
        ReportingRun{.owner = "", .run_id = "", .generation = "g1", .discarded = false};
    stored.workflow_runs["cv-run-1"] = run("web-flow", 1);
    stored.workflow_runs["cv-run-2"] = run("api-flow", 1);
    stored.workflow_runs["api"] = run("api-flow", 2);
    // No reporting run names cv-run-9, so it has to stay where it is.
    stored.workflow_runs["cv-run-9"] = run("gone", 1);
    Put(kStateFile, MarshalJSON(stored));
  }
  auto opened = OpenAgent();
  ASSERT_TRUE(opened) << opened.error().message();
  // Declared after opened, so the lock is released before the Agent that owns the mutex is
  // destroyed.
  std::lock_guard lock((*opened)->mu);
  std::map<std::string, std::string> kept;
  for (const auto& [key, r] : (*opened)->stateLocked().workflow_runs) {
    kept[key] = r.workflow_id + " v" + std::to_string(r.version);
  }
  // Comparing the whole map also proves that cv-run-1 and cv-run-2 are gone as keys and that
  // nothing was added for "db".
  EXPECT_EQ(kept, (std::map<std::string, std::string>{
                      {"web", "web-flow v1"}, {"api", "api-flow v2"}, {"cv-run-9", "gone v1"}}));
}

// With an empty directory only the configuration is written; the times checked below come from the
// constants of the start, counted from now.
TEST_F(OpenTest, FirstStartWritesTheDefaultConfigurationAndStartsEmpty) {
  const base::Time now = clock_.Now();
  auto agent = OpenAgent();
  ASSERT_TRUE(agent) << agent.error().message();

  auto files = Snapshot();
  EXPECT_EQ(files["config.json"], config::EncodeIndented(config::Default()));
  EXPECT_NE(files["config.json"].find("\"revision\": 0"), std::string::npos);
  EXPECT_NE(files["config.json"].find("\"accounts\": []"), std::string::npos);
  // The state reaches the disk with the first change, not at start.
  EXPECT_FALSE(files.contains("agent-state.json"));

  Agent& a = **agent;
  EXPECT_EQ(a.Config().revision, 0u);
  EXPECT_TRUE(AgentTestAccess::state(a).events.empty());
  EXPECT_TRUE(AgentTestAccess::state(a).jobs.empty());
  // The window includes its start and excludes its end: 15 seconds is allowed, 60 is not.
  EXPECT_GE(AgentTestAccess::state(a).next_scan, now.Add(std::chrono::seconds(15)));
  EXPECT_LT(AgentTestAccess::state(a).next_scan, now.Add(std::chrono::seconds(60)));
  EXPECT_GE(AgentTestAccess::state(a).next_managed_scan, now.Add(std::chrono::seconds(15)));
  EXPECT_LT(AgentTestAccess::state(a).next_managed_scan, now.Add(std::chrono::seconds(60)));
  EXPECT_EQ(AgentTestAccess::state(a).update.next_check, now.Add(std::chrono::seconds(120)));
  EXPECT_EQ(AgentTestAccess::state(a).update.current_version, kVersion);
  // hasState is set only when a state file was read, and this start found none.
  EXPECT_FALSE(a.persistence.hasState);
  EXPECT_FALSE(a.persistence.stateUncertain);
  EXPECT_EQ(a.configLockCache.path, Dir() + "/config.lock");
}

TEST_F(OpenTest, DeploymentsStageInTheDataDirectory) {
  class Staging final : public testing::DeploymentStub {
   public:
    // Keeps a reference to the caller's string so that the path can still be read after the stub
    // has been moved into the options.
    explicit Staging(std::string& path) : path_(path) {}
    void SetStagingDirectory(const std::string& path) override { path_ = path; }

   private:
    std::string& path_;
  };
  // Declared before the Agent, which owns the stub that refers to it, and therefore destroyed
  // after it.
  std::string staging;
  OpenOptions options = Options();
  options.neighbours.deployment = std::make_unique<Staging>(staging);
  auto agent = OpenAgent(std::move(options));
  ASSERT_TRUE(agent) << agent.error().message();
  EXPECT_EQ(staging, Dir() + "/staging");
}

// The service lays every wire itself; the staging folder of the real deployment is the data
// directory's.
TEST_F(OpenTest, TheServiceIsBuiltWithEveryWire) {
  // Uses the fixture's options unchanged. Open would already fail on a missing wire; the check
  // here also shows that none is lost later in the start.
  auto agent = OpenAgent();
  ASSERT_TRUE(agent) << agent.error().message();
  EXPECT_THAT(missingWires(**agent), ::testing::IsEmpty());
  EXPECT_EQ(deploy::StagingDirectory(), Dir() + "/staging");
}

// Each wire that goes missing is named, so that Open can refuse to start without it.
TEST_F(OpenTest, AMissingWireIsNamed) {
  auto opened = OpenAgent();
  ASSERT_TRUE(opened) << opened.error().message();
  Agent& a = **opened;
  // Samples from each group of wires: neighbours, steps, the callbacks of the feature objects and
  // the cleanup of the Windows store.
  const struct {
    std::string_view name;
    std::function<void()> cut;
  } cases[] = {
      {"issuance", [&] { a.neighbours.issuance.reset(); }},
      {"updates", [&] { a.neighbours.updates.reset(); }},
      {"steps.certificate", [&] { a.steps.certificate = nullptr; }},
      {"steps.cloudCheckFailed", [&] { a.steps.cloudCheckFailed = nullptr; }},
      {"privateCA.applyConfigLocked", [&] { a.privateCA.applyConfigLocked = nullptr; }},
      {"platformAccounts.applyConfigLocked",
       [&] { a.platformAccounts.applyConfigLocked = nullptr; }},
      {"dashboardAssignments.applyConfigLocked",
       [&] { a.dashboardAssignments.applyConfigLocked = nullptr; }},
      {"dashboardAssignments.validateWorkflows",
       [&] { a.dashboardAssignments.validateWorkflows = nullptr; }},
      {"cleanupWindowsStore", [&] { a.cleanupWindowsStore = nullptr; }},
  };
  // The cuts are not undone, so the list grows with each case. The third round, for example,
  // expects issuance, updates and steps.certificate together, which shows that one gap does not
  // hide another.
  std::vector<std::string_view> expected;
  for (const auto& c : cases) {
    c.cut();
    expected.push_back(c.name);
    EXPECT_THAT(missingWires(a), ::testing::UnorderedElementsAreArray(expected)) << c.name;
  }
}

// The second start changes nothing but the host name. The first one wrote no state file, so its
// scan times are not on disk and the second start has to work them out anew.
TEST_F(OpenTest, TheHostNameAloneSeedsTheFirstScans) {
  auto first = OpenAgent();
  ASSERT_TRUE(first);
  const base::Time scan = AgentTestAccess::state(**first).next_scan;
  // Both scans are seeded with the same name and the same window, so they fall on the same moment.
  EXPECT_EQ(AgentTestAccess::state(**first).next_managed_scan, scan);
  // Destroys the first Agent and with it the lock; otherwise the second start would be refused.
  first->reset();

  OpenOptions other = Options();
  other.host_name = [] { return base::Result<std::string>("host-b"); };
  auto second = OpenAgent(std::move(other));
  ASSERT_TRUE(second);
  EXPECT_NE(AgentTestAccess::state(**second).next_scan, scan);
}

TEST_F(OpenTest, ASecondServiceIsRefusedAndChangesNothing) {
  auto first = OpenAgent();
  ASSERT_TRUE(first);
  // Taken while the first service runs, so its own start-up files are part of the comparison.
  const auto before = Snapshot();

  auto second = OpenAgent();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "another service owns this state directory");
  // The refused start gives up at the lock, before it reaches the configuration or the state.
  EXPECT_EQ(Snapshot(), before);

  (*first)->Close();
  // Close alone must free the directory; the first Agent object still exists at this point.
  EXPECT_TRUE(LockFree());
  auto third = OpenAgent();
  EXPECT_TRUE(third) << third.error().message();
}

// The document is of version 1 and also carries a consent without an organization, so both
// branches of loadConfig apply. They have to share one save: revision 7 becomes 8, not 9.
TEST_F(OpenTest, MigrationAndLostConsentMakeOneRevisionOneBackupTwoWarningsOneEvent) {
  Put("config.json", kVersionOneWithConsent);
  auto agent = OpenAgent();
  ASSERT_TRUE(agent) << agent.error().message();

  const config::Config cfg = (*agent)->Config();
  EXPECT_EQ(cfg.version, 2);
  EXPECT_EQ(cfg.revision, 8u);
  EXPECT_FALSE(cfg.dashboard_assignments.has_value());

  auto files = Snapshot();
  EXPECT_EQ(Backups(files), 1u);
  // The backup is named after the old revision and holds the document exactly as it was put there,
  // not a re-encoded copy.
  EXPECT_EQ(files["config-before-v2-migration-7.json"], kVersionOneWithConsent);
  EXPECT_EQ(files["config.json"], config::EncodeIndented(cfg));

  const std::string notice = ConsentNotice(config::kConsentNoOrganization);
  // One warning for the lost consent and one for the migration.
  EXPECT_EQ(log_->CountAt(base::log::Level::kWarn), 2u);
  // The notice appears twice: once as the warning from loadConfig and once when the event is
  // recorded.
  ASSERT_EQ(log_->With(notice).size(), 2u);
  EXPECT_EQ(log_->With(notice)[0].level, base::log::Level::kWarn);
  // The event is mirrored to the log.
  EXPECT_EQ(log_->With(notice)[1].level, base::log::Level::kInfo);
  EXPECT_EQ(log_->With(notice)[1].attrs["event"], "assignment-policy-disabled");
  EXPECT_EQ(log_->With(kMigrationNotice).size(), 1u);

  // The event survives although the consent was dropped before the state was loaded, because build
  // records it only afterwards.
  ASSERT_EQ(AgentTestAccess::state(**agent).events.size(), 1u);
  const Event& e = AgentTestAccess::state(**agent).events[0];
  EXPECT_EQ(e.type, "assignment-policy-disabled");
  EXPECT_EQ(e.message, notice);
  EXPECT_EQ(e.resource, "");
  EXPECT_EQ(e.job_id, "");
  // The event is the one start-up change that is written at once.
  EXPECT_NE(files["agent-state.json"].find("assignment-policy-disabled"), std::string::npos);

  // The next start finds nothing to upgrade.
  (*agent)->Close();
  auto again = OpenAgent();
  ASSERT_TRUE(again);
  // The saved document is of version 2 and has no consent left, so neither branch applies again
  // and the revision stays at 8.
  EXPECT_EQ((*again)->Config().revision, 8u);
  EXPECT_EQ(Backups(Snapshot()), 1u);
}

// Without a migration the consent branch saves by itself. It raises the revision from 3 to 4 and
// makes no backup, unlike the two upgrades.
TEST_F(OpenTest, LostConsentAloneRewritesWithoutBackup) {
  Put("config.json", CurrentWithConsent());
  auto agent = OpenAgent();
  ASSERT_TRUE(agent) << agent.error().message();

  const config::Config cfg = (*agent)->Config();
  EXPECT_EQ(cfg.revision, 4u);
  EXPECT_FALSE(cfg.dashboard_assignments.has_value());
  auto files = Snapshot();
  EXPECT_EQ(Backups(files), 0u);
  EXPECT_EQ(files["config.json"], config::EncodeIndented(cfg));
  // Only the consent warning; the one about the migration must not appear.
  EXPECT_EQ(log_->CountAt(base::log::Level::kWarn), 1u);
  ASSERT_EQ(AgentTestAccess::state(**agent).events.size(), 1u);
  EXPECT_EQ(AgentTestAccess::state(**agent).events[0].type, "assignment-policy-disabled");
}

TEST_F(OpenTest, AWorkflowUpgradeKeepsTheOldDocumentInOneBackup) {
  const std::string original = WithWorkflow();
  Put("config.json", original);
  OpenOptions options = Options();
  // The list names the workflows the fake reports as changed, so this start upgrades "wf" and no
  // other.
  options.neighbours.workflows = std::make_unique<FakeWorkflows>(std::vector<std::string>{"wf"});
  auto agent = OpenAgent(std::move(options));
  ASSERT_TRUE(agent) << agent.error().message();

  const config::Config cfg = (*agent)->Config();
  // The old revision 11 names the backup and 12 is what gets saved.
  EXPECT_EQ(cfg.revision, 12u);
  ASSERT_EQ(cfg.workflows.size(), 1u);
  // The suffix is the fake's mark, which shows that the upgraded workflow, and not the stored one,
  // ended up in the configuration.
  EXPECT_TRUE(cfg.workflows[0].name.ends_with(" (upgraded)"));
  auto files = Snapshot();
  EXPECT_EQ(Backups(files), 1u);
  EXPECT_EQ(files["config-before-store-cleanup-11.json"], original);
  EXPECT_EQ(files["config.json"], config::EncodeIndented(cfg));
}

// A workflow stored from tomcat-jks 1.0.0, before its first step had the first-issuance guard.
config::Workflow TomcatFirstVersion() {
  // Starts from today's template and takes back what was added since, so the rest of the workflow
  // stays valid as the template changes.
  base::json::Object values;
  for (const char* name : {"directory", "keytool"}) {
    values.Set(name, base::json::Value::String("/srv/tomcat"));
  }
  values.Set("service", base::json::Value::String("tomcat9"));
  values.Set("host", base::json::Value::String("www.example.com"));
  values.Set("port", base::json::Value::Int(8443));
  values.Set("name", base::json::Value::String("server"));
  values.Set("alias", base::json::Value::String("server"));
  std::optional<config::Workflow> w = workflow::CloneTemplate("tomcat-jks", "tomcat", "Tomcat", values);
  EXPECT_TRUE(w.has_value());
  // The recorded template version is set back together with the missing guard, so the stored
  // workflow looks like one of that version throughout.
  w->template_ref->version = "1.0.0";
  w->steps[0].when.reset();
  return *w;
}

// No fake is put in the options, so build fills in its own workflow engine and the real upgrade
// rules run.
TEST_F(OpenTest, TheServiceUpgradesStoredWorkflowsOnceWithTheRealEngine) {
  config::Config c = config::Default();
  c.revision = 4;
  c.workflows.push_back(TomcatFirstVersion());
  const std::string original = config::EncodeIndented(c);
  Put("config.json", original);
  {
    // The inner block ends the first Agent, which frees the lock for the second start below.
    auto agent = OpenAgent();
    ASSERT_TRUE(agent) << agent.error().message();
    const config::Config cfg = (*agent)->Config();
    EXPECT_EQ(cfg.revision, 5u);
    ASSERT_EQ(cfg.workflows.size(), 1u);
    // The workflow has its own version next to the configuration's revision; the upgrade changes
    // both.
    EXPECT_EQ(cfg.workflows[0].version, 2);
    // The guard removed in TomcatFirstVersion has to be back on the first step.
    ASSERT_TRUE(cfg.workflows[0].steps[0].when.has_value());
    EXPECT_EQ(cfg.workflows[0].steps[0].when->op, "exists");
    auto files = Snapshot();
    EXPECT_EQ(Backups(files), 1u);
    EXPECT_EQ(files["config-before-store-cleanup-4.json"], original);
  }
  // A second start finds nothing left to upgrade.
  const auto before = Snapshot();
  auto again = OpenAgent();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)->Config().revision, 5u);
  // Compares all files, so a second backup or a rewritten configuration would show up here.
  EXPECT_EQ(Snapshot(), before);
}

// A workflow stored from iis-standard 1.0.0: five steps, the binding step with the inputs it had
// before the shared-binding change, no guard variables.
config::Workflow IISFirstVersion() {
  // Only the values a user would have entered; the guard variables come from the template and are
  // removed further down.
  base::json::Object values;
  values.Set("site_id", base::json::Value::Int(1));
  values.Set("host", base::json::Value::String("www.example.com"));
  values.Set("port", base::json::Value::Int(443));
  values.Set("sni", base::json::Value::Bool(true));
  values.Set("store_name", base::json::Value::String("WebHosting"));
  std::optional<config::Workflow> w = workflow::CloneTemplate("iis-standard", "iis", "IIS", values);
  EXPECT_TRUE(w.has_value());
  w->template_ref->version = "1.0.0";
  // Keeps the first five steps and drops the ones later template versions appended, among them
  // cleanup_store, which the test expects to return.
  w->steps.resize(5);
  w->steps[0].when.reset();
  // Rebuilds the inputs of the binding step by hand, since the current template's inputs already
  // contain the later change.
  base::json::Object bind;
  for (const char* key : {"store_name", "site_id", "host", "port"}) {
    bind.Set(key, workflow::variableRef(key));
  }
  bind.Set("ip", base::json::Value::String("*"));
  bind.Set("sni", workflow::variableRef("sni"));
  bind.Set("create_binding", base::json::Value::Bool(true));
  // The third step is the binding step; its inputs are replaced as a whole, so no newer key
  // remains.
  w->steps[2].with = bind;
  for (const char* guard : {"remove_old_certificate", "cleanup_acknowledges_other_consumers",
                            "replace_shared_binding"}) {
    // The guards are removed from the variables as well, so the upgrade has to add them and cannot
    // find them already there.
    w->variables.Remove(guard);
  }
  return *w;
}

// Several template versions lie between 1.0.0 and 1.4.0, and a single start has to cover them all.
TEST_F(OpenTest, AnIISWorkflowOfTheFirstVersionReachesTheNewestInOneStart) {
  config::Config c = config::Default();
  c.revision = 9;
  c.workflows.push_back(IISFirstVersion());
  const std::string original = config::EncodeIndented(c);
  Put("config.json", original);
  {
    auto agent = OpenAgent();
    ASSERT_TRUE(agent) << agent.error().message();
    const config::Config cfg = (*agent)->Config();
    // However many template versions are passed, the configuration is saved once: revision 9
    // becomes 10 with one backup.
    EXPECT_EQ(cfg.revision, 10u);
    ASSERT_EQ(cfg.workflows.size(), 1u);
    EXPECT_EQ(cfg.workflows[0].template_ref->version, "1.4.0");
    EXPECT_EQ(cfg.workflows[0].version, 4);
    // The cleanup step was cut off by the resize in IISFirstVersion, so its presence at the end
    // shows that the later steps were added again.
    EXPECT_EQ(cfg.workflows[0].steps.back().id, "cleanup_store");
    auto files = Snapshot();
    EXPECT_EQ(Backups(files), 1u);
    EXPECT_EQ(files["config-before-store-cleanup-9.json"], original);
  }
  const auto before = Snapshot();
  auto again = OpenAgent();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)->Config().revision, 10u);
  EXPECT_EQ(Snapshot(), before);
}

// With an empty list the fake changes nothing, so the revision stays at 11.
TEST_F(OpenTest, WorkflowsThatNeedNoUpgradeWriteNothing) {
  const std::string original = WithWorkflow();
  Put("config.json", original);
  OpenOptions options = Options();
  options.neighbours.workflows = std::make_unique<FakeWorkflows>(std::vector<std::string>{});
  auto agent = OpenAgent(std::move(options));
  ASSERT_TRUE(agent) << agent.error().message();
  EXPECT_EQ((*agent)->Config().revision, 11u);
  // The directory must hold config.json alone, byte for byte: no backup and no state file.
  EXPECT_EQ(Snapshot(), (std::map<std::string, std::string>{{"config.json", original}}));
}

// One way for a start to fail. A null error means that only the failure itself is checked, not its
// text.
struct FailureCase {
  const char* name;
  std::string config;      // config.json before the start
  bool fail_config_write;  // the configuration write fails
  bool upgrade;            // the fake upgrades workflow "wf"
  bool invalid_workflow;   // and then finds it invalid
  const char* error;       // the start-up's error
};

// Covers failures at different depths. In the first case the backup
// config-before-v2-migration-7.json is already written when the save fails, and dropBackup has to
// remove it because config.json still holds the original. The invalid workflow is caught before a
// backup is made.
TEST_F(OpenTest, AFailedStartLeavesFilesUnchangedAndTheLockFree) {
  const FailureCase cases[] = {
      {"migration write fails", kVersionOneWithConsent, true, false, false, "disk full"},
      {"consent rewrite fails", CurrentWithConsent(), true, false, false, "disk full"},
      {"workflow upgrade write fails", WithWorkflow(), true, true, false, "disk full"},
      {"upgraded workflow invalid", WithWorkflow(), false, true, true,
       "workflow \"wf\": step 1 names no action"},
      {"undecodable configuration", "{\"version\": 2, \"bogus\": 1}", false, false, false, nullptr},
      {"configuration not JSON", "{", false, false, false, nullptr},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case, so that files left by one cannot change the snapshot of the
    // next.
    NextDir();
    Put("config.json", c.config);
    // The start fails before it reads the state in these cases; the file is there to show that it
    // is left alone.
    Put("agent-state.json", "{}");
    const auto before = Snapshot();

    OpenOptions options = Options();
    if (c.fail_config_write) {
      // Takes the place of the configuration write only. The backup goes through Files, so it
      // still succeeds and leaves something to clean up.
      options.configWrite = [](std::string_view) { return base::Fail("disk full"); };
    }
    if (c.upgrade) {
      // The first list names the workflows to upgrade, the second those whose validation then
      // fails.
      options.neighbours.workflows = std::make_unique<FakeWorkflows>(
          std::vector<std::string>{"wf"},
          c.invalid_workflow ? std::vector<std::string>{"wf"} : std::vector<std::string>{});
    }
    auto agent = OpenAgent(std::move(options));
    ASSERT_FALSE(agent);
    if (c.error != nullptr) {
      EXPECT_EQ(agent.error().message(), c.error);
    }
    EXPECT_EQ(Snapshot(), before);
    // A lock left behind by a failed start would keep the next one from ever opening the
    // directory.
    EXPECT_TRUE(LockFree());
  }
}

// A state that cannot be read in full must stop the start. Going on with an empty one would let
// the next write replace the file and lose its contents.
TEST_F(OpenTest, AStateTheServiceWouldRefuseStopsTheStart) {
  std::string many = "{\"events\": [";
  // One element more than StateAtTheLimitsIsAccepted uses, so the two tests together fix the limit
  // at 50,000.
  for (int i = 0; i < 50'001; ++i) many += i == 0 ? "{}" : ",{}";
  many += "]}";
  // The string alone fills 8 MiB, so the key and the braces around it push the file over the
  // limit.
  std::string huge = "{\"reporting_error\": \"" + std::string(8 * 1024 * 1024, 'x') + "\"}";
  struct Case {
    const char* name;
    std::string state;
    const char* error;
  } cases[] = {
      {"over 8 MiB", huge, "state file exceeds size limit"},
      {"50,001 elements", many, nullptr},
      {"undeclared key", R"({"events": [], "surprise": true})", nullptr},
      {"undeclared key in a record", R"({"jobs": [{"id": "a", "colour": "red"}]})", nullptr},
      {"wrong type", R"({"jobs": {}})", nullptr},
      {"duplicate key", R"({"events": [], "events": []})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextDir();
    // A valid configuration is in place so that the start gets as far as the state, and so that it
    // has no reason to write config.json.
    Put("config.json", config::EncodeIndented(config::Default()));
    Put("agent-state.json", c.state);
    const auto before = Snapshot();
    auto agent = OpenAgent();
    ASSERT_FALSE(agent);
    if (c.error != nullptr) {
      EXPECT_EQ(agent.error().message(), c.error);
    }
    // The refused file stays as it was, so it can still be examined or repaired.
    EXPECT_EQ(Snapshot(), before);
    EXPECT_TRUE(LockFree());
  }
}

// The limit on reading and the limit in memory are separate: 50,000 events are accepted from disk
// and then cut to 500 by repairState.
TEST_F(OpenTest, StateAtTheLimitsIsAccepted) {
  std::string many = "{\"events\": [";
  for (int i = 0; i < 50'000; ++i) many += i == 0 ? "{}" : ",{}";
  many += "]}";
  Put("agent-state.json", many);
  auto agent = OpenAgent();
  ASSERT_TRUE(agent) << agent.error().message();
  // Bounded in memory to the newest 500.
  EXPECT_EQ(AgentTestAccess::state(**agent).events.size(), 500u);
}

// The rows are stored oldest first, so a cut that simply kept the front of the list would keep the
// wrong ones.
TEST_F(OpenTest, AnInventoryOverItsBoundIsCutToTheNewestRowsAtStart) {
  State stored;
  const base::Time first = base::Time::Date(2026, 1, 1);
  for (int i = 0; i < 3'005; ++i) {  // oldest first, as an earlier build could leave it
    Observation row;
    row.source = "file";
    // One minute apart, so each row has its own time and the newest is the one at minute 3,004.
    row.observed_at = first.Add(std::chrono::minutes(i));
    stored.inventory.push_back(row);
  }
  Put("agent-state.json", MarshalJSON(stored));
  auto agent = OpenAgent();
  ASSERT_TRUE(agent) << agent.error().message();
  const std::vector<Observation>& rows = AgentTestAccess::state(**agent).inventory;
  ASSERT_FALSE(rows.empty());
  // An upper bound only, because the byte budget may remove more rows than the row limit does.
  EXPECT_LE(rows.size(), kMaxInventoryRows);
  EXPECT_EQ(rows.front().observed_at, first.Add(std::chrono::minutes(3'004)));
  // The comparison has its sides swapped, so sorted here means newest first.
  EXPECT_TRUE(std::is_sorted(
      rows.begin(), rows.end(),
      [](const Observation& a, const Observation& b) { return b.observed_at < a.observed_at; }));
}

// What bounding a stored inventory at start leaves out is announced with its count, in the one
// write that stores the bounded inventory with the event; an inventory that fits is neither
// announced nor written.
TEST_F(OpenTest, AnInventoryCutAtStartIsAnnouncedWithItsCount) {
  // stored goes to disk, kept is the number of rows expected afterwards, and messages is empty
  // when nothing may be announced.
  struct Case {
    const char* name;
    std::vector<Observation> stored;
    size_t kept;
    std::vector<std::string> messages;
  };
  // The counts follow from the two limits. 800 rows sharing twice the byte budget take about 1,310
  // bytes each, so 400 would need all of the 512 KiB and 399 are kept. At 400 bytes a row, 524,288
  // bytes hold 1,310 rows, which leaves out 1,691 of 3,001. In that last case both limits are
  // exceeded, so the message names both.
  const Case cases[] = {
      {"Fits", testing::SmallRows("file", 3000), 3000, {}},
      {"Bytes",
       testing::RowsOfStoredSize("file", 800, 2 * kMaxInventoryBytes),
       399,
       {"Local inventory kept 399 of 800 observations; 401 did not fit the stored inventory's 512 "
        "KiB"}},
      {"Rows",
       testing::SmallRows("file", 3005),
       3000,
       {"Local inventory kept 3000 of 3005 observations; 5 did not fit the stored inventory's "
        "3000 observations"}},
      {"BothBounds",
       testing::RowsOfStoredSize("file", 3001, 3001 * 400),
       1310,
       {"Local inventory kept 1310 of 3001 observations; 1691 did not fit the stored inventory's "
        "3000 observations and 512 KiB"}},
  };
  // The cases share one directory and each overwrites the state file, which works because the
  // Agent is closed at the end of every round.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State stored;
    stored.inventory = c.stored;
    const std::string document = MarshalJSON(stored);
    Put("agent-state.json", document);
    auto agent = OpenAgent();
    ASSERT_TRUE(agent) << agent.error().message();
    EXPECT_EQ(testing::InventoryCutMessages(**agent), c.messages);
    ASSERT_EQ(AgentTestAccess::state(**agent).inventory.size(), c.kept);
    const std::string written = Snapshot()["agent-state.json"];
    if (c.messages.empty()) {
      // An inventory that fits must leave the file untouched to the byte, even though it passed
      // through the same bounding.
      EXPECT_EQ(written, document);
    } else {
      base::Result<State> on_disk = DecodeState(written);
      ASSERT_TRUE(on_disk) << on_disk.error().message();
      // Reads the file back to show that the shortened inventory and its event were stored
      // together; either one alone would leave the disk contradicting itself.
      EXPECT_EQ(on_disk->inventory.size(), c.kept);
      ASSERT_EQ(on_disk->events.size(), 1u);
      EXPECT_EQ(on_disk->events[0].message, c.messages[0]);
    }
    (*agent)->Close();
  }
}

// Three jobs in different phases: only the running one may change, and a completed job must not
// run a second time.
TEST_F(OpenTest, AJobInterruptedByAStopRunsAgain) {
  Put("agent-state.json", R"({"jobs": [
    {"id": "a", "command": "scan", "revision": 0, "phase": "running"},
    {"id": "b", "command": "scan", "revision": 0, "phase": "completed"},
    {"id": "c", "command": "scan", "revision": 0, "phase": "queued"}]})");
  const auto before = Snapshot();
  auto agent = OpenAgent();
  ASSERT_TRUE(agent) << agent.error().message();
  const auto& jobs = AgentTestAccess::state(**agent).jobs;
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0].phase, "queued");
  EXPECT_EQ(jobs[1].phase, "completed");
  EXPECT_EQ(jobs[2].phase, "queued");
  // Set because a state file was read, in contrast to the first start.
  EXPECT_TRUE((*agent)->persistence.hasState);
  // Repaired in memory only.
  EXPECT_EQ(Snapshot()["agent-state.json"], before.at("agent-state.json"));
}

// Each case holds a pending credential change that validateIntents has to refuse. The first
// depends on the configuration as well: the removal lists b.example.com while the configured base
// is a.example.com.
TEST_F(OpenTest, CredentialIntentsAreCheckedAtStart) {
  struct Case {
    const char* name;
    std::string api_base;
    std::string state;
    const char* error;
  } cases[] = {
      {"removal without the configured base", "https://a.example.com",
       R"({"pending_credential_removal": {"api_bases": ["https://b.example.com"]}})",
       "pending credential removal does not include the configured credential"},
      {"removal with no base", "", R"({"pending_credential_removal": {"api_bases": []}})",
       "invalid pending credential-removal state"},
      {"enrollment not canonical", "",
       R"({"pending_enrollment": {"api_base": "https://A.example.com/", "key_hash": ""}})",
       "invalid pending enrollment origin"},
      {"both", "",
       R"({"pending_enrollment": {"api_base": "https://a.example.com", "key_hash": ""},
           "pending_credential_removal": {"api_bases": ["https://a.example.com"]}})",
       "invalid overlapping credential lifecycle state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextDir();
    // The base is written to config.json because the check compares the state with the loaded
    // configuration.
    config::Config cfg = config::Default();
    cfg.api_base = c.api_base;
    Put("config.json", config::EncodeIndented(cfg));
    Put("agent-state.json", c.state);
    auto agent = OpenAgent();
    ASSERT_FALSE(agent);
    EXPECT_EQ(agent.error().message(), c.error);
    EXPECT_TRUE(LockFree());
  }
}

// The running version is 1.4.0, and each case records an install in a different condition. The
// second has no start time, so it is dropped without an error. The last records "1.5", which
// cannot be compared and counts as not installed, while the latest version already known, 1.6.0,
// is kept.
TEST_F(OpenTest, UpdateStatusOfTheRunningVersion) {
  struct Case {
    const char* name;
    const char* update;
    bool available;
    const char* latest;
    bool error;
  } cases[] = {
      {"newer install did not take", R"({"install_version": "1.5.0",
        "install_started": "2026-03-01T00:00:00Z", "installer_pid": 42})",
       true, "1.5.0", true},
      {"newer install never started", R"({"install_version": "1.5.0"})", false, "", false},
      {"running version installed", R"({"install_version": "1.4.0",
        "install_started": "2026-03-01T00:00:00Z", "update_available": true,
        "latest_version": "1.4.0", "error": "old"})",
       false, "1.4.0", false},
      {"version not strict", R"({"install_version": "1.5", "latest_version": "1.6.0",
        "install_started": "2026-03-01T00:00:00Z"})",
       true, "1.6.0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextDir();
    // No config.json is put in place, so each case also goes through the first-start path for the
    // configuration.
    Put("agent-state.json", std::string(R"({"update": )") + c.update + "}");
    auto agent = OpenAgent();
    ASSERT_TRUE(agent) << agent.error().message();
    const UpdateStatus& u = AgentTestAccess::state(**agent).update;
    EXPECT_EQ(u.current_version, kVersion);
    EXPECT_EQ(u.update_available, c.available);
    EXPECT_EQ(u.latest_version, c.latest);
    if (c.error) {
      EXPECT_EQ(u.error, "The previous update did not install; review " +
                             (*agent)->Files->FilePath("update-install.log") + " and retry");
    } else {
      EXPECT_EQ(u.error, "");
    }
    // The record of the attempt is cleared in every case, whether the install worked, failed or
    // never started.
    EXPECT_TRUE(u.install_started.IsZero());
    EXPECT_EQ(u.install_version, "");
    EXPECT_EQ(u.installer_pid, 0);
  }
}

// The fake reports a failed cleanup; the start has to succeed all the same and pass the reason on
// in the warning.
TEST_F(OpenTest, AFailedInstallerCleanupIsOnlyAWarning) {
  OpenOptions options = Options();
  auto updates = std::make_unique<testing::FakeUpdates>(calls_);
  updates->cleanup_result = base::Fail("installer in use");
  options.neighbours.updates = std::move(updates);
  auto agent = OpenAgent(std::move(options));
  ASSERT_TRUE(agent) << agent.error().message();
  auto warnings = log_->With("Obsolete update installer cleanup will be retried");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, base::log::Level::kWarn);
  EXPECT_EQ(warnings[0].attrs["error"], "installer in use");
}

TEST_F(OpenTest, LegacyReportingMarksCertificatesWithIssuanceHistory) {
  class History final : public testing::IssuanceStub {
   public:
    base::Status Start(const IssuanceSetup&) override { return base::Ok(); }
    void SetLogger(const base::log::Logger&) override {}
    // Gives only "web" a phase other than "configured" and leaves run ID and generation empty, so
    // the phase alone decides the outcome.
    base::Result<IssuanceState> Load(std::string_view id) override {
      IssuanceState s;
      s.id = std::string(id);
      s.phase = id == "web" ? "issued" : "configured";
      return s;
    }
    base::Status RecoverExcept(const base::Context&, const std::set<std::string>&) override {
      return base::Ok();
    }
  };
  config::Config cfg = config::fixtures::ValidConfig();
  // Without a state file there are no reporting runs, so no certificate is skipped and the start
  // asks the stub about them until the history of "web" turns up.
  Put("config.json", config::EncodeIndented(cfg));
  ASSERT_FALSE(cfg.certificates.empty());

  OpenOptions options = Options();
  options.neighbours.issuance = std::make_unique<History>();
  auto agent = OpenAgent(std::move(options));
  ASSERT_TRUE(agent) << agent.error().message();
  // Taken from the fixture's certificates, so the expectation follows them: the flag is set
  // exactly when "web" is among them.
  const bool has_web = std::any_of(cfg.certificates.begin(), cfg.certificates.end(),
                                   [](const auto& c) { return c.id == "web"; });
  EXPECT_EQ(AgentTestAccess::state(**agent).legacy_unowned_reporting, has_web);
}

}  // namespace
}  // namespace corvane::agent
