/*
 * Tests how replaced Windows-store certificates are recorded, when they become purgeable, and what
 * a purge run reports. The fixture opens an agent on scripted issuance states and swaps its store
 * clean-up call for a recorder with prepared answers. Tests seed the predecessor list or let a
 * recording call fill it, run the purge or its schedule check at a fake clock's time, then compare
 * the counts, clean-up calls, remaining records, events and log lines. Write failures are injected
 * after the agent is open, to show that memory is put back as it was. Pure functions are tested
 * without an agent.
 */
#include "agent/renewal/store_purge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/core/agent.h"
#include "agent/core/agent_test_access.h"
#include "agent/core/agent_test_util.h"
#include "agent/jobs/texts.h"
#include "deploy/worker.h"
#include "platform/test_support.h"

namespace corvane::agent {
namespace {

using std::chrono::hours;
using testing::AgentFixture;

// One thumbprint in three forms: lower case as tests pass it in, upper case as records keep it,
// and colon-separated pairs as events and logs show it.
constexpr char kOld[] = "aabbccddeeff00112233445566778899aabbccdd";
constexpr char kOldUpper[] = "AABBCCDDEEFF00112233445566778899AABBCCDD";
constexpr char kOldShown[] = "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD";
// Digits alone read the same in either letter case, so this value and the next can be compared
// with records without conversion.
constexpr char kNew[] = "1111111111111111111111111111111111111111";
constexpr char kNewer[] = "2222222222222222222222222222222222222222";

// Issuance states by certificate ID; a missing ID fails to load.
class ScriptedIssuance final : public testing::IssuanceStub {
 public:
  base::Status Start(const IssuanceSetup&) override { return base::Ok(); }
  void SetLogger(const base::log::Logger&) override {}
  base::Result<IssuanceState> Load(std::string_view id) override {
    // Counted before the lookup, so a load that fails counts too; the tests use the count to check
    // that one run loads a certificate's state once.
    ++loads[std::string(id)];
    auto it = states.find(std::string(id));
    if (it == states.end()) return base::Fail("issuance state unreadable");
    return it->second;
  }
  base::Status RecoverExcept(const base::Context&, const std::set<std::string>&) override {
    return base::Ok();
  }

