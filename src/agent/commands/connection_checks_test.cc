/*
 * Sends diagnostics, dns.test and dns.resolve through the fixture's Send and checks the answers
 * along with what they leave behind: requests at the fake platform, events, the state file, log
 * records and the wake signal. SetUp configures one delegation but stores no secret, so a test
 * first stores the key or credential its case needs. Where a command has to stop early, requests
 * or handshakes counted at the fake show that nothing went out. Configuration and state belong to
 * the live agent, so the tests touch them under its mu.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/commands/dispatch_test_util.h"
#include "agent/connection/credential_custody.h"
#include "agent/core/agent_test_access.h"
#include "base/secret_buffer.h"
#include "dns01/provider.h"
#include "platform/http_client.h"
#include "testing/fake_delegation.h"
#include "testing/fake_platform.h"

namespace corvane::agent {
namespace {

using testing::CommandFixture;

constexpr char kKey[] = "ck_test.key";
constexpr char kDelegationID[] = "3f2b8c1e-9d4a-4c6b-8e2f-1a2b3c4d5e6f";
// The fake delegation is built with this same value, so storing or sending anything else is a
// refused credential.
constexpr char kCredential[] = "delegation-secret-key";
constexpr char kTarget[] = "abc.dns01.example.net";
constexpr char kAuthMe[] = "/api/v1/auth/me";

// The fake delegation is built on platform_, so platform_ has to stay declared before it.
class ConnectionChecksTest : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    // With only_extra_roots the client accepts the fake's own root and no system root.
    auto http =
        platform::NewHttpClient({.extra_roots_pem = platform_.RootPEM(), .only_extra_roots = true});
    ASSERT_TRUE(http.has_value());
    agent_->Cloud.HTTP = std::shared_ptr<platform::HttpClient>(std::move(*http));
    agent_->Cloud.Version = kVersion;
    // Zero jitter keeps random delay out of the client's timing.
    agent_->Cloud.jitter = [](int64_t) { return int64_t{0}; };
    // The lock is held to the end of SetUp while the live configuration is changed in memory.
    const std::lock_guard lock(agent_->mu);
    AgentTestAccess::config(*agent_).api_base = platform_.Origin();
    AgentTestAccess::config(*agent_).delegations = {Delegation()};
  }
  // agent_ is a member of the base fixture and would outlive the fakes declared here; resetting it
  // first ends the agent while the platform it talks to still exists.
  void TearDown() override { agent_.reset(); }

  // The initialisers are positional: id, domain, api_base, cname_target. SetUp and StoreCredential
  // both use this value, so the stored secret has the reference that dns.test derives from the
  // configuration.
  config::Delegation Delegation() const {
    return {kDelegationID, "example.org", delegation_.APIBase(), kTarget};
  }
  // Uses the origin that SetUp configures as api_base, since diagnostics looks the key up by that
  // base.
  void StoreKey() {
    ASSERT_TRUE(
        agent_->Secrets->Put(cloudCredentialRef(platform_.Origin()), base::SecretBuffer(kKey)));
  }
  void StoreCredential(std::string_view value) {
    ASSERT_TRUE(agent_->Secrets->Put(dns01::SecretRef(Delegation()), base::SecretBuffer(value)));
  }
  // Takes mu itself, so call it outside a block that already holds it. The events are copied and
  // can be examined after the lock is gone.
  std::vector<Event> Events(std::string_view type) {
    const std::lock_guard lock(agent_->mu);
    std::vector<Event> found;
    for (const Event& e : AgentTestAccess::state(*agent_).events) {
      if (e.type == type) found.push_back(e);
    }
    return found;
  }
  // A file that cannot be read gives an empty string, in which a search finds nothing.
  std::string StateFile() {
    auto data = agent_->Files->Read(kStateFile, kMaxStateBytes);
    return data ? *data : "";
  }
  // The domain is in mixed case on purpose, so that the answer shows whether it was normalised.
  // Value and target are spliced in without JSON escaping and must hold no quotes or backslashes.
  std::string ResolvePayload(std::string_view value, std::string_view target = kTarget) {
    return R"({"id":")" + std::string(kDelegationID) + R"(","domain":"Example.ORG","api_base":")" +
           delegation_.APIBase() + R"(","value":")" + std::string(value) + R"(","target":")" +
           std::string(target) + "\"}";
  }

  ::corvane::testing::FakePlatform platform_;
  ::corvane::testing::FakeDelegation delegation_{
      platform_, {.id = kDelegationID, .credential = kCredential, .cname_target = kTarget}};
};

TEST_F(ConnectionChecksTest, DiagnosticsWithoutACredentialAsksNothing) {
  // No key stored.
  ipc::Response answer = Send("diagnostics");
  EXPECT_EQ(answer.code, "auth");
  // This wording belongs to the credentialPresent check; a failed read of the secret store answers
  // with a shorter message.
  EXPECT_EQ(answer.message, "platform credential is not configured or removal is pending");
  // No API base, although a key is stored for the fake.
  StoreKey();
  {
    const std::lock_guard lock(agent_->mu);
    AgentTestAccess::config(*agent_).api_base.clear();
  }
  answer = Send("diagnostics");
  EXPECT_EQ(answer.code, "auth");
  EXPECT_EQ(answer.message, "platform credential is not configured or removal is pending");
  // A removal is pending.
  {
    const std::lock_guard lock(agent_->mu);
    // The base is restored and its key is still stored, so only the pending removal can cause the
    // refusal. The intent names a different base, "x", and still blocks.
    AgentTestAccess::config(*agent_).api_base = platform_.Origin();
    AgentTestAccess::state(*agent_).pending_credential_removal =
        CredentialRemovalIntent{.api_bases = {"x"}};
  }
  EXPECT_EQ(Send("diagnostics").code, "auth");
  EXPECT_TRUE(platform_.Requests().empty());
}

TEST_F(ConnectionChecksTest, DiagnosticsAcceptedKey) {
  StoreKey();
  platform_.Answer("GET", kAuthMe, {.body = R"({"tenant_id":"t"})"});
  // The payload is not JSON, yet the command succeeds because diagnostics never decodes it.
  const ipc::Response answer = Send("diagnostics", "ignored");
  ASSERT_TRUE(answer.ok) << answer.message;
  EXPECT_EQ(base::json::Marshal(*answer.data),
            R"({"configuration":"valid","platform_authentication":"valid",)"
            R"("state_storage":"open and exclusively locked"})");
  ASSERT_EQ(platform_.Requests("GET", kAuthMe).size(), 1u);
  EXPECT_EQ(platform_.Requests("GET", kAuthMe)[0].Header("X-Api-Key"), kKey);
  // No approval was pending: nothing noted, nothing woken.
  EXPECT_TRUE(Events("approval-granted").empty());
  EXPECT_FALSE(agent_->signals.TakeWake());
}

TEST_F(ConnectionChecksTest, DiagnosticsWhileWaitingForApproval) {
  StoreKey();
  platform_.Answer("GET", kAuthMe, {.status = 428, .body = R"({"detail":"approval required"})"});
  // The second round shows that a repeated 428 gives the same answer but adds no second
  // approval-pending event.
  for (int i = 0; i < 2; ++i) {
    const ipc::Response answer = Send("diagnostics");
    EXPECT_EQ(answer.code, "approval-required");
    EXPECT_EQ(answer.message,
              "this agent is waiting for approval; approve it in the Corvane dashboard, then test "
              "the connection again");
  }
  EXPECT_EQ(Events("approval-pending").size(), 1u);
  // Read after both calls and still equal to the recorded start, as the test clock moves only when
  // advanced.
  const base::Time since = clock_.Now();
  {
    const std::lock_guard lock(agent_->mu);
    EXPECT_EQ(AgentTestAccess::state(*agent_).approval_pending_since, since);
  }
  EXPECT_NE(StateFile().find("approval_pending_since"), std::string::npos);
  EXPECT_FALSE(agent_->signals.TakeWake());

  // Then the key is accepted: the wait ends, is persisted, and the loop is woken.
  clock_.Advance(base::kHour);
  // Replaces the 428 answer set above, so the same stored key is now accepted.
  platform_.Answer("GET", kAuthMe, {.body = "{}"});
  const ipc::Response answer = Send("diagnostics");
  ASSERT_TRUE(answer.ok) << answer.message;
  EXPECT_EQ(answer.data->Find("state_storage")->text(), "open and exclusively locked");
  EXPECT_EQ(Events("approval-granted").size(), 1u);
  {
    const std::lock_guard lock(agent_->mu);
    EXPECT_TRUE(AgentTestAccess::state(*agent_).approval_pending_since.IsZero());
  }
  EXPECT_EQ(StateFile().find("approval_pending_since"), std::string::npos);
  EXPECT_TRUE(agent_->signals.TakeWake());
}

// Only status 428 means waiting for approval. A 401 is also an HTTP answer, but it falls into the
// connectivity branch and starts no wait.
TEST_F(ConnectionChecksTest, DiagnosticsRejectedKeyIsConnectivity) {
  StoreKey();
  platform_.Answer("GET", kAuthMe, {.status = 401, .body = R"({"detail":"bad key"})"});
  const ipc::Response answer = Send("diagnostics");
  EXPECT_EQ(answer.code, "connectivity");
  EXPECT_FALSE(answer.message.empty());
  // The platform's error text is passed on to the caller, so it must not carry the key.
  EXPECT_EQ(answer.message.find(kKey), std::string::npos);
  EXPECT_TRUE(Events("approval-pending").empty());
}

TEST_F(ConnectionChecksTest, DNSTest) {
  // Never stored.
  ipc::Response answer = Send("dns.test", R"({"id":")" + std::string(kDelegationID) + "\"}");
  EXPECT_EQ(answer.code, "credential");
  EXPECT_EQ(answer.message, "delegation secret is not configured");
  EXPECT_TRUE(platform_.Requests().empty());

  // The upper-case id is refused because ids are compared byte for byte. The last two payloads
  // already fail in decode, before the delegations are searched.
  struct Case {
    std::string payload;
    std::string code;
    std::string message;  // empty: any
  } unknown[] = {
      {R"({"id":"3F2B8C1E-9D4A-4C6B-8E2F-1A2B3C4D5E6F"})", "invalid",
       "select a configured DNS delegation"},
      {R"({"id":""})", "invalid", "select a configured DNS delegation"},
      {"", "invalid", "malformed JSON: the input is empty"},
      {R"({"id":1})", "invalid", ""},
  };
  // No credential is stored yet, so "invalid" instead of "credential" shows that the delegation is
  // looked up before the secret store is asked.
  for (const Case& c : unknown) {
    answer = Send("dns.test", c.payload);
    EXPECT_EQ(answer.code, c.code) << c.payload;
    if (!c.message.empty()) {
      EXPECT_EQ(answer.message, c.message) << c.payload;
    }
  }

  // A stored credential the delegation refuses.
  StoreCredential("some-other-key");
  answer = Send("dns.test", R"({"id":")" + std::string(kDelegationID) + "\"}");
  EXPECT_EQ(answer.code, "delegation");
  EXPECT_FALSE(answer.message.empty());
  EXPECT_EQ(answer.message.find("some-other-key"), std::string::npos);

  StoreCredential(kCredential);
  answer = Send("dns.test", R"({"id":")" + std::string(kDelegationID) + "\"}");
  ASSERT_TRUE(answer.ok) << answer.message;
  EXPECT_EQ(base::json::Marshal(*answer.data), R"({"success":true})");
}

TEST_F(ConnectionChecksTest, DNSResolveSecretSizes) {
  // These are the sizes just outside the accepted range of 1 to 8192 bytes.
  for (size_t size : {size_t{0}, size_t{8193}}) {
    const ipc::Response answer = Send("dns.resolve", ResolvePayload(std::string(size, 'k')));
    EXPECT_EQ(answer.code, "invalid") << size;
    EXPECT_EQ(answer.message, "enter the delegation secret") << size;
  }
  // Not even a connection was opened, so the size check comes before Discover.
  EXPECT_EQ(platform_.Handshakes(), 0u);

  // 8192 bytes are sent on (the fake's header limit then refuses the request).
  const ipc::Response sent = Send("dns.resolve", ResolvePayload(std::string(8192, 'k')));
  EXPECT_EQ(sent.code, "delegation") << sent.message;
  EXPECT_EQ(platform_.Handshakes(), 1u);
}

TEST_F(ConnectionChecksTest, DNSResolveAnswersTheResolvedDelegation) {
  const ipc::Response answer = Send("dns.resolve", ResolvePayload(kCredential));
  ASSERT_TRUE(answer.ok) << answer.message;
  config::Delegation resolved;
  // Strict parsing back into a Delegation shows that the answer has the form of a configuration
  // entry.
  ASSERT_TRUE(base::json::Strict(base::json::Marshal(*answer.data), resolved, 1 << 20));
  EXPECT_EQ(resolved.id, kDelegationID);
  // The payload said "Example.ORG"; the answer and the log record carry the domain that Discover
  // returned.
  EXPECT_EQ(resolved.domain, "example.org");
  EXPECT_EQ(resolved.api_base, delegation_.APIBase());
  EXPECT_EQ(resolved.cname_target, kTarget);
  const auto logged = log_->With("Delegation credential verified for setup");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].attrs.at("domain"), "example.org");
  EXPECT_EQ(logged[0].attrs.at("delegation"), kDelegationID);
  // Nothing stored.
  EXPECT_FALSE(agent_->Secrets->Get(dns01::SecretRef(resolved)).has_value());

  // A target outside the credential's subdomain is refused in Discover's words.
  const ipc::Response wrong =
      Send("dns.resolve", ResolvePayload(kCredential, "elsewhere.dns01.example.net"));
  EXPECT_EQ(wrong.code, "delegation");
  EXPECT_FALSE(wrong.message.empty());
}

}  // namespace
}  // namespace corvane::agent
