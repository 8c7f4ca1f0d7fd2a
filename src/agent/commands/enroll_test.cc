// `enroll` against the fake platform over TLS: a fresh enrollment, the answer table (one row per
// situation), the install token kept out of logs, answers and the state, and what a restart finds
// after the service was killed at each durable step.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "agent/commands/credential_test_util.h"
#include "agent/connection/credential_custody.h"
#include "agent/core/agent_test_access.h"
#include "agent/core/connection.h"
#include "testing/platform_routes.h"

namespace corvane::agent {
namespace {

using testing::CredentialFixture;
using testing::kKeyA;
using testing::kKeyB;

// The part after the dot is repeated as a literal in TheInstallTokenIsNeverKept, so a change here
// must be made there too.
constexpr std::string_view kToken = "crvi_0123456789ab.Secret-Install_Token";
constexpr std::string_view kExchange = "/api/v1/install-tokens/exchange";
constexpr std::string_view kRetained =
    "Existing connection retained; no install token was consumed";
constexpr std::string_view kConnected = "Connected to Corvane. The install token was not stored";
constexpr std::string_view kUnavailable =
    "the protected key for the incomplete enrollment is unavailable or changed; unregister and "
    "review the platform key before retrying";

// Each test starts from an agent with no connection and a platform whose exchange hands out kKeyA.
// Tests then put one thing in the way and compare the answer, the files and the number of
// exchanges.
class EnrollTest : public CredentialFixture {
 protected:
  void SetUp() override {
    CredentialFixture::SetUp();
    // Not connected: the fixture's configuration names a platform of its own.
    Configure([](config::Config& c) { c.api_base.clear(); });
    corvane::testing::ServeEnrollment(platform_, kKeyA);
  }
  // The payload is joined without JSON escaping, so neither argument may contain a quote or a
  // backslash.
  ipc::Response Enroll(std::string_view api_base, std::string_view token = kToken) {
    return Send("enroll", R"({"api_base":")" + std::string(api_base) + R"(","install_token":")" +
                              std::string(token) + R"("})");
  }
  // The count runs over the whole test, so loops that send several enrollments compare differences
  // rather than totals.
  size_t Exchanges() { return platform_.Requests("POST", kExchange).size(); }
  State Live() {
    std::lock_guard lock(agent_->mu);
    return AgentTestAccess::state(*agent_);
  }
  // Decodes the state file from the data directory instead of asking the agent, so a check sees
  // what a restart would read. If the file does not decode, the expectation fails here and an
  // empty State lets the test run on.
  State Persisted() {
    auto state = DecodeState(Snapshot()[std::string(kStateFile)]);
    EXPECT_TRUE(state.has_value());
    return state ? *state : State{};
  }
};

TEST_F(EnrollTest, FreshEnrollmentStoresTheKeyAndTheConnection) {
  const uint64_t revision = agent_->Config().revision;
  {
    // A rejection is recorded first, so that the later check for an empty credential_rejected has
    // something to prove. The block gives up the lock before the request is sent.
    std::lock_guard lock(agent_->mu);
    agent_->recordCredentialRejectionLocked(401, "agents/heartbeat");
  }
  // The trailing slash is deliberate: the key and the configuration are both looked up below under
  // the bare origin, so enrollment has to normalize what it was given.
  const ipc::Response answer = Enroll(platform_.Origin() + "/");
  ASSERT_TRUE(answer.ok) << answer.message;
  EXPECT_EQ(DataText(answer), "\"" + std::string(kConnected) + "\"");
  EXPECT_EQ(StoredKey(platform_.Origin()), kKeyA);
  EXPECT_EQ(agent_->Config().api_base, platform_.Origin());
  // Exactly one configuration save is allowed: a second one would raise the revision by two.
  EXPECT_EQ(agent_->Config().revision, revision + 1);
  EXPECT_FALSE(Persisted().pending_enrollment.has_value());
  EXPECT_FALSE(Persisted().credential_rejected.has_value());
  EXPECT_EQ(Exchanges(), 1u);
  EXPECT_EQ(platform_.Requests("POST", kExchange)[0].Header("X-Install-Token"), kToken);
  EXPECT_EQ(calls_.Count("resetPrivateCA"), 1u);
  EXPECT_EQ(calls_.Count("resetPlatformAccounts"), 1u);
  EXPECT_EQ(
      log_->With("Install-token enrollment completed; platform API key protected locally").size(),
      1u);
  // A restart reads the same connection.
  Reopen();
  // The reopened agent has only the files to go by, so these two checks cannot pass on values left
  // in memory.
  EXPECT_EQ(agent_->Config().api_base, platform_.Origin());
  EXPECT_TRUE(agent_->credentialPresent(platform_.Origin()));
}