  // An absent entry is how a test makes a certificate's current thumbprint unknown.
  std::map<std::string, IssuanceState> states;
  std::map<std::string, int> loads;
};

// An issuance state with certificate facts, which recording needs: with facts cleared nothing is
// recorded. The ID stays "web" even where a test files the state under another certificate's key.
IssuanceState Issued(std::string thumbprint, std::string run_id = "run-1") {
  IssuanceState s;
  s.id = "web";
  s.run_id = std::move(run_id);
  s.phase = "issued";
  s.facts = true;
  s.thumbprint = std::move(thumbprint);
  return s;
}

config::Certificate WebCertificate() {
  config::Certificate c;
  c.id = "web";
  // Both plans have to exist in the config; ConfigWithStores defines them even when one has no
  // outputs.
  c.deployment_ids = {"plan-a", "plan-b"};
  c.enabled = true;
  return c;
}

config::Output WindowsOutput(std::string store) {
  config::Output o;
  // The ID is built before the store name is moved out below; swapping the two would leave it
  // without the name.
  o.id = "out-" + store;
  o.kind = "windows";
  o.store_name = std::move(store);
  return o;
}

// Builds one certificate with two deployment plans, giving each plan one Windows output per listed
// store. Leaving out the purge argument leaves the config without a purge block, which the
// schedule test treats differently from a block that is disabled.
config::Config ConfigWithStores(std::vector<std::string> plan_a, std::vector<std::string> plan_b,
                                std::optional<config::StorePurgeSettings> purge = std::nullopt) {
  config::Config config;
  config.certificates.push_back(WebCertificate());
  config::Deployment a{.id = "plan-a", .directory = "/srv/a", .outputs = {}, .installations = {}};
  for (auto& s : plan_a) a.outputs.push_back(WindowsOutput(s));
  config::Deployment b{.id = "plan-b", .directory = "/srv/b", .outputs = {}, .installations = {}};
  for (auto& s : plan_b) b.outputs.push_back(WindowsOutput(s));
  config.deployments = {a, b};
  config.store_purge = purge;
  return config;
}

// The interval is fixed at 6 hours, which the schedule test relies on when it checks the next run
// time. Days and generations are passed through raw, so a test can hand in values that stand for
// the defaults.
config::StorePurgeSettings Purge(bool enabled, int64_t days, int64_t generations) {
  return config::StorePurgeSettings{.enabled = enabled,
                                    .interval_hours = 6,
                                    .retain_days = days,
                                    .retain_generations = generations};
}

class StorePurgeTest : public AgentFixture {
 protected:
  void SetUp() override {
    auto options = Options();
    auto issuance = std::make_unique<ScriptedIssuance>();
    // The raw pointer is taken before ownership moves into the options; it is valid as long as the
    // agent keeps the stub, so tests can add states after opening.
    issuance_ = issuance.get();
    options.neighbours.issuance = std::move(issuance);
    auto opened = OpenAgent(std::move(options));
    ASSERT_TRUE(opened) << opened.error().message();
    agent_ = std::move(*opened);
    // Replaces the real clean-up call once the agent is open, so no worker starts. Each call is
    // logged as "store current previous", and the answer is looked up by the previous thumbprint
    // in the spelling the record holds; without a prepared answer the removal succeeds.
    agent_->cleanupWindowsStore = [this](const base::Context&, std::string_view store,
                                         std::string_view current, std::string_view previous) {
      cleanups_.push_back(std::string(store) + " " + std::string(current) + " " +
                          std::string(previous));
      auto it = answers_.find(std::string(previous));
      return it == answers_.end() ? base::Ok() : it->second;
    };
  }

  // The replacing thumbprint is fixed to kNew, so comparing a whole record with this one also
  // checks that field.
  StorePredecessor Record(std::string id, std::string store, std::string thumbprint,
                          base::Time at) {
    return StorePredecessor{.renewal_id = std::move(id),
                            .store = std::move(store),
                            .thumbprint = std::move(thumbprint),
                            .superseded_by = kNew,
                            .superseded_at = at};
  }
  // Writes the list straight into memory without saving it, so it works after FailWrites as well.
  // It takes the agent's mutex itself; call it outside a block that already holds that mutex.
  void SetRecords(std::vector<StorePredecessor> records) {
    std::lock_guard lock(agent_->mu);
    AgentTestAccess::state(*agent_).store_predecessors = std::move(records);
  }
  // Returns a copy made under the mutex, so a test can compare it after the agent has moved on.
  std::vector<StorePredecessor> Records() {
    std::lock_guard lock(agent_->mu);
    return AgentTestAccess::state(*agent_).store_predecessors;
  }
  // The purge's events, as "type resource: message".
  std::vector<std::string> PurgeEvents() {
    std::vector<std::string> out;
    std::lock_guard lock(agent_->mu);
    for (const Event& e : AgentTestAccess::state(*agent_).events) {
      // The prefix matches the run summary as well as the per-certificate events. A summary
      // carries no resource, which is why the expected texts begin "store-purge : " with a space
      // before the colon.
      if (e.type.starts_with("store-purge"))
        out.push_back(e.type + " " + e.resource + ": " + e.message);
    }
    return out;
  }
  // Makes each later state write fail. Call it after seeding, when the agent is already open, so
  // that the failure hits the step under test.
  void FailWrites() {
    agent_->stateWrite = [](std::string_view) -> base::Status { return base::Fail("disk full"); };
  }

