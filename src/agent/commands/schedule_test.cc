/*
 * Tests the three schedule methods of the agent: the status block, the moves of due times after a
 * configuration change, and `schedule.run`. A test places a configuration and due times in the
 * live state, calls the method or sends the command, and compares the times, the written state
 * file and the wake signal. A write that fails is treated differently by the two paths:
 * rescheduling keeps its new times and still wakes the pass, while `schedule.run` puts the old
 * ones back and does not. The wake signal is cleared when it is read, so some tests take it once
 * beforehand to drop an earlier one.
 */
#include "agent/commands/schedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "agent/commands/dispatch_test_util.h"
#include "agent/core/agent_test_access.h"
#include "agent/jobs/jobs.h"
#include "base/json/bind.h"
#include "config/load.h"
#include "config/test_configs.h"

namespace corvane::agent {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

class ScheduleTest : public testing::CommandFixture {
 protected:
  // Stores a platform credential. Without one `schedule.run` answers that setup is required,
  // whichever known task is asked for.
  void Connect() {
    ASSERT_TRUE(agent_->Secrets->Put(std::string("cloud:") + config::fixtures::kPlatformAPI,
                                     base::SecretBuffer(std::string_view("crv_key"))));
  }
  // Due times are compared with this value exactly, which works because the test clock does not
  // advance between a command and its check.
  base::Time Now() { return clock_.Now(); }

  // Replaces the live configuration and the four due times (zero: unset).
  void Set(config::Config config, base::Time managed = {}, base::Time renewal = {},
           base::Time purge = {}) {
    const std::lock_guard lock(agent_->mu);
    AgentTestAccess::config(*agent_) = std::move(config);
    AgentTestAccess::state(*agent_).next_managed_scan = managed;
    AgentTestAccess::state(*agent_).next_renewal_check = renewal;
    AgentTestAccess::state(*agent_).next_store_purge = purge;
  }
  config::Config Live() { return agent_->Config(); }

