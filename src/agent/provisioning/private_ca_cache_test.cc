/*
 * Drives probes against a fake platform with a test clock and checks the stored record, the view,
 * the file, the log and the events after each kind of answer. The probe tests cover the schedule,
 * the manual gate, refusals, approval and a changed or missing key. The cache tests cover what
 * survives a restart, which files are turned down and the size limit. Time moves only where a test
 * advances the clock, so expected times can be compared exactly or against the edges of a window.
 */
#include "agent/provisioning/private_ca_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/core/agent_test_access.h"
#include "agent/provisioning/private_ca_test_util.h"
#include "base/json/bind.h"

namespace corvane::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

using testing::kRetiringID;

// Both classes add nothing to the fixture; they only group the tests by name.
class PrivateCAProbeTest : public testing::PrivateCAFixture {};
class PrivateCACacheTest : public testing::PrivateCAFixture {};

TEST_F(PrivateCAProbeTest, AnAnswerIsCachedBoundAndSpreadAboutAnHourAhead) {
  Offer({&ca_});
  const base::Time t = clock_.Now();
  PrivateCAProbe probe = Probe();
  EXPECT_EQ(probe.wait, base::Duration{});
  EXPECT_EQ(probe.view.Status, "available");
  EXPECT_TRUE(probe.view.Available);
  EXPECT_EQ(probe.view.TrustHint, kPrivateCATrustHint);
  ASSERT_THAT(probe.view.CAs, SizeIs(1));
  EXPECT_EQ(probe.view.CAs[0].ID, ca_.options().id);
  EXPECT_EQ(probe.view.CAs[0].RootSubject, "Test Private Root");

  privateCACache cache = Cache();
  EXPECT_EQ(cache.APIBase, platform_.Origin());
  // Checks the length alone, as the owner string is derived from the key and the configuration.
  EXPECT_EQ(cache.Owner.size(), 64u);
  EXPECT_EQ(cache.CheckedAt, t);
  EXPECT_EQ(cache.Attempts, 0);
  // The hour is included and the end of the five-minute spread is not, so the test holds wherever
  // in the window the host lands.
  EXPECT_GE(cache.NextProbe, t.Add(base::kHour));
  EXPECT_LT(cache.NextProbe, t.Add(base::kHour + base::kMinute * 5));
  EXPECT_THAT(log_->With("Corvane Private CA issuance is available to this agent"), SizeIs(1));

  // Saved as read: the file holds the record in its documented key order.
  auto file = agent_->Files->Read(kPrivateCACacheFile, kMaxPrivateCACacheBytes);
  ASSERT_TRUE(file.has_value());
  EXPECT_THAT(*file, HasSubstr(R"({"api_base":")" + platform_.Origin() + R"(","owner":")"));
  // Detail is empty after a good answer and is left out, which is why checked_at follows status
  // directly.
  EXPECT_THAT(*file, HasSubstr(R"("status":"available","checked_at":")"));

  // Not due again before next_probe: the work-pass step sends nothing.
  maybeProbePrivateCA(*agent_, base::Context::Background(), agent_->Config());
  EXPECT_EQ(ListRequests(), 1u);
  // 65 minutes is the end of the spread, so the probe is due whatever time was picked inside it.
  clock_.Advance(base::kHour + base::kMinute * 5);
  maybeProbePrivateCA(*agent_, base::Context::Background(), agent_->Config());
  EXPECT_EQ(ListRequests(), 2u);
  // Unchanged status and count: logged once only.
  EXPECT_THAT(log_->With("Corvane Private CA issuance is available to this agent"), SizeIs(1));
}

TEST_F(PrivateCAProbeTest, AManualProbeWithinFiveSecondsOnlyReports) {
  Offer({&ca_});
  Probe();
  clock_.Advance(base::kSecond * 2);
  PrivateCAProbe again = Probe(true);
  // The gate opens 5 s after the answer and 2 s have gone, which leaves 3.
  EXPECT_EQ(again.wait, base::kSecond * 3);
  EXPECT_EQ(again.view.Status, "available");
  EXPECT_EQ(ListRequests(), 1u);
  // Lands exactly on the gate. A manual probe is held only while the clock is before it, so this
  // one must be sent.
  clock_.Advance(base::kSecond * 3);
  EXPECT_EQ(Probe(true).wait, base::Duration{});
  EXPECT_EQ(ListRequests(), 2u);
}

TEST_F(PrivateCAProbeTest, ARefusalWithRetryAfterKeepsTheAvailableOffer) {
  Offer({&ca_});
  Probe();
  clock_.Advance(base::kHour + base::kMinute * 10);
  const base::Time t = clock_.Now();
  // An HTTP error that is neither a wait for approval nor a refusal of the offer, so it takes the
  // failure branch and may keep the previous answer.
  platform_.Answer("GET", std::string(kListPath), {.status = 503, .retry_after = "120"});
  PrivateCAProbe failed = Probe();
  EXPECT_EQ(failed.view.Status, "available");
  EXPECT_THAT(failed.view.CAs, SizeIs(1));
  privateCACache cache = Cache();
  EXPECT_EQ(cache.Status, "available");
  EXPECT_THAT(cache.CAs, SizeIs(1));
  EXPECT_EQ(cache.Attempts, 1);
  EXPECT_EQ(cache.Detail, "the Private CA list could not be read: Corvane HTTP 503");
  // The attempt moves the check time although the list is the older one.
  EXPECT_EQ(cache.CheckedAt, t);
  // Two minutes is below the 5-minute floor of the back-off. The exact value shows that the
  // retry-after is not raised to that floor.
  EXPECT_EQ(cache.NextProbe, t.Add(base::kSecond * 120));
  // Kept status, same count: nothing logged for the failure.
  EXPECT_THAT(
      log_->With("Corvane Private CA availability could not be determined; retrying later"),
      IsEmpty());
  // The usable CAs stay usable.
  auto usable = privateCAAvailableCAs(*agent_, agent_->Config());
  ASSERT_TRUE(usable.has_value());
  EXPECT_THAT(*usable, SizeIs(1));

  const size_t sent = ListRequests();
  clock_.Advance(base::kSecond * 60);
  // A retry-after of 120 s is longer than the 5 s gate and replaces it, so 60 s later a manual
  // probe still has 60 s to wait and sends nothing.
  EXPECT_EQ(Probe(true).wait, base::kSecond * 60);
  EXPECT_EQ(ListRequests(), sent);
}

TEST_F(PrivateCAProbeTest, AFirstFailureOnAnEmptyCacheIsAnError) {
  // An answer whose body cannot be parsed counts as a failed read. With no earlier answer to keep,
  // the status becomes "error".
  platform_.Answer("GET", std::string(kListPath), {.body = "{not json"});
  const base::Time t = clock_.Now();
  PrivateCAProbe probe = Probe();
  EXPECT_EQ(probe.view.Status, "error");
  EXPECT_FALSE(probe.view.Available);
  EXPECT_THAT(probe.view.CAs, IsEmpty());
  privateCACache cache = Cache();
  EXPECT_EQ(cache.Attempts, 1);
  EXPECT_THAT(cache.Detail, HasSubstr("the Private CA list could not be read: "));
  // Both ends are allowed, since the back-off is limited to between 5 minutes and 1 hour and may
  // fall on either limit.
  EXPECT_GE(cache.NextProbe, t.Add(base::kMinute * 5));
  EXPECT_LE(cache.NextProbe, t.Add(base::kHour));
  auto warned =
      log_->With("Corvane Private CA availability could not be determined; retrying later");
  ASSERT_THAT(warned, SizeIs(1));
  EXPECT_EQ(warned[0].level, base::log::Level::kWarn);
  EXPECT_FALSE(privateCAAvailableCAs(*agent_, agent_->Config()).has_value());

  // A second failure counts on.
  clock_.Advance(base::kHour);
  Probe();
  // An "error" record is not kept but built anew, yet its count is carried over: 1 becomes 2.
  EXPECT_EQ(Cache().Attempts, 2);
}

TEST_F(PrivateCAProbeTest, RefusalsAreClassed) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string want_status;
    std::string want_detail;
    std::string want_log;
  } cases[] = {
      {"404", 404, "", "unsupported", "",
       "This Corvane platform does not offer Private CA issuance"},
      {"403 with detail", 403, R"({"detail":"Private CA is not in your plan"})", "forbidden",
       "Private CA is not in your plan", "Corvane Private CA issuance is not enabled for this agent"},
      {"403 without detail", 403, "", "forbidden", "",
       "Corvane Private CA issuance is not enabled for this agent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(agent_->mu);
      // Starts each case unbound. Otherwise the second 403 would meet a record of the same status
      // and count, and the probe would log nothing for it.
      agent_->resetPrivateCALocked();
    }
    platform_.Answer("GET", std::string(kListPath), {.status = c.status, .body = c.body});
    const base::Time t = clock_.Now();
    PrivateCAProbe probe = Probe();
    EXPECT_EQ(probe.view.Status, c.want_status);
    EXPECT_EQ(probe.view.Detail, c.want_detail);
    EXPECT_THAT(probe.view.CAs, IsEmpty());
    EXPECT_TRUE(probe.view.TrustHint.empty());
    privateCACache cache = Cache();
    // A refusal is an answer, not a failure: it adds no attempt and gets the regular hourly
    // schedule instead of the back-off.
    EXPECT_EQ(cache.Attempts, 0);
    EXPECT_GE(cache.NextProbe, t.Add(base::kHour));
    EXPECT_LT(cache.NextProbe, t.Add(base::kHour + base::kMinute * 5));
    EXPECT_THAT(log_->With(c.want_log), Not(IsEmpty()));
    clock_.Advance(base::kSecond * 10);
  }
}