  ScriptedIssuance* issuance_ = nullptr;
  std::unique_ptr<Agent> agent_;
  std::vector<std::string> cleanups_;
  std::map<std::string, base::Status> answers_;
};

// Surrounding blanks are trimmed, "MY" repeats "My", and "Root" and the empty name drop out. The
// workflow's "WebHosting" adds nothing, because the plans are read first and " webhosting "
// already gave the spelling. In byte order "M" sorts before "w", hence the expected sequence.
TEST(WindowsStoresTest, GathersPlansAndWorkflowStepsOnceEach) {
  config::Config config = ConfigWithStores({"My", " webhosting "}, {"MY", "Root", ""});
  config.certificates[0].workflow_id = "wf";
  config::Workflow wf;
  wf.id = "wf";
  wf.variables.Set("store", base::json::Value::String("WebHosting"));
  wf.variables.Set("number", base::json::Value::Int(3));
  auto step = [](std::string action, base::json::Value store) {
    config::WorkflowStep s;
    s.action = std::move(action);
    s.with.Set("store_name", std::move(store));
    return s;
  };
  // The first step names its store through a variable that resolves to text. The second resolves
  // to a number and the third is no store action, so neither contributes a store.
  wf.steps = {step("windows_cert_store.install", base::json::Value::String("${variables.store}")),
              step("iis.bind_certificate", base::json::Value::String("${variables.number}")),
              step("file.copy", base::json::Value::String("My"))};
  config.workflows = {wf};
  // Letter case of the first spelling; "Root" is no deployment store.
  EXPECT_EQ(windowsStoresForRenewal(config, config.certificates[0]),
            (std::vector<std::string>{"My", "webhosting"}));

  // With no deployment plans the workflow is the sole source, so the variable's own spelling comes
  // through; this shows that the first step really was resolved above.
  config::Config only_workflow;
  config::Certificate c = WebCertificate();
  c.deployment_ids.clear();
  c.workflow_id = "wf";
  only_workflow.workflows = {wf};
  EXPECT_EQ(windowsStoresForRenewal(only_workflow, c), (std::vector<std::string>{"WebHosting"}));
}

// A result needs exactly 40 hexadecimal digits. The bad inputs each break one condition: 3
// characters, 40 characters that are not hexadecimal, and 42 valid digits. They give an empty
// string, not an error.
TEST(DisplayThumbprintTest, Forms) {
  EXPECT_EQ(displayThumbprint(kOld), kOldShown);
  EXPECT_EQ(displayThumbprint(kOldUpper), kOldShown);
  EXPECT_EQ(displayThumbprint("abc"), "");
  EXPECT_EQ(displayThumbprint(std::string(40, 'g')), "");
  EXPECT_EQ(displayThumbprint(std::string(kOld) + "00"), "");
}

TEST(StorePurgeEligibleTest, Table) {
  const base::Time at = base::Time::Date(2026, 3, 1);
  const StorePredecessor r{.renewal_id = "web",
                           .store = "My",
                           .thumbprint = kOldUpper,
                           .superseded_by = kNew,
                           .superseded_at = at};
  struct Case {
    const char* name;
    config::StorePurgeSettings settings;
    int newer;
    base::Duration after;
    bool eligible;
  };
  // Both conditions must hold, and the age limit is inclusive: 6 days 23 hours is too early, 7
  // days is enough. With two generations required, 30 days of age does not make up for having just
  // one newer certificate. Zero days makes a record eligible at the very moment it was superseded.
  const Case cases[] = {
      {"defaults before 7 days", Purge(true, 7, 1), 1, hours(24 * 7) - hours(1), false},
      {"defaults at 7 days", Purge(true, 7, 1), 1, hours(24 * 7), true},
      {"two generations, one newer", Purge(true, 7, 2), 1, hours(24 * 30), false},
      {"two generations, two newer", Purge(true, 7, 2), 2, hours(24 * 7), true},
      {"zero days at once", Purge(true, 0, 1), 1, hours(0), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(storePurgeEligible(c.settings, c.newer, at.Add(c.after), r), c.eligible) << c.name;
  }
}

TEST_F(StorePurgeTest, RecordsOneEntryPerStoreAndLogsIt) {
  // "my" in the second plan repeats "My" from the first, so three outputs give two records. The
  // lower-case input must come back in upper case.
  const config::Config config = ConfigWithStores({"My"}, {"WebHosting", "my"});
  agent_->recordStorePredecessors(kOld, config, config.certificates[0], Issued(kNew));
  const auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], Record("web", "My", kOldUpper, clock_.Now()));
  EXPECT_EQ(records[1], Record("web", "WebHosting", kOldUpper, clock_.Now()));
  // Decoding the state file shows that the records were saved, not just held in memory.
  auto disk = DecodeState(*agent_->Files->Read(kStateFile, kMaxStateBytes));
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->store_predecessors, records);
  auto logged = log_->With("Superseded Windows store certificate recorded for the scheduled purge");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].attrs["event"], "store-predecessor-recorded");
  EXPECT_EQ(logged[0].attrs["resource"], "web");
  EXPECT_EQ(logged[0].attrs["stores"], "My,WebHosting");
  EXPECT_EQ(logged[0].attrs["thumbprint"], kOldShown);
}