  // Held together so that one comparison shows whether any of the three times moved.
  struct Times {
    base::Time managed, renewal, purge;
    friend bool operator==(const Times&, const Times&) = default;
  };
  // Returns copies taken under one lock, so the three times belong to the same moment.
  Times Due() {
    const std::lock_guard lock(agent_->mu);
    return {AgentTestAccess::state(*agent_).next_managed_scan,
            AgentTestAccess::state(*agent_).next_renewal_check,
            AgentTestAccess::state(*agent_).next_store_purge};
  }
  // The whole state as JSON, so a change to a job or an event shows up as well as one to a due
  // time.
  std::string StateText() {
    const std::lock_guard lock(agent_->mu);
    return base::json::Marshal(AgentTestAccess::state(*agent_));
  }
  // Takes the lock that rescheduleLocked expects its caller to hold. The live configuration stays
  // as it is; the method works from the two arguments.
  void Reschedule(const config::Config& previous, const config::Config& next) {
    const std::lock_guard lock(agent_->mu);
    agent_->rescheduleLocked(previous, next);
  }
  std::vector<Event> Queued() {
    const std::lock_guard lock(agent_->mu);
    std::vector<Event> queued;
    for (const Event& e : AgentTestAccess::state(*agent_).events) {
      if (e.type == "job-queued") queued.push_back(e);
    }
    return queued;
  }
  // The task goes into the JSON unescaped, so it must not contain quotes or backslashes.
  ipc::Response Run(std::string_view task) {
    return Send("schedule.run", R"({"task":")" + std::string(task) + R"("})");
  }
};

// The purge block is present even when disabled, unlike in ValidConfig. The tests need both forms,
// since no block and a disabled block are to behave alike.
config::Config WithPurge(bool enabled) {
  config::Config c = config::fixtures::ValidConfig();
  c.store_purge.emplace();
  c.store_purge->enabled = enabled;
  return c;
}

// Compares the complete JSON text, so the order of the keys matters here as well as their values.
TEST_F(ScheduleTest, BlockOfTheDefaultConfiguration) {
  const base::Time t = base::Time::Date(2026, 3, 2, 9, 0, 0);
  {
    const std::lock_guard lock(agent_->mu);
    // This configuration brings no purge settings of its own, yet the block below shows 7 days and
    // 1 generation: the effective defaults are filled in.
    AgentTestAccess::config(*agent_) = config::Default();
    AgentTestAccess::state(*agent_).next_scan = t.Add(hours(2));
    AgentTestAccess::state(*agent_).last_scan = t;
    AgentTestAccess::state(*agent_).next_managed_scan = t.Add(minutes(90));
    // The zero time stands for a check that has not run yet; `last` is then missing from the
    // expected block.
    AgentTestAccess::state(*agent_).last_managed_scan = {};
    AgentTestAccess::state(*agent_).next_renewal_check = t.Add(hours(3));
    AgentTestAccess::state(*agent_).last_renewal_check = {};
    AgentTestAccess::state(*agent_).next_store_purge =
        t.Add(hours(4));  // not shown: the purge is off
    AgentTestAccess::state(*agent_).last_store_purge = t.Add(-hours(1));
    const base::json::Value block = agent_->scheduleStatusLocked(AgentTestAccess::config(*agent_));
    EXPECT_EQ(base::json::Marshal(block),
              R"({"local_scan":{"interval_hours":24,"monitors":0,"files":0,"stores":0,"crls":0,)"
              R"("next":"2026-03-02T11:00:00Z","last":"2026-03-02T09:00:00Z"},)"
              R"("managed_checks":{"enabled":true,"interval_minutes":60,"known_endpoints":0,)"
              R"("next":"2026-03-02T10:30:00Z"},)"
              R"("renewal_checks":{"interval_minutes":720,"certificates":0,"windows":0,)"
              R"("next":"2026-03-02T12:00:00Z"},)"
              R"("store_purge":{"enabled":false,"interval_hours":24,"retain_days":7,)"
              R"("retain_generations":1,"pending":0,"supported":true,)"
              R"("last":"2026-03-02T08:00:00Z"},"post_install_recheck":true})");

    // Managed checks off hide their next time; an enabled purge shows its own.
    AgentTestAccess::config(*agent_).managed_checks = false;
    // Not a usable interval, so the block falls back to the default of 60 minutes.
    AgentTestAccess::config(*agent_).managed_check_interval_minutes = -5;
    AgentTestAccess::config(*agent_).store_purge.emplace();
    AgentTestAccess::config(*agent_).store_purge->enabled = true;
    AgentTestAccess::config(*agent_).certificates = {config::fixtures::ACMECertificate()};
    AgentTestAccess::config(*agent_).post_install_recheck = false;
    const base::json::Value changed =
        agent_->scheduleStatusLocked(AgentTestAccess::config(*agent_));
    const base::json::Value* managed = changed.Find("managed_checks");
    ASSERT_NE(managed, nullptr);
    EXPECT_EQ(managed->Find("next"), nullptr);
    EXPECT_EQ(base::json::Marshal(*managed->Find("interval_minutes")), "60");
    // The purge time set above, 09:00 plus four hours, was there all along and appears once the
    // purge is on.
    EXPECT_EQ(changed.Find("store_purge")->Find("next")->text(), "2026-03-02T13:00:00Z");
    // A purge block that is present keeps its own value: the 0 of the new block is shown, not the
    // default of 7.
    EXPECT_EQ(base::json::Marshal(*changed.Find("store_purge")->Find("retain_days")), "0");
    EXPECT_EQ(base::json::Marshal(*changed.Find("renewal_checks")->Find("certificates")), "1");
    EXPECT_FALSE(changed.Find("post_install_recheck")->bool_value());
  }
}

TEST_F(ScheduleTest, ManagedIntervalChangeMovesTheCheckIntoTheNewInterval) {
  config::Config previous = Live();
  previous.managed_checks = true;
  config::Config next = previous;
  // Checks were due in an hour. With the new interval they have to fall between 30 and 31 minutes
  // from now, as up to one minute of spread is added.
  next.managed_check_interval_minutes = 30;
  Set(previous, Now().Add(hours(1)));
  Reschedule(previous, next);
  const base::Time at = Due().managed;
  EXPECT_GE(at, Now().Add(minutes(30)));
  EXPECT_LE(at, Now().Add(minutes(31)));
  EXPECT_TRUE(agent_->signals.TakeWake());
  // The state file must hold the new time too, or a restart would bring back the old one.
  EXPECT_NE(Snapshot()["agent-state.json"].find(at.Format()), std::string::npos);
}

TEST_F(ScheduleTest, ManagedChecksTurnedOffAreCheckedWithinAMinute) {
  config::Config previous = Live();
  previous.managed_checks = true;
  config::Config next = previous;
  next.managed_checks = false;
  Set(previous, Now().Add(hours(1)));
  Reschedule(previous, next);
  EXPECT_GE(Due().managed, Now());
  EXPECT_LE(Due().managed, Now().Add(minutes(1)));
  // Makes `next` the live configuration while keeping the due time just computed. The block must
  // hide that time although it is set.
  Set(next, Due().managed);
  const std::lock_guard lock(agent_->mu);
  EXPECT_EQ(agent_->scheduleStatusLocked(AgentTestAccess::config(*agent_))
                .Find("managed_checks")
                ->Find("next"),
            nullptr);
}

// A relevant change pulls the renewal check to 60 seconds from now, but never pushes one back. A
// check already due, one 30 seconds away and one that is not planned at all stay as they are, and
// then nothing is woken.
TEST_F(ScheduleTest, RenewalCheckIsBroughtForwardOnlyWhenLater) {
  struct Case {
    const char* name;
    std::function<void(config::Config&)> change;
    base::Time before;
    base::Time after;
    bool woken;
  };
  const base::Time far = Now().Add(hours(2));
  const base::Time soon = Now().Add(seconds(60));
  // A minute in the past: the check is overdue, and moving it to `soon` would delay it.
  const base::Time due = Now().Add(-minutes(1));
  const auto add_certificate = [](config::Config& c) {
    c.certificates.push_back(config::fixtures::ACMECertificate("api", {"api.example.org"}));
  };
  // The row with -1 changes the configured number but not the interval in effect, so it counts as
  // no change.
  const Case cases[] = {
      {"new certificate, far check", add_certificate, far, soon, true},
      {"new certificate, due check", add_certificate, due, due, false},
      {"new certificate, no check", add_certificate, {}, {}, false},
      {"new certificate, check within the minute", add_certificate, Now().Add(seconds(30)),
       Now().Add(seconds(30)), false},
      {"plan changed", [](config::Config& c) { c.deployments = {config::fixtures::PemPlan()}; },
       far, soon, true},
      {"renewal window added",
       [](config::Config& c) {
         config::RenewalWindow w;
         w.day = "monday";
         w.start = "01:00";
         w.end = "02:00";
         c.renewal_windows.push_back(w);
       },
       far, soon, true},
      {"interval changed", [](config::Config& c) { c.renewal_check_interval_minutes = 60; }, far,
       soon, true},
      {"same effective interval", [](config::Config& c) { c.renewal_check_interval_minutes = -1; },
       far, far, false},
      {"unrelated change", [](config::Config& c) { c.scan_interval_hours = 6; }, far, far, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const config::Config previous = Live();
    config::Config next = previous;
    c.change(next);
    // Keeps the managed time as it was and clears the purge time, so the renewal check is the one
    // time under test.
    Set(previous, Due().managed, c.before, {});
    // Drops a wake left by the row before, which would otherwise be taken for one of this row.
    agent_->signals.TakeWake();
    Reschedule(previous, next);
    EXPECT_EQ(Due().renewal, c.after);
    EXPECT_EQ(agent_->signals.TakeWake(), c.woken);
  }
}

// The purge does not wait for a new interval to pass: a toggle or another interval makes it due at
// once, and this holds for turning it off too.
TEST_F(ScheduleTest, PurgeToggleOrIntervalMakesThePurgeDueNow) {
  const base::Time far = Now().Add(hours(20));
  config::Config hourly = WithPurge(true);
  hourly.store_purge->interval_hours = 1;
  // Says explicitly what applies without a block, purge off and 24 hours, so the 20 hours ahead
  // must stay.
  config::Config explicit_default = WithPurge(false);
  explicit_default.store_purge->interval_hours = 24;
  const struct {
    config::Config previous, next;
    base::Time after;
  } cases[] = {
      {config::fixtures::ValidConfig(), WithPurge(true), Now()},
      {WithPurge(true), WithPurge(false), Now()},
      {WithPurge(true), hourly, Now()},
      {config::fixtures::ValidConfig(), explicit_default, far},
  };
  for (const auto& c : cases) {
    Set(c.previous, {}, {}, far);
    Reschedule(c.previous, c.next);
    EXPECT_EQ(Due().purge, c.after);
  }
}

// Changes all three parts at once, so that the single warning and the single wake cover every
// moved time.
TEST_F(ScheduleTest, FailedWriteKeepsTheNewTimesWarnsAndWakesOnce) {
  config::Config previous = Live();
  config::Config next = previous;
  // Flips the setting, so the managed part changes whichever way the fixture has it.
  next.managed_checks = !previous.managed_checks;
  next.certificates.push_back(config::fixtures::ACMECertificate("api", {"api.example.org"}));
  next.store_purge.emplace();
  next.store_purge->enabled = true;
  Set(previous, Now().Add(hours(5)), Now().Add(hours(5)), Now().Add(hours(5)));
  agent_->signals.TakeWake();
  // Stands in for the state write and fails; the times can then change in memory only.
  agent_->stateWrite = [](std::string_view) { return base::Fail("no space left on device"); };

  Reschedule(previous, next);
  const Times due = Due();
  // Only an upper bound, as turning the checks on or off decides how the time is spread; the two
  // times below have no spread and are exact.
  EXPECT_LE(due.managed, Now().Add(minutes(1)));
  EXPECT_EQ(due.renewal, Now().Add(seconds(60)));
  EXPECT_EQ(due.purge, Now());
  const auto warned = log_->With(kRescheduleNotSavedText);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, base::log::Level::kWarn);
  EXPECT_EQ(warned[0].attrs.at("error"), "no space left on device");
  EXPECT_TRUE(agent_->signals.TakeWake());
  // The first call consumed the signal, so nothing may be left for a second pass.
  EXPECT_FALSE(agent_->signals.TakeWake());
}

// Passing the same configuration twice must neither move a time nor wake the pass.
TEST_F(ScheduleTest, UnchangedScheduleSettingsMoveNothing) {
  const config::Config live = Live();
  Set(live, Now().Add(hours(1)), Now().Add(hours(2)), Now().Add(hours(3)));
  const Times before = Due();
  agent_->signals.TakeWake();
  Reschedule(live, live);
  EXPECT_EQ(Due(), before);
  EXPECT_FALSE(agent_->signals.TakeWake());
}

// The second request finds the scan still waiting and is answered with the same job, but records
// an event of its own.
TEST_F(ScheduleTest, ScanTwiceQueuesOneJobWithTwoEvents) {
  Connect();
  const ipc::Response first = Run("scan");
  const ipc::Response second = Run("scan");
  ASSERT_TRUE(first.ok) << first.message;
  ASSERT_TRUE(second.ok) << second.message;
  EXPECT_EQ(*first.data, *second.data);
  // Taken after both commands, which lock `mu` themselves.
  const std::lock_guard lock(agent_->mu);
  ASSERT_EQ(AgentTestAccess::state(*agent_).jobs.size(), 1u);
  EXPECT_EQ(AgentTestAccess::state(*agent_).jobs[0].command, kCommandScan);
  // The answer is the JSON form of the queued job itself.
  EXPECT_EQ(*first.data, base::json::ToValue(AgentTestAccess::state(*agent_).jobs[0]));
  int queued = 0;
  for (const Event& e : AgentTestAccess::state(*agent_).events) {
    if (e.type != "job-queued") continue;
    ++queued;
    EXPECT_EQ(e.resource, AgentTestAccess::state(*agent_).jobs[0].id);
    EXPECT_EQ(e.job_id, AgentTestAccess::state(*agent_).jobs[0].id);
  }
  EXPECT_EQ(queued, 2);
}

// Covers the refusals by configuration, task name, missing setup and unready persistence. Task
// names are matched exactly, so `Renewal` and the empty name are unknown.
TEST_F(ScheduleTest, RefusalsChangeNothing) {
  struct Case {
    const char* task;
    bool connected;
    // Marks the stored state as uncertain, which makes the readiness check refuse before any task
    // is looked at.
    bool latched;
    config::Config config;
    std::string code;
    std::string message;
  } cases[] = {
      {"purge", true, false, config::fixtures::ValidConfig(), "invalid",
       std::string(kPurgeDisabledText)},
      {"purge", true, false, WithPurge(false), "invalid", std::string(kPurgeDisabledText)},
      {"managed", true, false,
       [] {
         config::Config c = config::fixtures::ValidConfig();
         c.managed_checks = false;
         return c;
       }(),
       "invalid", std::string(kManagedDisabledText)},
      {"Renewal", true, false, config::fixtures::ValidConfig(), "invalid",
       std::string(kUnknownTaskText)},
      {"", true, false, config::fixtures::ValidConfig(), "invalid", std::string(kUnknownTaskText)},
      {"renewal", false, false, config::fixtures::ValidConfig(), "invalid",
       errSetupRequired.message()},
      {"scan", false, false, config::fixtures::ValidConfig(), "invalid",
       errSetupRequired.message()},
      {"renewal", true, true, config::fixtures::ValidConfig(), "storage",
       std::string(kErrNotReadyText)},
      // A scan is refused by the queue, whose every refusal reads "invalid".
      {"scan", true, true, config::fixtures::ValidConfig(), "invalid",
       std::string(kErrNotReadyText)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.task) + (c.connected ? " connected" : "") +
                 (c.latched ? " latched" : ""));
    NextDir();
    SetUp();
    if (c.connected) Connect();
    Set(c.config, Now().Add(hours(1)), Now().Add(hours(2)), Now().Add(hours(3)));
    agent_->persistence.stateUncertain = c.latched;
    // Taken after the whole setup, so a difference can come only from the command.
    const std::string before = StateText();
    const ipc::Response answer = Run(c.task);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.code, c.code);
    EXPECT_EQ(answer.message, c.message);
    EXPECT_EQ(StateText(), before);
    // A refused task must not start a pass either.
    EXPECT_FALSE(agent_->signals.TakeWake());
    agent_->Close();
  }
}

