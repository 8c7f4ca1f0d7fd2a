// Branding against the fake platform over TLS on a simulated clock: the gates of the periodic and
// the manual refresh, the status word of each answer, and the branding.refresh command.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "agent/commands/credential_test_util.h"
#include "agent/core/agent_test_access.h"
#include "base/json/writer.h"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;
using corvane::testing::FakeAnswer;
using testing::CredentialFixture;

constexpr std::string_view kBrandingPath = "/api/v1/agents/branding";
constexpr std::string_view kBranding =
    R"({"tenant_id":"7a3c1e52-4f0b-4d8e-9a61-2b5d0c8e4f17","theme":"liquid"})";

// Starts each test connected to the fake platform, with a successful branding answer in place that
// a test replaces by calling Answer again. The helpers read the agent's branding state and count
// the requests that reached the platform.
class BrandingTest : public CredentialFixture {
 protected:
  void SetUp() override {
    CredentialFixture::SetUp();
    ConnectToPlatform();
    Answer({.body = std::string(kBranding)});
  }
  void Answer(FakeAnswer answer) {
    platform_.Answer("GET", std::string(kBrandingPath), std::move(answer));
  }
  size_t Fetches() { return platform_.Requests("GET", std::string(kBrandingPath)).size(); }
  // Calls refreshBranding directly, without taking `work` as the two entry points do.
  base::Duration Refresh(bool manual) {
    return agent_->refreshBranding(base::Context::Background(), manual, agent_->Config());
  }
  // Returns a copy made under `mu`, so the assertions run with the lock released. Timers does the
  // same.
  BrandingStatus Branding() {
    std::lock_guard lock(agent_->mu);
    return agent_->branding;
  }
  BrandingTimers Timers() {
    std::lock_guard lock(agent_->mu);
    return agent_->brandingTimers;
  }
};

TEST_F(BrandingTest, SuccessIsCurrentAndSetsTheThreeGates) {
  // The simulated clock stands still during the fetch, so the gates can be compared exactly with
  // this time.
  const base::Time now = clock_.Now();
  EXPECT_EQ(Refresh(false), base::Duration());
  EXPECT_EQ(Fetches(), 1u);
  const BrandingStatus b = Branding();
  EXPECT_EQ(b.status, "current");
  ASSERT_TRUE(b.effective.has_value());
  EXPECT_EQ(b.effective->Theme, "liquid");
  // The answer has no density, so this value is the default filled in while decoding.
  EXPECT_EQ(b.effective->Density, "comfortable");
  EXPECT_EQ(b.checked_at, now);
  const BrandingTimers t = Timers();
  EXPECT_EQ(t.next, now.Add(15min));
  EXPECT_EQ(t.retry, now.Add(60s));
  EXPECT_EQ(t.manualNext, now.Add(5s));

  // Not due: nothing fetched until 15 minutes have passed.
  clock_.Advance(14min);
  // After 14 minutes the 60 s retry gate has long passed, so only `next` holds the fetch back. One
  // minute later the time equals `next`, which already counts as due.
  agent_->maybeBranding(base::Context::Background());
  EXPECT_EQ(Fetches(), 1u);
  clock_.Advance(1min);
  agent_->maybeBranding(base::Context::Background());
  EXPECT_EQ(Fetches(), 2u);
}