// Four reasons to record nothing: the new state has no facts, there is no previous thumbprint, the
// old and new thumbprints differ just in letter case, or the certificate installs into no
// deployment store.
TEST_F(StorePurgeTest, RecordsNothingWithoutAChangeOrAStore) {
  const config::Config config = ConfigWithStores({"My"}, {});
  IssuanceState no_facts = Issued(kNew);
  no_facts.facts = false;
  agent_->recordStorePredecessors(kOld, config, config.certificates[0], no_facts);
  agent_->recordStorePredecessors("", config, config.certificates[0], Issued(kNew));
  agent_->recordStorePredecessors(kOldUpper, config, config.certificates[0], Issued(kOld));
  const config::Config no_store = ConfigWithStores({"Root"}, {});
  agent_->recordStorePredecessors(kOld, no_store, no_store.certificates[0], Issued(kNew));
  EXPECT_TRUE(Records().empty());
}

// A clean-up step that reports the old certificate removed leaves nothing to purge. That counts
// when the run is kept under the certificate's ID, belongs to its configured workflow and has
// "removed" true; the last three cases each break one of these and still get a record.
TEST_F(StorePurgeTest, WorkflowCleanupThatRemovedTheOldCertificateRecordsNothing) {
  config::Config config = ConfigWithStores({"My"}, {});
  config.certificates[0].workflow_id = "wf";
  auto run = [](std::string workflow_id, bool removed) {
    workflow::Result r;
    r.workflow_id = std::move(workflow_id);
    workflow::StepResult step;
    step.action = "windows_cert_store.cleanup";
    step.outputs.Set("removed", base::json::Value::Bool(removed));
    r.steps.push_back(step);
    return r;
  };
  // The certificate's last run is the one kept under its ID; a run kept under the issuance run
  // ID (as stored before runs were kept by certificate) is not the certificate's.
  struct Case {
    std::string key;
    std::string workflow_id;
    bool removed;
    size_t records;
  };
  const Case cases[] = {
      {"web", "wf", true, 0},
      {"web", "wf", false, 1},
      {"web", "other", true, 1},
      {"run-1", "wf", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + c.workflow_id);
    // Each case starts without records or runs. A run saved by an earlier case under another key
    // would otherwise stay beside the new one and blur which key was read.
    SetRecords({});
    {
      std::lock_guard lock(agent_->mu);
      AgentTestAccess::state(*agent_).workflow_runs.clear();
    }
    ASSERT_TRUE(agent_->persistWorkflowRun(c.key, run(c.workflow_id, c.removed)));
    agent_->recordStorePredecessors(kOld, config, config.certificates[0], Issued(kNew, "run-1"));
    EXPECT_EQ(Records().size(), c.records);
  }
}

