/*
 * Drives a Handler through its time limits, its approval dialog, its stop signal and its reading
 * of the current configuration. A simulated clock stands in for real time, a ScriptedConfirmer
 * answers the pages and runs a callback while a page is up, and a TableForwarder supplies the
 * reply to a named request. Time moves only when a test, or that callback, advances the clock, so
 * the limits can be checked to the second. The serialisation test is the exception: it uses real
 * threads and a short real wait.
 */
#include "broker/handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "broker/pages.h"
#include "broker/test_doubles.h"

namespace corvane::broker {
namespace {

using testing::ScriptedConfirmer;
using testing::TableForwarder;

// review(2, "first") gives "first 0" and "first 1"; the word lets a test tell from a page's text
// which request it belongs to.
std::vector<std::string> review(size_t n, std::string_view word = "change") {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(std::string(word) + " " + std::to_string(i));
  return out;
}

TEST(HandlerTest, IdleAndHardLimits) {
  base::SimulatedClock clock;
  Handler h;
  h.Now = &clock;
  EXPECT_FALSE(h.Expired());  // the first use starts both limits
  clock.Advance(std::chrono::seconds(899));
  EXPECT_FALSE(h.Expired());
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(h.Expired());  // 900 s idle
  // Idle expiry is not latched: activity after the limit makes the same handler live again.
  h.touch();
  EXPECT_FALSE(h.Expired());
  // Activity every 800 s keeps the idle limit away, but not the hard limit of 8 h.
  const base::Time start = base::Time::Date(2026, 1, 1);
  // The loop starts 900 s in, so step i stands at 900 + 800 * i seconds. Step 34 is at 28100 s,
  // still below the 28800 s of eight hours, and step 35 at 28900 s is the first to expire.
  for (int i = 1; i <= 36; ++i) {
    clock.Advance(std::chrono::seconds(800));
    h.touch();
    EXPECT_EQ(h.Expired(), 900 + 800 * i >= 8 * 3600) << i;
  }
  // The loop steps over the hard limit without landing on it; this checks the exact boundary. The
  // touch just before the check rules out idleness as the cause.
  clock.Set(start.Add(std::chrono::hours(8)));
  h.touch();
  EXPECT_TRUE(h.Expired());
}

TEST(HandlerTest, AnOpenDialogSuspendsTheIdleLimitOnly) {
  base::SimulatedClock clock;
  Handler h;
  h.Now = &clock;
  // Both flags start at the opposite of the expected value, so a callback that did not run would
  // fail the test.
  bool idle_expired = true, hard_expired = false;
  h.Confirm = std::make_shared<ScriptedConfirmer>(std::deque<bool>{}, [&](const std::string&) {
    // 901 s is one second past the idle limit of 900 s, yet the open dialog must hold that limit
    // off; the eight hours added next must still count.
    clock.Advance(std::chrono::seconds(901));
    idle_expired = h.Expired();
    clock.Advance(std::chrono::hours(8));
    hard_expired = h.Expired();
  });
  EXPECT_TRUE(h.confirm(base::Context::Background(), review(1)));
  EXPECT_FALSE(idle_expired);
  EXPECT_TRUE(hard_expired);
}

TEST(HandlerTest, TheIdleLimitCountsFromTheEndOfTheDialog) {
  base::SimulatedClock clock;
  Handler h;
  h.Now = &clock;
  h.IdleLimit = std::chrono::seconds(100);
  // Far beyond the 600 s this test spends, so that an expiry here can come from idleness alone.
  h.HardLimit = std::chrono::hours(100);
  h.Confirm = std::make_shared<ScriptedConfirmer>(std::deque<bool>{false}, [&](const std::string&) {
    // Five times the idle limit passes inside the dialog. Afterwards the full 100 s must be
    // available again, even though the answer was No.
    clock.Advance(std::chrono::seconds(500));
  });
  EXPECT_FALSE(h.confirm(base::Context::Background(), review(1)));
  EXPECT_FALSE(h.Expired());
  clock.Advance(std::chrono::seconds(100));
  EXPECT_TRUE(h.Expired());
}

TEST(HandlerTest, DialogSequences) {
  struct Case {
    const char* name;
    size_t lines;
    std::deque<bool> answers;
    int cancel_on_page;  // the page (from 1) during which the request's context ends; 0: never
    bool cancel_before;
    bool approved;
    size_t shown;
  };
  // Twelve lines fit on a page, so 25 lines make pages of 12, 12 and 1, and 61 lines would need a
  // sixth page, one over the limit. An empty answer list means Yes to what is shown, so the case
  // whose context ends during page 1 proves that a Yes given then does not count.
  const Case cases[] = {
      {"one page approved", 1, {}, 0, false, true, 1},
      {"three pages approved", 25, {}, 0, false, true, 3},
      {"No on page 2 of 3", 25, {true, false}, 0, false, false, 2},
      {"context ends during page 1", 25, {}, 1, false, false, 1},
      {"context ended before", 1, {}, 0, true, false, 0},
      {"refused review", 61, {}, 0, false, false, 0},
      {"empty review", 0, {}, 0, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    int page = 0;
    auto confirmer = std::make_shared<ScriptedConfirmer>(c.answers, [&](const std::string&) {
      // The count is raised before the comparison, so pages run from 1 and a cancel_on_page of 0
      // matches none.
      if (++page == c.cancel_on_page) cancel();
    });
    base::SimulatedClock clock;
    Handler h;
    h.Now = &clock;
    h.Confirm = confirmer;
    if (c.cancel_before) cancel();
    EXPECT_EQ(h.confirm(ctx, review(c.lines)), c.approved);
    EXPECT_EQ(confirmer->pages().size(), c.shown);
    std::vector<std::string> expected = ConfirmationPages(review(c.lines));
    // Keeps just the pages that should have reached the screen; min stops resize from padding with
    // empty strings. For a refused or empty review ConfirmationPages still returns its one warning
    // page, and cutting to 0 asserts that confirm does not show it.
    expected.resize(std::min(expected.size(), c.shown));
    EXPECT_EQ(confirmer->pages(), expected);
    for (const std::string& title : confirmer->titles()) EXPECT_EQ(title, kDialogTitle);
    cancel();
  }
  // With no Confirm set there is nobody to ask, and the answer must be No.
  Handler without;
  EXPECT_FALSE(without.confirm(base::Context::Background(), review(1)));
}

TEST(HandlerTest, OneDialogSequenceAtATime) {
  std::mutex mu;
  std::condition_variable cv;
  // The three flags are read and written under mu, and cv announces their changes.
  bool first_on_screen = false, second_started = false, release = false;
  auto confirmer =
      std::make_shared<ScriptedConfirmer>(std::deque<bool>{}, [&](const std::string& page) {
        // Holds up just the first page of the first request; other pages return at once, so the
        // rest of the run needs no further release.
        if (page.find("first") == std::string::npos ||
            page.find("part 1 of 2") == std::string::npos) {
          return;
        }
        std::unique_lock lock(mu);
        first_on_screen = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
      });
  Handler h;
  h.Confirm = confirmer;
  std::thread first(
      [&] { EXPECT_TRUE(h.confirm(base::Context::Background(), review(13, "first"))); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return first_on_screen; });
  }
  std::thread second([&] {
    {
      std::lock_guard lock(mu);
      // Set before confirm is called, so it tells only that the thread is about to ask, which is
      // why the main thread then waits a little longer.
      second_started = true;
    }
    cv.notify_all();
    EXPECT_TRUE(h.confirm(base::Context::Background(), review(1, "second")));
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return second_started; });
    // The second request is on its way into the dialog; give it the chance to show a page while
    // the first sequence is still open (it must not take it).
    cv.wait_for(lock, std::chrono::milliseconds(100),
                [&] { return confirmer->pages().size() > 1; });
    // A fatal assertion here would return with both threads still joinable, and destroying them
    // would end the process.
    EXPECT_EQ(confirmer->pages().size(), 1u);
    release = true;
  }
  cv.notify_all();
  first.join();
  second.join();
  const std::vector<std::string> pages = confirmer->pages();
  ASSERT_EQ(pages.size(), 3u);
  // The first request's second part must come before the second request's page: the whole sequence
  // is exclusive, not each page.
  EXPECT_NE(pages[1].find("part 2 of 2"), std::string::npos);
  EXPECT_NE(pages[2].find("second 0"), std::string::npos);
}

TEST(HandlerTest, StopClosesOnce) {
  Handler h;
  // Taken before Stop, to show that a context already handed out ends too, not just one fetched
  // later.
  const base::Context done = h.Done();
  EXPECT_FALSE(done.Done());
  h.Stop();
  EXPECT_TRUE(done.Done());
  EXPECT_TRUE(h.Done().Done());
  h.Stop();
  EXPECT_TRUE(h.Done().Done());
}

TEST(HandlerTest, CurrentConfig) {
  // Whatever goes wrong, the caller gets one fixed refusal; the agent's own code "x" and message
  // "y" do not pass through. The accepted case carries an extra key "x", which must not make the
  // configuration unreadable.
  const struct {
    const char* name;
    base::Result<ipc::Response> answer;
    bool refused;
  } cases[] = {
      {"transport error", base::Fail("local agent unavailable"), true},
      {"not ok", ipc::Response{.ok = false, .code = "x", .message = "y", .data = std::nullopt},
       true},
      {"no data", ipc::Response{.ok = true, .code = "", .message = "", .data = std::nullopt}, true},
      {"array",
       ipc::Response{.ok = true, .code = "", .message = "", .data = *base::json::Parse("[1]")},
       true},
      {"not a configuration",
       ipc::Response{.ok = true,
                     .code = "",
                     .message = "",
                     .data = *base::json::Parse(R"({"certificates":5})")},
       true},
      {"configuration",
       ipc::Response{
           .ok = true,
           .code = "",
           .message = "",
           .data = *base::json::Parse(R"({"version":3,"API_BASE":"https://p.example","x":1})")},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto forwarder = std::make_shared<TableForwarder>();
    forwarder->Set("config.get", c.answer);
    Handler h;
    h.Forward = forwarder;
    ConfigRead read = h.currentConfig(base::Context::Background());
    EXPECT_EQ(forwarder->calls(),
              (std::vector<std::pair<std::string, std::string>>{{"config.get", ""}}));
    if (c.refused) {
      ASSERT_TRUE(read.refusal.has_value());
      EXPECT_EQ(read.refusal->code, "unavailable");
      EXPECT_EQ(read.refusal->message, "current configuration could not be read for review");
    } else {
      EXPECT_FALSE(read.refusal.has_value());
      EXPECT_EQ(read.config.api_base, "https://p.example");
    }
  }
}

}  // namespace
}  // namespace corvane::broker