TEST_F(PrivateCAProbeTest, ApprovalPendingThenGranted) {
  platform_.Answer("GET", std::string(kListPath), {.status = 428});
  const base::Time t = clock_.Now();
  PrivateCAProbe pending = Probe();
  EXPECT_EQ(pending.view.Status, "pending");
  EXPECT_EQ(pending.view.Detail,
            "Waiting for administrator approval in the Corvane dashboard (Corvane HTTP 428)");
  // A wait for approval is checked every 15 minutes, without the spread of the regular schedule,
  // so the time is exact.
  EXPECT_EQ(Cache().NextProbe, t.Add(base::kMinute * 15));
  {
    std::lock_guard lock(agent_->mu);
    EXPECT_EQ(agent_->stateLocked().approval_pending_since, t);
  }
  EXPECT_THAT(log_->With("Corvane Private CA availability is unknown until an administrator "
                         "approves this agent"),
              SizeIs(1));
  EXPECT_THAT(Events(),
              ElementsAre("approval-pending : Waiting for administrator approval in the Corvane "
                          "dashboard (Corvane HTTP 428 from private-cas/agent/all); Private CA, "
                          "Internal TLS Probe - Cloud, AD CS and CRL cloud checks resume after "
                          "approval"));

  // Before the 15 minutes the work-pass step waits.
  clock_.Advance(base::kMinute);
  maybeProbePrivateCA(*agent_, base::Context::Background(), agent_->Config());
  EXPECT_EQ(ListRequests(), 1u);

  Offer({&ca_});
  // Together with the minute above this is 16 minutes after the pending answer, past its next
  // probe.
  clock_.Advance(base::kMinute * 15);
  EXPECT_EQ(Probe().view.Status, "available");
  {
    std::lock_guard lock(agent_->mu);
    // The granted list itself ends the wait; no other route has to report the approval first.
    EXPECT_TRUE(agent_->stateLocked().approval_pending_since.IsZero());
  }
  EXPECT_THAT(Events(), SizeIs(2));
  EXPECT_EQ(Events().back(),
            "approval-granted : This agent was approved in the Corvane dashboard; cloud checks "
            "resume and the Private CA availability is being checked");
  // The probe's own approval did not clear the new record's next_probe.
  EXPECT_FALSE(Cache().NextProbe.IsZero());
}