TEST_F(StorePurgeTest, AReinstalledCertificateLosesItsRecordAndAKnownOneIsUpdated) {
  const config::Config config = ConfigWithStores({"My"}, {});
  const base::Time t0 = clock_.Now();
  agent_->recordStorePredecessors(kOld, config, config.certificates[0], Issued(kNew));
  clock_.Advance(hours(1));
  // The same predecessor again, now replaced by a newer certificate: updated, not duplicated.
  agent_->recordStorePredecessors(kOld, config, config.certificates[0], Issued(kNewer));
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].superseded_by, kNewer);
  // The clock moved an hour, but the first time is kept: the retention period counts from when the
  // certificate was first replaced, and recording it again does not restart it.
  EXPECT_EQ(records[0].superseded_at, t0);
  // The old certificate comes back: it is nobody's predecessor any more.
  agent_->recordStorePredecessors(kNewer, config, config.certificates[0], Issued(kOldUpper));
  records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].thumbprint, std::string(kNewer));
}

TEST_F(StorePurgeTest, The513thRecordPushesOutTheOldest) {
  std::vector<StorePredecessor> records;
  const base::Time t0 = clock_.Now().Add(-hours(1000));
  for (int i = 0; i < 512; ++i) {
    // Out of time order, so the bound has to sort.
    records.push_back(Record("other", "My", kNewer, t0.Add(hours((i * 7) % 512))));
  }
  SetRecords(records);
  const config::Config config = ConfigWithStores({"My"}, {});
  agent_->recordStorePredecessors(kOld, config, config.certificates[0], Issued(kNew));
  const auto kept = Records();
  ASSERT_EQ(kept.size(), 512u);
  for (const auto& r : kept) EXPECT_NE(r.superseded_at, t0);
  EXPECT_EQ(kept.back().renewal_id, "web");
}

// The new entry must not stay in memory when it could not be saved. The seeded record checks that
// the earlier list comes back, not an empty one.
TEST_F(StorePurgeTest, AFailedRecordWriteRestoresTheListAndWarns) {
  SetRecords({Record("other", "My", kNewer, clock_.Now())});
  FailWrites();
  const config::Config config = ConfigWithStores({"My"}, {});
  agent_->recordStorePredecessors(kOld, config, config.certificates[0], Issued(kNew));
  EXPECT_EQ(Records(), (std::vector{Record("other", "My", kNewer, clock_.Now())}));
  auto warned = log_->With(
      "superseded certificate record could not be persisted; the scheduled purge will not see it");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].attrs["renewal"], "web");
}

TEST_F(StorePurgeTest, DefaultsRemoveAfterSevenDays) {
  // Minus one day and zero generations are not used literally: the run behaves as with 7 days and
  // one generation. One hour short of 7 days the record waits; at 7 days it is removed.
  const config::Config config = ConfigWithStores({"My"}, {}, Purge(true, -1, 0));
  issuance_->states["web"] = Issued(kNew);
  SetRecords({Record("web", "My", kOldUpper, clock_.Now())});
  clock_.Advance(hours(24 * 7) - hours(1));
  EXPECT_EQ(agent_->purgeStorePredecessors(base::Context::Background(), config),
            (storePurgeSummary{.Waiting = 1}));
  EXPECT_TRUE(cleanups_.empty());
  clock_.Advance(hours(1));
  EXPECT_EQ(agent_->purgeStorePredecessors(base::Context::Background(), config),
            (storePurgeSummary{.Removed = 1}));
  EXPECT_EQ(cleanups_, (std::vector<std::string>{std::string("My ") + kNew + " " + kOldUpper}));
  EXPECT_TRUE(Records().empty());
  const auto events = PurgeEvents();
  // The waiting record gets no event of its own, so the first run leaves just its summary and the
  // second a removal followed by its summary.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0],
            "store-purge : Scheduled Windows store purge finished: 0 removed, 0 retained (still "
            "referenced or uninspectable), 0 failed, 1 waiting for retention, 0 records cleared");
  EXPECT_EQ(events[1], std::string("store-purge-removed web: Superseded certificate ") + kOldShown +
                           " removed from Windows store My (replaced by " +
                           displayThumbprint(kNew) + ")");
  EXPECT_EQ(events[2],
            "store-purge : Scheduled Windows store purge finished: 1 removed, 0 retained (still "
            "referenced or uninspectable), 0 failed, 0 waiting for retention, 0 records cleared");
}

