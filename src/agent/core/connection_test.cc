/*
 * Tests the record checks and, through a running Agent, the credential state and configuration
 * writes that depend on them. The first tests feed tables of values to the free functions and
 * compare exact error texts. The CredentialTest cases open an Agent from the shared fixture, take
 * its mutex around the methods that expect it, and set state directly to reach each condition.
 * Failed writes are staged through the configWrite hook, which stands in for the file write and
 * decides what the disk holds afterwards.
 */
#include "agent/core/connection.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/core/agent.h"
#include "agent/core/agent_test_access.h"
#include "agent/core/agent_test_util.h"
#include "base/secret_buffer.h"
#include "config/load.h"
#include "secrets/store.h"

namespace corvane::agent {
namespace {

using testing::AgentFixture;

TEST(KeyDigestTest, IsTheLowerCaseHexSHA256) {
  EXPECT_EQ(keyDigest(std::string_view("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(keyDigest(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(EnrollmentIntentTest, OriginAndDigestRules) {
  // Valid by form alone: the check looks at length and digits, not at whether any key hashes to
  // this value.
  const std::string digest(64, 'a');
  // Most rows break a single rule. The "too long" base has 8 + 2041 + 4 = 2053 bytes, over the
  // limit of 2048.
  struct Case {
    const char* name;
    std::string api_base;
    std::string key_hash;
    const char* error;  // nullptr: valid
  } cases[] = {
      {"canonical origin", "https://platform.example.com", "", nullptr},
      {"with port", "https://platform.example.com:8443", digest, nullptr},
      {"trailing slash", "https://platform.example.com/", "", "invalid pending enrollment origin"},
      {"upper-case host", "https://Platform.example.com", "", "invalid pending enrollment origin"},
      {"http", "http://platform.example.com", "", "invalid pending enrollment origin"},
      {"path", "https://platform.example.com/api/v1", "", "invalid pending enrollment origin"},
      {"empty", "", "", "invalid pending enrollment origin"},
      {"too long", "https://" + std::string(2041, 'a') + ".com", "",
       "invalid pending enrollment origin"},
      {"upper-case digest", "https://platform.example.com", std::string(64, 'A'),
       "invalid pending enrollment credential digest"},
      {"short digest", "https://platform.example.com", std::string(63, 'a'),
       "invalid pending enrollment credential digest"},
      {"not hex", "https://platform.example.com", std::string(64, 'g'),
       "invalid pending enrollment credential digest"},
  };
  // Tested apart from the table because each row builds an intent.
  EXPECT_TRUE(validateEnrollmentIntent(std::nullopt));
  for (const Case& c : cases) {
    base::Status s = validateEnrollmentIntent(EnrollmentIntent{c.api_base, c.key_hash});
    if (c.error == nullptr) {
      // The streamed text is evaluated only if the expectation fails, so error() is not called on
      // a status that succeeded.
      EXPECT_TRUE(s) << c.name << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().message(), c.error) << c.name;
    }
  }
}

TEST(CredentialRemovalIntentTest, ListAndBindingRules) {
  const std::string a = "https://a.example.com";
  // The trailing slash is deliberate: an enrollment intent would refuse this base, but a removal
  // intent accepts it and binds to it by exact text.
  const std::string b = "https://b.example.com/";
  // The row with three bases fails on the count before any entry is looked at. "other configured"
  // has a valid list, so it gets past the list check and fails on the binding.
  struct Case {
    const char* name;
    std::vector<std::string> bases;
    std::string configured;
    const char* error;
  } cases[] = {
      {"one", {a}, a, nullptr},
      {"two, not canonical", {a, b}, b, nullptr},
      {"nothing configured", {a}, "", nullptr},
      {"none", {}, "", "invalid pending credential-removal state"},
      {"three", {a, b, "https://c.example.com"}, "", "invalid pending credential-removal state"},
      {"repeated", {a, a}, "", "invalid pending credential-removal origin"},
      {"empty entry", {""}, "", "invalid pending credential-removal origin"},
      {"no origin", {"ftp://a.example.com"}, "", "invalid pending credential-removal origin"},
      {"query", {a + "/?x=1"}, "", "invalid pending credential-removal origin"},
      {"too long",
       {"https://" + std::string(2041, 'a') + ".com"},
       "",
       "invalid pending credential-removal origin"},
      {"other configured",
       {a},
       b,
       "pending credential removal does not include the configured credential"},
  };
  EXPECT_TRUE(validateCredentialRemovalBinding(std::nullopt, a));
  for (const Case& c : cases) {
    // The binding check runs the list check first, so this one call covers the errors of both.
    base::Status s = validateCredentialRemovalBinding(
        CredentialRemovalIntent{.api_bases = c.bases, .notification_uncertain = false},
        c.configured);
    if (c.error == nullptr) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().message(), c.error) << c.name;
    }
  }
}

TEST(ReportingOwnerTest, NormalisesOwners) {
  // Upper-case digits are kept in an owner, although the enrollment digest check refuses them.
  const std::string hex(64, 'A');
  // Lengths 63 and 65 sit on either side of the one accepted length, 64. "Legacy-Unowned" differs
  // from the constant in case and is not 64 digits long, so it is replaced like any other text.
  struct Case {
    std::string owner;
    std::string want;
  } cases[] = {
      {"", ""},
      {"legacy-unowned", "legacy-unowned"},
      {"Legacy-Unowned", "legacy-unowned"},
      {hex, hex},
      {std::string(63, 'a'), "legacy-unowned"},
      {std::string(65, 'a'), "legacy-unowned"},
      {"someone", "legacy-unowned"},
  };
  for (const Case& c : cases) EXPECT_EQ(persistentReportingOwner(c.owner), c.want) << c.owner;

  // The run_id of 70 bytes loses its last 6; the one-byte generation is within the limit and comes
  // back whole.
  ReportingRun run{
      .owner = "x", .run_id = std::string(70, 'r'), .generation = "g", .discarded = true};
  ReportingRun bounded = boundedReportingRun(run);
  EXPECT_EQ(bounded.owner, "legacy-unowned");
  EXPECT_EQ(bounded.run_id, std::string(64, 'r'));
  EXPECT_EQ(bounded.generation, "g");
  EXPECT_TRUE(bounded.discarded);
}

TEST(BindLegacyReportingStateTest, MarksUnownedStateExceptDiscarded) {
  const std::string owner(64, 'b');
  State owned;
  owned.reporting_runs["web"] = ReportingRun{owner, "", "", false};
  // The empty owner would raise the flag if this run were not discarded.
  owned.reporting_runs["old"] = ReportingRun{"", "", "", true};
  bindLegacyReportingState(owned);
  EXPECT_FALSE(owned.legacy_unowned_reporting);

  // The copy starts with the flag clear and its only unowned run discarded, so the delivery added
  // below is what raises it.
  State unowned = owned;
  Delivery delivery;
  delivery.owner = "bogus";
  unowned.deliveries["web"] = delivery;
  bindLegacyReportingState(unowned);
  EXPECT_TRUE(unowned.legacy_unowned_reporting);
  EXPECT_EQ(unowned.deliveries["web"].owner, "legacy-unowned");
}

// Gives each test a freshly opened Agent. Tests may reset agent_ and open another over the same
// files.
class CredentialTest : public AgentFixture {
 protected:
  static constexpr char kBase[] = "https://platform.example.com";
  void SetUp() override {
    auto opened = OpenAgent();
    ASSERT_TRUE(opened) << opened.error().message();
    agent_ = std::move(*opened);
  }
  // Takes the mutex around credentialStateLocked, so the tests call it outside the blocks that
  // already hold the mutex.
  Agent::CredentialState StateOf(std::string_view base) {
    std::lock_guard lock(agent_->mu);
    return agent_->credentialStateLocked(base);
  }
  std::unique_ptr<Agent> agent_;
};

// Stores one key and then hides it by each condition in turn, undoing each pending intent before
// the next so that every check has a single cause.
TEST_F(CredentialTest, PresentOnlyWhenStoredReadableAndNothingPending) {
  EXPECT_FALSE(StateOf(kBase).present);
  EXPECT_FALSE(StateOf(kBase).unreadable);

  // The secret's name is "cloud:" followed by the exact base, which is why the base with a
  // trailing slash below finds no key.
  ASSERT_TRUE(agent_->Secrets->Put(std::string("cloud:") + kBase,
                                   base::SecretBuffer(std::string_view("crv_key"))));
  EXPECT_TRUE(StateOf(kBase).present);
  EXPECT_TRUE(agent_->credentialPresent(kBase));
  EXPECT_FALSE(StateOf("").present);
  EXPECT_FALSE(StateOf(std::string(kBase) + "/").present);

  AgentTestAccess::state(*agent_).pending_enrollment = EnrollmentIntent{kBase, ""};
  EXPECT_FALSE(StateOf(kBase).present);
  AgentTestAccess::state(*agent_).pending_enrollment.reset();
  AgentTestAccess::state(*agent_).pending_credential_removal =
      CredentialRemovalIntent{{kBase}, false};
  EXPECT_FALSE(StateOf(kBase).present);
  AgentTestAccess::state(*agent_).pending_credential_removal.reset();
  // Shows that the key itself was untouched: the pending intents hid it without removing it.
  EXPECT_TRUE(StateOf(kBase).present);

  // Comes last because the latch is left set for the rest of the test.
  agent_->persistence.stateUncertain = true;
  EXPECT_FALSE(StateOf(kBase).present);
  EXPECT_FALSE(agent_->credentialPresent(kBase));
}

TEST_F(CredentialTest, AKeyThisHostCannotReadIsUnreadable) {
  // Writes plain text straight into the secret's file, bypassing Put, so a file exists but cannot
  // be opened as a secret. That must be told apart from having no key at all.
  ASSERT_TRUE(agent_->Files->Write(secrets::filename(std::string("cloud:") + kBase),
                                   "not a sealed secret"));
  const Agent::CredentialState s = StateOf(kBase);
  EXPECT_FALSE(s.present);
  EXPECT_TRUE(s.unreadable);
}

// The first rejection wins: the 403 from "renewals" a minute later must not replace the 401 from
// "checkins".
TEST_F(CredentialTest, ARejectionIsRecordedOnceAndCleared) {
  {
    // The block ends before credentialSuspended is called, which releases the mutex first.
    std::lock_guard lock(agent_->mu);
    agent_->recordCredentialRejectionLocked(401, "checkins");
    clock_.Advance(std::chrono::minutes(1));
    agent_->recordCredentialRejectionLocked(403, "renewals");
  }
  EXPECT_TRUE(agent_->credentialSuspended());
  ASSERT_TRUE(AgentTestAccess::state(*agent_).credential_rejected);
  EXPECT_EQ(AgentTestAccess::state(*agent_).credential_rejected->status, 401);
  EXPECT_EQ(AgentTestAccess::state(*agent_).credential_rejected->route, "checkins");
  // Measured from the recorded rejection. With the first at T and the second at T + 1 minute, the
  // recheck stays at T + 15 minutes and is not pushed back to T + 16.
  EXPECT_EQ(agent_->credential.recheckNext,
            AgentTestAccess::state(*agent_).credential_rejected->at.Add(std::chrono::minutes(15)));
  // Two rejections, one error line: the repeat is not logged again at that level.
  EXPECT_EQ(log_->CountAt(base::log::Level::kError), 1u);
  {
    std::lock_guard lock(agent_->mu);
    agent_->clearCredentialRejectionLocked();
  }
  EXPECT_FALSE(agent_->credentialSuspended());
  EXPECT_TRUE(agent_->credential.recheckNext.IsZero());
}

// Takes replaceConfigLocked through its three outcomes in order; each step starts from the file
// and live document the previous one left.
TEST_F(CredentialTest, AConfigurationTransitionConfirmsAFailedWrite) {
  config::Config previous = agent_->Config();
  config::Config next = previous;
  next.revision++;
  next.api_base = kBase;
  // Takes the document by value, so moving it into the Agent leaves the caller's copy usable for
  // later comparisons and a second attempt.
  const auto replace = [this](config::Config c) {
    std::lock_guard lock(agent_->mu);
    return agent_->replaceConfigLocked(std::move(c));
  };

  // Written: the new document is live.
  ASSERT_TRUE(replace(next));
  // Exact bytes matter, because after a failed write the file is compared with the bytes last
  // saved.
  EXPECT_EQ(*agent_->Files->Read(kConfigFile, config::kMaxConfigBytes),
            config::EncodeIndented(next));
  EXPECT_EQ(agent_->Config().revision, next.revision);

  // Failed and unwritten: the write error, latch clear, the live document kept.
  agent_->configWrite = [](std::string_view) { return base::Fail("disk full"); };
  // The hook touches nothing, so the file still equals lastConfigBytes and differs from the
  // encoding of third. That proves the write had no effect, and its own error comes back.
  config::Config third = next;
  third.revision++;
  base::Status s = replace(third);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "disk full");
  EXPECT_FALSE(agent_->persistence.stateUncertain);
  EXPECT_EQ(agent_->Config().revision, next.revision);