TEST_F(PrivateCAProbeTest, AnApprovalNoticedElsewhereMakesTheProbeDue) {
  platform_.Answer("GET", std::string(kListPath), {.status = 428});
  Probe();
  ASSERT_FALSE(Cache().NextProbe.IsZero());
  {
    std::lock_guard lock(agent_->mu);
    // True because this answer ended a wait. The call needs `mu`, hence the block around it.
    EXPECT_TRUE(agent_->noteApprovedLocked("agents/heartbeat"));
  }
  EXPECT_TRUE(Cache().NextProbe.IsZero());
  Offer({&ca_});
  // The clock has not moved since the pending answer, so only the cleared next_probe can let this
  // request through.
  maybeProbePrivateCA(*agent_, base::Context::Background(), agent_->Config());
  EXPECT_EQ(ListRequests(), 2u);
  EXPECT_EQ(Cache().Status, "available");
}

TEST_F(PrivateCAProbeTest, AChangedKeyUnbindsTheViewWhileTheFileKeepsTheList) {
  Offer({&ca_});
  Probe();
  // The owner is derived from the key, so the stored record no longer matches although the API
  // base is the same.
  ChangeKey("crv_9999999999.otherKEYother");
  PrivateCAStatus view = View();
  EXPECT_EQ(view.Status, "unknown");
  EXPECT_FALSE(view.Available);
  EXPECT_THAT(view.CAs, IsEmpty());
  // An unbound view is a default one: the optional fields are missing and cas is an empty list,
  // not absent.
  EXPECT_EQ(base::json::Marshal(view), R"({"status":"unknown","available":false,"cas":[]})");
  auto file = agent_->Files->Read(kPrivateCACacheFile, kMaxPrivateCACacheBytes);
  ASSERT_TRUE(file.has_value());
  EXPECT_THAT(*file, HasSubstr(ca_.options().id));
  EXPECT_FALSE(privateCAAvailableCAs(*agent_, agent_->Config()).has_value());
  // The unbound cache is due at once.
  maybeProbePrivateCA(*agent_, base::Context::Background(), agent_->Config());
  EXPECT_EQ(ListRequests(), 2u);
  EXPECT_EQ(View().Status, "available");
}