// The installed certificate counts as one newer generation, so a lone record waits even with zero
// retention days. Adding a later record for the same store gives the first one two newer
// generations and it goes; the later record has just the installed one after it and waits in turn.
TEST_F(StorePurgeTest, TwoGenerationsWaitForALaterRecord) {
  const config::Config config = ConfigWithStores({"My"}, {}, Purge(true, 0, 2));
  issuance_->states["web"] = Issued(kNew);
  const base::Time t0 = clock_.Now();
  SetRecords({Record("web", "My", kOldUpper, t0)});
  EXPECT_EQ(agent_->purgeStorePredecessors(base::Context::Background(), config),
            (storePurgeSummary{.Waiting = 1}));
  // A later record in the same store (other letter case) makes two newer generations.
  SetRecords({Record("web", "My", kOldUpper, t0), Record("web", "my", kNewer, t0.Add(hours(1)))});
  EXPECT_EQ(agent_->purgeStorePredecessors(base::Context::Background(), config),
            (storePurgeSummary{.Removed = 1, .Waiting = 1}));
  EXPECT_EQ(Records(), (std::vector{Record("web", "my", kNewer, t0.Add(hours(1)))}));
}

TEST_F(StorePurgeTest, OutcomesOfOneRun) {
  config::Config config = ConfigWithStores({"My"}, {}, Purge(true, 0, 1));
  config::Certificate api = WebCertificate();
  api.id = "api";
  config.certificates.push_back(api);
  config::Certificate lost = WebCertificate();
  lost.id = "lost";
  config.certificates.push_back(lost);
  issuance_->states["web"] = Issued(kNew);
  IssuanceState api_state = Issued(kNewer);
  issuance_->states["api"] = api_state;
  const std::string in_use = "3333333333333333333333333333333333333333";
  const std::string broken = "4444444444444444444444444444444444444444";
  // The in-use error is wrapped, so the purge has to recognise it inside the chain; taken for a
  // plain failure it would raise Failed in place of Retained. The wrapping prefix also shows up in
  // the event text.
  answers_[in_use] = base::Fail(errCertificateInUse.Wrap("deployment worker"));
  answers_[broken] = base::Fail("worker crashed");
  const base::Time t = clock_.Now();
  SetRecords({
      Record("gone", "My", kOldUpper, t),      // unconfigured: cleared without a call
      Record("web", "My", in_use, t),          // retained
      Record("web", "WebHosting", broken, t),  // failed
      Record("api", "My", kNewer, t),          // the current certificate: cleared
      Record("lost", "My", kOldUpper, t),      // state unreadable: failed
      Record("web", "My", kOldUpper, t),       // removed
  });
  EXPECT_EQ(agent_->purgeStorePredecessors(base::Context::Background(), config),
            (storePurgeSummary{.Removed = 1, .Retained = 1, .Failed = 2, .Dropped = 2}));
  // Three of the six records reach the clean-up call. The unconfigured one, the one that is
  // current again and the one whose current certificate is unknown are settled before it, and the
  // others are handled in list order.
  EXPECT_EQ(cleanups_, (std::vector<std::string>{std::string("My ") + kNew + " " + in_use,
                                                 std::string("WebHosting ") + kNew + " " + broken,
                                                 std::string("My ") + kNew + " " + kOldUpper}));
  // Retained and failed records stay so that a later run can try them again; removed and cleared
  // ones are gone.
  EXPECT_EQ(Records(),
            (std::vector{Record("web", "My", in_use, t), Record("web", "WebHosting", broken, t),
                         Record("lost", "My", kOldUpper, t)}));
  // Three records belong to "web", yet its state is loaded once per run.
  EXPECT_EQ(issuance_->loads["web"], 1);
  const auto events = PurgeEvents();
  // The two cleared records show up in the summary count alone, leaving three kept, one removed
  // and the summary: five events.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0], "store-purge-retained web: Superseded certificate " +
                           displayThumbprint(in_use) + " kept in Windows store My: " +
                           "deployment worker: " + std::string(errCertificateInUse.message()));
  EXPECT_EQ(events[1], "store-purge-failed web: Superseded certificate " +
                           displayThumbprint(broken) +
                           " in store WebHosting could not be evaluated: worker crashed");
  EXPECT_EQ(events[2], std::string("store-purge-failed lost: Superseded certificate ") + kOldShown +
                           " in store My was kept: the renewal's current certificate is unknown");
  EXPECT_EQ(events[4],
            "store-purge : Scheduled Windows store purge finished: 1 removed, 1 retained (still "
            "referenced or uninspectable), 2 failed, 0 waiting for retention, 2 records cleared");
}

