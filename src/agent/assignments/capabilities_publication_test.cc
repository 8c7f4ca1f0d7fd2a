/*
 * Drives polls against a fake platform that answers the capability report or the assignment list
 * with chosen failures, then checks the cache, the events and the log. Time moves only when a test
 * sets the clock, so retry instants can be checked exactly and reached without waiting. Queued
 * answers are used up first, after which the routes answer normally; several tests rely on this to
 * end with a successful poll. The last test calls capabilities() directly to check when the cached
 * report is rebuilt.
 */
#include "agent/assignments/capabilities_publication.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/assignments/poll_test_util.h"

namespace corvane::agent::testing {
namespace {

using corvane::testing::FakeAnswer;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Both constants are plain seconds, the unit ExpectWithin takes, unlike the durations of base.
constexpr int64_t kMinute = 60;
constexpr int64_t kHour = 3600;

class PublicationTest : public PollFixture {
 protected:
  // Whether `t` lies in [now + low, now + high] (seconds).
  static void ExpectWithin(base::Time t, base::Time now, int64_t low, int64_t high) {
    // Both bounds are inclusive, so equal bounds demand that exact instant.
    EXPECT_FALSE(t.Before(now.Add(std::chrono::seconds(low)))) << t.Format();
    EXPECT_FALSE(t.After(now.Add(std::chrono::seconds(high)))) << t.Format();
  }
  std::optional<CredentialRejection> Rejection() {
    std::lock_guard lock(agent_->mu);
    return agent_->stateLocked().credential_rejected;
  }
  size_t EventsOf(std::string_view type) {
    size_t n = 0;
    // The trailing space makes the whole type match, since Events() puts a space between type and
    // resource.
    for (const std::string& e : Events()) n += e.starts_with(std::string(type) + " ") ? 1 : 0;
    return n;
  }
  // A change of the configuration that changes the report.
  void ChangeReport() {
    // The policy changes the report's content, and the higher revision makes capabilities() build
    // it again; without the increment the cached report would be reused.
    Configure([&](config::Config& c) {
      c.dashboard_assignments = config::DashboardAssignmentPolicy{
          .auto_apply = true, .organization_id = kOrg, .api_base = c.api_base};
      c.revision++;
    });
  }
};

// One poll whose report is answered with `answer`: what it records and whether the list is asked.
TEST_F(PublicationTest, RefusedReports) {
  // A row uses one pair of ranges: the retry range when the list is still asked, the poll range
  // when the report's failure ends the poll.
  struct Case {
    const char* what;
    FakeAnswer answer;
    bool list_requested;
    std::string status;     // of the store afterwards
    std::string detail;     // of the store afterwards
    int64_t retry_low = 0;  // capabilities_retry_at in [now + low, now + high] when the poll goes on
    int64_t retry_high = 0;
    int64_t poll_low = 0;  // next_poll in [now + low, now + high] when the poll ended
    int64_t poll_high = 0;
  };
  // The Retry-After rows exceed the one-hour cap on purpose: 7200 s must give exactly 2 h and
  // 10800 s exactly 3 h. The plain 4xx refusals wait exactly 6 h, while 408 backs off like a
  // server error.
  const Case cases[] = {
      {"server error", {.status = 500}, true, "available", "", kMinute, kHour},
      {"refused", {.status = 422}, true, "available", "", 6 * kHour, 6 * kHour},
      {"bad request", {.status = 400}, true, "available", "", 6 * kHour, 6 * kHour},
      {"request timeout", {.status = 408}, true, "available", "", kMinute, kHour},
      {"too many requests", {.status = 429, .retry_after = "7200"}, true, "available", "",
       2 * kHour, 2 * kHour},
      {"retry-after beyond the cap", {.status = 503, .retry_after = "10800"}, true, "available", "",
       3 * kHour, 3 * kHour},
      {"not offered", {.status = 404}, false, "unsupported",
       "this Corvane platform does not offer dashboard-assigned workflows", 0, 0, 6 * kHour,
       6 * kHour},
      {"method not allowed", {.status = 405}, false, "unsupported",
       "this Corvane platform does not offer dashboard-assigned workflows", 0, 0, 6 * kHour,
       6 * kHour},
      {"not implemented", {.status = 501}, false, "unsupported",
       "this Corvane platform does not offer dashboard-assigned workflows", 0, 0, 6 * kHour,
       6 * kHour},
      {"approval pending", {.status = 428}, false, "pending",
       "Waiting for administrator approval in the Corvane dashboard (Corvane HTTP 428)", 0, 0,
       15 * kMinute, 15 * kMinute},
      {"key rejected", {.status = 401}, false, "error",
       "the dashboard assignment list could not be read: Corvane HTTP 401", 0, 0, kMinute,
       5 * kMinute},
      {"key forbidden", {.status = 403}, false, "error",
       "the dashboard assignment list could not be read: Corvane HTTP 403", 0, 0, kMinute,
       5 * kMinute},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new agent per row keeps the attempts, status and credential rejection of one row out of
    // the next.
    FreshAgent();
    // Three copies give the same answer to a request repeated within one poll. Clear() at the end
    // of the row drops those left over.
    capabilities_.Queue(c.answer);
    capabilities_.Queue(c.answer);
    capabilities_.Queue(c.answer);
    const size_t lists_before = ListRequests();
    const base::Time now = clock_.Now();
    Poll();
    // Compared as a difference, because earlier rows have asked for the list too.
    EXPECT_EQ(ListRequests() - lists_before, c.list_requested ? 1u : 0u);
    const assignmentsCache cache = Cache();
    EXPECT_EQ(cache.status, c.status);
    EXPECT_EQ(cache.detail, c.detail);
    EXPECT_EQ(cache.capabilities_acknowledged, "");
    if (c.list_requested) {
      EXPECT_EQ(cache.capabilities_attempts, 1);
      EXPECT_EQ(cache.capabilities_failed, agent_->dashboardAssignments.capabilitiesDigest);
      EXPECT_THAT(cache.capabilities_error, HasSubstr("Corvane HTTP"));
      ExpectWithin(cache.capabilities_retry_at, now, c.retry_low, c.retry_high);
    } else {
      // A failure that ends the poll is not held against the report: no digest is marked as
      // failed, and only next_poll delays the next try.
      EXPECT_EQ(cache.capabilities_failed, "");
      ExpectWithin(cache.next_poll, now, c.poll_low, c.poll_high);
    }
    const auto rejection = Rejection();
    const bool rejected = c.answer.status == 401 || c.answer.status == 403;
    ASSERT_EQ(rejection.has_value(), rejected);
    if (rejected) {
      // The rejection names the capability route although the detail text speaks of the list,
      // because assignmentsFailure uses one text for both routes.
      EXPECT_EQ(rejection->route, "agents/capabilities");
      EXPECT_EQ(rejection->status, c.answer.status);
    }
    capabilities_.Clear();
  }
}

// Each round fails the same report once more and then moves the clock to its retry instant. The
// attempts must rise 1, 2, 3 while the warning appears only in the first round, because the digest
// stays the same.
TEST_F(PublicationTest, SameReportFailingRepeatedlyWarnsOnceAndBacksOff) {
  for (int attempt = 1; attempt <= 3; attempt++) {
    SCOPED_TRACE(attempt);
    for (int i = 0; i < 3; i++) capabilities_.Queue({.status = 500});
    const base::Time now = clock_.Now();
    Poll();
    const assignmentsCache cache = Cache();
    EXPECT_EQ(cache.capabilities_attempts, attempt);
    ExpectWithin(cache.capabilities_retry_at, now, kMinute, kHour);
    // Not retried before its instant, even when the poll runs.
    clock_.Set(cache.capabilities_retry_at.Add(-base::kSecond));
    // One second before the retry instant the report is not yet due, so this poll must leave the
    // request count unchanged.
    const size_t sent = CapabilityRequests();
    Poll();
    EXPECT_EQ(CapabilityRequests(), sent);
    clock_.Set(cache.capabilities_retry_at);
  }
  EXPECT_THAT(log_->With("The dashboard assignment capabilities report was not accepted; "
                         "assignments are still fetched and the report is retried later"),
              SizeIs(1));
  // The retry instant has come: the report is sent and acknowledged.
  Poll();
  const assignmentsCache cache = Cache();
  EXPECT_EQ(cache.capabilities_acknowledged, agent_->dashboardAssignments.capabilitiesDigest);
  // The acknowledgement clears the failure record, so a later failure would start counting at 1.
  EXPECT_EQ(cache.capabilities_attempts, 0);
  EXPECT_EQ(cache.capabilities_failed, "");
}

TEST_F(PublicationTest, RefusedReportWaitsUnlessTheConfigurationChangesIt) {
  capabilities_.Queue({.status = 422});
  Poll();
  const std::string refused = Cache().capabilities_failed;
  // One hour lies well inside the six-hour wait after a 422, so the next poll must not send the
  // report again.
  clock_.Advance(std::chrono::hours(1));
  Poll();
  EXPECT_EQ(CapabilityRequests(), 1u);

  // The new digest differs from the failed one, which makes the report due at once, with five
  // hours of the old wait still to run.
  ChangeReport();
  Poll();
  EXPECT_EQ(CapabilityRequests(), 2u);
  const assignmentsCache cache = Cache();
  EXPECT_NE(cache.capabilities_acknowledged, refused);
  EXPECT_EQ(cache.capabilities_acknowledged, agent_->dashboardAssignments.capabilitiesDigest);
  // Ties the acknowledged digest to the body the platform received last, not just to the agent's
  // own memory.
  EXPECT_EQ(capabilities_.Bodies().back().digest, cache.capabilities_acknowledged);
}

// Covers both places where a pending approval can show up. Two polls in a row meet it, yet there
// must be one event and one log line; the third poll finds the queue empty and succeeds.
TEST_F(PublicationTest, ApprovalPendingIsAnnouncedOnce) {
  for (const bool on_report : {false, true}) {
    SCOPED_TRACE(on_report ? "capability report" : "list");
    FreshAgent();
    list_.Clear();
    capabilities_.Clear();
    for (int i = 0; i < 2; i++) {
      if (on_report) {
        capabilities_.Queue({.status = 428});
      } else {
        list_.Queue({.status = 428});
      }
    }
    const size_t lists = ListRequests();
    // The log spans both passes, so its lines are counted relative to this point. Events belong to
    // the fresh agent and can be compared with 1 directly.
    const size_t infos = log_->With("Dashboard-assigned workflows are unavailable until an "
                                    "administrator approves this agent")
                             .size();
    Poll();
    // Moves to the end of the approval wait, so that the second poll is due.
    clock_.Set(Cache().next_poll);
    Poll();
    EXPECT_EQ(Cache().status, "pending");
    // A 428 on the report ends the poll before the list is asked, hence 0 requests; on the list
    // route each of the two polls makes one.
    EXPECT_EQ(ListRequests() - lists, on_report ? 0u : 2u);
    EXPECT_EQ(EventsOf("approval-pending"), 1u);
    EXPECT_THAT(Events(), Contains(HasSubstr(on_report ? "agents/capabilities"
                                                       : "agents/workflow-assignments")));
    EXPECT_EQ(log_->With("Dashboard-assigned workflows are unavailable until an administrator "
                         "approves this agent")
                  .size(),
              infos + 1);
    // The next successful answer ends the wait.
    clock_.Set(Cache().next_poll);
    Poll();
    EXPECT_EQ(Cache().status, "available");
    EXPECT_EQ(EventsOf("approval-granted"), 1u);
  }
}

TEST_F(PublicationTest, ListTransportFailuresRetryWithinFiveMinutes) {
  for (int i = 1; i <= 5; i++) {
    SCOPED_TRACE(i);
    // Closing the connection before any body byte makes this a transport failure without an HTTP
    // answer. Three are queued so that a repeated request within the poll fails as well.
    for (int a = 0; a < 3; a++) list_.Queue({.body = "{}", .close_after = 0});
    const base::Time now = clock_.Now();
    Poll();
    const assignmentsCache cache = Cache();
    EXPECT_EQ(cache.status, "error");
    EXPECT_EQ(cache.attempts, i);
    // The cap must hold however far attempts has risen, here up to 5.
    ExpectWithin(cache.next_poll, now, kMinute, 5 * kMinute);
    clock_.Set(cache.next_poll);
  }
  // Only the change of status to error is logged; the four later failures find it already set.
  EXPECT_THAT(log_->With("Dashboard assignments could not be fetched; retrying later"), SizeIs(1));
  // Without a 401 or 403 answer, nothing is recorded against the stored key.
  EXPECT_FALSE(Rejection().has_value());
}

TEST_F(PublicationTest, CachedReportIsRebuiltOnlyForANewRevisionOrWhenDropped) {
  const config::Config config = agent_->Config();
  const base::Context ctx = base::Context::Background();
  const assignments::Capabilities first = capabilities(*agent_, ctx, config);
  // The address identifies the cached object: if it is unchanged after the second call, the report
  // was not rebuilt.
  const void* cached = agent_->dashboardAssignments.capabilities.get();
  capabilities(*agent_, ctx, config);
  EXPECT_EQ(agent_->dashboardAssignments.capabilities.get(), cached);
  {
    std::lock_guard lock(agent_->mu);
    agent_->neighbours.assignments->forgetCapabilitiesLocked(*agent_);
  }
  capabilities(*agent_, ctx, config);
  // Checks only that a report is cached again. Comparing addresses would prove nothing, since a
  // new object may be placed where the freed one was.
  EXPECT_NE(agent_->dashboardAssignments.capabilities.get(), nullptr);
  config::Config next = config;
  next.revision++;
  capabilities(*agent_, ctx, next);
  EXPECT_EQ(agent_->dashboardAssignments.capabilitiesRevision, next.revision);
  // The two reports come from different revisions with otherwise equal configuration, so equal
  // digests show that a new revision alone does not cause another publication.
  EXPECT_EQ(assignments::Digest(first), assignments::Digest(capabilities(*agent_, ctx, next)));
}

}  // namespace
}  // namespace corvane::agent::testing