TEST_F(PrivateCAProbeTest, WithoutAKeyAProbeRemovesTheFile) {
  Offer({&ca_});
  Probe();
  ASSERT_TRUE(Snapshot().contains(std::string(kPrivateCACacheFile)));
  // Takes the key from the secret store only. The record and its file are still there until the
  // probe finds no key and clears both.
  ASSERT_TRUE(agent_->Secrets->Remove(cloudCredentialRef(platform_.Origin())));
  PrivateCAProbe probe = Probe();
  EXPECT_EQ(probe.view.Status, "unknown");
  EXPECT_FALSE(Snapshot().contains(std::string(kPrivateCACacheFile)));
  EXPECT_TRUE(Cache().Status.empty());
  // The single request is the first probe's; without a key nothing is sent.
  EXPECT_EQ(ListRequests(), 1u);
}

TEST_F(PrivateCAProbeTest, AnEndedContextChangesNothing) {
  platform_.Answer("GET", std::string(kListPath), {.status = 503, .held = true});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the probe starts, so the context has surely ended when the probe checks it.
  // Had the 503 been recorded, the status would be "error" instead of empty.
  cancel();
  PrivateCAProbe probe =
      probePrivateCA(*agent_, ctx, agent_->Config(), false);
  platform_.Release();
  EXPECT_EQ(probe.view.Status, "unknown");
  EXPECT_TRUE(Cache().Status.empty());
  EXPECT_FALSE(Snapshot().contains(std::string(kPrivateCACacheFile)));
}

TEST_F(PrivateCAProbeTest, TheViewListsEveryCAWhileOnlyActiveOnesAreUsable) {
  corvane::testing::FakePrivateCA retiring(
      {.now = base::Time::Date(2026, 3, 1), .id = std::string(kRetiringID), .status = "retiring"});
  Offer({&ca_, &retiring});
  PrivateCAStatus view = Probe().view;
  ASSERT_THAT(view.CAs, SizeIs(2));
  EXPECT_EQ(view.CAs[0].Status, "active");
  EXPECT_EQ(view.CAs[1].Status, "retiring");
  auto usable = privateCAAvailableCAs(*agent_, agent_->Config());
  ASSERT_TRUE(usable.has_value());
  // The view carries both CAs, while the list for use leaves out the retiring one.
  ASSERT_THAT(*usable, SizeIs(1));
  EXPECT_EQ((*usable)[0].ID, ca_.options().id);

  // The heartbeat compares the platform's count of active CAs with this summary.
  std::lock_guard lock(agent_->mu);
  const Provisioning::PrivateCASummary summary =
      agent_->neighbours.provisioning->privateCASummaryLocked(*agent_, agent_->configLocked());
  EXPECT_EQ(summary.status, "available");
  EXPECT_EQ(summary.active, 1);
}

