/*
 * Exercises the operator check, the automatic refresh, a renewal pass and the status columns
 * against a fake issuance engine and a test clock. A test queues the engine's next results, calls
 * the agent, and then compares replies, events, log entries and the list of refresh requests. The
 * expected texts are written out in full, and their dates follow from the fixture's start time of
 * 2026-03-02 10:00 UTC, so moving that clock changes many of them.
 */
#include "agent/renewal/renewal_info.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "agent/core/agent_test_access.h"
#include "agent/renewal/renewal_plan.h"
#include "agent/renewal/renewal_test_util.h"

namespace corvane::agent {
namespace {

using testing::Cert;
using testing::ConfigWith;
using testing::IssuedState;
using testing::WindowFor;
using namespace std::chrono_literals;

ipc::Request CheckRequest(std::string_view payload) {
  ipc::Request r;
  r.version = 1;
  r.command = "acme.check-ari";
  r.payload = base::SecretBuffer(payload);
  return r;
}

class RenewalInfoTest : public testing::RenewalFixture {
 protected:
  void SetUp() override {
    // The base set-up has to run first, since the lines below already use its clock and its fake
    // engine.
    RenewalFixture::SetUp();
    config::Certificate web = Cert("web");
    web.friendly_name = "Web";
    cfg = ConfigWith({web});
    // Thirty days before the start is 2026-01-31 10:00 UTC. The lifetime summary tested below
    // expects renewal on 2026-04-01 10:00, sixty days after that instant.
    state = IssuedState("web", Now().Add(-24h * 30));
    // The operator check loads its state from the engine and not from the test, so the fake needs
    // a copy; changing `state` later does not change this one.
    issuance_->states["web"] = state;
  }
  ipc::Response Check(std::string_view payload = R"({"id":"web"})") {
    return agent_->checkRenewalInfoNow(base::Context::Background(), CheckRequest(payload), cfg);
  }
  // A successful check answering `info` for the state.
  void Answer(acmeengine::RenewalInfo info, bool window_changed = true) {
    acmeengine::State next = state;
    // The reply takes `next_renewal` from the returned state and not from the record, so the two
    // must agree here. A record without an instant keeps the lifetime date.
    if (auto at = acmeengine::RenewalAt(info, next)) next.NextRenewal = *at;
    // The two flags say that the check took place and whether the window moved; the second decides
    // which event the agent records.
    issuance_->answers.push_back({{next, info, true, window_changed}, base::Ok()});
  }

