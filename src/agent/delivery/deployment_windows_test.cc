// Deployment windows on a simulated clock (Monday 2026-03-02 10:00 UTC): the pure window
// decision as one table, then the deferrals through real delivery passes: one write and one
// event for repeated closed-window passes, the override event and report, an operator's pass, a
// failed write, loading, pruning and the file's removal, and a restart that plans the pass at
// the window's opening.
#include "agent/delivery/deployment_windows.h"

#include <gtest/gtest.h>

#include <functional>

#include "agent/delivery/delivery_test_util.h"
#include "base/json/bind.h"
#include "config/test_configs.h"

namespace corvane::agent {
namespace {

namespace pki = corvane::testing;
using config::fixtures::WindowOf;
using testing::AgentFixture;
using testing::FakeIssuance;
using testing::RecordingDeployment;

// A Monday, five hours before the window of kClosed opens, so the default window is shut at this
// instant and its next opening is later the same day.
const base::Time kNow = base::Time::Date(2026, 3, 2, 10, 0, 0);     // a Monday
const base::Time kOpens = base::Time::Date(2026, 3, 2, 15, 0, 0);   // the next opening
// Opens at kOpens and closes two hours later. The zone is UTC, so the expected instants can be
// read straight from the clock times.
const config::DeploymentWindow kClosed = WindowOf({"monday"}, "15:00", "17:00", "UTC");

// Builds the smallest configuration in which a window matters: one enabled certificate "web" that
// points at one deployment plan. The link through `deployment_ids` is needed, because a
// certificate with neither targets nor a workflow gets no window at all, as a row of the table
// shows.
config::Config PlanConfig(std::optional<config::DeploymentWindow> agent_window) {
  config::Config c;
  config::Deployment d;
  d.id = "site";
  config::Output o;
  o.id = "out";
  o.kind = "pem";
  o.directory = "/srv/site";
  o.name = "site";
  d.outputs = {o};
  c.deployments = {d};
  config::Certificate cert;
  cert.id = "web";
  cert.domains = {"www.example.test"};
  cert.enabled = true;
  cert.deployment_ids = {"site"};
  c.certificates = {cert};
  c.deployment_window = std::move(agent_window);
  return c;
}

// Generation g1 replacing g0, which expires at `in_use_expiry` (none when zero).
acmeengine::State Issued(base::Time in_use_expiry) {
  // The state says what was issued, while the delivery record says what is installed. A record of
  // "g0" takes its expiry from `Previous`, and a record of "g1" takes it from `Facts`. With a zero
  // `in_use_expiry` there is no `Previous`, so the expiry of an installed "g0" is unknown.
  acmeengine::State s;
  s.ID = "web";
  s.Phase = "issued";
  s.Generation = "g1";
  s.Facts = certificates::Facts{};
  s.Facts->NotAfter = base::Time::Date(2026, 6, 1, 0, 0, 0);
  if (!in_use_expiry.IsZero()) {
    acmeengine::IssuedRecord previous;
    previous.Generation = "g0";
    previous.Facts = certificates::Facts{};
    previous.Facts->NotAfter = in_use_expiry;
    s.Previous = previous;
  }
  return s;
}

// The thumbprint must not be empty: a record without one counts as a first installation, which no
// window holds back, and the tests that expect a wait would install instead.
Delivery Installed(std::string generation) {
  Delivery d;
  d.generation = std::move(generation);
  d.phase = "stored";
  d.thumbprint = "AA";
  return d;
}

// Each row starts from the same closed agent window, changes one thing and states the whole
// decision. A zero `wait` means install now; `over` then tells an override from a plain
// installation. The rows around the margin differ by two hours, one hour on each side of the
// limit, so an error in the comparison or in the default margin shows up.
TEST(DeploymentWindowDecisionTest, Table) {
  const base::Duration hour = base::kHour;
  struct Case {
    const char* name;
    // Applied to a fresh configuration for each row, so one row's change cannot reach the next.
    std::function<void(config::Config&)> change;
    std::optional<Delivery> previous;
    acmeengine::State state;
    base::Time wait;
    std::string source;
    std::optional<windowOverride> over;
  };
  auto margin = [](int64_t hours) {
    // `hours` is captured by value because the returned function runs after margin() has ended. It
    // dereferences the window, so it suits only rows that keep the agent window PlanConfig was
    // given.
    return [hours](config::Config& c) { c.deployment_window->expiry_margin_hours = hours; };
  };
  auto none = [](config::Config&) {};
  // 1000 hours after the opening, far past the 72-hour margin, so rows using it never produce an
  // override.
  const base::Time far = kOpens.Add(hour * 1000);
  // With the default margin the limit is the opening plus 72 hours, 2026-03-05 15:00. An expiry 71
  // hours after the opening falls at 14:00 that day and overrides the window; one 73 hours after
  // it falls at 16:00 and waits. With a margin of 24 the same limit lies between the rows with 23
  // and 25 hours.
  const Case cases[] = {
      {"first installation", none, std::nullopt, Issued(far), {}, "", std::nullopt},
      {"record without thumbprint", none,
       [] {
         // The generation is set and only the thumbprint is missing, which shows that the
         // thumbprint, not the presence of a record, decides whether something is installed.
         Delivery d = Installed("g0");
         d.thumbprint.clear();
         return d;
       }(),
       Issued(far), {}, "", std::nullopt},
      {"window open now",
       [](config::Config& c) { c.deployment_window = WindowOf({"monday"}, "09:00", "11:00", "UTC"); },
       Installed("g0"), Issued(far), {}, "", std::nullopt},
      {"expires 71 h after opening", none, Installed("g0"), Issued(kOpens.Add(hour * 71)), {},
       "agent", windowOverride{kOpens, kOpens.Add(hour * 71), 72}},
      {"expires 73 h after opening", none, Installed("g0"), Issued(kOpens.Add(hour * 73)), kOpens,
       "agent", std::nullopt},
      {"margin 0 is 72", margin(0), Installed("g0"), Issued(kOpens.Add(hour * 71)), {}, "agent",
       windowOverride{kOpens, kOpens.Add(hour * 71), 72}},
      {"margin 24", margin(24), Installed("g0"), Issued(kOpens.Add(hour * 25)), kOpens, "agent",
       std::nullopt},
      {"margin 24 overridden", margin(24), Installed("g0"), Issued(kOpens.Add(hour * 23)), {},
       "agent", windowOverride{kOpens, kOpens.Add(hour * 23), 24}},
      {"expiry of the current generation", none, Installed("g1"),
       [] {
         // The installed generation is the issued one, so the expiry must come from `Facts`. There
         // is no `Previous` here; a lookup there would find no expiry and the row would wait
         // instead of overriding.
         acmeengine::State s = Issued({});
         s.Facts->NotAfter = kOpens.Add(base::kHour);
         return s;
       }(),
       {}, "agent", windowOverride{kOpens, kOpens.Add(hour), 72}},
      {"expiry unknown", none, Installed("g0"), Issued({}), kOpens, "agent", std::nullopt},
      {"unknown zone",
       [](config::Config& c) { c.deployment_window->timezone = "Mars/Olympus_Mons"; },
       Installed("g0"), Issued(far), {}, "", std::nullopt},
      {"workflow without a window uses the agent's",
       [](config::Config& c) {
         // The workflow exists but sets no window, so the decision falls back to the agent's
         // window and names "agent" as its source.
         c.certificates[0].workflow_id = "wf";
         c.workflows.push_back(config::Workflow{});
         c.workflows.back().id = "wf";
       },
       Installed("g0"), Issued(far), kOpens, "agent", std::nullopt},
      {"workflow's own window",
       [](config::Config& c) {
         // The workflow's window opens on Tuesday at 02:00, later than the agent's opening on
         // Monday at 15:00. Expecting Tuesday proves that the workflow's window replaces the
         // agent's, and that the earlier of the two is not simply taken.
         c.certificates[0].workflow_id = "wf";
         config::Workflow w;
         w.id = "wf";
         w.deployment_window = WindowOf({"tuesday"}, "02:00", "03:00", "UTC");
         c.workflows.push_back(w);
       },
       Installed("g0"), Issued(far), base::Time::Date(2026, 3, 3, 2, 0, 0), "workflow",
       std::nullopt},
      {"neither targets nor workflow",
       [](config::Config& c) { c.certificates[0].deployment_ids.clear(); }, Installed("g0"),
       Issued(far), {}, "", std::nullopt},
      {"no window", [](config::Config& c) { c.deployment_window.reset(); }, Installed("g0"),
       Issued(far), {}, "", std::nullopt},
      {"New York across the change to summer time",
       [](config::Config& c) {
         // On 2026-03-08 New York clocks jump from 02:00 to 03:00, so 03:00 local is already
         // summer time, four hours behind UTC, and the opening is 07:00 UTC. Using the winter
         // offset in force at kNow would give 08:00.
         c.deployment_window = WindowOf({"sunday"}, "03:00", "05:00", "America/New_York");
       },
       Installed("g0"), Issued(far), base::Time::Date(2026, 3, 8, 7, 0, 0), "agent",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config config = PlanConfig(kClosed);
    c.change(config);
    const WindowDecision d = windowDecision(c.previous ? &*c.previous : nullptr, kNow, config,
                                            config.certificates[0], c.state);
    EXPECT_EQ(d.wait_until, c.wait);
    EXPECT_EQ(d.source, c.source);
    // Must stop the test on a mismatch, because the lines below dereference the override.
    ASSERT_EQ(d.override_.has_value(), c.over.has_value());
    if (c.over) {
      EXPECT_EQ(d.override_->WindowOpensAt, c.over->WindowOpensAt);
      EXPECT_EQ(d.override_->CertificateExpiresAt, c.over->CertificateExpiresAt);
      EXPECT_EQ(d.override_->MarginHours, c.over->MarginHours);
    }
  }
}

TEST(DeploymentWindowDecisionTest, OverrideReportAndEventText) {
  // The expiry is 71 hours after the opening, inside the 72-hour margin. The report is compared as
  // marshalled text, so the order of its keys and the time format are fixed too.
  const windowOverride o{kOpens, base::Time::Date(2026, 3, 5, 14, 0, 0), 72};
  EXPECT_EQ(base::json::Marshal(o.report()),
            R"({"reason":"expires_before_window","window_opens_at":"2026-03-02T15:00:00Z",)"
            R"("certificate_expires_at":"2026-03-05T14:00:00Z","margin_hours":72})");
  EXPECT_EQ(o.eventText(),
            "The installed certificate expires at 2026-03-05T14:00:00Z, before the deployment "
            "window opens at 2026-03-02T15:00:00Z plus its 72-hour margin; installing the "
            "renewed certificate now");
}

// Runs real delivery passes on an agent whose issuance and deployment neighbours are fakes.
// InstalledBefore() makes the window apply, Pass() runs one pass, and the accessors read back the
// map, the file and the delivery record. The clock, configuration and stored files outlive an
// agent, so Reopen() acts as a restart.
class DeploymentDeferralTest : public AgentFixture {
 protected:
  void SetUp() override { Reopen(); }

  void Reopen() {
    // The old agent is gone before the new one opens on the same options. From here until the new
    // fakes are stored below, `issuance_` and `deployment_` point at destroyed objects.
    agent_.reset();
    OpenOptions o = Options();
    auto issuance = std::make_unique<FakeIssuance>();
    auto deployment = std::make_unique<RecordingDeployment>();
    // The raw pointers are taken before ownership moves into the options; they stay usable for as
    // long as the agent keeps its neighbours.
    issuance_ = issuance.get();
    deployment_ = deployment.get();
    o.neighbours.issuance = std::move(issuance);
    o.neighbours.deployment = std::move(deployment);
    auto agent = OpenAgent(std::move(o));
    ASSERT_TRUE(agent) << agent.error().message();
    agent_ = std::move(*agent);
    // Every pass reports to the platform connection it belongs to.
    testing::ConnectForReports(*agent_, config_);
    // Counts every attempt, also one that then fails, so `writes_` shows whether a pass tried to
    // write at all. Successful writes reach the real file, which File() and a reopened agent read.
    // The hook is set after opening and must be set again for each new agent.
    agent_->deferralsWrite = [this](std::string_view bytes) -> base::Status {
      ++writes_;
      if (fail_writes_) return base::Fail("disk full");
      return agent_->Files->Write(kDeploymentDeferralsFile, bytes);
    };
    acmeengine::State s =
        testing::PlaceIssued(*agent_, "web", "g1", ca_.leaf, ca_.intermediate);
    // Makes "g0" the generation before "g1", with the expiry the override is judged by.
    // `in_use_expiry_` is copied here, so a test that changes it has to call Reopen() afterwards.
    s.Previous = acmeengine::IssuedRecord{};
    s.Previous->Generation = "g0";
    s.Previous->Facts = certificates::Facts{};
    s.Previous->Facts->NotAfter = in_use_expiry_;
    // Well after any window opening in these tests, so a check planned for a deferral's opening
    // comes earlier than the renewal and can be told from it.
    s.NextRenewal = base::Time::Date(2026, 5, 1, 0, 0, 0);
    issuance_->states["web"] = s;
  }

  // A delivery record of the generation in use, as an earlier pass left it.
  void InstalledBefore() {
    // Without this record a pass is a first installation and ignores the window. The record gets
    // the agent's current reporting owner for this configuration, so the agent has to be open and
    // connected first, which Reopen() sees to.
    ASSERT_TRUE(agent_->changeState<&State::deliveries>(
        [&](State& live) {
          Delivery d = Installed("g0");
          d.owner = *agent_->reportingOwner(config_);
          live.deliveries["web"] = d;
        }));
  }
  // Goes through the agent's own delivery neighbour, so the window decision, the deferral and the
  // event are tested together. `operator_run` marks a pass an operator asked for, which does not
  // wait for the window.
  base::Status Pass(bool operator_run = false) {
    return agent_->neighbours.delivery->deliverWith(*agent_, base::Context::Background(),
                                                     config_, config_.certificates[0], {},
                                                     {.operator_run = operator_run});
  }
  // Returns a copy made under `mu`, so a test can keep it and compare it with a later state. The
  // caller must not hold `mu`.
  std::map<std::string, DeploymentDeferral> Deferrals() {
    std::lock_guard lock(agent_->mu);
    return agent_->deploymentDeferrals;
  }
  // Any failed read gives no value, so a missing file and an unreadable one look the same here.
  std::optional<std::string> File() {
    auto data = agent_->Files->Read(kDeploymentDeferralsFile, kMaxDeploymentDeferralsBytes);
    if (!data) return std::nullopt;
    return *data;
  }
  Delivery Record() {
    std::lock_guard lock(agent_->mu);
    return agent_->stateLocked().deliveries.at("web");
  }

  pki::Chain ca_ = pki::MakeChain({.dns_names = {"www.example.test"}});
  config::Config config_ = PlanConfig(kClosed);
  // Far beyond the opening plus 72 hours, so by default a closed window defers and does not get
  // overridden.
  base::Time in_use_expiry_ = base::Time::Date(2026, 6, 1, 0, 0, 0);
  std::unique_ptr<Agent> agent_;
  FakeIssuance* issuance_ = nullptr;
  RecordingDeployment* deployment_ = nullptr;
  int writes_ = 0;
  bool fail_writes_ = false;
};

// InstalledBefore() is left out on purpose: the window is closed, yet the pass installs and does
// not even attempt to write a deferral.
TEST_F(DeploymentDeferralTest, FirstInstallationIsNeverDeferred) {
  ASSERT_TRUE(Pass());
  EXPECT_EQ(deployment_->calls.size(), 1u);
  EXPECT_TRUE(Deferrals().empty());
  EXPECT_EQ(writes_, 0);
}

TEST_F(DeploymentDeferralTest, ClosedWindowDefersOnceAcrossPasses) {
  InstalledBefore();
  const Delivery before = Record();
  ASSERT_TRUE(Pass());
  // At 11:00 the next opening is still 15:00, so the second pass arrives at an equal deferral: no
  // second write and no second event.
  clock_.Advance(base::kHour);
  ASSERT_TRUE(Pass());
  EXPECT_TRUE(deployment_->calls.empty());
  EXPECT_EQ(writes_, 1);
  EXPECT_EQ(testing::EventsOf(*agent_, "web"),
            std::vector<std::string>{
                "deployment-deferred: Renewed certificate is issued and protected locally; "
                "installation waits for the agent default deployment window, which opens at "
                "2026-03-02T15:00:00Z"});
  const DeploymentDeferral d = Deferrals().at("web");
  EXPECT_EQ(d.generation, "g1");
  EXPECT_EQ(d.target_hash, deliveryTargetHash(config_, config_.certificates[0]));
  EXPECT_EQ(d.phase, "deferred");
  EXPECT_EQ(d.deferred_until, kOpens);
  EXPECT_EQ(d.window_source, "agent");
  // The time of the first deferral, not of the pass an hour later.
  EXPECT_EQ(d.since, kNow);
  // Waiting must not touch the delivery record, which still describes the certificate in use.
  EXPECT_EQ(Record().generation, before.generation);
  EXPECT_EQ(Record().phase, before.phase);
  EXPECT_EQ(File(), R"({"schema":1,"deferrals":{"web":{"generation":"g1","target_hash":")" +
                        d.target_hash +
                        R"(","phase":"deferred","deferred_until":"2026-03-02T15:00:00Z",)"
                        R"("window_source":"agent","since":"2026-03-02T10:00:00Z"}}})");
}

TEST_F(DeploymentDeferralTest, ChangedOpeningKeepsSince) {
  InstalledBefore();
  ASSERT_TRUE(Pass());
  // 10:00 plus seven hours is exactly 17:00. The end of the window already counts as closed, so
  // the next opening is a week later, on 9 March.
  clock_.Advance(base::kHour * 7);  // past this week's window: next Monday
  ASSERT_TRUE(Pass());
  const DeploymentDeferral d = Deferrals().at("web");
  EXPECT_EQ(d.deferred_until, base::Time::Date(2026, 3, 9, 15, 0, 0));
  // The wait for "g1" began with the first pass, so only the opening moves. The stored entry did
  // change, hence the second event.
  EXPECT_EQ(d.since, kNow);
  EXPECT_EQ(testing::EventsOf(*agent_, "web").size(), 2u);
}

TEST_F(DeploymentDeferralTest, WorkflowWindowEventText) {
  config_.certificates[0].workflow_id = "wf";
  config::Workflow w;
  w.id = "wf";
  // The same hours as the agent's window, so only the source and the wording can differ from the
  // agent case.
  w.deployment_window = kClosed;
  config_.workflows = {w};
  InstalledBefore();
  ASSERT_TRUE(Pass());
  EXPECT_EQ(testing::EventsOf(*agent_, "web"),
            std::vector<std::string>{
                "deployment-deferred: Renewed certificate is issued and protected locally; "
                "installation waits for the workflow's deployment window, which opens at "
                "2026-03-02T15:00:00Z"});
  EXPECT_EQ(Deferrals().at("web").window_source, "workflow");
}

TEST_F(DeploymentDeferralTest, ExpiryBeforeTheWindowOverridesIt) {
  // 71 hours after the opening, one hour inside the default margin. SetUp() has already built a
  // state with the old expiry, so the agent is reopened to pick this one up.
  in_use_expiry_ = kOpens.Add(base::kHour * 71);
  Reopen();
  InstalledBefore();
  ASSERT_TRUE(Pass());
  EXPECT_EQ(deployment_->calls.size(), 1u);
  EXPECT_TRUE(Deferrals().empty());
  const std::vector<std::string> events = testing::EventsOf(*agent_, "web");
  ASSERT_FALSE(events.empty());
  // The override is announced before the events of the installation itself, so it must be the
  // first.
  EXPECT_EQ(events[0],
            "deployment-window-override: The installed certificate expires at "
            "2026-03-05T14:00:00Z, before the deployment window opens at 2026-03-02T15:00:00Z "
            "plus its 72-hour margin; installing the renewed certificate now");
}

TEST_F(DeploymentDeferralTest, OperatorPassInstallsAndClearsTheDeferral) {
  InstalledBefore();
  ASSERT_TRUE(Pass());
  ASSERT_TRUE(File());
  // The clock has not moved and the window is still closed; only the operator's request lets this
  // pass install. Dropping the last deferral also removes the file.
  ASSERT_TRUE(Pass(true));
  EXPECT_EQ(deployment_->calls.size(), 1u);
  EXPECT_TRUE(Deferrals().empty());
  EXPECT_FALSE(File());
  EXPECT_EQ(Record().generation, "g1");
}

TEST_F(DeploymentDeferralTest, OpenWindowInstallsAndClearsTheDeferral) {
  InstalledBefore();
  ASSERT_TRUE(Pass());
  // One minute into the window, at 15:01.
  clock_.Set(kOpens.Add(base::kMinute));
  ASSERT_TRUE(Pass());
  EXPECT_EQ(deployment_->calls.size(), 1u);
  EXPECT_TRUE(Deferrals().empty());
  EXPECT_FALSE(File());
}

TEST_F(DeploymentDeferralTest, FailedWriteLeavesTheMapUnchanged) {
  InstalledBefore();
  fail_writes_ = true;
  base::Status s = Pass();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "the deferred deployment could not be recorded: disk full");
  // Memory must not run ahead of the file: an entry kept after a failed write would make the next
  // pass see an equal deferral and skip both the write and the event.
  EXPECT_TRUE(Deferrals().empty());
  EXPECT_TRUE(testing::EventsOf(*agent_, "web").empty());

