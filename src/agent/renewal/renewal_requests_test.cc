/*
 * Exercises the record of handled renewal requests on three levels. The first tests encode, decode
 * and merge plain values with no agent. The next ones open an agent through Start() and check
 * saving, lookup, restart, a damaged file and a failed save. The last ones pass whole requests to
 * handleRenewalRequest and read back the stored answer, the job list and the events. Tests hold
 * agent_->mu around the methods ending in Locked and around direct state access, but call
 * handleRenewalRequest without it.
 */
#include "agent/renewal/renewal_requests.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/core/agent.h"
#include "agent/core/agent_test_access.h"
#include "agent/core/agent_test_util.h"

namespace corvane::agent {
namespace {

// ReasonCode, Reason and JobID stay empty and Reported is not set, so a test sets just what it is
// about. At lies one hour after ReceivedAt, both on a fixed date unrelated to the fixture's clock.
renewalRequestRecord Entry(std::string id, std::string state = std::string(kRequestAccepted)) {
  renewalRequestRecord r;
  r.ID = std::move(id);
  r.CertificateID = "web";
  r.State = std::move(state);
  r.ReceivedAt = base::Time::Date(2026, 3, 1, 10);
  r.At = base::Time::Date(2026, 3, 1, 11);
  return r;
}

TEST(RenewalRequestsRecordTest, RoundTripsAndLeavesOutEmptyFields) {
  renewalRequestsRecord record;
  record.Handled.push_back(Entry("0f0e0d0c-0000-4000-8000-000000000001"));
  renewalRequestRecord failed = Entry("0f0e0d0c-0000-4000-8000-000000000002", "failed");
  failed.Reason = "renewal failed";
  failed.JobID = "0123456789abcdef0123456789abcdef";
  failed.Reported = true;
  record.Handled.push_back(failed);
  const std::string data = base::json::Marshal(record);
  // Neither entry sets a reason code or a fingerprint, so the keys themselves must be absent. The
  // second entry's "reason" key does not match this search, which needs the longer name.
  EXPECT_EQ(data.find("reason_code"), std::string::npos);
  EXPECT_EQ(data.find("fingerprint_sha256"), std::string::npos);
  auto decoded = DecodeRenewalRequests(data);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, record);
}

// A missing or null list counts as empty, while another schema number, an absent one, or an
// unknown key at either level rejects the whole document.
TEST(RenewalRequestsRecordTest, Decoding) {
  struct Case {
    const char* name;
    std::string data;
    bool ok;
    // Compared only after a successful decode, so the 0 in the rejected cases is not checked.
    size_t entries;
  };
  // In the last case the padding is whitespace after a valid 25-byte document, 524313 bytes in
  // all. JSON allows such whitespace, so size is the one reason left to reject it.
  const Case cases[] = {
      {"empty list", R"({"schema":1,"handled":[]})", true, 0},
      {"missing list", R"({"schema":1})", true, 0},
      {"null list", R"({"schema":1,"handled":null})", true, 0},
      {"one entry",
       R"({"schema":1,"handled":[{"id":"a","certificate_id":"web","state":"refused",)"
       R"("reason_code":"auto-renew-off","received_at":"2026-03-01T10:00:00Z",)"
       R"("at":"2026-03-01T10:00:00Z","reported":false}]})",
       true, 1},
      {"schema 2", R"({"schema":2,"handled":[]})", false, 0},
      {"no schema", R"({"handled":[]})", false, 0},
      {"unknown key", R"({"schema":1,"handled":[],"extra":1})", false, 0},
      {"unknown entry key", R"({"schema":1,"handled":[{"id":"a","note":"x"}]})", false, 0},
      {"wrong kind", R"({"schema":1,"handled":{}})", false, 0},
      {"truncated", R"({"schema":1,"handled":[)", false, 0},
      {"over 512 KiB", R"({"schema":1,"handled":[]})" + std::string(512 * 1024, ' '), false, 0},
  };
  for (const Case& c : cases) {
    auto decoded = DecodeRenewalRequests(c.data);
    EXPECT_EQ(static_cast<bool>(decoded), c.ok) << c.name;
    if (decoded) {
      EXPECT_EQ(decoded->Handled.size(), c.entries) << c.name;
    }
  }
}

// IDs match without regard to case: BB replaces bb, is stored as bb, and moves behind cc because
// it is now the newest. The untouched entries keep their order.
TEST(RenewalRequestsRecordTest, ChangedEntriesMoveToTheEndWithLowerCaseIDs) {
  const std::vector handled{Entry("aa"), Entry("bb"), Entry("cc")};
  renewalRequestRecord changed = Entry("BB", "succeeded");
  const auto next = withChangedRenewalRequests(handled, {changed});
  ASSERT_EQ(next.size(), 3u);
  EXPECT_EQ(next[0].ID, "aa");
  EXPECT_EQ(next[1].ID, "cc");
  EXPECT_EQ(next[2].ID, "bb");
  EXPECT_EQ(next[2].State, "succeeded");
}

// r0 to r127 fill the list exactly. Adding r128 makes 129, so one entry is dropped from the front,
// and that is r0.
TEST(RenewalRequestsRecordTest, KeepsTheNewest128) {
  std::vector<renewalRequestRecord> handled;
  for (int i = 0; i < 128; ++i) handled.push_back(Entry("r" + std::to_string(i)));
  const auto next = withChangedRenewalRequests(handled, {Entry("r128")});
  ASSERT_EQ(next.size(), 128u);
  EXPECT_EQ(next.front().ID, "r1");
  EXPECT_EQ(next.back().ID, "r128");
}

}  // namespace
}  // namespace corvane::agent