// Through the agent's own clean-up call and the deployment worker: a worker that answers that a
// consumer still uses the certificate (code 26) keeps it and its record.
TEST_F(StorePurgeTest, WorkerAnsweringInUseKeepsTheCertificate) {
  const config::Config config = ConfigWithStores({"My"}, {}, Purge(true, 0, 1));
  issuance_->states["web"] = Issued(kNew);
  platform::testing::TempDir bin;
  const std::string worker = bin.Join("Corvane.Agent.DeploymentWorker");
  // The test program is copied under the worker's name, and the script file beside it makes it
  // exit with code 26, so the real path from process exit to purge outcome is exercised.
  std::filesystem::copy_file(CORVANE_TEST_PROGRAM, worker);
  std::ofstream(worker + ".script") << "--exit\n26\n";
  deploy::SetWorkerLocatorForTesting([worker]() -> base::Result<std::string> { return worker; });
  // Undoes the fixture's recorder and forwards to the agent's deployment component.
  agent_->cleanupWindowsStore = [this](const base::Context& ctx, std::string_view store,
                                       std::string_view current, std::string_view previous) {
    return agent_->neighbours.deployment->CleanupWindowsStore(ctx, store, current, previous);
  };
  const base::Time t = clock_.Now();
  SetRecords({Record("web", "My", kOldUpper, t)});
  EXPECT_EQ(agent_->purgeStorePredecessors(base::Context::Background(), config),
            (storePurgeSummary{.Retained = 1}));
  // The locator is set outside the fixture, so it is reset here before it can reach other tests.
  deploy::SetWorkerLocatorForTesting(nullptr);
  EXPECT_EQ(Records(), (std::vector{Record("web", "My", kOldUpper, t)}));
  EXPECT_EQ(PurgeEvents().front(), "store-purge-retained web: Superseded certificate " +
                                       std::string(kOldShown) + " kept in Windows store My: " +
                                       std::string(errCertificateInUse.message()));
}

TEST_F(StorePurgeTest, CancellationStillClearsAndSummarises) {
  const config::Config config = ConfigWithStores({"My"}, {}, Purge(true, 0, 1));
  issuance_->states["web"] = Issued(kNew);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  agent_->cleanupWindowsStore = [&, c = cancel](const base::Context&, std::string_view,
                                                std::string_view, std::string_view) {
    // Cancels while the first removal is under way, then reports success. That removal must still
    // be counted and its record cleared, while the second record is neither tried nor counted as
    // waiting.
    c();
    return base::Ok();
  };
  const base::Time t = clock_.Now();
  SetRecords({Record("web", "My", kOldUpper, t), Record("web", "WebHosting", kOldUpper, t)});
  EXPECT_EQ(agent_->purgeStorePredecessors(ctx, config), (storePurgeSummary{.Removed = 1}));
  EXPECT_EQ(Records(), (std::vector{Record("web", "WebHosting", kOldUpper, t)}));
  EXPECT_TRUE(PurgeEvents().back().starts_with("store-purge : "));
  // Cancels once more for the case where the purge made no clean-up call and the context is still
  // open.
  cancel();
}

