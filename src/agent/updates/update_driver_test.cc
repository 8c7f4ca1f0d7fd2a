/*
 * Drives the update driver through a scripted channel that records its calls, a clock moved by
 * hand and an agent opened in a fresh directory for each table row. The tests follow a run from
 * the due check or the queued command, through the channel, to the saved status, the event and the
 * next start. Faults are injected by replacing the agent's state or configuration write or by
 * setting its uncertain-state latch. Rows set the live state directly after Start, so that order
 * matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "agent/updates/updates_test_util.h"
#include "base/json/writer.h"

namespace corvane::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Offer;

class UpdateDriverTest : public testing::UpdatesFixture {};

// Each idle row breaks one condition of maybeUpdate and must leave the channel untouched. The due
// rows cover both sides of the boundary: 0 minutes to go already runs, as does one minute late,
// while one minute early does not.
TEST_F(UpdateDriverTest, ThePeriodicCheckRunsOnlyWhenDue) {
  struct Case {
    const char* name;
    bool block;
    bool enabled;
    bool auto_install;
    bool checking;
    bool latch;
    int64_t minutes_to_due;  // next_check - now
    // The recorded install call ends with the request id. Periodic runs pass an empty one, which
    // leaves "install " with its trailing space.
    std::vector<std::string> calls;
  } cases[] = {
      {"no updates block", false, false, false, false, false, -1, {}},
      {"periodic checks off", true, false, true, false, false, -1, {}},
      {"not yet due", true, true, false, false, false, 1, {}},
      {"a run is queued", true, true, false, true, false, -1, {}},
      {"state persistence uncertain", true, true, false, false, true, -1, {}},
      {"due, check only", true, true, false, false, false, 0, {"check"}},
      {"due, installing", true, true, true, false, false, -1, {"install "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextDir();
    // A new script per row starts with no recorded calls, so calls from an earlier row cannot
    // satisfy this one.
    script_ = std::make_shared<testing::ChannelScript>();
    Start();
    if (c.block) {
      SetUpdates(c.enabled, c.auto_install);
    } else {
      config().updates.reset();
    }
    // Written straight into the live state after Start, because a start clears a leftover checking
    // mark.
    state().update.checking = c.checking;
    state().update.next_check = clock_.Now().Add(std::chrono::minutes(c.minutes_to_due));
    agent_->persistence.stateUncertain = c.latch;
    updates().maybeUpdate(*agent_, ctx_);
    EXPECT_EQ(script_->Calls(), c.calls);
    if (!c.calls.empty()) {
      // Six hours is the interval SetUpdates gives when none is passed. It counts from the run,
      // not from the old next_check.
      EXPECT_EQ(status().next_check, clock_.Now().Add(std::chrono::hours(6)));
      EXPECT_FALSE(status().checking);
    }
    agent_.reset();
  }
}

// Covers the branches of runUpdateWork that follow the channel call, for plain checks and for
// installs. Every row expects a complete status, so a field that a branch forgets to set or clear
// shows up.
TEST_F(UpdateDriverTest, EachOutcomeLeavesItsStatusAndEvent) {
  // Holds a bearer token, so the rows that use it prove that both the stored error and the event
  // message are masked.
  const base::Error leaked("download failed: sent bearer abc.DEF to host");
  struct Case {
    const char* name;
    bool install;
    base::Result<updater::Result> check;
    updateAttempt attempt;
    // The failed check expects the seeded "1.2.0", since an empty result must not erase the last
    // known version. Rows with a result expect the version it offers, even when the install
    // failed.
    const char* latest;
    bool available;
    const char* error;
    int64_t pid;
    // Null means that no event is expected and the debug log line is looked for instead.
    const char* event_type;
    const char* event_message;
  } cases[] = {
      {"newer release seen", false, Offer("1.4.0", "1.8.0", true), {}, "1.8.0", true, "", 0,
       "update-available", "A newer verified agent version is available"},
      {"nothing new", false, Offer("1.4.0", "1.4.0", false), {}, "1.4.0", false, "", 0, nullptr,
       nullptr},
      {"check failed", false, base::Fail(leaked), {}, "1.2.0", false,
       "download failed: sent [redacted] to host", 0, "update-failed",
       "download failed: sent [redacted] to host"},
      {"installer started", true, {}, {.outcome = {.Result = Offer("1.4.0", "1.8.0", true),
                                                   .PID = 4242, .Started = true}},
       "1.8.0", false, "", 4242, "update-started",
       "Verified agent update started; Windows Installer will restart the service"},
      {"installation failed", true, {},
       {.outcome = {.Result = Offer("1.4.0", "1.8.0", true)}, .status = base::Fail(leaked)},
       "1.8.0", true, "download failed: sent [redacted] to host", 0, "update-failed",
       "download failed: sent [redacted] to host"},
      {"helper started without a process", true, {},
       {.outcome = {.Result = Offer("1.4.0", "1.8.0", true), .Started = true}}, "1.8.0", false,
       "", 0, "update-started",
       "Verified agent update 1.8.0 is being installed by the update helper; the service "
       "restarts"},
      {"helper refused", true, {},
       {.outcome = {.Result = Offer("1.4.0", "1.8.0", true), .State = "refused",
                    .ReasonCode = "busy", .Reason = "another installation runs"}},
       "1.8.0", true, "another installation runs", 0, "update-not-installed",
       "The update helper did not install 1.8.0: another installation runs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextDir();
    script_ = std::make_shared<testing::ChannelScript>();
    script_->check = c.check;
    script_->install = c.attempt;
    Start();
    // Periodic checks are off here, yet the run must go ahead: only maybeUpdate looks at that
    // switch. The 12 hours show that next_check uses the configured interval.
    SetUpdates(false, false, 12);
    state().update.latest_version = "1.2.0";
    // An old error must be cleared by a success or replaced by the new failure, never kept.
    state().update.error = "earlier failure";
    // Moves the clock away from the time of the start, so that last_checked and install_started
    // can only match if the run stamped them.
    clock_.Advance(std::chrono::minutes(7));
    const base::Time now = clock_.Now();

    updates().runUpdate(*agent_, ctx_, c.install);

    const UpdateStatus& u = status();
    EXPECT_EQ(u.current_version, "1.4.0");
    EXPECT_EQ(u.latest_version, c.latest);
    EXPECT_EQ(u.update_available, c.available);
    EXPECT_EQ(u.error, c.error);
    EXPECT_FALSE(u.checking);
    EXPECT_EQ(u.last_checked, now);
    EXPECT_EQ(u.next_check, now.Add(std::chrono::hours(12)));
    EXPECT_EQ(u.installer_pid, c.pid);
    const bool started =
        c.event_type != nullptr && std::string_view(c.event_type) == "update-started";
    // Runs that started nothing must leave the install fields empty, or the next start would take
    // them for an installation to settle.
    EXPECT_EQ(u.install_started, started ? now : base::Time());
    EXPECT_EQ(u.install_version, started ? "1.8.0" : "");
    if (c.event_type != nullptr) {
      const std::vector<Event> events = Events(c.event_type);
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].message, c.event_message);
    } else {
      EXPECT_EQ(log_->With("Agent update check completed; installed version is current").size(),
                1u);
    }
    agent_.reset();
  }
}

// The mark must reach the disk before the channel is used. With the write failing there must be no
// call, and the live status must not stay at checking, which would block later runs.
TEST_F(UpdateDriverTest, AStatusThatCannotBeSavedSkipsTheRun) {
  Start();
  agent_->stateWrite = [](std::string_view) -> base::Status { return base::Fail("disk full"); };
  updates().runUpdate(*agent_, ctx_, false);
  EXPECT_THAT(script_->Calls(), IsEmpty());
  EXPECT_FALSE(status().checking);
  EXPECT_EQ(log_->With("Update state could not be persisted; update check skipped").size(), 1u);
}

TEST_F(UpdateDriverTest, QueueingAnUpdate) {
  struct Case {
    const char* name;
    bool latch;
    bool checking;
    // Put into the wake before the command runs; false is a check, true an install and nullopt
    // leaves the wake empty.
    std::optional<bool> queued;  // a choice already in the update wake
    bool write_fails;
    bool install;
    const char* code;  // "" for ok
    const char* message;
    bool checking_after;
    // What the main loop would find afterwards. In "install during a queued check" it is still
    // false: the answer is ok, but the waiting check is not turned into an install.
    std::optional<bool> wake_after;
  } cases[] = {
      {"check", false, false, std::nullopt, false, false, "", "", true, false},
      {"install", false, false, std::nullopt, false, true, "", "", true, true},
      {"install during a queued check", false, true, false, false, true, "", "", true, false},
      {"a run is marked and a choice waits", false, true, true, false, false, "", "", true, true},
      {"a choice waits, nothing checking", false, false, false, false, true, "busy",
       "an update request is already queued", false, false},
      {"latch", true, false, std::nullopt, false, false, "storage",
       "state durability is uncertain; restart the agent before changing credentials or "
       "reporting",
       false, std::nullopt},
      {"status cannot be saved", false, false, std::nullopt, true, true, "storage",
       "update request could not be saved", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextDir();
    Start();
    agent_->persistence.stateUncertain = c.latch;
    state().update.checking = c.checking;
    if (c.queued) {
      // Sets the wake without the status mark, which lets a row reach the "already queued" refusal
      // that the checking test would otherwise answer first.
      ASSERT_TRUE(agent_->signals.UpdateWake(*c.queued));
    }
    if (c.write_fails) {
      agent_->stateWrite = [](std::string_view) -> base::Status { return base::Fail("full"); };
    }
    const ipc::Response answer = updates().queueUpdate(*agent_, c.install);
    EXPECT_EQ(answer.code, c.code);
    EXPECT_EQ(answer.message, c.message);
    EXPECT_EQ(answer.ok, std::string_view(c.code).empty());
    if (answer.ok) {
      ASSERT_TRUE(answer.data);
      // The answer must carry the status as it stands after the command, with the new mark already
      // in it.
      EXPECT_EQ(base::json::Write(*answer.data), base::json::Write(base::json::ToValue(status())));
    }
    EXPECT_EQ(status().checking, c.checking_after);
    // Taking the choice also empties the wake, so this is read once per row.
    EXPECT_EQ(agent_->signals.TakeUpdate(), c.wake_after);
    // Queueing must not do the work itself, whatever the answer.
    EXPECT_THAT(script_->Calls(), IsEmpty());
    agent_.reset();
  }
}

TEST_F(UpdateDriverTest, AQueuedRunIsTheMainLoopsAndAKilledOneRestartsIdle) {
  Start();
  // Goes through the command handler, so the route from the command name to queueUpdate is covered
  // as well.
  ASSERT_TRUE(agent_->Handle(ctx_, testing::Command("update.install")).ok);
  // The service stops before the loop takes the choice: the mark is on disk, the run is not.
  agent_.reset();
  Start();
  // The mark outlived its run on disk. If the start kept it, maybeUpdate would return early each
  // time and new requests would be answered as already running.
  EXPECT_FALSE(status().checking);
  // The wake is not restored by a start, so the lost install is not carried out later without a
  // new request.
  EXPECT_FALSE(agent_->signals.TakeUpdate());

  // The commands work with periodic checks off.
  SetUpdates(false, false);
  ASSERT_TRUE(agent_->Handle(ctx_, testing::Command("update.check")).ok);
  std::optional<bool> install = agent_->signals.TakeUpdate();
  ASSERT_EQ(install, false);
  // Plays the part of the main loop: it takes the choice and passes it on as the install flag.
  updates().runUpdate(*agent_, ctx_, *install);
  EXPECT_THAT(script_->Calls(), ElementsAre("check"));
  EXPECT_FALSE(status().checking);
}

// Checks the answer, the live configuration, its revision and the log line together, so a refusal
// that still changed something is caught.
TEST_F(UpdateDriverTest, TurningAutomaticInstallationOn) {
  const std::string uncertain = "configuration persistence is uncertain; restart required";
  struct Case {
    const char* name;
    std::optional<config::UpdateSettings> block;
    enum { kNone, kWorkHeld, kLatch, kWriteFails, kWriteUncertain } fault;
    const char* code;
    std::string message;
    // Tells whether the live configuration moved on. It is true for the uncertain save although
    // the answer is an error, because that configuration has become current all the same.
    bool new_revision;
    // The 48-hour rows show that an existing interval and disabled periodic checks survive; 24
    // hours with checks on is the result without a block.
    config::UpdateSettings after;
  } cases[] = {
      {"no block", std::nullopt, Case::kNone, "", "", true, {true, true, 24}},
      {"periodic checks off", config::UpdateSettings{false, false, 48}, Case::kNone, "", "", true,
       {false, true, 48}},
      {"already on", config::UpdateSettings{false, true, 48}, Case::kNone, "", "", false,
       {false, true, 48}},
      {"work pass running", std::nullopt, Case::kWorkHeld, "busy",
       "agent is working; automatic update choice was not changed", false, {}},
      {"latch", std::nullopt, Case::kLatch, "storage",
       "state durability is uncertain; restart the agent before changing credentials or "
       "reporting",
       false, {}},
      {"save failed", std::nullopt, Case::kWriteFails, "storage",
       "automatic update choice could not be saved", false, {}},
      {"save uncertain", std::nullopt, Case::kWriteUncertain, "storage", uncertain, true,
       {true, true, 24}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextDir();
    Start();
    config().updates = c.block;
    // Read after the block is set, so the comparison below sees only what the command itself
    // changed.
    const uint64_t revision = config().revision;
    std::unique_lock work(agent_->work, std::defer_lock);
    switch (c.fault) {
      case Case::kWorkHeld:
        work.lock();
        break;
      case Case::kLatch:
        agent_->persistence.stateUncertain = true;
        break;
      case Case::kWriteFails:
        agent_->configWrite = [](std::string_view) -> base::Status { return base::Fail("full"); };
        break;
      case Case::kWriteUncertain:
        // The write reports failure, yet the file no longer holds the document last written.
        agent_->configWrite = [this](std::string_view bytes) -> base::Status {
          // Stores the new bytes before failing, which separates this row from the plain write
          // failure, where the file keeps its old content.
          Put("config.json", bytes);
          return base::Fail("flush failed");
        };
        break;
      case Case::kNone:
        break;
    }
    const ipc::Response answer = agent_->Handle(
        ctx_, testing::Command("update.enable-auto-install"));
    if (work.owns_lock()) work.unlock();
    EXPECT_EQ(answer.code, c.code);
    EXPECT_EQ(answer.message, c.message);
    EXPECT_EQ(config().revision, c.new_revision ? revision + 1 : revision);
    if (std::string_view(c.code).empty()) {
      ASSERT_TRUE(answer.ok);
      ASSERT_TRUE(answer.data);
      EXPECT_EQ(base::json::Write(*answer.data), base::json::Write(base::json::ToValue(c.after)));
    }
    if (c.new_revision) {
      ASSERT_TRUE(config().updates);
      EXPECT_EQ(base::json::Write(base::json::ToValue(*config().updates)),
                base::json::Write(base::json::ToValue(c.after)));
    } else if (!std::string_view(c.code).empty()) {
      // After a plain refusal a missing block must still be missing, not filled with defaults.
      EXPECT_EQ(config().updates.has_value(), c.block.has_value());
    }
    // The line is expected once, for a real change only; "already on" succeeds without it.
    EXPECT_EQ(log_->With("Automatic installation of verified agent updates enabled by MSI option")
                  .size(),
              std::string_view(c.code).empty() && c.new_revision ? 1u : 0u);
    agent_.reset();
    // The recorder gathers lines across agents, so a new one per row keeps the count of 0 or 1
    // exact.
    log_ = std::make_shared<testing::RecordingHandler>();
  }
}

// The start that follows an installation compares its own version with the one recorded. Running
// 1.8.0 confirms it, while still running 1.4.0 reports the failure and offers 1.8.0 again.
TEST_F(UpdateDriverTest, AStartedInstallationIsSettledByTheNextStart) {
  struct Case {
    const char* name;
    const char* reopened_as;
    bool available;
    const char* latest;
    bool error;
  } cases[] = {
      {"the new version runs", "1.8.0", false, "1.8.0", false},
      {"the old version still runs", "1.4.0", true, "1.8.0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextDir();
    script_->install = {.outcome = {.Result = Offer("1.4.0", "1.8.0", true), .PID = 77,
                                    .Started = true}};
    Start();
    updates().runUpdate(*agent_, ctx_, true);
    ASSERT_EQ(status().installer_pid, 77);
    // Closes the first agent before the same directory is opened again, as a service restart
    // would.
    agent_.reset();

    // Only the running version differs between the rows; the state read back is what the first
    // agent saved.
    auto reopened = Open(Dir(), c.reopened_as, base::log::Logger(log_, &clock_), WithChannel());
    ASSERT_TRUE(reopened) << reopened.error().message();
    const UpdateStatus& u = AgentTestAccess::state(**reopened).update;
    EXPECT_EQ(u.current_version, c.reopened_as);
    EXPECT_EQ(u.update_available, c.available);
    EXPECT_EQ(u.latest_version, c.latest);
    EXPECT_EQ(u.error, c.error ? "The previous update did not install; review " +
                                     (*reopened)->Files->FilePath("update-install.log") +
                                     " and retry"
                               : "");
    // The install fields are cleared in both rows, so one installation is settled once and a later
    // start does not report it again.
    EXPECT_TRUE(u.install_started.IsZero());
    EXPECT_EQ(u.install_version, "");
    EXPECT_EQ(u.installer_pid, 0);
  }
}

}  // namespace
}  // namespace corvane::agent