namespace corvane::agent {
namespace {

// The agent is opened by an explicit Start() and not in SetUp, so that a test can open a second
// one in the middle and so play a restart.
class RenewalRequestsAgentTest : public testing::AgentFixture {
 protected:
  void Start() {
    auto opened = OpenAgent();
    ASSERT_TRUE(opened) << opened.error().message();
    agent_ = std::move(*opened);
  }
  std::unique_ptr<Agent> agent_;
};

TEST_F(RenewalRequestsAgentTest, SavesLooksUpIgnoringCaseAndReadsBackAfterARestart) {
  Start();
  {
    // The inner block releases the mutex before the agent is closed and destroyed below.
    std::lock_guard lock(agent_->mu);
    ASSERT_TRUE(agent_->saveRenewalRequestsLocked({Entry("AB-01"), Entry("cd-02", "refused")}));
    auto found = agent_->renewalRequestLocked("ab-01");
    ASSERT_TRUE(found);
    // Saved as AB-01, so this shows that the stored ID itself was put in lower case, not just
    // compared that way.
    EXPECT_EQ(found->ID, "ab-01");
    EXPECT_FALSE(agent_->renewalRequestLocked("ef-03"));
  }
  // A copy, because the original goes away with the agent two lines on.
  const renewalRequestsRecord saved = agent_->renewals.record;
  agent_->Close();
  agent_.reset();
  Start();
  std::lock_guard lock(agent_->mu);
  agent_->loadRenewalRequestsLocked();
  EXPECT_EQ(agent_->renewals.record, saved);
  // An unreadable file would also load without a failure, as an empty record plus a warning, so
  // the absence of warnings is checked too.
  EXPECT_EQ(log_->CountAt(base::log::Level::kWarn), 0u);
}

TEST_F(RenewalRequestsAgentTest, ABadFileReadsAsEmptyWithAWarningAndIsReplacedByTheNextSave) {
  const char* bad[] = {R"({"schema":2,"handled":[]})", R"({"schema":1,"handled":[],"x":1})",
                       "not json"};
  // Counts up across the whole loop: the log keeps the earlier rounds' warnings, so round one
  // expects 1, round two 2 and round three 3. A second warning in one round would break the match.
  size_t warned = 0;
  for (const char* data : bad) {
    SCOPED_TRACE(data);
    NextDir();
    Start();
    // Written once the agent is open, so the case relies on the record being read at the first
    // lookup and not during opening.
    ASSERT_TRUE(agent_->Files->Write(kRenewalRequestsFile, data));
    std::lock_guard lock(agent_->mu);
    EXPECT_FALSE(agent_->renewalRequestLocked("ab-01"));
    EXPECT_TRUE(agent_->renewals.record.Handled.empty());
    EXPECT_EQ(log_->With("Renewal request record is invalid; requests the platform repeats are "
                         "answered again")
                  .size(),
              ++warned);
    ASSERT_TRUE(agent_->saveRenewalRequestsLocked({Entry("ab-01")}));
    // Decodes the file's own bytes rather than looking at memory, which proves that the save
    // replaced the bad content.
    auto reread = DecodeRenewalRequests(*agent_->Files->Read(kRenewalRequestsFile, 1 << 20));
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->Handled.size(), 1u);
    agent_->Close();
  }
}

TEST_F(RenewalRequestsAgentTest, AFailedSaveLeavesTheRecordInMemoryUnchanged) {
  Start();
  std::lock_guard lock(agent_->mu);
  // This save also creates the file, which the remove below needs: std::filesystem::remove returns
  // false when there is nothing to delete.
  ASSERT_TRUE(agent_->saveRenewalRequestsLocked({Entry("ab-01")}));
  const renewalRequestsRecord before = agent_->renewals.record;
  // A directory where the file's replacement must go makes every write fail.
  const std::string path = agent_->Files->FilePath(kRenewalRequestsFile);
  ASSERT_TRUE(std::filesystem::remove(path));
  ASSERT_TRUE(std::filesystem::create_directory(path));
  base::Status s = agent_->saveRenewalRequestsLocked({Entry("cd-02")});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "the renewal request record could not be saved");
  // cd-02 must not show up in memory, or the agent would treat a request as handled that a restart
  // forgets.
  EXPECT_EQ(agent_->renewals.record, before);
}