TEST_F(EnrollTest, TheInstallTokenIsNeverKept) {
  ASSERT_TRUE(Enroll(platform_.Origin()).ok);
  // Covers the failure path as well: the first enrollment succeeds, the second meets a 500, and
  // the searches below run over what both left behind.
  platform_.Answer("POST", std::string(kExchange), {.status = 500});
  // With api_base still set, the second call would be answered as an existing connection and never
  // try the exchange. The stored key goes too, so the agent starts over.
  Configure([](config::Config& c) { c.api_base.clear(); });
  (void)agent_->Secrets->Remove(cloudCredentialRef(platform_.Origin()));
  const ipc::Response failed = Enroll(platform_.Origin());
  EXPECT_EQ(failed.message.find(kToken), std::string::npos);
  for (const auto& entry : log_->Entries()) {
    EXPECT_EQ(entry.message.find(kToken), std::string::npos);
    for (const auto& [key, value] : entry.attrs) {
      EXPECT_EQ(value.find(kToken), std::string::npos) << key;
    }
  }
  for (const auto& [name, data] : Snapshot()) {
    EXPECT_EQ(data.find(kToken), std::string::npos) << name;
    // Searching for the secret part alone also catches a token that was split or stored without
    // its prefix.
    EXPECT_EQ(data.find("Secret-Install_Token"), std::string::npos) << name;
  }
}