TEST_F(ScheduleTest, RenewalAnswersTheBlockDueNowAndWakesThePass) {
  Connect();
  config::Config quiet = Live();
  quiet.certificates.clear();  // the pass below evaluates no certificate
  Set(quiet, Now().Add(hours(1)), Now().Add(hours(2)), Now().Add(hours(3)));
  {
    const std::lock_guard lock(agent_->mu);
    // Set leaves the scan time alone. An hour ahead, the scan is not due in the pass that this
    // test runs.
    AgentTestAccess::state(*agent_).next_scan = Now().Add(hours(1));
  }
  const ipc::Response answer = Run("renewal");
  ASSERT_TRUE(answer.ok) << answer.message;
  EXPECT_EQ(answer.data->Find("renewal_checks")->Find("next")->text(), Now().Format());
  EXPECT_EQ(Due().renewal, Now());
  // The new time has to be in the written state file and not only in memory.
  EXPECT_NE(Snapshot()["agent-state.json"].find(Now().Format()), std::string::npos);
  EXPECT_TRUE(agent_->signals.TakeWake());
  // The pass that follows runs the renewal evaluation and plans the next check.
  agent_->process(base::Context::Background());
  // The pass must move the check ahead again, or it would stay due and run in each following pass.
  EXPECT_GT(Due().renewal, Now());
  const std::lock_guard lock(agent_->mu);
  EXPECT_EQ(AgentTestAccess::state(*agent_).last_renewal_check, Now());
}