TEST_F(RenewalRequestsAgentTest, NotedRequestsArePendingOnceAndWakeTheLoop) {
  Start();
  std::lock_guard lock(agent_->mu);
  // The same ID twice in one batch becomes one pending request, so three inputs leave two, in
  // order of arrival. The second argument carries the reasons for requests that could not be used;
  // each is logged, not queued.
  agent_->noteRenewalRequestsLocked({{.id = "ab-01", .certificate_id = "web"},
                                     {.id = "ab-01", .certificate_id = "web"},
                                     {.id = "cd-02", .certificate_id = "api"}},
                                    {"renewal request 3: no certificate_id"});
  ASSERT_EQ(agent_->renewals.pending.size(), 2u);
  EXPECT_EQ(agent_->renewals.pending[1].id, "cd-02");
  EXPECT_FALSE(agent_->wake());  // already asked for
  auto ignored = log_->With("A renewal request from the platform was ignored");
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(ignored[0].attrs["reason"], "renewal request 3: no certificate_id");
}

// Adds what a decision needs: an enabled certificate, a disabled one and a stored key for the
// configured API base.
class RenewalRequestDecisionTest : public RenewalRequestsAgentTest {
 protected:
  static constexpr char kAPIBase[] = "https://api.corvane.test";
  void SetUp() override {
    Start();
    config::Certificate web;
    web.id = "web";
    web.enabled = true;
    // Copied after web is filled in, so the two differ in id and enabled alone.
    config::Certificate off = web;
    off.id = "off";
    off.enabled = false;
    {
      std::lock_guard lock(agent_->mu);
      AgentTestAccess::config(*agent_).api_base = kAPIBase;
      AgentTestAccess::config(*agent_).certificates = {web, off};
    }
    // The secret's name contains the same base that the configuration was given above, so the two
    // must change together.
    ASSERT_TRUE(agent_->Secrets->Put(std::string("cloud:") + kAPIBase, base::SecretBuffer("key")));
  }
  // An unknown ID gives an empty record, so a missing entry shows up as a failed comparison in the
  // test.
  renewalRequestRecord Stored(std::string_view id) {
    std::lock_guard lock(agent_->mu);
    return agent_->renewalRequestLocked(id).value_or(renewalRequestRecord{});
  }
  size_t Jobs() {
    std::lock_guard lock(agent_->mu);
    return AgentTestAccess::state(*agent_).jobs.size();
  }
};