// One obstacle per row. Rows with no exchange count must be refused while the install token is
// still unspent; rows with 1 fail after the platform has answered, where the message has to tell
// the operator what is left to repair.
TEST_F(EnrollTest, AnswerTable) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string code;
    // An empty message is not compared; the 503 row uses this and checks only the code and the
    // count.
    std::string message;
    size_t exchanges = 0;
  };
  // Stores the key alone. Rows that need a complete connection call configured as well, since the
  // key and the configuration are separate files of evidence.
  auto enrolled = [this] { StoreKey(platform_.Origin(), kKeyA); };
  auto configured = [this](std::string base) {
    Configure([&](config::Config& c) { c.api_base = base; });
  };
  auto intent = [this](EnrollmentIntent e) {
    std::lock_guard lock(agent_->mu);
    AgentTestAccess::state(*agent_).pending_enrollment = std::move(e);
  };
  const Case cases[] = {
      {"busy", [this] { agent_->work.lock(); }, "busy",
       "agent is working; retry enrollment when the current job finishes"},
      {"latch", [this] { agent_->persistence.stateUncertain = true; }, "storage",
       "state durability is uncertain; restart the agent before changing credentials or "
       "reporting"},
      {"removal pending",
       [this] {
         std::lock_guard lock(agent_->mu);
         AgentTestAccess::state(*agent_).pending_credential_removal =
             CredentialRemovalIntent{.api_bases = {platform_.Origin()}};
       },
       "conflict", "credential removal is pending; retry unregister before enrollment"},
      {"configured for another origin",
       [&] {
         configured("https://other.example");
         StoreKey("https://other.example", kKeyB);
       },
       "conflict",
       "an existing connection is configured; unregister explicitly before changing "
       "organizations"},
      {"intent of another key",
       [&] {
         // The connection holds kKeyA while the intent carries the digest of kKeyB, so the
         // leftover intent cannot be finished with the stored key.
         configured(platform_.Origin());
         enrolled();
         intent(testing::Enrollment(platform_.Origin(), keyDigest(kKeyB)));
       },
       "conflict",
       "an incomplete enrollment belongs to another protected credential; unregister and review "
       "the platform key before continuing"},
      {"matching intent not cleared",
       [&] {
         // Here the digest matches the stored key, so only the marker is left to clear. The
         // failing state write hits that clearing, and no token is needed to get there.
         configured(platform_.Origin());
         enrolled();
         intent(testing::Enrollment(platform_.Origin(), keyDigest(kKeyA)));
         agent_->stateWrite = [](std::string_view) { return base::Fail("disk full"); };
       },
       "storage", "the completed enrollment marker could not be cleared; restart and retry"},
      {"reporting state of another connection",
       [this] {
         std::lock_guard lock(agent_->mu);
         AgentTestAccess::state(*agent_).legacy_unowned_reporting = true;
       },
       "conflict",
       "certificate reporting state belongs to the current credential; unregister before "
       "changing organizations"},
      {"intent for another origin", [&] { intent(testing::Enrollment("https://other.example")); },
       "conflict",
       "an incomplete enrollment belongs to another API origin; finish it or unregister before "
       "starting a new enrollment"},
      {"intent that cannot resume", [&] { intent(testing::Enrollment(platform_.Origin())); },
       "conflict", std::string(kUnavailable)},
      {"host name unavailable", [this] { agent_->hostName.clear(); }, "host",
       "computer hostname is unavailable"},
      {"first intent not saved",
       [this] { agent_->stateWrite = [](std::string_view) { return base::Fail("disk full"); }; },
       "storage", "enrollment intent could not be saved; the install token was not consumed"},
      {"exchange refused",
       [this] { platform_.Answer("POST", std::string(kExchange), {.status = 401}); }, "enrollment",
       "install token is invalid, expired or revoked", 1},
      {"exchange failed",
       [this] { platform_.Answer("POST", std::string(kExchange), {.status = 503}); }, "enrollment",
       "", 1},
      {"key not stored",
       [this] {
         // Protection fails after the exchange, so the platform has already issued a key that this
         // machine could not keep.
         agent_->credential.put = [](std::string_view, const base::SecretBuffer&) {
           return base::Status(base::Fail("disk full"));
         };
       },
       "storage",
       "platform created a key but local protection failed; review the hostname's platform key, "
       "then unregister before retrying",
       1},
      {"key digest not saved",
       [this] {
         // An enrollment writes the state three times: the intent, the key digest, then the
         // removal of the intent. Failing write 2 lets the intent reach the disk and loses the
         // digest. The counter is copied into the mutable lambda and starts at 0 for this row.
         int writes = 0;
         agent_->stateWrite = [this, writes](std::string_view bytes) mutable -> base::Status {
           if (++writes == 2) return base::Fail("disk full");
           return agent_->Files->Write(kStateFile, bytes);
         };
       },
       "storage",
       "platform created a protected key but its digest could not be persisted; review the "
       "hostname's platform key, then unregister before retrying",
       1},
      {"configuration not saved",
       [this] { agent_->configWrite = [](std::string_view) { return base::Fail("disk full"); }; },
       "storage",
       "enrollment key is protected locally; retry enrollment to finish saving the connection", 1},
      {"configuration save uncertain",
       [this] {
         // The bytes reach the file before the failure is reported, so the new configuration may
         // or may not be durable. That is why this row demands a restart, while the row above,
         // which writes nothing, allows a retry.
         agent_->configWrite = [this](std::string_view bytes) -> base::Status {
           if (base::Status s = agent_->Files->Write(kConfigFile, bytes); !s) return s;
           return base::Fail("flush failed");
         };
       },
       "storage", "configuration persistence is uncertain; restart required", 1},
      {"intent not removed after the save",
       [this] {
         // Write 3 is the removal of the intent, after the configuration was saved: the connection
         // exists and only the cleanup is missing.
         int writes = 0;
         agent_->stateWrite = [this, writes](std::string_view bytes) mutable -> base::Status {
           if (++writes == 3) return base::Fail("disk full");
           return agent_->Files->Write(kStateFile, bytes);
         };
       },
       "storage", "connection was saved but enrollment cleanup requires restart", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory and a reopened agent keep one row's latch, intent or stored key out of the
    // next.
    NextDir();
    Reopen(config::fixtures::ValidConfig());
    Configure([](config::Config& cfg) { cfg.api_base.clear(); });
    // Earlier rows replace the exchange's answer with 401 or 503, so the working one is served
    // again before each arrange.
    corvane::testing::ServeEnrollment(platform_, kKeyA);
    const size_t before = Exchanges();
    c.arrange();
    const ipc::Response answer = Enroll(platform_.Origin());
    // The busy row locks work on this thread, so it is released here, once the answer is in. The
    // string_view makes this a comparison of text, not of pointers.
    if (std::string_view(c.name) == "busy") agent_->work.unlock();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.code, c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(answer.message, c.message);
    }
    EXPECT_EQ(Exchanges() - before, c.exchanges);
    // The hooks are dropped so that nothing after the row, teardown included, still writes through
    // a failing one.
    agent_->stateWrite = nullptr;
    agent_->configWrite = nullptr;
    agent_->credential.put = nullptr;
  }
}