TEST_F(BrandingTest, FailuresGiveTheirStatusWordAndAShortRetry) {
  struct Case {
    int status;
    std::string retry_after;
    std::string word;
  };
  // 500 and 409 have no word of their own and show the fallback.
  for (const Case& c : {Case{401, "", "unauthorized"}, Case{403, "", "not-eligible"},
                        Case{404, "", "not-supported"}, Case{428, "", "approval-required"},
                        Case{429, "", "rate-limited"}, Case{500, "", "unavailable"},
                        Case{409, "", "unavailable"}}) {
    {
      // The reset clears the word and gates of the case before, so the word found below belongs to
      // this case. The block frees `mu` before Refresh, which locks it.
      std::lock_guard lock(agent_->mu);
      agent_->resetBrandingLocked();
    }
    Answer({.status = c.status, .body = R"({"detail":"no"})", .retry_after = c.retry_after});
    const base::Time now = clock_.Now();
    Refresh(false);
    const BrandingStatus b = Branding();
    EXPECT_EQ(b.status, c.word) << c.status;
    EXPECT_FALSE(b.effective.has_value());
    EXPECT_EQ(b.checked_at, now);
    EXPECT_EQ(Timers().next, now.Add(5min)) << c.status;
    EXPECT_EQ(Timers().retry, now.Add(60s)) << c.status;
    clock_.Advance(1h);
  }
  // A refused key here changes only the branding status.
  EXPECT_FALSE(agent_->credentialSuspended());
  // A 428 starts the wait for approval.
  std::lock_guard lock(agent_->mu);
  EXPECT_FALSE(AgentTestAccess::state(*agent_).approval_pending_since.IsZero());
}

TEST_F(BrandingTest, NotSupportedIsTriedAgainFiveMinutesLater) {
  Answer({.status = 404, .body = "{}"});
  Refresh(false);
  EXPECT_EQ(Branding().status, "not-supported");
  // One second short of the failure interval, with the 60 s retry gate already open, `next` alone
  // stops the fetch.
  clock_.Advance(4min + 59s);
  Refresh(false);
  EXPECT_EQ(Fetches(), 1u);
  clock_.Advance(1s);
  Refresh(false);
  EXPECT_EQ(Fetches(), 2u);
}

TEST_F(BrandingTest, RetryAfterMovesBothGatesEvenWhenTheOutboxClearsTheNextFetch) {
  // 120 s is above both the 60 s and the 5 s gate, so it replaces each of them.
  Answer({.status = 429, .body = "{}", .retry_after = "120"});
  const base::Time now = clock_.Now();
  Refresh(false);
  EXPECT_EQ(Timers().retry, now.Add(120s));
  EXPECT_EQ(Timers().manualNext, now.Add(120s));

  // A report accepted by the platform makes branding due; the retry gate still holds.
  Configure([&](config::Config&) {});
  agent_->reporting.pause = base::Duration();
  platform_.Answer("POST", "/api/v1/checkins", {.body = "{}"});
  agent_->queueReportWithEvidence("checkins", R"({"renewal_id":"r1"})");
  agent_->flush(base::Context::Background(), agent_->Config());
  ASSERT_EQ(platform_.Requests("POST", "/api/v1/checkins").size(), 1u);
  // The accepted check-in has cleared `next`, so from here on only `retry` can stop a periodic
  // refresh.
  EXPECT_TRUE(Timers().next.IsZero());

  // With 119 of 120 s gone the periodic call does nothing, and the manual one returns the second
  // that is left.
  clock_.Advance(119s);
  Refresh(false);
  EXPECT_EQ(Fetches(), 1u);
  EXPECT_EQ(Refresh(true), 1s) << "the manual gate is closed too";
  EXPECT_EQ(Fetches(), 1u);
  clock_.Advance(1s);
  Answer({.body = std::string(kBranding)});
  Refresh(false);
  EXPECT_EQ(Fetches(), 2u);
  EXPECT_EQ(Branding().status, "current");
}

TEST_F(BrandingTest, RefusedKeyIsUnauthorizedWithoutARequest) {
  Configure([&](config::Config&) {});
  {
    std::lock_guard lock(agent_->mu);
    // The key is refused on another route, the heartbeat, which suspends it; the refresh then ends
    // before any request.
    agent_->recordCredentialRejectionLocked(401, "agents/heartbeat");
  }
  const base::Time now = clock_.Now();
  Refresh(false);
  EXPECT_EQ(Fetches(), 0u);
  EXPECT_EQ(Branding().status, "unauthorized");
  EXPECT_EQ(Timers().next, now.Add(5min));
  // A suspended key sets only `next`. An untouched `retry` shows that the path after a fetch was
  // not taken.
  EXPECT_TRUE(Timers().retry.IsZero());
}