  fail_writes_ = false;
  ASSERT_TRUE(Pass());
  const std::map<std::string, DeploymentDeferral> stored = Deferrals();
  // Without the move the new deferral would equal the stored one, no write would be tried and the
  // failure would never be reached.
  clock_.Advance(base::kHour * 7);  // the opening moves: a new entry must be written
  fail_writes_ = true;
  ASSERT_FALSE(Pass());
  EXPECT_EQ(Deferrals(), stored);
}

// Two kinds of damage are told apart. A bad entry is dropped quietly and its neighbours are kept,
// while a file that is wrong as a whole gives an empty map and one warning.
TEST_F(DeploymentDeferralTest, LoadKeepsOnlyValidDeferrals) {
  const std::string entry =
      R"({"generation":"g1","target_hash":"h","phase":"deferred",)"
      R"("deferred_until":"2026-03-02T15:00:00Z","window_source":"agent",)"
      R"("since":"2026-03-02T10:00:00Z"})";
  // Differs from `entry` only in its phase, so the phase alone is the cause of the drop.
  const std::string other_phase =
      R"({"generation":"g1","target_hash":"h","phase":"installed",)"
      R"("deferred_until":"2026-03-02T15:00:00Z","window_source":"agent",)"
      R"("since":"2026-03-02T10:00:00Z"})";
  constexpr std::string_view kInvalid =
      "Deferred deployment state is invalid; deployment windows are evaluated again on the next "
      "renewal pass";
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> kept;
    bool invalid_warning;
  };
  const Case cases[] = {
      {"valid", R"({"schema":1,"deferrals":{"web":)" + entry + "}}", {"web"}, false},
      {"invalid ID dropped",
       R"({"schema":1,"deferrals":{"Web":)" + entry + R"(,"api":)" + entry + "}}", {"api"},
       false},
      {"other phase dropped",
       R"({"schema":1,"deferrals":{"web":)" + other_phase + R"(,"api":)" + entry + "}}",
       {"api"}, false},
      {"schema 2", R"({"schema":2,"deferrals":{"web":)" + entry + "}}", {}, true},
      {"unknown field", R"({"schema":1,"deferrals":{},"extra":1})", {}, true},
      {"not JSON", "{", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written straight through `Files`, since these contents could not come from
    // recordDeploymentDeferral. The agent stays open, so each load must also replace what the
    // previous row left in the map.
    ASSERT_TRUE(agent_->Files->Write(kDeploymentDeferralsFile, c.file));
    // The log collects over all rows, so only the difference belongs to this one.
    const size_t warnings_before = log_->With(kInvalid).size();
    loadDeploymentDeferrals(*agent_);
    std::vector<std::string> kept;
    for (const auto& [id, d] : Deferrals()) kept.push_back(id);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(log_->With(kInvalid).size() - warnings_before, c.invalid_warning ? 1u : 0u);
  }
}