// Dropped still counts the decision made in this run, although the failed write brings the record
// back; the next run then meets it again.
TEST_F(StorePurgeTest, AFailedClearingWriteRestoresTheList) {
  const config::Config config = ConfigWithStores({"My"}, {}, Purge(true, 0, 1));
  const std::vector records{Record("gone", "My", kOldUpper, clock_.Now())};
  SetRecords(records);
  FailWrites();
  EXPECT_EQ(agent_->purgeStorePredecessors(base::Context::Background(), config),
            (storePurgeSummary{.Dropped = 1}));
  EXPECT_EQ(Records(), records);
  EXPECT_EQ(
      log_->With("store purge record persistence failed; cleared records will be re-evaluated")
          .size(),
      1u);
}

TEST_F(StorePurgeTest, ScheduleRunsOnlyWhenEnabledAndDue) {
  issuance_->states["web"] = Issued(kNew);
  const base::Time t0 = clock_.Now();
  const auto ctx = base::Context::Background();
  struct Case {
    const char* name;
    std::optional<config::StorePurgeSettings> settings;
    base::Time next;
    bool runs;
  };
  // The next time is passed as an argument, and a zero time means due at once. Equality counts as
  // due. Without an enabled block nothing runs, even with a zero next time and zero retention
  // days.
  const Case cases[] = {
      {"no block", std::nullopt, base::Time(), false},
      {"disabled with zero days", Purge(false, 0, 1), base::Time(), false},
      {"enabled, zero next time", Purge(true, 0, 1), base::Time(), true},
      {"enabled, not yet due", Purge(true, 0, 1), t0.Add(hours(1)), false},
      {"enabled, due now", Purge(true, 0, 1), t0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cleanups_.clear();
    SetRecords({Record("web", "My", kOldUpper, t0)});
    {
      // The block ends the lock before the agent is called. Resetting both times keeps one case's
      // schedule from leaking into the next.
      std::lock_guard lock(agent_->mu);
      AgentTestAccess::state(*agent_).next_store_purge = base::Time();
      AgentTestAccess::state(*agent_).last_store_purge = base::Time();
    }
    agent_->runStorePurgeIfDue(ctx, c.next, ConfigWithStores({"My"}, {}, c.settings));
    EXPECT_EQ(cleanups_.size(), c.runs ? 1u : 0u);
    std::lock_guard lock(agent_->mu);
    EXPECT_EQ(AgentTestAccess::state(*agent_).last_store_purge, c.runs ? t0 : base::Time());
    if (c.runs) {
      // Interval 6 hours, spread over the 5 minutes after it.
      EXPECT_FALSE(AgentTestAccess::state(*agent_).next_store_purge.Before(t0.Add(hours(6))));
      EXPECT_TRUE(AgentTestAccess::state(*agent_).next_store_purge.Before(
          t0.Add(hours(6) + std::chrono::minutes(5))));
    }
  }
}

TEST_F(StorePurgeTest, AFailedScheduleWriteRestoresTheTimes) {
  // Thirty hours ago is well past due, so the run tries to save new times. With the write failing,
  // both the next and the last time must return to their old values.
  const base::Time before = clock_.Now().Add(-hours(30));
  {
    std::lock_guard lock(agent_->mu);
    AgentTestAccess::state(*agent_).next_store_purge = before;
    AgentTestAccess::state(*agent_).last_store_purge = before.Add(-hours(6));
  }
  FailWrites();
  agent_->runStorePurgeIfDue(base::Context::Background(), before,
                             ConfigWithStores({"My"}, {}, Purge(true, 0, 1)));
  {
    std::lock_guard lock(agent_->mu);
    EXPECT_EQ(AgentTestAccess::state(*agent_).next_store_purge, before);
    EXPECT_EQ(AgentTestAccess::state(*agent_).last_store_purge, before.Add(-hours(6)));
  }
  EXPECT_EQ(log_->With("store purge schedule persistence failed").size(), 1u);
}

}  // namespace
}  // namespace corvane::agent
