/*
 * Runs the `register` command against a fake platform and checks the answer, the stored key, the
 * configuration and the number of requests the platform saw. Registration checks the payload,
 * takes the work lock, compares the stored key and origin, checks the state, proves the key,
 * checks the state again, stores the key and then saves the configuration. The tests stop it at
 * these steps in turn: an empty request list shows a refusal before the proof, and the stored key
 * and revision show what was rolled back after it.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/commands/credential_test_util.h"
#include "agent/core/agent_test_access.h"
#include "base/json/writer.h"
#include "config/test_configs.h"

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

constexpr std::string_view kAuthMe = "/api/v1/auth/me";
// The answer's data is compared as JSON text, so the quotes belong to the expected value.
constexpr std::string_view kSaved = R"("API key validated and saved")";

class RegisterTest : public CredentialFixture {
 protected:
  // Gives the proof route an accepting answer for whatever key is sent. A test that needs another
  // outcome sets its own answer for the same route.
  void SetUp() override {
    CredentialFixture::SetUp();
    // A fatal failure in the base SetUp returns from that function alone; without this check the
    // code would go on with a fixture that is only partly set up.
    if (HasFatalFailure()) return;
    platform_.Answer("GET", std::string(kAuthMe), {.body = R"({"tenant_id":"t-1"})"});
  }

  // Built with the JSON writer so that special characters are escaped. The key with a line feed
  // then arrives as valid JSON and is refused by the key check, not by the decoder.
  static std::string Payload(std::string_view api_base, std::string_view key) {
    base::json::Writer w;
    w.BeginObject();
    w.Key("api_base");
    w.String(api_base);
    w.Key("credential");
    w.String(key);
    w.EndObject();
    return w.Take();
  }
  ipc::Response Register(std::string_view api_base, std::string_view key) {
    return Send("register", Payload(api_base, key));
  }
  // Counts over the whole test, so a second registration that reaches the platform gives 2.
  size_t Proofs() { return platform_.Requests("GET", kAuthMe).size(); }
  std::vector<Event> Events(std::string_view type) { return testing::EventsOfType(*agent_, type); }
  uint64_t Revision() { return agent_->Config().revision; }
};

TEST_F(RegisterTest, FirstRegistrationStoresKeyAndOriginAndResetsCaches) {
  {
    // Leaves traces of an earlier connection, a heartbeat delay, a rejection and a recheck time,
    // so that their reset by the registration can be seen.
    const std::lock_guard lock(agent_->mu);
    agent_->approval.heartbeatNext = clock_.Now().Add(std::chrono::hours(1));
    AgentTestAccess::state(*agent_).credential_rejected = Rejection(clock_.Now());
    agent_->credential.recheckNext = clock_.Now().Add(std::chrono::minutes(15));
  }
  Put("private-ca.json", "{}");
  const uint64_t revision = Revision();

  const ipc::Response answer = Register(platform_.Origin(), kKeyA);
  ASSERT_TRUE(answer.ok) << answer.code << ": " << answer.message;
  EXPECT_EQ(DataText(answer), kSaved);

  EXPECT_EQ(agent_->Config().api_base, platform_.Origin());
  // Registration raises the revision once, on the copy that is saved.
  EXPECT_EQ(Revision(), revision + 1);
  EXPECT_EQ(StoredKey(platform_.Origin()), kKeyA);
  ASSERT_EQ(Proofs(), 1u);
  EXPECT_EQ(platform_.Requests()[0].Header("X-Api-Key"), kKeyA);
  // Written before any effect in memory: a fresh agent reads the same connection.
  EXPECT_NE(Snapshot()[std::string(kConfigFile)].find(platform_.Origin()), std::string::npos);
  EXPECT_FALSE(Snapshot().contains("private-ca.json"));
  {
    const std::lock_guard lock(agent_->mu);
    EXPECT_EQ(agent_->approval.heartbeatNext, base::Time());
    EXPECT_FALSE(AgentTestAccess::state(*agent_).credential_rejected.has_value());
    EXPECT_EQ(agent_->credential.recheckNext, base::Time());
  }
  EXPECT_EQ(calls_.Count("resetPrivateCA"), 1u);
  EXPECT_EQ(calls_.Count("resetPlatformAccounts"), 1u);
  EXPECT_EQ(calls_.Count("resetAssignments"), 1u);
  EXPECT_TRUE(agent_->credentialPresent(platform_.Origin()));
}

TEST_F(RegisterTest, SameKeyAndOriginIsProvedAgainWithoutTouchingTheSecret) {
  ASSERT_TRUE(Register(platform_.Origin(), kKeyA).ok);
  // Reporting state of this credential does not block re-registering the same key.
  {
    const std::lock_guard lock(agent_->mu);
    AgentTestAccess::state(*agent_).legacy_unowned_reporting = true;
  }
  const std::string secret_file = secrets::filename("cloud:" + platform_.Origin());
  const std::string blob = Snapshot()[secret_file];
  // Indexing the snapshot with a name it lacks gives an empty string, so without this check a
  // wrong file name would compare empty with empty and pass.
  ASSERT_FALSE(blob.empty());
  const uint64_t revision = Revision();

  const ipc::Response answer = Register(platform_.Origin(), kKeyA);
  ASSERT_TRUE(answer.ok) << answer.code << ": " << answer.message;
  EXPECT_EQ(Proofs(), 2u);
  // The configuration is saved and its revision raised even though key and origin are unchanged;
  // only the write of the secret is skipped.
  EXPECT_EQ(Revision(), revision + 1);
  EXPECT_EQ(Snapshot()[secret_file], blob);  // sealing again would give other bytes
  EXPECT_EQ(calls_.Count("resetPrivateCA"), 2u);
}

TEST_F(RegisterTest, AnotherKeyIsRefusedWhileReportingStateBelongsToTheCurrentOne) {
  ASSERT_TRUE(Register(platform_.Origin(), kKeyA).ok);
  {
    const std::lock_guard lock(agent_->mu);
    // A run with an owner counts as reporting state. It blocks here because key B differs from the
    // stored key A, which makes this registration a replacement.
    AgentTestAccess::state(*agent_).reporting_runs["web"] = RunOwnedBy(std::string(64, 'a'));
  }
  const ipc::Response answer = Register(platform_.Origin(), kKeyB);
  EXPECT_EQ(answer.code, "conflict");
  EXPECT_EQ(answer.message,
            "certificate reporting state belongs to the current credential; unregister before "
            "replacing it");
  // The one proof is that of the first registration: the second was refused before the platform
  // was asked.
  EXPECT_EQ(Proofs(), 1u);
  EXPECT_EQ(StoredKey(platform_.Origin()), kKeyA);
}

// The counterpart of the test above: with the same origin and no reporting state, a different key
// may replace the stored one without an unregister first.
TEST_F(RegisterTest, AnotherKeyReplacesTheStoredOneWithoutReportingState) {
  ASSERT_TRUE(Register(platform_.Origin(), kKeyA).ok);
  ASSERT_TRUE(Register(platform_.Origin(), kKeyB).ok);
  EXPECT_EQ(StoredKey(platform_.Origin()), kKeyB);
}

TEST_F(RegisterTest, AnotherOriginWhileAKeyIsStoredIsRefusedBeforeThePlatform) {
  // The key is stored under the origin the configuration names now. The request offers the same
  // key for another origin, so the refusal rests on the origin alone.
  StoreKey(config::fixtures::kPlatformAPI, kKeyA);
  const auto before = Snapshot();
  const ipc::Response answer = Register(platform_.Origin(), kKeyA);
  EXPECT_EQ(answer.code, "conflict");
  EXPECT_EQ(answer.message, "disconnect explicitly before changing API origin");
  EXPECT_TRUE(platform_.Requests().empty());
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(RegisterTest, RejectedKeyChangesNothing) {
  platform_.Answer("GET", std::string(kAuthMe), {.status = 401, .body = R"({"detail":"no"})"});
  const auto before = Snapshot();
  const uint64_t revision = Revision();
  const ipc::Response answer = Register(platform_.Origin(), kKeyA);
  EXPECT_EQ(answer.code, "auth");
  EXPECT_FALSE(answer.message.empty());
  // The platform's refusal is passed on in the message, which must not repeat the key.
  EXPECT_EQ(answer.message.find(kKeyA), std::string::npos);
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(Revision(), revision);
  EXPECT_EQ(StoredKey(platform_.Origin()), "<absent>");
}

TEST_F(RegisterTest, RefusalsBeforeThePlatform) {
  const std::string origin = platform_.Origin();
  // An empty message means that only the code is compared. The key form is checked before the
  // origin, so the origin cases carry a well-formed key; otherwise they would get the key's
  // message. In the two-dot case the text after the prefix is "a.b.c": the first dot, at index 1,
  // separates the parts, and the one at index 3 is not a key character.
  struct Case {
    const char* name;
    std::string payload;
    const char* code;
    std::string message;
  } cases[] = {
      {"empty payload", "", "invalid", ""},
      {"unknown field", R"({"api_base":"https://a.example","credential":"x","extra":1})", "invalid",
       ""},
      {"no prefix", Payload(origin, "abcd_0123.abc"), "invalid", "expected a Corvane API key"},
      {"no dot", Payload(origin, "crv_0123abc"), "invalid", "expected a Corvane API key"},
      {"empty first part", Payload(origin, "crv_.abc"), "invalid", "expected a Corvane API key"},
      {"empty second part", Payload(origin, "crv_abc."), "invalid", "expected a Corvane API key"},
      {"two dots", Payload(origin, "crv_a.b.c"), "invalid", "expected a Corvane API key"},
      {"space", Payload(origin, "crv_a.b c"), "invalid", "expected a Corvane API key"},
      {"line feed", Payload(origin, "crv_a.bc\n"), "invalid", "expected a Corvane API key"},
      {"api path", Payload(origin + "/api/v1", kKeyA), "invalid",
       "use the API origin without /api/v1, a query or fragment"},
      {"query", Payload(origin + "/?tenant=1", kKeyA), "invalid",
       "enter the HTTPS Corvane API origin"},
      {"plain http", Payload("http://127.0.0.1", kKeyA), "invalid",
       "enter the HTTPS Corvane API origin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ipc::Response answer = Send("register", c.payload);
    EXPECT_EQ(answer.code, c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(answer.message, c.message);
    }
  }
  EXPECT_TRUE(platform_.Requests().empty());
}

TEST_F(RegisterTest, UpperCaseHostIsStoredLowerCased) {
  const std::string origin = "https://localhost:" + std::to_string(platform_.port());
  const ipc::Response answer =
      Register("HTTPS://LocalHost:" + std::to_string(platform_.port()) + "/", kKeyA);
  ASSERT_TRUE(answer.ok) << answer.code << ": " << answer.message;
  // Both the configuration and the secret's name are made from the normalized origin, with a
  // lower-case host and no trailing slash. If one used the text as typed, the key would not be
  // found under the configured address.
  EXPECT_EQ(agent_->Config().api_base, origin);
  EXPECT_EQ(StoredKey(origin), kKeyA);
}

TEST_F(RegisterTest, StateConflictsAreRefusedBeforeThePlatform) {
  struct Case {
    const char* name;
    std::function<void(Agent&)> set;
    const char* code;
    std::string message;
  } cases[] = {
      {"latch", [](Agent& a) { a.persistence.stateUncertain = true; }, "storage",
       std::string(kErrNotReadyText)},
      {"pending removal",
       [](Agent& a) {
         AgentTestAccess::state(a).pending_credential_removal =
             CredentialRemovalIntent{.api_bases = {config::fixtures::kPlatformAPI}};
       },
       "conflict", "credential removal is pending; retry unregister before registering"},
      {"pending enrollment",
       [](Agent& a) {
         AgentTestAccess::state(a).pending_enrollment = Enrollment(config::fixtures::kPlatformAPI);
       },
       "conflict",
       "an install-token enrollment is incomplete; finish it or unregister before registering "
       "another credential"},
      {"reporting state",
       [](Agent& a) { AgentTestAccess::state(a).outbox.push_back(QueuedReport()); }, "conflict",
       "certificate reporting state belongs to the current credential; unregister before "
       "replacing it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a newly opened agent. The latch is checked first, so if it stayed set, the
    // later cases would answer "storage" instead of their own conflict.
    Reopen();
    {
      const std::lock_guard lock(agent_->mu);
      c.set(*agent_);
    }
    // No key is stored here, and a registration without a stored key also counts as replacing one.
    // That is why the queued report blocks even a first registration.
    const ipc::Response answer = Register(platform_.Origin(), kKeyA);
    EXPECT_EQ(answer.code, c.code);
    EXPECT_EQ(answer.message, c.message);
    EXPECT_TRUE(platform_.Requests().empty());
    EXPECT_EQ(StoredKey(platform_.Origin()), "<absent>");
  }
}

TEST_F(RegisterTest, ChecksHoldAgainAfterThePlatformAnswered) {
  // The handler can take `mu` because registerAgent releases it after its first check and does not
  // hold it during the proof. The enrollment therefore appears between the two checks: the first
  // one passes, the second refuses, and the proved key is never stored.
  platform_.Handle("GET", std::string(kAuthMe), [this](const corvane::testing::FakeRequest&) {
    // An enrollment began while the key was being proved.
    const std::lock_guard lock(agent_->mu);
    AgentTestAccess::state(*agent_).pending_enrollment = Enrollment(platform_.Origin());
    return corvane::testing::FakeAnswer{.body = "{}"};
  });
  const ipc::Response answer = Register(platform_.Origin(), kKeyA);
  EXPECT_EQ(answer.code, "conflict");
  EXPECT_EQ(Proofs(), 1u);
  EXPECT_EQ(StoredKey(platform_.Origin()), "<absent>");
}

// The proof of a candidate key speaks for the agent only once registration keeps the key: a
// refused registration leaves the wait for approval as it was, whatever the platform answered.
TEST_F(RegisterTest, OnlyAKeptKeyMovesTheApprovalWait) {
  struct Case {
    std::string_view name;
    bool waiting;               // the agent awaits approval with key A before registering B
    int status;                 // the platform's answer to B's proof
    bool enrollment_meanwhile;  // an enrollment begins while B is proved
    std::string_view code;      // registration's answer; empty for ok
    bool waiting_after;
    size_t granted;  // approval-granted events recorded by the registration
  };
  // The first two cases end at the failed proof, the third at the second state check, and the last
  // two run through to the approval step. An approval-granted event is expected where a key was
  // kept and a wait was open, which is the fourth case.
  const Case cases[] = {
      {"428 to a refused key, agent approved", false, 428, false, "auth", false, 0},
      {"428 to a refused key, agent waiting", true, 428, false, "auth", true, 0},
      {"2xx, then refused as an enrollment began", true, 200, true, "conflict", true, 0},
      {"2xx to a kept key, agent waiting", true, 200, false, "", false, 1},
      {"2xx to a kept key, agent approved", false, 200, false, "", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reopen(config::fixtures::ValidConfig());
    ConnectToPlatform();
    // An hour in the past, so that an untouched wait can be told from one started again, which
    // would carry the present time.
    const base::Time since = clock_.Now().Add(-std::chrono::hours(1));
    {
      const std::lock_guard lock(agent_->mu);
      State& state = AgentTestAccess::state(*agent_);
      state.approval_pending_since = c.waiting ? since : base::Time();
      state.pending_enrollment.reset();
      state.events.clear();
    }
    platform_.Handle("GET", std::string(kAuthMe), [&](const corvane::testing::FakeRequest& r) {
      // Requests with the earlier key A are accepted in every case. This matters for the request
      // after the registration, which uses A when B was refused.
      if (r.Header("X-Api-Key") != kKeyB) return corvane::testing::FakeAnswer{.body = "{}"};
      if (c.enrollment_meanwhile) {
        const std::lock_guard lock(agent_->mu);
        AgentTestAccess::state(*agent_).pending_enrollment = Enrollment(platform_.Origin());
      }
      return corvane::testing::FakeAnswer{.status = c.status, .body = "{}"};
    });

    const ipc::Response answer = Register(platform_.Origin(), kKeyB);
    EXPECT_EQ(answer.code, c.code) << answer.message;
    EXPECT_EQ(StoredKey(platform_.Origin()), c.code.empty() ? kKeyB : kKeyA);
    // A 428 to the candidate key must not open a wait, since the proof is sent through the
    // unobserved client.
    EXPECT_EQ(Events("approval-pending").size(), 0u);
    EXPECT_EQ(Events("approval-granted").size(), c.granted);
    {
      const std::lock_guard lock(agent_->mu);
      EXPECT_EQ(AgentTestAccess::state(*agent_).approval_pending_since,
                c.waiting_after ? since : base::Time());
      // Removes the enrollment the handler may have added, so that it plays no part in the request
      // below.
      AgentTestAccess::state(*agent_).pending_enrollment.reset();
    }

    // The agent's next request with its stored key, answered 2xx, ends a wait only if one is
    // still awaited.
    ASSERT_TRUE(Send("diagnostics").ok);
    // The count includes the event of the registration itself. A wait that survived a refusal ends
    // now, 0 + 1 = 1, while one already ended by the kept key adds nothing, 1 + 0 = 1.
    EXPECT_EQ(Events("approval-granted").size(), c.granted + (c.waiting_after ? 1 : 0));
    EXPECT_EQ(Events("approval-pending").size(), 0u);
  }
}

TEST_F(RegisterTest, BusyWhileWorkIsHeld) {
  // The command tries the work lock without waiting, so it answers at once while the lock is held.
  const std::lock_guard held(agent_->work);
  const ipc::Response answer = Register(platform_.Origin(), kKeyA);
  EXPECT_EQ(answer.code, "busy");
  EXPECT_EQ(answer.message, "agent is working");
  EXPECT_TRUE(platform_.Requests().empty());
}

TEST_F(RegisterTest, StaleAutoApplyPolicyIsDroppedWithItsNotice) {
  Configure([](config::Config& c) {
    // The policy names another platform than the one being registered. It becomes stale once the
    // new origin is in the configuration copy, and is switched off in the same save.
    c.dashboard_assignments =
        config::DashboardAssignmentPolicy{.auto_apply = true,
                                          .organization_id = config::fixtures::kOrganizationID,
                                          .api_base = config::fixtures::kPlatformAPI};
  });
  ASSERT_TRUE(Register(platform_.Origin(), kKeyA).ok);
  const config::Config saved = agent_->Config();
  // Both forms of switching off are accepted: the policy removed, or kept without auto_apply.
  EXPECT_TRUE(!saved.dashboard_assignments || !saved.dashboard_assignments->auto_apply);
  const auto warnings = log_->With(
      "Automatic application of dashboard-assigned workflows was turned off by the new platform "
      "connection");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].attrs.at("reason"), config::kConsentOtherPlatform);
  EXPECT_EQ(calls_.Count("notice " + std::string(config::kConsentOtherPlatform)), 1u);
}

TEST_F(RegisterTest, FailedSaveRestoresThePriorKey) {
  ASSERT_TRUE(Register(platform_.Origin(), kKeyA).ok);
  const uint64_t revision = Revision();
  // Fails without writing anything, so the save is known not to have happened. By then key B is
  // already stored, and the rollback has to put A back.
  agent_->configWrite = [](std::string_view) { return base::Fail("disk full"); };
  const ipc::Response answer = Register(platform_.Origin(), kKeyB);
  EXPECT_EQ(answer.code, "storage");
  EXPECT_EQ(answer.message, "disk full");
  EXPECT_EQ(StoredKey(platform_.Origin()), kKeyA);
  EXPECT_EQ(Revision(), revision);
  EXPECT_FALSE(agent_->persistence.stateUncertain);
}

TEST_F(RegisterTest, FailedSaveOfAFirstRegistrationLeavesNoKey) {
  agent_->configWrite = [](std::string_view) { return base::Fail("disk full"); };
  EXPECT_EQ(Register(platform_.Origin(), kKeyA).message, "disk full");
  // There was no prior key, so rolling back means removing the new one.
  EXPECT_EQ(StoredKey(platform_.Origin()), "<absent>");
  EXPECT_EQ(agent_->Config().api_base, config::fixtures::kPlatformAPI);
}

TEST_F(RegisterTest, FailedKeyStoreRetainsThePriorKey) {
  ASSERT_TRUE(Register(platform_.Origin(), kKeyA).ok);
  agent_->credential.put = [this](std::string_view reference, const base::SecretBuffer& key) {
    // Lets key A through and fails for any other, so that storing B fails but putting A back can
    // succeed. The configuration save is not reached.
    if (key.view() == kKeyA) return agent_->Secrets->Put(reference, key);
    return base::Status(base::Fail("disk full"));
  };
  const ipc::Response answer = Register(platform_.Origin(), kKeyB);
  EXPECT_EQ(answer.code, "storage");
  EXPECT_EQ(answer.message, "credential protection failed; prior credential was retained");
  EXPECT_EQ(StoredKey(platform_.Origin()), kKeyA);
  EXPECT_FALSE(agent_->persistence.stateUncertain);
}

TEST_F(RegisterTest, UncertainSaveOnANewBaseKeepsTheNewKey) {
  // The write lands on disk but reports failure.
  agent_->configWrite = [this](std::string_view bytes) -> base::Status {
    // The new configuration is really on disk when the error is returned, so the agent cannot know
    // which version a restart would read.
    if (base::Status s = agent_->Files->Write(kConfigFile, bytes); !s) return s;
    return base::Fail("flush failed");
  };
  const ipc::Response answer = Register(platform_.Origin(), kKeyA);
  EXPECT_EQ(answer.code, "storage");
  EXPECT_EQ(answer.message, "configuration persistence is uncertain; restart required");
  EXPECT_TRUE(agent_->persistence.stateUncertain);
  EXPECT_EQ(agent_->Config().api_base, platform_.Origin());
  // The live configuration now names the new origin, and the key is stored under that origin, so
  // removing it would leave the connection without a credential. The rollback is skipped because
  // the save is uncertain and the origin differs from the earlier one.
  EXPECT_EQ(StoredKey(platform_.Origin()), kKeyA);
}

TEST_F(RegisterTest, UncertainSaveOnTheSameBaseRestoresThePriorKey) {
  ASSERT_TRUE(Register(platform_.Origin(), kKeyA).ok);
  // Installed after the first registration, which must save normally to give key A and this origin
  // as the starting point.
  agent_->configWrite = [this](std::string_view bytes) -> base::Status {
    if (base::Status s = agent_->Files->Write(kConfigFile, bytes); !s) return s;
    return base::Fail("flush failed");
  };
  const uint64_t revision = Revision();
  EXPECT_EQ(Register(platform_.Origin(), kKeyB).code, "storage");
  // Here the origin is unchanged, so both possible configurations use the same secret. The
  // rollback runs despite the uncertain save, and A replaces B.
  EXPECT_EQ(StoredKey(platform_.Origin()), kKeyA);
  EXPECT_EQ(Revision(), revision + 1);  // adopted, as it may be on disk
}

}  // namespace
}  // namespace corvane::agent