// Three ways to be refused: a plain http origin, an unknown key beside valid ones, and JSON that
// is not an object. None may cost an exchange.
TEST_F(EnrollTest, InvalidPayloads) {
  struct Case {
    std::string payload;
    std::string message;
  } cases[] = {
      {R"({"api_base":"http://x.example","install_token":"t"})", ""},
      {R"({"api_base":"https://x.example","install_token":"t","extra":1})", ""},
      {"[]", ""},
  };
  for (const Case& c : cases) {
    const ipc::Response answer = Send("enroll", c.payload);
    EXPECT_EQ(answer.code, "invalid") << c.payload;
  }
  EXPECT_EQ(Exchanges(), 0u);
}

TEST_F(EnrollTest, ExistingConnectionIsRetainedWhateverTheToken) {
  ASSERT_TRUE(Enroll(platform_.Origin()).ok);
  // The token is malformed on purpose: success shows that an existing connection is answered
  // without using it.
  const ipc::Response again = Enroll(platform_.Origin(), "not a token");
  ASSERT_TRUE(again.ok) << again.message;
  EXPECT_EQ(DataText(again), "\"" + std::string(kRetained) + "\"");
  EXPECT_EQ(Exchanges(), 1u);
  EXPECT_EQ(Enroll("https://other.example").code, "conflict");
}

TEST_F(EnrollTest, FailedExchangeBlocksUntilUnregister) {
  platform_.Answer("POST", std::string(kExchange), {.status = 503});
  EXPECT_EQ(Enroll(platform_.Origin()).code, "enrollment");
  // The platform works again from here, so the next refusal can only come from the intent the
  // failed exchange left behind.
  corvane::testing::ServeEnrollment(platform_, kKeyA);
  EXPECT_EQ(Enroll(platform_.Origin()).message, kUnavailable);
  EXPECT_EQ(Exchanges(), 1u);
  platform_.Answer("POST", "/api/v1/agents/unregister", {.body = "{}"});
  const ipc::Response left = Send("unregister");
  ASSERT_TRUE(left.ok) << left.message;
  const ipc::Response again = Enroll(platform_.Origin());
  ASSERT_TRUE(again.ok) << again.message;
  // One exchange for the 503 and one after unregister; the blocked attempt between them added
  // none.
  EXPECT_EQ(Exchanges(), 2u);
  EXPECT_EQ(StoredKey(platform_.Origin()), kKeyA);
}

// A kill right after a durable step leaves the data directory as it was at that moment: the step
// hook keeps a copy of it then, the copy replaces the directory, and a fresh agent enrolls again.
// Beside the SIGKILLed children of enroll_crash_test.cc, this checks the same points against the
// in-process fake platform and its request records.
TEST_F(EnrollTest, KilledAtEachStepNeverSpendsASecondToken) {
  // Only a persisted digest lets a restart resume. After "intent" or "key" it is missing, so the
  // retry is refused even though the key may already be stored. After "digest" the stored key can
  // be matched and the connection finished; after "config" the connection is already there and
  // only the intent remains to be cleared.
  struct Case {
    std::string step;
    bool ok;
    std::string text;
  } cases[] = {
      {"intent", false, std::string(kUnavailable)},
      {"key", false, std::string(kUnavailable)},
      {"digest", true, std::string(kConnected)},
      {"config", true, std::string(kRetained)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    NextDir();
    Reopen(config::fixtures::ValidConfig());
    Configure([](config::Config& cfg) { cfg.api_base.clear(); });
    const size_t before = Exchanges();
    const std::string at_kill = tmp_.Join("at-kill-" + c.step);
    // The hook copies the directory and returns, so this run goes on to succeed; what it writes
    // later is missing from the copy.
    agent_->reporting.enrollStep = [&](std::string_view step) {
      if (step == c.step)
        std::filesystem::copy(Dir(), at_kill, std::filesystem::copy_options::recursive);
    };
    ASSERT_TRUE(Enroll(platform_.Origin()).ok);
    // The agent goes before its directory is swapped, and with it the hook, which refers to locals
    // of this loop pass.
    agent_.reset();
    std::filesystem::remove_all(Dir());
    std::filesystem::rename(at_kill, Dir());

    // Opened without a configuration argument, so the agent reads the one in the copied directory.
    Reopen();
    const ipc::Response again = Enroll(platform_.Origin());
    EXPECT_EQ(again.ok, c.ok) << again.message;
    EXPECT_EQ(c.ok ? DataText(again) : again.message, c.ok ? "\"" + c.text + "\"" : c.text);
    // The one exchange of the killed run; the second run never exchanges.
    EXPECT_EQ(Exchanges() - before, 1u);
    if (c.ok) {
      EXPECT_EQ(agent_->Config().api_base, platform_.Origin());
      EXPECT_FALSE(Persisted().pending_enrollment.has_value());
    }
  }
}

}  // namespace
}  // namespace corvane::agent