  // Reported failure although the new document landed: the latch, and the new document live.
  agent_->configWrite = [this](std::string_view bytes) -> base::Status {
    // Lets the bytes reach the file before reporting failure. The disk then no longer equals
    // lastConfigBytes, so replaceConfigLocked adopts third and sets the latch.
    if (base::Status w = agent_->Files->Write(kConfigFile, bytes); !w) return w;
    return base::Fail("disk answered late");
  };
  s = replace(third);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(errConfigPersistenceUncertain));
  EXPECT_EQ(s.error().message(), "configuration persistence is uncertain; restart required");
  EXPECT_TRUE(agent_->persistence.stateUncertain);
  EXPECT_EQ(agent_->Config().revision, third.revision);
}

TEST_F(CredentialTest, AFailedWriteOverAHandEditedFileIsNoUncertainty) {
  // The file as an administrator left it: the same document laid out differently.
  const config::Config before = agent_->Config();
  // The Agent is closed before the file is edited and opened again afterwards, so that it starts
  // from the edited bytes.
  agent_.reset();
  // The added newlines leave the document equal but its bytes different from EncodeIndented.
  // Comparing the disk with a fresh encoding of the live document would therefore report a change
  // that never happened.
  const std::string hand = "\n\n" + config::EncodeIndented(before) + "\n\n";
  Put(kConfigFile, hand);
  auto reopened = OpenAgent();
  ASSERT_TRUE(reopened) << reopened.error().message();
  agent_ = std::move(*reopened);

  agent_->configWrite = [](std::string_view) { return base::Fail("disk full"); };
  config::Config next = agent_->Config();
  next.revision++;
  base::Status s;
  {
    std::lock_guard lock(agent_->mu);
    s = agent_->replaceConfigLocked(next);
  }
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "disk full");
  EXPECT_FALSE(agent_->persistence.stateUncertain);
  // The live document must still be the one on disk, so the revision is the one from before the
  // edit.
  EXPECT_EQ(agent_->Config().revision, before.revision);
}

// Covers a file that matches neither the old bytes nor the new document after a failed write.
TEST_F(CredentialTest, AnUnexplainedConfigurationSetsTheLatch) {
  config::Config previous = agent_->Config();
  config::Config next = previous;
  next.revision++;
  // Leaves "{}" on disk and reports failure. The file is not what was last saved, so the write
  // cannot be shown to have changed nothing, and the "disk full" error gives way to the
  // uncertainty error.
  agent_->configWrite = [this](std::string_view) -> base::Status {
    (void)agent_->Files->Write(kConfigFile, "{}");
    return base::Fail("disk full");
  };
  base::Status s;
  {
    std::lock_guard lock(agent_->mu);
    s = agent_->replaceConfigLocked(next);
  }
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(errConfigPersistenceUncertain));
  EXPECT_TRUE(agent_->persistence.stateUncertain);
}

// Nothing has been issued for "web" in this test, yet Load succeeds and returns a record carrying
// the requested id, rather than an error.
TEST_F(CredentialTest, ACertificateNeverIssuedLoadsAsConfigured) {
  auto loaded = agent_->neighbours.issuance->Load("web");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->phase, "configured");
  EXPECT_EQ(loaded->id, "web");
}

}  // namespace
}  // namespace corvane::agent