  config::Config cfg;
  acmeengine::State state;
};

// What a table case may change before the check.
struct Env {
  // These pointers borrow from the fixture and are good for one case only, because each case sets
  // the fixture up again.
  testing::FakeIssuance* issuance;
  config::Config* cfg;
  acmeengine::State* state;
};

// The cases follow the steps of checkRenewalInfoNow from parsing to the engine's result, and each
// one passes the steps before its own. The refusal for held `work` has a separate test.
TEST_F(RenewalInfoTest, RefusalsInStepOrder) {
  struct Case {
    std::string name;
    std::string payload;
    std::function<void(Env&)> setup;
    std::string code;
    // Left empty where only the code is compared, as for the two payload errors.
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty payload", "", nullptr, "invalid", ""},
      {"unknown key", R"({"id":"web","x":1})", nullptr, "invalid", ""},
      {"not configured", R"({"id":"WEB"})", nullptr, "not-found",
       "select a configured certificate"},
      {"unreadable", R"({"id":"web"})", [](auto& t) { t.issuance->unreadable.insert("web"); },
       "storage", "certificate state unreadable"},
      {"private CA", R"({"id":"web"})",
       [](auto& t) { t.cfg->certificates[0].issuer = "private-ca"; }, "unsupported",
       "Web is issued by a Corvane Private CA, which has no ACME renewal information; it renews "
       "between one half and two thirds of its validity"},
      {"HTTP-01", R"({"id":"web"})",
       [](auto& t) { t.cfg->certificates[0].challenge = testing::ChallengeOf("http-01"); },
       "unsupported",
       "HTTP-01 is no longer supported (removed in Agent 1.5.0); delegate DNS-01 for these names "
       "and remove the challenge setting"},
      {"plain HTTP directory", R"({"id":"web"})",
       [](auto& t) { t.cfg->accounts[0].directory = "http://acme.example/directory"; },
       "unsupported", "the ACME account of Web is not configured with an HTTPS directory"},
      {"not issued", R"({"id":"web"})",
       [](auto& t) { t.issuance->states["web"] = testing::StateIn("web", "validating"); },
       "unsupported",
       "Web has no issued certificate yet; the certificate authority's renewal window is checked "
       "once it is issued"},
      {"engine busy", R"({"id":"web"})",
       [](auto& t) {
         // The empty result has no state ID and stands for an engine that refused before producing
         // one.
         t.issuance->answers.push_back({{}, base::Fail(acmeengine::ErrEngineBusy)});
       },
       "busy",
       "the certificate engine is busy (an issuance or renewal is running); check the renewal "
       "window again when it finishes"},
      {"not applicable", R"({"id":"web"})",
       [](auto& t) {
         // The stored state is still issued while this result is only configured. The expected
         // text therefore shows that the newer state explains the refusal.
         t.issuance->answers.push_back(
             {{testing::StateIn("web", "configured"), std::nullopt, false, false},
              base::Fail(acmeengine::ErrRenewalInfoNotApplicable)});
       },
       "unsupported",
       "Web has no issued certificate yet; the certificate authority's renewal window is checked "
       "once it is issued"},
      {"checked recently", R"({"id":"web"})",
       [](auto& t) {
         t.issuance->answers.push_back({{}, base::Fail(acmeengine::ErrRenewalInfoCheckedRecently)});
       },
       "busy",
       "the renewal window of Web was checked less than a minute ago; try again in a minute"},
      {"other error", R"({"id":"web"})",
       [](auto& t) {
         // An error that is none of the engine's known ones gets the general answer, and its own
         // text is not passed on to the operator.
         t.issuance->answers.push_back({{}, base::Fail("directory unreachable")});
       },
       "renewal-info",
       "the renewal window of Web could not be checked; the current schedule stays in force"},
      {"renewed meanwhile", R"({"id":"web"})",
       [](auto& t) {
         // A good status with the checked flag false and no record leads to "conflict".
         t.issuance->answers.push_back({{*t.state, std::nullopt, false, false}, {}});
       },
       "conflict",
       "Web was renewed or reset while the certificate authority was asked; check again"},
  };
  for (const auto& tc : cases) {
    // GoogleTest has already called SetUp once, so each case tears that down before it builds its
    // own. The edits to `cfg` and `state` are overwritten this way, and the final TearDown matches
    // the last SetUp.
    TearDown();
    NextDir();
    SetUp();
    Env env{issuance_, &cfg, &state};
    if (tc.setup) tc.setup(env);
    ipc::Response r = Check(tc.payload);
    EXPECT_FALSE(r.ok) << tc.name;
    EXPECT_EQ(r.code, tc.code) << tc.name;
    if (!tc.message.empty()) {
      EXPECT_EQ(r.message, tc.message) << tc.name;
    }
    EXPECT_FALSE(r.data) << tc.name;
    // The try succeeds only if the refusal released `work`; the unlock gives it back before the
    // next tear-down.
    EXPECT_TRUE(agent_->work.try_lock()) << tc.name << ": work released";
    agent_->work.unlock();
  }
}

TEST_F(RenewalInfoTest, PrivateCAAnswersBeforeAnyLockAndHeldWorkAnswersBusy) {
  std::lock_guard work(agent_->work);
  cfg.certificates[0].issuer = "private-ca";
  EXPECT_EQ(Check().code, "unsupported");
  // With the issuer cleared the certificate passes the account step again, and the request gets as
  // far as the lock.
  cfg.certificates[0].issuer = "";
  ipc::Response r = Check();
  EXPECT_EQ(r.code, "busy");
  EXPECT_EQ(r.message,
            "wait for active work before checking the certificate authority's renewal window");
  // Neither refusal may reach the engine: the first ends at the account step, the second at the
  // lock.
  EXPECT_TRUE(issuance_->refreshes.empty());
}

TEST_F(RenewalInfoTest, FailedCheckAnswersWithTheRecordsErrorRecordsAndWakes) {
  acmeengine::RenewalInfo info = WindowFor(state, Now().Add(24h), Now().Add(48h), Now().Add(30h));
  // The queued status is still Ok, so the failure reaches the agent only through the record.
  info.LastError = "HTTP 503";
  info.NextCheckAt = Now().Add(6h);
  Answer(info, false);
  ipc::Response r = Check();
  EXPECT_EQ(r.code, "renewal-info");
  const std::string want =
      "Checking the renewal window of Web failed (HTTP 503); the current schedule stays in force "
      "and the next automatic check is at 2026-03-02 16:00 UTC.";
  EXPECT_EQ(r.message, want);
  auto events = Events("renewal-info-checked");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, want);
  // wake() returns false when a wake-up is already pending, which shows that the check had woken
  // the agent.
  EXPECT_FALSE(agent_->wake()) << "already woken";
  // The entry shows that the request was marked manual and went through the configured account.
  EXPECT_EQ(issuance_->refreshes, std::vector<std::string>{"manual web acct"});
}

TEST_F(RenewalInfoTest, SuccessfulCheckAnswersTheWindowAndWakes) {
  // The chosen instant lies inside the window and has a time of day, so the test can tell it from
  // both window ends.
  acmeengine::RenewalInfo info =
      WindowFor(state, base::Time::Date(2026, 3, 10), base::Time::Date(2026, 3, 12),
                base::Time::Date(2026, 3, 11, 14, 5, 0));
  info.CheckedAt = Now();
  info.NextCheckAt = Now().Add(6h);
  Answer(info);
  ipc::Response r = Check();
  ASSERT_TRUE(r.ok) << r.code << ": " << r.message;
  const std::string summary =
      "The certificate authority suggests renewing Web between 2026-03-10 00:00 UTC to "
      "2026-03-12 00:00 UTC; renewal is planned for 2026-03-11 14:05 UTC. Next check 2026-03-02 "
      "16:00 UTC.";
  EXPECT_EQ(r.data->Find("summary")->text(), summary);
  EXPECT_EQ(r.data->Find("renewal_basis")->text(), "ari");
  EXPECT_EQ(r.data->Find("certificate_id")->text(), "web");
  EXPECT_EQ(r.data->Find("next_renewal")->text(), "2026-03-11T14:05:00Z");
  EXPECT_EQ(r.data->Find("ari")->Find("selected_at")->text(), "2026-03-11T14:05:00Z");
  auto window = Events("renewal-window");
  ASSERT_EQ(window.size(), 1u);
  EXPECT_EQ(window[0].message,
            "The certificate authority suggested renewing Web between 2026-03-10 00:00 UTC to "
            "2026-03-12 00:00 UTC; renewal is planned for 2026-03-11 14:05 UTC.");
  // The window event takes the place of the general one, so a single check is not reported twice.
  EXPECT_TRUE(Events("renewal-info-checked").empty());
  EXPECT_FALSE(agent_->wake());
}

TEST_F(RenewalInfoTest, UrgentAndLifetimeSummaries) {
  // At 10:00 this gives a window from 08:00 to 12:00 with the instant at 09:00. The instant has
  // passed, as the urgent summary requires.
  acmeengine::RenewalInfo urgent =
      WindowFor(state, Now().Add(-2h), Now().Add(2h), Now().Add(-1h), /*urgent=*/true);
  urgent.NextCheckAt = Now().Add(1h);
  Answer(urgent);
  ipc::Response r = Check();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.data->Find("summary")->text(),
            "The certificate authority asked for early renewal of Web (window 2026-03-02 08:00 UTC "
            "to 2026-03-02 12:00 UTC); it is renewed on the next pass, outside the allowed renewal "
            "windows if necessary.");
  auto events = Events("renewal-window-urgent");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].message.find("it is renewed on the next pass, outside"), std::string::npos);

  // The record has no window, so no renewal instant follows from it and the answer falls back to
  // the lifetime schedule.
  acmeengine::RenewalInfo none;
  none.Fingerprint = state.Facts->SHA256;
  none.CheckedAt = Now();
  none.NextCheckAt = Now().Add(24h);
  Answer(none, false);
  r = Check();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.data->Find("renewal_basis")->text(), "lifetime");
  EXPECT_EQ(r.data->Find("summary")->text(),
            "The certificate authority of Web does not offer ACME renewal information; it renews "
            "on the lifetime schedule, planned for 2026-04-01 10:00 UTC. Next check 2026-03-03 "
            "10:00 UTC.");
  // The window did not move, so the general event is recorded, with the summary as its text.
  events = Events("renewal-info-checked");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message,
            "Renewal window checked on request: " + r.data->Find("summary")->text());
}