TEST_F(RenewalRequestDecisionTest, RefusalsAndAcceptance) {
  const config::Config config = agent_->Config();
  agent_->handleRenewalRequest("R-UNKNOWN", "nope", config);
  agent_->handleRenewalRequest("r-off", "off", config);
  // A refusal is recorded and reported but queues no job.
  EXPECT_EQ(Jobs(), 0u);
  EXPECT_EQ(Stored("r-unknown").ReasonCode, "unknown-certificate");
  EXPECT_EQ(Stored("r-unknown").Reason, "This agent has no certificate nope.");
  EXPECT_EQ(Stored("r-off").ReasonCode, "auto-renew-off");

  // Two requests while the forced renewal is queued share its job.
  agent_->handleRenewalRequest("r-1", "web", config);
  agent_->handleRenewalRequest("r-2", "web", config);
  EXPECT_EQ(Jobs(), 1u);
  EXPECT_EQ(Stored("r-1").State, "accepted");
  // Without this check the next comparison would also pass if both job IDs were empty.
  EXPECT_FALSE(Stored("r-1").JobID.empty());
  EXPECT_EQ(Stored("r-2").JobID, Stored("r-1").JobID);

  std::lock_guard lock(agent_->mu);
  std::vector<std::string> events;
  for (const Event& e : AgentTestAccess::state(*agent_).events) {
    if (e.type.starts_with("renewal-request")) events.push_back(e.type + " " + e.message);
  }
  // Events come in the order of the calls: the two refusals are 0 and 1, and r-1's acceptance is
  // 2.
  EXPECT_EQ(events[0],
            "renewal-request-refused Dashboard renewal request for nope refused "
            "(unknown-certificate): This agent has no certificate nope.");
  EXPECT_EQ(events[2], "renewal-request-received Dashboard renewal request: renewing web now");
}

// The certificate is enabled between the two requests, so a fresh decision would accept and queue
// a job. The old refusal must stand, and only Reported goes back to false so that the answer is
// sent again.
TEST_F(RenewalRequestDecisionTest, ARepeatInAnotherCaseIsNotDecidedAgainButReportedAgain) {
  const config::Config config = agent_->Config();
  agent_->handleRenewalRequest("r-1", "off", config);
  renewalRequestRecord reported = Stored("r-1");
  reported.Reported = true;
  {
    std::lock_guard lock(agent_->mu);
    ASSERT_TRUE(agent_->saveRenewalRequestsLocked({reported}));
    // Index 1 is "off", by the order used in SetUp.
    AgentTestAccess::config(*agent_).certificates[1].enabled = true;
  }
  agent_->handleRenewalRequest("R-1", "off", agent_->Config());
  EXPECT_EQ(Jobs(), 0u);
  EXPECT_EQ(Stored("r-1").State, "refused");
  EXPECT_FALSE(Stored("r-1").Reported);
}

TEST_F(RenewalRequestDecisionTest, RateLimitAfterADashboardRenewal) {
  renewalRequestRecord done = Entry("r-0", "succeeded");
  // Replaces Entry's fixed date, since the limit is measured on the simulated clock.
  done.At = clock_.Now();
  {
    std::lock_guard lock(agent_->mu);
    ASSERT_TRUE(agent_->saveRenewalRequestsLocked({done}));
  }
  clock_.Advance(std::chrono::minutes(30));
  agent_->handleRenewalRequest("r-1", "web", agent_->Config());
  EXPECT_EQ(Stored("r-1").ReasonCode, "rate-limited");
  EXPECT_EQ(Stored("r-1").Reason,
            "web was renewed at the dashboard's request less than an hour ago.");
  // Now exactly 60 minutes after r-0, which is no longer "less than an hour". The refusal of r-1
  // at 30 minutes did not restart the hour.
  clock_.Advance(std::chrono::minutes(30));
  agent_->handleRenewalRequest("r-2", "web", agent_->Config());
  EXPECT_EQ(Stored("r-2").State, "accepted");
}

}  // namespace
}  // namespace corvane::agent