TEST_F(BrandingTest, MissingKeyIsDisconnectedAndMakesTheHeartbeatDue) {
  Refresh(false);
  ASSERT_EQ(Branding().status, "current");
  ASSERT_TRUE(agent_->Secrets->Remove("cloud:" + platform_.Origin()));
  {
    std::lock_guard lock(agent_->mu);
    // Put an hour ahead so that the zero found at the end can only come from the disconnect.
    agent_->approval.heartbeatNext = clock_.Now().Add(1h);
  }
  // Past the 15-minute gate, since a refresh that is not due returns before it looks for the key.
  clock_.Advance(20min);
  Refresh(false);
  EXPECT_EQ(Fetches(), 1u);
  const BrandingStatus b = Branding();
  EXPECT_EQ(b.status, "disconnected");
  EXPECT_FALSE(b.effective.has_value());
  const BrandingTimers t = Timers();
  // With all three gates cleared, a key that comes back can be used for a fetch at once.
  EXPECT_TRUE(t.next.IsZero() && t.retry.IsZero() && t.manualNext.IsZero());
  // Locked only after Branding() and Timers(), which take `mu` themselves.
  std::lock_guard lock(agent_->mu);
  EXPECT_TRUE(agent_->approval.heartbeatNext.IsZero());
}

TEST_F(BrandingTest, CommandAnswersTheStatusAndTheManualGate) {
  Configure([&](config::Config& c) { c.tenant_branding_override = true; });
  ipc::Response first = Send("branding.refresh");
  ASSERT_TRUE(first.ok) << first.message;
  // The full text pins the order of the fields and shows that a refresh that ran has no
  // retry_after_seconds.
  EXPECT_EQ(DataText(first),
            R"({"branding":{"effective":{"tenant_id":"7a3c1e52-4f0b-4d8e-9a61-2b5d0c8e4f17",)"
            R"("theme":"liquid","custom_colors":null,"density":"comfortable"},"status":"current",)"
            R"("checked_at":"2026-03-02T10:00:00Z","override":true}})");

  // 2 s into the 5 s gate leaves 3 s. The command still succeeds and shows the stored theme
  // without a fetch.
  clock_.Advance(2s);
  ipc::Response second = Send("branding.refresh", "null");
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(Fetches(), 1u);
  EXPECT_NE(DataText(second).find(R"("retry_after_seconds":3)"), std::string::npos)
      << DataText(second);

  // A fraction of a second left still counts as a whole one.
  clock_.Advance(2500ms);
  EXPECT_NE(DataText(Send("branding.refresh", "{}")).find(R"("retry_after_seconds":1)"),
            std::string::npos);
  // 2 s, 2.5 s and 0.5 s add up to the full 5 s, so this call fetches and reports no wait.
  clock_.Advance(500ms);
  ipc::Response third = Send("branding.refresh", "{}");
  EXPECT_EQ(Fetches(), 2u);
  EXPECT_EQ(DataText(third).find("retry_after_seconds"), std::string::npos);
}

TEST_F(BrandingTest, CommandPayloadMustBeEmpty) {
  // An unknown field, two values that are not objects, and broken JSON.
  for (std::string_view payload : {R"({"force":true})", "[]", "1", "{"}) {
    ipc::Response answer = Send("branding.refresh", payload);
    EXPECT_FALSE(answer.ok) << payload;
    EXPECT_EQ(answer.code, "invalid") << payload;
  }
  // The payload is refused before the refresh starts.
  EXPECT_EQ(Fetches(), 0u);
}

TEST_F(BrandingTest, CommandIsBusyWhileWorkRuns) {
  // Plays the part of a long job; the command must answer at once and not wait for the lock.
  std::unique_lock held(agent_->work);
  ipc::Response answer = Send("branding.refresh");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.code, "busy");
  EXPECT_EQ(answer.message, "The agent is busy. Try refreshing the platform theme again shortly.");
}

}  // namespace
}  // namespace corvane::agent
