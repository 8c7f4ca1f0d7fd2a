/*
 * Drives handler::Execute through whole service runs against a simulated clock, a scripted manager
 * and a datagram socket in place of the system log, then compares the reported phases, the logged
 * texts and the exit code. Where a test must act in the middle of a run, Execute goes on a
 * std::async thread and the test waits for the nth report before its next step, which is what
 * orders the two threads. StandardErrorText is also tested alone, over a table of texts.
 */
#include "daemon/execute.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "daemon/service_test_util.h"
#include "platform/test_support.h"

namespace corvane::daemon {
namespace {

using platform::ServicePhase;
using platform::ServiceStatus;
using platform::testing::DatagramReceiver;
using platform::testing::TempDir;
using platform::testing::WriteFile;
using testing::AwaitEnd;
using testing::ScriptedManager;

class ExecuteTest : public ::testing::Test {
 protected:
  // The settings written here are the ones configureRecovery accepts (on-failure after 60 s), so a
  // test that leaves the file alone finds no recovery event among those it expects.
  void SetUp() override {
    ASSERT_TRUE(
        WriteFile(tmp_.Join("CorvaneAgent.json"), R"({"restart":"on-failure","restart_sec":60})"));
    auto syslog = DatagramReceiver::Bind(tmp_.Join("log"));
    ASSERT_TRUE(syslog.has_value());
    syslog_.emplace(std::move(*syslog));
  }

  // The data path is not ProgramData/CorvaneAgent, so migrateLegacyState returns at once and the
  // start goes straight to `run`. With an empty fallback, reportEvent drops a text it cannot log
  // instead of writing it to standard error.
  handler Handler(RunFunc run, base::Context ctx = base::Context::Background()) {
    return handler(std::move(ctx), tmp_.Join("data"),
                   {.manager = &manager_,
                    .services = &services_,
                    .clock = &clock_,
                    .run = std::move(run),
                    .program_data = tmp_.Join("ProgramData"),
                    .event_socket = syslog_->path(),
                    .event_fallback = {}});
  }

  // The texts of the Event Log events so far.
  std::vector<std::string> Events() {
    std::vector<std::string> texts;
    // Draining takes the received datagrams away, so a second call gives only later events;
    // Outcomes relies on this to check each case's events by themselves.
    for (const std::string& datagram : syslog_->Drain()) {
      // The text starts after the header's closing "]: ", three characters long: "x[7]: locked"
      // gives "locked".
      texts.push_back(datagram.substr(datagram.find("]: ") + 3));
    }
    return texts;
  }

