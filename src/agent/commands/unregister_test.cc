/*
 * Runs the `unregister` command against a fake platform and checks what a run leaves behind: the
 * stored key, the state file, the requests the platform received and the text of the answer. The
 * fixture connects the agent to the fake, a test shapes the agent's state under `mu`, and the
 * command is sent once that lock is released, because it takes `mu` itself. Failures are injected
 * through the removal and state-write hooks. Two tests break a run off after its intent is on
 * disk, then reopen the agent and send the command again to see it resume.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "agent/commands/credential_test_util.h"
#include "agent/connection/credential_custody.h"
#include "agent/core/agent_test_access.h"
#include "agent/core/connection.h"
#include "base/json/writer.h"
#include "config/test_configs.h"
#include "platform/test_support.h"

namespace corvane::agent {
namespace {

using testing::CredentialFixture;
using testing::Enrollment;
using testing::Issued;
using testing::kKeyA;
using testing::kKeyB;
using testing::QueuedReport;
using testing::Rejection;
using testing::RunOwnedBy;

constexpr std::string_view kUnregister = "/api/v1/agents/unregister";
// The double quotes belong to the expected text: answers are compared in JSON form, where a string
// keeps its quotes. The wording repeats the command's own constants, so a change there has to be
// made here too.
constexpr std::string_view kAllNotified =
    R"("Local credentials removed; every relevant platform credential was notified")";
constexpr std::string_view kUncertain =
    R"("Local credentials removed; one or more platform notifications could not be confirmed, so )"
    R"(revoke any remaining API key manually")";

class UnregisterTest : public CredentialFixture {
 protected:
  void SetUp() override {
    CredentialFixture::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the setup would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    platform_.Answer("POST", std::string(kUnregister), {.body = "{}"});
    ConnectToPlatform();
  }

  ipc::Response Unregister(const base::Context& ctx = base::Context::Background()) {
    return Send("unregister", "ignored", ctx);
  }
  size_t Notifications() { return platform_.Requests("POST", kUnregister).size(); }
  // The state as the next start reads it.
  State Persisted() {
    // Decodes the file on disk rather than the agent's memory, so a change that was never written
    // shows up. When decoding fails, the empty State lets the caller carry on without
    // dereferencing nothing.
    auto state = DecodeState(Snapshot()[std::string(kStateFile)]);
    EXPECT_TRUE(state.has_value());
    return state ? *state : State{};
  }
};

TEST_F(UnregisterTest, RemovesTheKeyAndDetachesTheState) {
  {
    const std::lock_guard lock(agent_->mu);
    AgentTestAccess::state(*agent_).outbox.push_back(QueuedReport());
    AgentTestAccess::state(*agent_).last_checkin = clock_.Now();
    AgentTestAccess::state(*agent_).credential_rejected = Rejection(clock_.Now());
    AgentTestAccess::state(*agent_).approval_pending_since = clock_.Now();
    agent_->approval.heartbeatNext = clock_.Now().Add(std::chrono::hours(1));
    // Written to disk first, so that the empty values read back later prove that the command
    // persisted them.
    ASSERT_TRUE(agent_->persistLocked());
  }
  const ipc::Response answer = Unregister();
  ASSERT_TRUE(answer.ok) << answer.code << ": " << answer.message;
  EXPECT_EQ(DataText(answer), kAllNotified);
  ASSERT_EQ(Notifications(), 1u);
  // The key is read and sent before it is removed, so the first request still carries it.
  EXPECT_EQ(platform_.Requests()[0].Header("X-Api-Key"), kKeyA);
  EXPECT_EQ(StoredKey(platform_.Origin()), "<absent>");

  const State state = Persisted();
  EXPECT_FALSE(state.pending_credential_removal.has_value());
  EXPECT_FALSE(state.pending_enrollment.has_value());
  EXPECT_TRUE(state.outbox.empty());
  EXPECT_EQ(state.reporting_error, "locally unregistered");
  EXPECT_EQ(state.last_checkin, base::Time());
  EXPECT_FALSE(state.legacy_unowned_reporting);
  // The wait for an approval of the identity given up ends with it, approved by nobody.
  EXPECT_EQ(state.approval_pending_since, base::Time());
  // The configured certificate's run is bound to the key that was given up, and discarded.
  ASSERT_TRUE(state.reporting_runs.contains("web"));
  const ReportingRun& run = state.reporting_runs.at("web");
  // The detachment derives this owner from the stored key, so it has to run before the removal;
  // with the key gone, the owner would fall back to kLegacyUnowned.
  EXPECT_EQ(run.owner, reportingOwner(base::SecretBuffer(kKeyA), agent_->Config()));
  EXPECT_TRUE(run.discarded);
  {
    const std::lock_guard lock(agent_->mu);
    EXPECT_FALSE(AgentTestAccess::state(*agent_).credential_rejected.has_value());
    EXPECT_EQ(agent_->approval.heartbeatNext, base::Time());
    for (const Event& e : AgentTestAccess::state(*agent_).events) {
      EXPECT_FALSE(e.type.starts_with("approval-")) << e.type;
    }
  }
  EXPECT_EQ(calls_.Count("resetPrivateCA"), 1u);
  EXPECT_EQ(calls_.Count("resetAssignments"), 1u);
  EXPECT_EQ(agent_->Config().api_base, platform_.Origin());  // the configuration stays
}

TEST_F(UnregisterTest, PlatformDownStillRemovesTheKey) {
  auto down = platform::testing::ClosedLoopbackPort::TCP();
  ASSERT_TRUE(down) << down.error().message();
  const std::string origin = "https://" + down->Address();
  Configure([&](config::Config& c) { c.api_base = origin; });
  // The key must exist under the new origin. A missing key would also give the uncertain answer,
  // but without a call, and the error logged for the failed call would not appear.
  StoreKey(origin, kKeyA);
  const ipc::Response answer = Unregister();
  ASSERT_TRUE(answer.ok) << answer.message;
  EXPECT_EQ(DataText(answer), kUncertain);
  EXPECT_EQ(StoredKey(origin), "<absent>");
  const auto errors =
      log_->With("platform unregister notification failed; local credential still removed");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, base::log::Level::kError);
}

// The platform answers both cases with success, and the outcome still stays in doubt. An empty
// hash marks the new intent uncertain from the start; the digest of kKeyB fails the comparison
// with the stored kKeyA.
TEST_F(UnregisterTest, PendingEnrollmentMakesTheAnswerUncertain) {
  struct Case {
    const char* name;
    std::string key_hash;
  } cases[] = {
      {"key exchange unfinished", ""},
      {"digest of another key", keyDigest(kKeyB)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous pass removed the key, so each case stores it afresh.
    StoreKey(platform_.Origin(), kKeyA);
    {
      const std::lock_guard lock(agent_->mu);
      AgentTestAccess::state(*agent_).pending_enrollment =
          Enrollment(platform_.Origin(), c.key_hash);
    }
    // Requests add up over the cases, so each pass is measured against the count before it.
    const size_t before = Notifications();
    const ipc::Response answer = Unregister();
    ASSERT_TRUE(answer.ok) << answer.message;
    EXPECT_EQ(DataText(answer), kUncertain);
    EXPECT_EQ(Notifications(), before + 1);
    EXPECT_EQ(StoredKey(platform_.Origin()), "<absent>");
    const std::lock_guard lock(agent_->mu);
    EXPECT_FALSE(AgentTestAccess::state(*agent_).pending_enrollment.has_value());
  }
}

// The enrollment names the configured base, which therefore enters the intent once, and its digest
// matches the stored key, so nothing is left in doubt.
TEST_F(UnregisterTest, MatchingEnrollmentIsNotified) {
  {
    const std::lock_guard lock(agent_->mu);
    AgentTestAccess::state(*agent_).pending_enrollment =
        Enrollment(platform_.Origin(), keyDigest(kKeyA));
  }
  EXPECT_EQ(DataText(Unregister()), kAllNotified);
}

TEST_F(UnregisterTest, KeyThatCannotBeRemovedLeavesTheIntentAndALaterRunResumes) {
  // A second base, from an enrollment whose key matches: the same fake under its host name.
  const std::string second = "https://localhost:" + std::to_string(platform_.port());
  StoreKey(second, kKeyB);
  {
    const std::lock_guard lock(agent_->mu);
    AgentTestAccess::state(*agent_).pending_enrollment = Enrollment(second, keyDigest(kKeyB));
  }
  const std::string second_ref = cloudCredentialRef(second);
  // The configured base comes first in the intent, so its key is really removed before the second
  // removal fails.
  agent_->credential.remove = [&](std::string_view reference) -> base::Status {
    if (reference == second_ref) return base::Fail("access denied");
    return agent_->Secrets->Remove(reference);
  };
  // Both bases reach the same fake, so only the key in the header tells their notifications apart.
  const auto notified = [&](std::string_view key) {
    size_t n = 0;
    for (const auto& r : platform_.Requests("POST", kUnregister)) n += r.Header("X-Api-Key") == key;
    return n;
  };

  // Both platforms are notified and the detached state is written before the first removal, which
  // is why the failure leaves two notifications, no pending enrollment and the intent on disk.
  const ipc::Response failed = Unregister();
  EXPECT_EQ(failed.code, "storage");
  EXPECT_EQ(failed.message, "access denied");
  EXPECT_EQ(StoredKey(platform_.Origin()), "<absent>");
  EXPECT_EQ(StoredKey(second), kKeyB);
  EXPECT_EQ(notified(kKeyA), 1u);
  EXPECT_EQ(notified(kKeyB), 1u);
  const State state = Persisted();
  ASSERT_TRUE(state.pending_credential_removal.has_value());
  EXPECT_EQ(state.pending_credential_removal->api_bases,
            (std::vector<std::string>{platform_.Origin(), second}));
  EXPECT_FALSE(state.pending_credential_removal->notification_uncertain);
  EXPECT_FALSE(state.pending_enrollment.has_value());
  // While the intent is pending, no new job is accepted.
  base::Result<Job> job = agent_->enqueue("scan", "");
  ASSERT_FALSE(job.has_value());
  EXPECT_EQ(job.error().message(),
            "credential removal is pending; retry unregister before starting agent work");
  EXPECT_FALSE(agent_->credentialPresent(platform_.Origin()));

  // A fresh agent resumes from the persisted intent.
  Reopen();
  const ipc::Response resumed = Unregister();
  ASSERT_TRUE(resumed.ok) << resumed.message;
  // The first base's key was already gone, so its notification could not be sent again.
  EXPECT_EQ(DataText(resumed), kUncertain);
  EXPECT_EQ(StoredKey(second), "<absent>");
  EXPECT_FALSE(Persisted().pending_credential_removal.has_value());
  // The resumed run walks both bases again: the first has no key to send, so its count stays at 1,
  // while the second still has one and is notified a second time.
  EXPECT_EQ(notified(kKeyA), 1u);
  EXPECT_EQ(notified(kKeyB), 2u);
}

// A kill right after the intent was persisted leaves the data directory as it was at that moment:
// the removal keeps a copy of it then, the copy replaces the directory, and a fresh agent opens
// it. (A forked child would be a copy of this process, whose fake platform runs threads.)
TEST_F(UnregisterTest, KilledAfterTheIntentWasPersistedIsResumedByAFreshAgent) {
  const std::string at_kill = tmp_.Join("at-kill");
  agent_->credential.remove = [&](std::string_view) -> base::Status {
    // The removal hook runs after the detached state and its intent were written, so the copy
    // holds both.
    std::filesystem::copy(Dir(), at_kill, std::filesystem::copy_options::recursive);
    return base::Fail("killed here");
  };
  // The answer is dropped, as a killed process would give none.
  Unregister();
  // The agent is destroyed before its directory is swapped, so it cannot write into the
  // replacement.
  agent_.reset();
  std::filesystem::remove_all(Dir());
  std::filesystem::rename(at_kill, Dir());

  Reopen();
  const State interrupted = Persisted();
  ASSERT_TRUE(interrupted.pending_credential_removal.has_value());
  EXPECT_EQ(interrupted.reporting_error, "locally unregistered");
  EXPECT_EQ(StoredKey(platform_.Origin()), kKeyA);
  // The key is still stored, yet the agent reports no credential while its removal is pending.
  EXPECT_FALSE(agent_->credentialPresent(platform_.Origin()));

  const ipc::Response resumed = Unregister();
  ASSERT_TRUE(resumed.ok) << resumed.message;
  // The key survived the interruption, so the resumed run can notify again and confirm it, unlike
  // a resume that finds a key already gone.
  EXPECT_EQ(DataText(resumed), kAllNotified);
  EXPECT_EQ(StoredKey(platform_.Origin()), "<absent>");
  EXPECT_FALSE(Persisted().pending_credential_removal.has_value());
  EXPECT_EQ(Notifications(), 2u);
}

// Covers four kinds of record: `web` is issued without a delivery, `mail` has a delivery of the
// issued generation, `api` has an unreadable issuance state, and `gone` is no longer configured.
TEST_F(UnregisterTest, IssuanceStateShapesTheDetachedRecords) {
  Configure([](config::Config& c) {
    c.certificates.push_back(config::fixtures::ACMECertificate("api", {"api.example.org"}));
    c.certificates.push_back(config::fixtures::ACMECertificate("mail", {"mail.example.org"}));
  });
  issuance_->unreadable.insert("api");
  issuance_->states["web"] = Issued("web", "run-7", "gen-7");
  issuance_->states["mail"] = Issued("mail", "run-2", "gen-2");
  {
    const std::lock_guard lock(agent_->mu);
    // mail has a delivery of the same generation with a report pending; a certificate that is no
    // longer configured has records too.
    Delivery mail;
    mail.generation = "gen-2";
    mail.target_hash = "t";
    mail.pending_report = QueuedReport();
    AgentTestAccess::state(*agent_).deliveries["mail"] = mail;
    Delivery gone;
    gone.generation = "g";
    AgentTestAccess::state(*agent_).deliveries["gone"] = gone;
    AgentTestAccess::state(*agent_).reporting_runs["gone"] = RunOwnedBy(std::string(64, 'b'));
    ASSERT_TRUE(agent_->persistLocked());
  }
  ASSERT_TRUE(Unregister().ok);
  const State state = Persisted();
  // One unreadable certificate is enough to set this flag for the whole state.
  EXPECT_TRUE(state.legacy_unowned_reporting);
  EXPECT_EQ(state.reporting_runs.at("api").owner, kLegacyUnowned);
  // With no earlier delivery and no readable generation, there is nothing to make a record from.
  EXPECT_FALSE(state.deliveries.contains("api"));

  const Delivery& web = state.deliveries.at("web");
  // `gen-7` had no delivery, so the detachment creates one that is already discarded, with the
  // owner of the run.
  EXPECT_EQ(web.generation, "gen-7");
  EXPECT_TRUE(web.discarded);
  EXPECT_EQ(web.owner, state.reporting_runs.at("web").owner);
  EXPECT_EQ(state.reporting_runs.at("web").run_id, "run-7");

  const Delivery& mail = state.deliveries.at("mail");
  EXPECT_EQ(mail.target_hash, "t");  // the same generation keeps its record
  // The delivery was stored without an owner, and an empty owner becomes kLegacyUnowned instead of
  // taking the run's.
  EXPECT_EQ(mail.owner, kLegacyUnowned);
  EXPECT_TRUE(mail.discarded);
  EXPECT_FALSE(mail.pending_report.has_value());

  EXPECT_FALSE(state.deliveries.contains("gone"));
  EXPECT_FALSE(state.reporting_runs.contains("gone"));
  for (const auto& [id, run] : state.reporting_runs) EXPECT_TRUE(run.discarded) << id;
}

// Without a base there is no intent, so notification and removal are skipped while the detachment
// still runs. Since no notification was attempted, the answer is the uncertain one.
TEST_F(UnregisterTest, NothingConfiguredMakesNoPlatformCall) {
  Configure([](config::Config& c) { c.api_base.clear(); });
  const ipc::Response answer = Unregister();
  ASSERT_TRUE(answer.ok) << answer.message;
  EXPECT_EQ(DataText(answer), kUncertain);
  EXPECT_TRUE(platform_.Requests().empty());
  EXPECT_EQ(Persisted().reporting_error, "locally unregistered");
}

// Readiness is checked before anything else, so neither the platform nor the key is touched.
TEST_F(UnregisterTest, RefusedWhileTheLatchIsSet) {
  agent_->persistence.stateUncertain = true;
  const ipc::Response answer = Unregister();
  EXPECT_EQ(answer.code, "storage");
  EXPECT_EQ(answer.message, kErrNotReadyText);
  EXPECT_EQ(StoredKey(platform_.Origin()), kKeyA);
  EXPECT_TRUE(platform_.Requests().empty());
}

TEST_F(UnregisterTest, FailedDetachmentPutsEverythingBack) {
  {
    const std::lock_guard lock(agent_->mu);
    AgentTestAccess::state(*agent_).outbox.push_back(QueuedReport());
    ASSERT_TRUE(agent_->persistLocked());
  }
  const auto before = Snapshot();
  // The detachment is the first write of a fresh run. It comes after the notification but before
  // any removal, so its failure leaves the key in place and restores the values in memory.
  agent_->stateWrite = [](std::string_view) { return base::Fail("disk full"); };
  const ipc::Response answer = Unregister();
  EXPECT_EQ(answer.code, "storage");
  EXPECT_EQ(StoredKey(platform_.Origin()), kKeyA);
  const std::lock_guard lock(agent_->mu);
  EXPECT_EQ(AgentTestAccess::state(*agent_).outbox.size(), 1u);
  EXPECT_FALSE(AgentTestAccess::state(*agent_).pending_credential_removal.has_value());
  EXPECT_EQ(AgentTestAccess::state(*agent_).reporting_error, "");
}

TEST_F(UnregisterTest, SlowNotificationHoldsOffOtherCommandsUntilItEnds) {
  platform_.Answer("POST", std::string(kUnregister), {.body = "{}", .held = true});
  std::atomic<bool> finished = false;
  // Written by the runner thread, so it is read only after the join.
  ipc::Response first;
  std::thread runner([&] {
    first = Unregister();
    finished = true;
  });
  // Once the request has arrived, the runner holds both `work` and `mu`.
  ASSERT_TRUE(platform_.WaitForRequests(1));
  // The command tries `work` before it locks `mu`, so this call is refused at once instead of
  // waiting.
  const ipc::Response second = Unregister();
  EXPECT_EQ(second.code, "busy");
  EXPECT_EQ(second.message, "agent is working");
  // The held answer must be released before the call to Status, which would otherwise wait for as
  // long as the notification does.
  platform_.Release();
  // status waits for `mu`, which the command holds through the notification and the removal
  // that follows it.
  agent_->Status();
  EXPECT_EQ(StoredKey(platform_.Origin()), "<absent>");
  runner.join();
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(DataText(first), kAllNotified);
}

}  // namespace
}  // namespace corvane::agent