// The restored cache keeps its status and CAs, is due at once and the first work pass probes.
TEST_F(PrivateCACacheTest, ARestartLoadsTheCacheDueAtOnce) {
  Offer({&ca_});
  Probe();
  const privateCACache saved = Cache();
  Reopen();
  // A fatal assertion inside a helper only leaves the helper, so the test has to stop here itself
  // if the agent did not reopen.
  ASSERT_FALSE(HasFatalFailure());

  privateCACache loaded = Cache();
  EXPECT_EQ(loaded.Status, "available");
  EXPECT_EQ(loaded.Owner, saved.Owner);
  ASSERT_THAT(loaded.CAs, SizeIs(1));
  EXPECT_EQ(loaded.CAs[0].FingerprintSHA256, saved.CAs[0].FingerprintSHA256);
  EXPECT_TRUE(loaded.NextProbe.IsZero());
  // Key and API base are unchanged, so the restored record is bound and usable before any new
  // request.
  EXPECT_EQ(View().Status, "available");

  agent_->process(base::Context::Background());
  // One request from before the restart and one because the restored record was due.
  EXPECT_EQ(ListRequests(), 2u);
}

TEST_F(PrivateCACacheTest, BadFilesAreIgnoredWithTheirWarnings) {
  privateca::CA good = Record(ca_);
  privateca::CA bad = good;
  // Only the fingerprint differs from the good record, so a refusal must come from this field.
  bad.FingerprintSHA256 = std::string(64, 'a');
  const std::string valid = base::json::Marshal(privateCACache{
      .APIBase = "https://a.example", .Owner = std::string(64, 'b'), .Status = "available",
      .CAs = {good}});
  struct Case {
    std::string name;
    std::string content;
    std::string warning;  // empty: adopted
  } cases[] = {
      {"valid", valid, ""},
      {"one invalid CA", base::json::Marshal(privateCACache{.APIBase = "https://a.example",
                                                            .Owner = std::string(64, 'b'),
                                                            .Status = "available",
                                                            .CAs = {good, bad}}),
       "Private CA availability cache holds an invalid CA; it will be probed again"},
      {"unknown key", R"({"api_base":"https://a.example","owner":"b","status":"x","extra":1})",
       "Private CA availability cache is invalid; it will be probed again"},
      {"not JSON", "{", "Private CA availability cache is invalid; it will be probed again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(agent_->mu);
      // A refused file leaves the memory untouched, so without this the record adopted in the
      // first case would still be there in the later ones.
      resetPrivateCAMemoryLocked(*agent_);
    }
    ASSERT_TRUE(agent_->Files->Write(kPrivateCACacheFile, c.content));
    // Two cases expect the same warning, so each counts the earlier ones and looks for exactly one
    // more.
    const size_t warned = c.warning.empty() ? 0 : log_->With(c.warning).size();
    loadPrivateCACache(*agent_);
    if (c.warning.empty()) {
      EXPECT_EQ(Cache().Status, "available");
      EXPECT_THAT(Cache().CAs, SizeIs(1));
    } else {
      EXPECT_TRUE(Cache().Status.empty());
      EXPECT_THAT(Cache().CAs, IsEmpty());
      EXPECT_EQ(log_->With(c.warning).size(), warned + 1);
    }
  }
}

TEST_F(PrivateCACacheTest, AnOversizedCacheIsNotWritten) {
  privateca::CA big = Record(ca_);
  // The label alone is as long as the limit, so with keys and quotes around it the encoding is
  // certain to be over.
  big.Label = std::string(kMaxPrivateCACacheBytes, 'x');
  {
    std::lock_guard lock(agent_->mu);
    agent_->privateCA.cache = privateCACache{.APIBase = "https://a.example", .CAs = {big}};
    base::Status saved = savePrivateCACacheLocked(*agent_);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "Private CA cache size limit");
  }
  // The size is refused before anything is written, so not even a partial file appears.
  EXPECT_FALSE(Snapshot().contains(std::string(kPrivateCACacheFile)));
}

TEST_F(PrivateCACacheTest, TheStatusDocumentCarriesTheView) {
  Offer({&ca_});
  Probe();
  base::json::Value status = agent_->Status();
  const base::json::Value* block = status.Find("private_ca");
  ASSERT_NE(block, nullptr);
  ASSERT_NE(block->Find("status"), nullptr);
  EXPECT_EQ(block->Find("status")->text(), "available");
  // Trust is an optional field, filled only from a reading whose binding matches the present one,
  // so finding the key shows that such a reading was there.
  ASSERT_NE(block->Find("trust"), nullptr) << "Status refreshed the trust reading";
}

}  // namespace
}  // namespace corvane::agent