TEST_F(RenewalInfoTest, AutomaticRefreshOnlyWhenDueAndFailuresKeepTheState) {
  // A record whose next check lies ahead: no request, no log line.
  acmeengine::RenewalInfo info = WindowFor(state, Now().Add(24h), Now().Add(48h), Now().Add(30h));
  info.NextCheckAt = Now().Add(1h);
  issuance_->infos["web"] = info;
  RefreshedRenewalInfo out =
      agent_->refreshRenewalInfo(base::Context::Background(), cfg, cfg.certificates[0], state);
  EXPECT_TRUE(issuance_->refreshes.empty());
  EXPECT_TRUE(out.info_read);
  EXPECT_EQ(out.info, info);
  EXPECT_TRUE(log_->Entries().empty());

  // The clock now stands exactly at the record's next check, which already counts as due.
  clock_.Advance(1h);
  issuance_->answers.push_back({{}, base::Fail(acmeengine::ErrEngineBusy)});
  out = agent_->refreshRenewalInfo(base::Context::Background(), cfg, cfg.certificates[0], state);
  EXPECT_EQ(out.state, state);
  EXPECT_EQ(log_->With("Renewal information check deferred: the certificate engine is busy").size(),
            1u);
  // The refused attempt left the stored record as it was, so the check is still due and this call
  // asks again.
  issuance_->answers.push_back({{}, base::Fail("timeout")});
  out = agent_->refreshRenewalInfo(base::Context::Background(), cfg, cfg.certificates[0], state);
  EXPECT_EQ(out.state, state);
  auto warned =
      log_->With("Renewal information could not be checked; the current schedule stays in force");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].attrs["error"], "timeout");

  // A disabled certificate is never checked automatically.
  cfg.certificates[0].enabled = false;
  agent_->refreshRenewalInfo(base::Context::Background(), cfg, cfg.certificates[0], state);
  // The two requests are the busy one and the timed-out one; neither the early call nor the
  // disabled certificate added another.
  EXPECT_EQ(issuance_->refreshes.size(), 2u);
}