  // Must stay declared before services_, whose initializer reads tmp_.path(); members are built in
  // declaration order.
  TempDir tmp_;
  base::SimulatedClock clock_;
  ScriptedManager manager_;
  const platform::FileServiceRegistry services_{tmp_.path()};
  // Optional because the socket is bound only in SetUp, where a failure can end the test.
  std::optional<DatagramReceiver> syslog_;
  ServiceControls controls_;
};

// Check points run 0, 2, 3, 4: Execute sends 0 first, then sets its counter to 2 and raises it
// after each tick's report, so 1 is never sent.
TEST_F(ExecuteTest, StartPendingEveryTwoSecondsThenRunningThenStop) {
  std::promise<void> open;
  auto opened = open.get_future().share();
  auto h = Handler([&](const base::Context& ctx, const std::function<void()>& ready) {
    // Holds the start pending until the test sets `open`; the ticks in between are what produce
    // the repeated reports.
    opened.wait();
    ready();
    AwaitEnd(ctx);
    return base::Status();
  });
  auto code = std::async(std::launch::async, [&] { return h.Execute(controls_); });

  EXPECT_EQ(manager_.WaitFor(1).check_point, 0u);
  for (uint32_t i = 0; i < 3; ++i) {
    // The ticker must already be asleep on the simulated clock before time moves. Otherwise the
    // advance could pass before its sleep begins, and the report awaited below would not come.
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(base::Duration(2'000'000'000));
    // With i = 0 this is the second report, carrying check point 2; with i = 2 it is the fourth,
    // carrying 4.
    EXPECT_EQ(manager_.WaitFor(2 + i).check_point, 2 + i);
  }
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // One nanosecond short of kStartReportInterval, so the ticker sleeps on and the fifth report is
  // running rather than a start-pending with check point 5.
  clock_.Advance(base::Duration(1'999'999'999));  // not yet another report
  open.set_value();
  EXPECT_EQ(manager_.WaitFor(5).phase, ServicePhase::kRunning);
  // Interrogate repeats the current status, while kOther is taken off the queue without a report.
  // The sixth report is therefore the answer to the first request, and the next one belongs to the
  // stop.
  controls_.Send(ChangeRequest::kInterrogate);
  controls_.Send(ChangeRequest::kOther);
  EXPECT_EQ(manager_.WaitFor(6).phase, ServicePhase::kRunning);
  controls_.Send(ChangeRequest::kStop);
  EXPECT_EQ(code.get(), 0);
  // Execute has returned by now, so the list is complete and no report can still be added to it.
  EXPECT_EQ(manager_.Phases(),
            (std::vector<std::string>{"start 0", "start 2", "start 3", "start 4", "running",
                                      "running", "stopping", "stopped 0"}));
  EXPECT_TRUE(Events().empty());
}

// The exit code follows the run function's result, not how the run ended: StopThenFailure gives 1
// although a stop was asked for, and EndsByItself gives 0 without one. Stop-pending appears only
// in the cases that send a request.
TEST_F(ExecuteTest, Outcomes) {
  struct Case {
    const char* name;
    bool ready;           // the run function calls ready
    const char* failure;  // the run function's error; null: success
    bool stop;            // the test sends a stop (else the run ends by itself)
    int code;
    std::vector<std::string> phases;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"StartFails",
       false,
       "data directory locked",
       false,
       1,
       {"start 0", "stopped 1"},
       {"CorvaneAgent service failed: data directory locked"}},
      {"MainLoopFails",
       true,
       "main loop: boom",
       false,
       1,
       {"start 0", "running", "stopped 1"},
       {"CorvaneAgent service failed: main loop: boom"}},
      {"EndsByItself", true, nullptr, false, 0, {"start 0", "running", "stopped 0"}, {}},
      {"StopThenFailure",
       true,
       "serve: broken",
       true,
       1,
       {"start 0", "running", "stopping", "stopped 1"},
       {"CorvaneAgent service failed: serve: broken"}},
      {"Shutdown", true, nullptr, true, 0, {"start 0", "running", "stopping", "stopped 0"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new manager and mailbox for each case make the report numbers below count from one again;
    // the log socket is shared.
    ScriptedManager manager;
    ServiceControls controls;
    std::promise<void> go;
    auto started = go.get_future().share();
    handler h(
        base::Context::Background(), tmp_.Join("data"),
        {.manager = &manager,
         .services = &services_,
         .clock = &clock_,
         .run = [&](const base::Context& ctx, const std::function<void()>& ready) -> base::Status {
           if (c.ready) ready();
           if (c.stop) AwaitEnd(ctx);
           // Keeps the result back until the test has seen the reports it waits for, so done_
           // cannot be set before running, or before stopping in the cases with a stop.
           started.wait();
           if (c.failure != nullptr) return base::Fail(c.failure);
           return base::Status();
         },
         .program_data = tmp_.Join("ProgramData"),
         .event_socket = syslog_->path(),
         .event_fallback = {}});
    auto code = std::async(std::launch::async, [&] { return h.Execute(controls); });
    // Report 1 is start-pending and report 2 is running, so the shutdown below reaches a running
    // service; report 3 is then stop-pending.
    if (c.ready) manager.WaitFor(2);
    if (c.stop) {
      controls.Send(ChangeRequest::kShutdown);
      manager.WaitFor(3);
    }
    go.set_value();
    EXPECT_EQ(code.get(), c.code);
    EXPECT_EQ(manager.Phases(), c.phases);
    EXPECT_EQ(Events(), c.events);
  }
}

// Two paths lead to the same phases. Normally the cancel callback sends kStop and the request loop
// reports stop-pending. If the task finishes before that request is read, Execute sees that its
// context is done and reports stop-pending itself.
TEST_F(ExecuteTest, EndOfTheRunContextIsAStop) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto h = Handler(
      [&](const base::Context& run_ctx, const std::function<void()>& ready) {
        ready();
        AwaitEnd(run_ctx);
        return base::Status();
      },
      ctx);
  auto code = std::async(std::launch::async, [&] { return h.Execute(controls_); });
  EXPECT_EQ(manager_.WaitFor(2).phase, ServicePhase::kRunning);
  cancel();
  EXPECT_EQ(code.get(), 0);
  EXPECT_EQ(manager_.Phases(),
            (std::vector<std::string>{"start 0", "running", "stopping", "stopped 0"}));
}

// The start-up task's context derives from the handler's, so cancelling the outer one wakes a run
// function that has not called ready.
TEST_F(ExecuteTest, StopDuringAHangingStartEndsIt) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto h = Handler(
      [&](const base::Context& run_ctx, const std::function<void()>&) {
        AwaitEnd(run_ctx);  // a start that never gets ready by itself
        return base::Status();
      },
      ctx);
  auto code = std::async(std::launch::async, [&] { return h.Execute(controls_); });
  EXPECT_EQ(manager_.WaitFor(1).phase, ServicePhase::kStartPending);
  cancel();
  // A generous bound: the start either ends with the stop or never does.
  ASSERT_EQ(code.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  // The run function returned success, yet the code is 1: Execute counts a task that ends without
  // ready as a failed start. Stop-pending is missing below because requests are read only after
  // running; the queued kStop is discarded.
  EXPECT_EQ(code.get(), 1);
  EXPECT_EQ(manager_.Phases(), (std::vector<std::string>{"start 0", "stopped 1"}));
}

// Here the data path is the default one, so the migration is attempted. The legacy directory
// exists and its service is recorded as running, which makes the migration refuse, and startup
// returns before calling `run`.
TEST_F(ExecuteTest, MigrationFailureStopsTheStartBeforeTheAgent) {
  ASSERT_TRUE(platform::testing::MakeDirectory(tmp_.Join("ProgramData")));
  ASSERT_TRUE(platform::testing::MakeDirectory(tmp_.Join("ProgramData/CorvaneAgentV2")));
  ASSERT_TRUE(WriteFile(tmp_.Join("ProgramData/CorvaneAgentV2/config.json"), "{}"));
  ASSERT_TRUE(WriteFile(tmp_.Join("CorvaneAgentV2"), "running"));
  bool ran = false;
  handler h(base::Context::Background(), tmp_.Join("ProgramData/CorvaneAgent"),
            {.manager = &manager_,
             .services = &services_,
             .clock = &clock_,
             .run =
                 [&](const base::Context&, const std::function<void()>&) {
                   ran = true;
                   return base::Status();
                 },
             .program_data = tmp_.Join("ProgramData"),
             .event_socket = syslog_->path(),
             .event_fallback = {}});
  EXPECT_EQ(h.Execute(controls_), 1);
  // Execute joins the start-up task before it returns, so `ran` can be read without a lock.
  EXPECT_FALSE(ran);
  EXPECT_EQ(Events(), std::vector<std::string>{"CorvaneAgent data migration failed: stop the "
                                               "CorvaneAgentV2 service before migrating its data"});
}

TEST_F(ExecuteTest, RecoveryMismatchIsReportedAndTheStartGoesOn) {
  // Replaces the settings from SetUp. No delay is given, hence the "0s" in the expected text.
  ASSERT_TRUE(WriteFile(tmp_.Join("CorvaneAgent.json"), R"({"restart":"no"})"));
  auto h = Handler([&](const base::Context& ctx, const std::function<void()>& ready) {
    ready();
    AwaitEnd(ctx);
    return base::Status();
  });
  auto code = std::async(std::launch::async, [&] { return h.Execute(controls_); });
  EXPECT_EQ(manager_.WaitFor(2).phase, ServicePhase::kRunning);
  controls_.Send(ChangeRequest::kStop);
  EXPECT_EQ(code.get(), 0);
  EXPECT_EQ(Events(),
            std::vector<std::string>{
                "CorvaneAgent could not set its Service Control Manager recovery actions: service "
                "CorvaneAgent restarts no after 0s; want on-failure after 1m0s"});
}

// Nothing is bound at the "no-log" path, so opening the log fails and reportEvent hands the same
// text to the fallback.
TEST_F(ExecuteTest, WithoutEventLogTheTextsGoToTheFallback) {
  std::vector<std::string> fallback;
  handler h(base::Context::Background(), tmp_.Join("data"),
            {.manager = &manager_,
             .services = &services_,
             .clock = &clock_,
             .run = [](const base::Context&,
                       const std::function<void()>&) { return base::Status(base::Fail("locked")); },
             .program_data = tmp_.Join("ProgramData"),
             .event_socket = tmp_.Join("no-log"),
             .event_fallback = [&](std::string_view text) { fallback.emplace_back(text); }});
  EXPECT_EQ(h.Execute(controls_), 1);
  EXPECT_EQ(manager_.Phases(), (std::vector<std::string>{"start 0", "stopped 1"}));
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(fallback, std::vector<std::string>{"CorvaneAgent service failed: locked"});
}

// The host's texts carry errors that hold outside texts (a file name, a peer's answer): a line
// break in one stays on the host's line, in the Event Log and in the standard-error fallback.
TEST_F(ExecuteTest, AnErrorsLineBreaksAddNoLineToTheHostsText) {
  // In this raw string \n, \r and \x1b are a backslash and letters; in the error passed to
  // base::Fail below they are real control characters.
  const std::string shown =
      R"(CorvaneAgent service failed: open /srv/certs/x\nJob id: forged.pem: bad\r\n\x1b[2J)";
  for (const bool with_log : {true, false}) {
    SCOPED_TRACE(with_log ? "event log" : "fallback");
    std::vector<std::string> fallback;
    handler h(base::Context::Background(), tmp_.Join("data"),
              {.manager = &manager_,
               .services = &services_,
               .clock = &clock_,
               .run =
                   [](const base::Context&, const std::function<void()>&) {
                     return base::Status(
                         base::Fail("open /srv/certs/x\nJob id: forged.pem: bad\r\n\x1b[2J"));
                   },
               .program_data = tmp_.Join("ProgramData"),
               .event_socket = with_log ? syslog_->path() : tmp_.Join("no-log"),
               .event_fallback = [&](std::string_view text) { fallback.emplace_back(text); }});
    EXPECT_EQ(h.Execute(controls_), 1);
    if (with_log) {
      EXPECT_EQ(Events(), std::vector<std::string>{shown});
      EXPECT_TRUE(fallback.empty());
    } else {
      EXPECT_TRUE(Events().empty());
      ASSERT_EQ(fallback, std::vector<std::string>{shown});
      // The text was already made visible when the event was built. Its backslashes are ordinary
      // characters that pass unchanged, so nothing is escaped twice and only the closing line feed
      // is added.
      EXPECT_EQ(StandardErrorText(fallback[0]), shown + "\n");
    }
  }
}

// Standard error may be a terminal or the service manager's journal, and an event can carry a
// CA's or a file name's text: what a terminal would obey or the journal keep as data is escaped,
// the event's own lines are kept, and a line feed ends the text.
TEST(StandardErrorTextTest, OnlyVisibleTextAndTheEventsLines) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;  // before the closing line feed
  };
  // InvalidByte and ReadableKept differ by one byte: \xc3 alone is an unfinished UTF-8 sequence
  // and is shown as an escape, while \xc3\xa9 is a complete character and stays.
  const Case cases[] = {
      {"Plain", "CorvaneAgent service failed: locked", "CorvaneAgent service failed: locked"},
      {"Empty", "", ""},
      {"LinesAndTabsKept", "failed\nDetail:\tx", "failed\nDetail:\tx"},
      {"TerminalEscape", "failed: \x1b]0;owned\x07\x1b[2J", R"(failed: \x1b]0;owned\a\x1b[2J)"},
      {"CarriageReturn", "failed: a\rb", R"(failed: a\rb)"},
      {"C1Control", "failed: \xc2\x9b[31m", R"(failed: \u009b[31m)"},
      {"Delete", "failed: a\x7f", R"(failed: a\x7f)"},
      {"Noncharacter", "failed: /w/\xef\xbf\xbe\xef\xb7\x90", R"(failed: /w/\ufffe\ufdd0)"},
      {"InvalidByte", "failed: caf\xc3", R"(failed: caf\xc3)"},
      {"ReadableKept", "failed: caf\xc3\xa9 \xf0\x9f\x94\x92 C:\\x",
       "failed: caf\xc3\xa9 \xf0\x9f\x94\x92 C:\\x"},
  };
  for (const Case& c : cases) EXPECT_EQ(StandardErrorText(c.text), c.shown + "\n") << c.name;
}

}  // namespace
}  // namespace corvane::daemon