// Runs two tasks one after the other, so that each is seen to move its own time.
TEST_F(ScheduleTest, ManagedAndPurgeBecomeDueWhenOn) {
  Connect();
  config::Config c = WithPurge(true);
  c.managed_checks = true;
  Set(c, Now().Add(hours(1)), Now().Add(hours(2)), Now().Add(hours(3)));
  ASSERT_TRUE(Run("managed").ok);
  EXPECT_EQ(Due().managed, Now());
  const ipc::Response purge = Run("purge");
  ASSERT_TRUE(purge.ok);
  EXPECT_EQ(Due().purge, Now());
  EXPECT_EQ(purge.data->Find("store_purge")->Find("next")->text(), Now().Format());
  // Still the value set at the start: the renewal check was not asked for and must not move with
  // the others.
  EXPECT_EQ(Due().renewal, Now().Add(hours(2)));
}

// Unlike rescheduling, a task that cannot be saved is refused as a whole, so the time in memory
// has to return to its old value.
TEST_F(ScheduleTest, FailedWriteRestoresEveryTime) {
  Connect();
  config::Config c = WithPurge(true);
  c.managed_checks = true;
  Set(c, Now().Add(hours(1)), Now().Add(hours(2)), Now().Add(hours(3)));
  const Times before = Due();
  // Put in place after the setup, so that the writes of the commands below are the ones that fail.
  agent_->stateWrite = [](std::string_view) { return base::Fail("no space left on device"); };
  for (const char* task : {"managed", "renewal", "purge"}) {
    const ipc::Response answer = Run(task);
    EXPECT_EQ(answer.code, "storage") << task;
    EXPECT_EQ(answer.message, "no space left on device") << task;
    // Checked after each task, so a time left behind by one cannot be hidden by the next.
    EXPECT_EQ(Due(), before) << task;
  }
  // The wake comes after a successful write, so three failed ones leave no signal.
  EXPECT_FALSE(agent_->signals.TakeWake());
}

}  // namespace
}  // namespace corvane::agent