TEST_F(RenewalInfoTest, UrgentWindowOnAPassRecordsTheEventAndRenews) {
  acmeengine::RenewalInfo urgent =
      WindowFor(state, Now().Add(-2h), Now().Add(2h), Now().Add(-1h), /*urgent=*/true);
  urgent.NextCheckAt = Now().Add(1h);
  Answer(urgent);
  // The start date is a Monday, so this Saturday evening window is closed and only an urgent
  // record lets the renewal through.
  cfg.renewal_windows = {{"saturday", "22:00", "23:00"}};
  // With this generation already delivered, no installation is due, and the renewal is the only
  // command the pass should issue.
  AgentTestAccess::state(*agent_).deliveries["web"] = testing::DeliveryOf(
      state.Generation, deliveryTargetHash(cfg, cfg.certificates[0]), "delivered");
  std::vector<std::string> ops;
  // The callback takes the place of the agent's certificate step: it notes each command and
  // reports success without renewing anything.
  agent_->evaluateRenewals(base::Context::Background(), cfg,
                           [&](Agent&, const base::Context&, std::string_view id,
                               std::string_view command, bool, const config::Config&) {
                             ops.push_back(std::string(command) + " " + std::string(id));
                             return base::Ok();
                           });
  EXPECT_EQ(ops, std::vector<std::string>{"acme.renew web"});
  auto events = Events("renewal-window-urgent");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message,
            "The certificate authority asked for early renewal of Web (ACME renewal information, "
            "window 2026-03-02 08:00 UTC to 2026-03-02 12:00 UTC); it is renewed on this pass, "
            "outside the allowed renewal windows if necessary.");
  EXPECT_EQ(AgentTestAccess::state(*agent_).renewal_checks.at("web").decision, "ari-urgent");
  // The one read is made by refreshRenewalInfo; a second would mean that the pass ignored
  // `info_read`.
  EXPECT_EQ(issuance_->info_reads, 1) << "the refreshed record is used as it is";
}

TEST_F(RenewalInfoTest, StatusRow) {
  issuance_->infos["web"] = WindowFor(state, Now().Add(24h), Now().Add(48h), Now().Add(30h));
  // Opens and closes the object itself, since writeRenewalColumns only adds keys to it.
  const auto columns = [&](const acmeengine::State& s) {
    base::json::Writer row = base::json::Writer::Tree();
    row.BeginObject();
    agent_->writeRenewalColumns(cfg.certificates[0], s, row);
    row.EndObject();
    return row.TakeValue();
  };
  const base::json::Value row = columns(state);
  EXPECT_EQ(row.Find("renewal_basis")->text(), "ari");
  EXPECT_EQ(base::json::Write(*row.Find("ari")),
            base::json::Marshal(issuance_->infos["web"].Status()));

  // The fake still holds a record for this ID, so the empty row shows that the phase alone holds
  // the columns back.
  const base::json::Value pending = columns(testing::StateIn("web", "validating"));
  EXPECT_TRUE(pending.object().empty());
}

TEST(AriTimeTest, MinutesInUTC) {
  // With 59 seconds in the input, rounding to the nearest minute would give 14:06 and fail.
  EXPECT_EQ(ariTime(base::Time::Date(2026, 3, 1, 14, 5, 59)), "2026-03-01 14:05 UTC");
}

}  // namespace
}  // namespace corvane::agent
