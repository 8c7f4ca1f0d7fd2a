// Custody of the platform key (put, restore and removal judged by what reads back), the platform's
// refusal of the key, its revalidation on a simulated clock against the fake platform over TLS,
// and the unreadable-key notice.
#include <gtest/gtest.h>

#include <string>

#include "agent/commands/credential_test_util.h"
#include "agent/connection/credential_custody.h"
#include "agent/core/agent_test_access.h"
#include "cloud/errors.h"
#include "testing/platform_routes.h"

namespace corvane::agent {
namespace {

using testing::CredentialFixture;
using testing::kKeyA;
using testing::kKeyB;

// The same words as the constant in the code under test, which is local to its own file.
// revalidateCredential clears reporting_error on an exact match only, so a change of wording there
// has to be made here too, or the first pass of SuccessClearsTheRejectionAndItsTextOnly fails.
constexpr std::string_view kRejectedText =
    "the platform rejected the agent credential (401/403); reporting is paused until it "
    "validates again or the key is replaced";

class CredentialCustodyTest : public CredentialFixture {
 protected:
  std::string Ref() { return cloudCredentialRef(platform_.Origin()); }
  base::SecretBuffer Buf(std::string_view text) { return base::SecretBuffer(text); }
  size_t puts_ = 0;
};

// Calls replaceCredentialVerified with a put hook that can fail in three ways. After a failure the
// store must hold the prior key again, or nothing when there was no prior key, and the caller gets
// the hook's own error.
TEST_F(CredentialCustodyTest, ReplaceJudgedByWhatReadsBack) {
  enum class Put { kOk, kFailNothingWritten, kFailButLanded, kFailWroteOther };
  struct Case {
    const char* name;
    bool prior;
    Put put;
    std::string error;
    std::string stored;
    size_t puts;  // writes through the hook, the restore never being one of them
  } cases[] = {
      {"put succeeds", true, Put::kOk, "", std::string(kKeyB), 1},
      {"prior still stored: nothing written again", true, Put::kFailNothingWritten, "disk full",
       std::string(kKeyA), 1},
      {"new key landed: prior put back", true, Put::kFailButLanded, "disk full", std::string(kKeyA),
       1},
      {"new key landed without prior: removed", false, Put::kFailButLanded, "disk full", "<absent>",
       1},
      {"nothing stored before or after", false, Put::kFailNothingWritten, "disk full", "<absent>",
       1},
      {"something else landed: prior put back", true, Put::kFailWroteOther, "disk full",
       std::string(kKeyA), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)agent_->Secrets->Remove(Ref());
    // Without a prior key the store stays empty after the removal above, so a row starts from a
    // known state whatever the row before it left behind.
    if (c.prior) StoreKey(platform_.Origin(), kKeyA);
    puts_ = 0;
    // The hook writes straight to the store and counts its calls. In the row "new key landed:
    // prior put back" the store changes twice but puts_ must stay 1, which shows that the restore
    // does not go through the hook.
    agent_->credential.put = [&](std::string_view reference,
                                 const base::SecretBuffer& key) -> base::Status {
      puts_++;
      switch (c.put) {
        case Put::kOk:
          return agent_->Secrets->Put(reference, key);
        case Put::kFailNothingWritten:
          break;
        case Put::kFailButLanded:
          (void)agent_->Secrets->Put(reference, key);
          break;
        case Put::kFailWroteOther:
          (void)agent_->Secrets->Put(reference, Buf("crv_other.key"));
          break;
      }
      // The failing variants share one error text, so the caller cannot tell them apart by the
      // error and has to read the store back.
      return base::Fail("disk full");
    };
    base::Status s;
    {
      // replaceCredentialVerified and restoreCredentialVerified are called with `mu` held, whereas
      // removeCredentialVerified is called without it.
      std::lock_guard lock(agent_->mu);
      s = agent_->replaceCredentialVerified(Ref(), Buf(kKeyB),
                                            c.prior ? Buf(kKeyA) : base::SecretBuffer(), c.prior);
    }
    EXPECT_EQ(s ? "" : s.error().message(), c.error);
    EXPECT_EQ(StoredKey(platform_.Origin()), c.stored);
    EXPECT_EQ(puts_, c.puts);
    // The store ends in the expected state in these rows, so the latch that also stops heartbeats
    // must stay off even after a failed put.
    EXPECT_FALSE(agent_->persistence.stateUncertain);
  }
}

// Crosses what the remove hook answers with whether the key is really gone. Only "failed although
// gone" sets the latch; a key that is still there gives an error without it, since the stored
// state is then known.
TEST_F(CredentialCustodyTest, RemoveJudgedByWhatReadsBack) {
  enum class Remove { kOk, kFailKept, kFailButGone, kOkButKept };
  struct Case {
    const char* name;
    Remove remove;
    std::string error;
    bool latch;
  } cases[] = {
      {"removed", Remove::kOk, "", false},
      {"removal failed, key still there: its own error", Remove::kFailKept, "access denied", false},
      {"removal failed although gone", Remove::kFailButGone,
       "credential removal durability is uncertain; restart and retry unregister", true},
      {"removal claimed, key still there", Remove::kOkButKept,
       "credential remains present; retry unregister", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The third row turns the latch on and the rows share one agent, so it is cleared here to let
    // the fourth row show that it leaves the latch off.
    agent_->persistence.stateUncertain = false;
    StoreKey(platform_.Origin(), kKeyA);
    agent_->credential.remove = [&](std::string_view reference) -> base::Status {
      switch (c.remove) {
        case Remove::kOk:
          return agent_->Secrets->Remove(reference);
        case Remove::kFailKept:
          return base::Fail("access denied");
        case Remove::kFailButGone:
          (void)agent_->Secrets->Remove(reference);
          return base::Fail("access denied");
        case Remove::kOkButKept:
          return base::Ok();
      }
      return base::Ok();
    };
    base::Status s = agent_->removeCredentialVerified(Ref());
    EXPECT_EQ(s ? "" : s.error().message(), c.error);
    EXPECT_EQ(agent_->persistence.stateUncertain.load(), c.latch);
  }
}

// Starts with key B stored. With a prior key the restore must leave key A; without one it must
// remove key B, so that the store reads "<absent>".
TEST_F(CredentialCustodyTest, RestorePutsThePriorStateBackAndVerifiesIt) {
  for (bool prior : {true, false}) {
    SCOPED_TRACE(prior);
    StoreKey(platform_.Origin(), kKeyB);
    // Fails whenever it is called, so the success expected below needs a restore that writes to
    // the store directly.
    agent_->credential.put = [](std::string_view, const base::SecretBuffer&) {
      return base::Status(base::Fail("hooks are not used by a restore"));
    };
    base::Status s;
    {
      std::lock_guard lock(agent_->mu);
      s = agent_->restoreCredentialVerified(Ref(), prior ? Buf(kKeyA) : base::SecretBuffer(),
                                            prior);
    }
    EXPECT_TRUE(s);
    EXPECT_EQ(StoredKey(platform_.Origin()), prior ? std::string(kKeyA) : "<absent>");
    EXPECT_FALSE(agent_->persistence.stateUncertain);
  }
}

// The 403 row is wrapped, so the platform answer has to be found inside the error chain. The last
// row carries "401" in its text but no HTTP error, and must not count. A 428 means a pending
// approval and leaves the key unrefused.
TEST(AuthRejectionTest, OnlyPlatformRefusalsOfTheKey) {
  struct Case {
    base::Error err;
    AuthRejection want;
  } cases[] = {
      {cloud::MakeHTTPError({.Status = 401}), {401, true}},
      {cloud::MakeHTTPError({.Status = 403}).Wrap("heartbeat"), {403, true}},
      {cloud::MakeHTTPError({.Status = 404}), {0, false}},
      {cloud::MakeHTTPError({.Status = 428}), {0, false}},
      {base::Error("Corvane HTTP 401"), {0, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.message());
    AuthRejection got = authRejection(c.err);
    EXPECT_EQ(got.status, c.want.status);
    EXPECT_EQ(got.rejected, c.want.rejected);
  }
}

// Runs revalidateCredential against the fake platform and counts its identity requests. The count
// tells a false that came from the timer, without a request, from a false that came from the
// platform's answer.
class RevalidateTest : public CredentialFixture {
 protected:
  void SetUp() override {
    CredentialFixture::SetUp();
    ConnectToPlatform();
  }
  // Records the refusal and saves it, so that an agent reopened on the same directory still finds
  // it. A failed ASSERT_TRUE in this helper marks the test as failed but returns from the helper
  // only.
  void Reject(int64_t status, std::string_view route) {
    std::lock_guard lock(agent_->mu);
    agent_->recordCredentialRejectionLocked(status, route);
    ASSERT_TRUE(agent_->persistLocked());
  }
  bool Revalidate() {
    return agent_->revalidateCredential(base::Context::Background(), agent_->Config());
  }
  size_t Checks() { return platform_.Requests("GET", "/api/v1/auth/me").size(); }
  State Live() {
    std::lock_guard lock(agent_->mu);
    return AgentTestAccess::state(*agent_);
  }
  void Accept() { corvane::testing::ServeIdentity(platform_, "tenant", true, {}); }
  void Refuse() { platform_.Answer("GET", "/api/v1/auth/me", {.status = 401}); }
};

// The second refusal comes a minute later with another status and route; the time, status and
// route of the first must all survive it.
TEST_F(RevalidateTest, FirstRejectionIsKept) {
  Reject(401, "agents/heartbeat");
  const base::Time first = clock_.Now();
  clock_.Advance(std::chrono::minutes(1));
  Reject(403, "renewals");
  ASSERT_TRUE(Live().credential_rejected.has_value());
  EXPECT_EQ(Live().credential_rejected->at, first);
  EXPECT_EQ(Live().credential_rejected->status, 401);
  EXPECT_EQ(Live().credential_rejected->route, "agents/heartbeat");
}

TEST_F(RevalidateTest, NotRejectedAnswersTrueWithoutAsking) {
  EXPECT_TRUE(Revalidate());
  EXPECT_EQ(Checks(), 0u);
}

// Recording the refusal already starts the wait, so minute 0 sends nothing. Minute 15 sends the
// first check, minute 29 none and minute 30 the second: the code compares with "less than", so the
// exact limit counts as due.
TEST_F(RevalidateTest, AtMostEveryFifteenMinutes) {
  Refuse();
  Reject(401, "agents/heartbeat");
  EXPECT_FALSE(Revalidate());
  EXPECT_EQ(Checks(), 0u);
  clock_.Advance(std::chrono::minutes(15));
  EXPECT_FALSE(Revalidate());
  EXPECT_EQ(Checks(), 1u);
  clock_.Advance(std::chrono::minutes(14));
  EXPECT_FALSE(Revalidate());
  EXPECT_EQ(Checks(), 1u);
  clock_.Advance(std::chrono::minutes(1));
  EXPECT_FALSE(Revalidate());
  EXPECT_EQ(Checks(), 2u);
  EXPECT_TRUE(Live().credential_rejected.has_value());
}

// The refusal comes back from the saved state but the recheck time does not, so the new agent asks
// at once although the clock has not moved.
TEST_F(RevalidateTest, AfterARestartAtOnce) {
  Refuse();
  Reject(403, "renewals");
  Reopen();
  EXPECT_FALSE(Revalidate());
  EXPECT_EQ(Checks(), 1u);
}

// A 500 says nothing about the key, so the refusal stays with its first status. The number of
// requests is a lower bound, as this test does not fix how many one check may make.
TEST_F(RevalidateTest, OtherFailuresKeepTheRejection) {
  platform_.Answer("GET", "/api/v1/auth/me", {.status = 500});
  Reject(403, "renewals");
  clock_.Advance(std::chrono::minutes(15));
  EXPECT_FALSE(Revalidate());
  EXPECT_GE(Checks(), 1u);
  EXPECT_TRUE(Live().credential_rejected.has_value());
  EXPECT_EQ(Live().credential_rejected->status, 403);
}

// Without a key the method returns before it sets the next recheck time. Once the key is back, the
// check therefore runs at the same clock time instead of 15 minutes later.
TEST_F(RevalidateTest, UnreadableOrMissingKeyChangesNoTime) {
  Reject(401, "renewals");
  clock_.Advance(std::chrono::minutes(15));
  ASSERT_TRUE(agent_->Secrets->Remove(cloudCredentialRef(platform_.Origin())));
  EXPECT_FALSE(Revalidate());
  EXPECT_EQ(Checks(), 0u);
  Accept();
  StoreKey(platform_.Origin(), kKeyA);
  EXPECT_TRUE(Revalidate());
  EXPECT_EQ(Checks(), 1u);
}

TEST_F(RevalidateTest, SuccessClearsTheRejectionAndItsTextOnly) {
  for (std::string_view text : {kRejectedText, std::string_view("report encoding failed")}) {
    SCOPED_TRACE(text);
    Accept();
    Reject(401, "renewals");
    {
      std::lock_guard lock(agent_->mu);
      AgentTestAccess::state(*agent_).reporting_error = std::string(text);
      AgentTestAccess::state(*agent_).approval_pending_since = clock_.Now();
      // Saved, so that the reopened agent below would show the old values again if the acceptance
      // had not been written.
      ASSERT_TRUE(agent_->persistLocked());
    }
    clock_.Advance(std::chrono::minutes(15));
    EXPECT_TRUE(Revalidate());
    Reopen();
    State s = Live();
    EXPECT_FALSE(s.credential_rejected.has_value());
    EXPECT_EQ(s.reporting_error, text == kRejectedText ? "" : text);
    EXPECT_TRUE(s.approval_pending_since.IsZero());
    EXPECT_EQ(log_->With("The platform accepted this agent's credential again; cloud work resumes")
                  .size(),
              text == kRejectedText ? 1u : 2u);
    bool granted = false;
    for (const Event& e : s.events) granted |= e.type == "approval-granted";
    EXPECT_TRUE(granted);
  }
}

// The call at minute 59 is suppressed and must not move the noted time. Otherwise the call at
// minute 60 would come one minute after it and be suppressed as well.
TEST_F(RevalidateTest, UnreadableNoticeFirstPassThenHourly) {
  auto notices = [&] {
    size_t n = 0;
    for (const Event& e : Live().events) n += e.type == "credential-unreadable";
    return n;
  };
  agent_->noteCredentialUnreadable(platform_.Origin());
  EXPECT_EQ(notices(), 1u);
  clock_.Advance(std::chrono::minutes(59));
  agent_->noteCredentialUnreadable(platform_.Origin());
  EXPECT_EQ(notices(), 1u);
  clock_.Advance(std::chrono::minutes(1));
  agent_->noteCredentialUnreadable(platform_.Origin());
  EXPECT_EQ(notices(), 2u);
  Event last;
  for (const Event& e : Live().events) {
    if (e.type == "credential-unreadable") last = e;
  }
  // rfind with position 0 can match at the start only, which makes this a prefix test.
  EXPECT_EQ(last.message.rfind("The stored platform credential for ", 0), 0u);
  EXPECT_NE(last.message.find("cannot be read on this host"), std::string::npos);
}

}  // namespace
}  // namespace corvane::agent