TEST_F(DeploymentDeferralTest, RemovingTheLastDeferralRemovesTheFile) {
  InstalledBefore();
  ASSERT_TRUE(Pass());
  DeploymentDeferral other = Deferrals().at("web");
  // A second entry under an ID the configuration lacks. It keeps the file in place when "web" is
  // cleared and leaves pruning to remove the last entry.
  ASSERT_TRUE(recordDeploymentDeferral(*agent_, "gone", other));
  clearDeploymentDeferral(*agent_, "web");
  ASSERT_TRUE(File());
  {
    // Pruning expects its caller to hold `mu`. The block ends the lock before Deferrals() takes
    // `mu` itself.
    std::lock_guard lock(agent_->mu);
    pruneDeploymentDeferralsLocked(*agent_, config_);  // "gone" is not configured
  }
  EXPECT_TRUE(Deferrals().empty());
  EXPECT_FALSE(File());
}

TEST_F(DeploymentDeferralTest, RestartPlansThePassAtTheOpening) {
  InstalledBefore();
  ASSERT_TRUE(Pass());
  ASSERT_TRUE(recordDeploymentDeferral(*agent_, "gone", Deferrals().at("web")));
  Reopen();
  // Loading keeps "gone" as well, as it checks entries for validity and not against the
  // configuration.
  EXPECT_EQ(Deferrals().size(), 2u);
  // The opening at 15:00 comes before the renewal on 1 May, so a restarted agent wakes in time for
  // the deferred installation.
  EXPECT_EQ(agent_->planRenewalCheck(clock_.Now(), config_), kOpens);
  // Planning dropped the deferral of the certificate that left the configuration.
  EXPECT_EQ(Deferrals().size(), 1u);
  EXPECT_TRUE(Deferrals().contains("web"));
}

}  // namespace
}  // namespace corvane::agent
