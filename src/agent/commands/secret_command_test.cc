/*
 * Sends `secret.set` requests to an agent with a prepared configuration, then checks the answer
 * and what the secret store holds afterwards. The fixture installs accounts, outputs, workflows
 * and file monitors chosen so that accepted and refused targets sit side by side. Tables of cases
 * cover storing and refusing; separate tests cover decoding, the work lock, the replaced EAB
 * secret and leaks into answers or the log. The credential lookup is also tested directly, on a
 * configuration without an agent.
 */
#include "agent/commands/secret_command.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>

#include "agent/commands/dispatch_test_util.h"
#include "agent/core/agent_test_access.h"
#include "base/json/writer.h"
#include "config/eab.h"
#include "config/test_configs.h"

namespace corvane::agent {
namespace {

using testing::CommandFixture;

// An answer without data gives an empty string; otherwise the data is written as JSON, so a text
// answer comes back with its quotes.
std::string DataText(const ipc::Response& answer) {
  return answer.data ? base::json::Write(*answer.data) : std::string();
}

// Repeated here because the command's own constant is local to its source file. The duplicate also
// pins the wording that users see.
constexpr std::string_view kNoDelegation =
    "DNS delegation is not configured; use Add / replace delegation with its domain, username and "
    "secret first";

// A workflow whose "remote.deploy" steps use the credentials `f5` (username and password) and
// `pan` (token), behind a first step whose credential kind is invalid.
config::Workflow applianceWorkflow() {
  config::Workflow workflow = config::fixtures::MinimalWorkflow("edge");
  workflow.secret_refs = {"hook-token"};
  // Each step is complete and differs in just its id, credential name and kind, so a test result
  // can be traced to one of those three.
  const auto step = [](std::string id, std::string name, std::string kind) {
    config::WorkflowStep s;
    s.id = std::move(id);
    s.action = "remote.deploy";
    s.action_version = 1;
    base::json::Object credential;
    credential.Set("name", base::json::Value::String(std::move(name)));
    credential.Set("kind", base::json::Value::String(std::move(kind)));
    s.with.Set("credential", base::json::Value::MakeObject(std::move(credential)));
    return s;
  };
  // This step must stay ahead of the valid "f5" step: it names the same credential with an invalid
  // kind, and so shows that the lookup passes over it instead of stopping.
  workflow.steps.push_back(step("bad-kind", "f5", "password"));
  workflow.steps.push_back(step("f5", "f5", "username-password"));
  workflow.steps.push_back(step("pan", "pan", "api-token"));
  // The credential itself is well formed; only the action differs. A lookup for "copy-key"
  // therefore fails because of the action check and nothing else.
  config::WorkflowStep not_remote = step("other", "copy-key", "api-token");
  not_remote.action = "files.write";
  workflow.steps.push_back(std::move(not_remote));
  return workflow;
}

class SecretCommandTest : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    // A fatal failure in the base SetUp returns from that function only, so it has to be checked
    // before the agent is used here.
    if (HasFatalFailure()) return;
    config::Config c = config::fixtures::ValidConfig();
    // This account is given a key id and so has an EAB identity; "no-eab" below is left without
    // one to reach the specific refusal.
    config::Account eab = config::fixtures::LetsEncryptAccount("zerossl");
    eab.eab_key_id = "kid-1";
    c.accounts.push_back(eab);
    c.accounts.push_back(config::fixtures::LetsEncryptAccount("no-eab"));
    config::Deployment plan = config::fixtures::PemPlan("web-plan");
    // Each output's id equals its kind, so "web-plan:jks" addresses the "jks" output. "pfx" and
    // "jks" take a password; "der", "p7b" and "windows" do not.
    for (const char* kind : {"pfx", "der", "p7b", "windows", "jks"}) {
      config::Output output;
      output.id = kind;
      output.kind = kind;
      plan.outputs.push_back(output);
    }
    c.deployments.push_back(plan);
    c.workflows.push_back(applianceWorkflow());
    config::Workflow other = config::fixtures::MinimalWorkflow("wf");
    // "a:b" is listed on purpose: the refusal of "wf:a:b" then comes from the rule against a
    // second colon, not from a missing name.
    other.secret_refs = {"a:b", "token"};
    c.workflows.push_back(other);
    // The capitals in the extension check that a monitor's path is recognised whatever its case.
    c.file_monitors.push_back(config::fixtures::FileMonitorAt("store", "/srv/keys/Site.PFX"));
    c.file_monitors.push_back(config::fixtures::FileMonitorAt("pem", "/srv/keys/site.pem"));
    // The configuration is replaced directly under `mu`, without going through a command, and the
    // lock is released when SetUp ends.
    const std::lock_guard lock(agent_->mu);
    AgentTestAccess::config(*agent_) = c;
  }

  // Going through the JSON writer escapes the value, so a case such as "to\nken" still makes a
  // valid payload and reaches the credential check.
  static std::string Payload(std::string_view kind, std::string_view id, std::string_view value) {
    base::json::Writer w;
    w.BeginObject();
    w.Key("kind");
    w.String(kind);
    w.Key("id");
    w.String(id);
    w.Key("value");
    w.String(value);
    w.EndObject();
    return w.Take();
  }

  ipc::Response Set(std::string_view kind, std::string_view id, std::string_view value) {
    return Send("secret.set", Payload(kind, id, value));
  }

  // The secret under `reference`, or "<absent>" / "<unreadable>".
  std::string Stored(std::string_view reference) {
    // Reading the store directly is what lets the tests see the secret, as the command never
    // returns it. A missing entry is told apart from one that fails to read.
    base::Result<base::SecretBuffer> value = agent_->Secrets->Get(reference);
    if (value) return std::string(value->view());
    return value.error().Is(safeio::kErrNotExist) ? "<absent>" : "<unreadable>";
  }
};

TEST_F(SecretCommandTest, StoresEachKindUnderItsReference) {
  const config::Config c = agent_->Config();
  // Index 1 is "zerossl", the first account that SetUp appends; adding an account to the base
  // fixture would shift it.
  const std::string eab_ref = *config::EABSecretRef(c.accounts[1]);
  struct Case {
    const char* kind;
    const char* id;
    std::string value;
    std::string reference;
    std::string stored;
  } cases[] = {
      {"dns", config::fixtures::kDelegationID, "dns-secret",
       std::string("dns:") + config::fixtures::kDelegationAPI + ":" +
           config::fixtures::kDelegationID,
       "dns-secret"},
      {"eab", "zerossl", "YWJj+/8=", eab_ref, "YWJj-_8"},
      {"output", "web-plan:pem", "pem-pass", "output:web-plan:pem", "pem-pass"},
      {"output", "web-plan:pfx", "pfx-pass", "output:web-plan:pfx", "pfx-pass"},
      {"output", "web-plan:jks", "jks-pass", "output:web-plan:jks", "jks-pass"},
      {"remote", "edge:f5", "admin:pa:ss", "remote:edge:f5", "admin:pa:ss"},
      {"remote", "edge:pan", "token-1", "remote:edge:pan", "token-1"},
      {"workflow", "wf:token", "wf-secret", "workflow:wf:token", "wf-secret"},
      {"workflow", "edge:hook-token", "hook", "workflow:edge:hook-token", "hook"},
      {"file-monitor", "store", "keystore-pass", "file-monitor:store", "keystore-pass"},
      {"dns", config::fixtures::kDelegationID, std::string(8192, 'x'),
       std::string("dns:") + config::fixtures::kDelegationAPI + ":" +
           config::fixtures::kDelegationID,
       std::string(8192, 'x')},
  };
  // The cases share one agent and run in order. The last one writes to the same "dns" reference as
  // the first, so it also shows that a new value of exactly 8192 bytes replaces the old one.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.id);
    const ipc::Response answer = Set(c.kind, c.id, c.value);
    ASSERT_TRUE(answer.ok) << answer.code << ": " << answer.message;
    EXPECT_EQ(DataText(answer), R"("Secret stored; it cannot be read back")");
    EXPECT_EQ(Stored(c.reference), c.stored);
  }
}

TEST_F(SecretCommandTest, RefusesBeforeStoringAnything) {
  struct Case {
    const char* name;
    std::string kind, id, value;
    const char* code;
    std::string message;
  } cases[] = {
      {"empty value", "dns", config::fixtures::kDelegationID, "", "invalid",
       "invalid secret length"},
      {"8193 bytes", "dns", config::fixtures::kDelegationID, std::string(8193, 'x'), "invalid",
       "invalid secret length"},
      {"kind in capitals", "DNS", config::fixtures::kDelegationID, "v", "invalid",
       "unknown secret target"},
      {"unknown kind", "password", "x", "v", "invalid", "unknown secret target"},
      {"unknown delegation", "dns", "other", "v", "invalid", std::string(kNoDelegation)},
      {"unknown account", "eab", "nobody", "v", "invalid", "unknown secret target"},
      {"account without EAB key id", "eab", "no-eab", "v", "invalid",
       "ACME account does not have a valid EAB identity"},
      {"der output", "output", "web-plan:der", "v", "invalid", "unknown secret target"},
      {"p7b output", "output", "web-plan:p7b", "v", "invalid", "unknown secret target"},
      {"windows output", "output", "web-plan:windows", "v", "invalid", "unknown secret target"},
      {"output without plan", "output", "pem", "v", "invalid", "unknown secret target"},
      {"unknown plan", "output", "other:pem", "v", "invalid", "unknown secret target"},
      {"workflow id with two colons", "workflow", "wf:a:b", "v", "invalid",
       "unknown secret target"},
      {"unlisted workflow secret", "workflow", "wf:other", "v", "invalid", "unknown secret target"},
      {"workflow without name", "workflow", "wf", "v", "invalid", "unknown secret target"},
      {"remote id without colon", "remote", "edge", "v", "invalid", "unknown secret target"},
      {"credential no remote.deploy step uses", "remote", "edge:copy-key", "v", "invalid",
       "unknown secret target"},
      {"credential only an invalid kind names", "remote", "edge:f6", "v", "invalid",
       "unknown secret target"},
      {"unknown workflow", "remote", "nowhere:f5", "v", "invalid", "unknown secret target"},
      {"username-password without colon", "remote", "edge:f5", "admin", "invalid",
       "enter the appliance credential as username:password"},
      {"token with a line break", "remote", "edge:pan", "to\nken", "invalid",
       "the credential contains a line break or NUL"},
      {"pem file monitor", "file-monitor", "pem", "v", "invalid", "unknown secret target"},
      {"unknown file monitor", "file-monitor", "none", "v", "invalid", "unknown secret target"},
  };
  // Taken once before the loop and compared once after it, so a change made by any refused case
  // shows up at the end.
  const auto before = Snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ipc::Response answer = Set(c.kind, c.id, c.value);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.code, c.code);
    EXPECT_EQ(answer.message, c.message);
  }
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(SecretCommandTest, PayloadDecodingErrors) {
  EXPECT_EQ(Send("secret.set", "").code, "invalid");
  // The three known keys are valid here, so the refusal comes from the unknown "extra" key alone.
  EXPECT_EQ(Send("secret.set", R"({"kind":"dns","id":"x","value":"v","extra":1})").code, "invalid");
  const ipc::Response wrong_type = Send("secret.set", R"({"kind":"dns","id":"x","value":7})");
  EXPECT_EQ(wrong_type.code, "invalid");
  // Looks for a fragment that names the field and the wrong type, leaving the rest of the message
  // free to change.
  EXPECT_NE(wrong_type.message.find("value cannot be number"), std::string::npos)
      << wrong_type.message;
}

TEST_F(SecretCommandTest, LengthIsCheckedBeforeTheWorkLockAndBusyAfter) {
  // With the lock held, an empty value still gets the length message, which proves that check
  // comes first; a valid value gets as far as the lock and is told "busy".
  const std::lock_guard held(agent_->work);
  EXPECT_EQ(Set("dns", config::fixtures::kDelegationID, "").message, "invalid secret length");
  const ipc::Response busy = Set("dns", config::fixtures::kDelegationID, "v");
  EXPECT_EQ(busy.code, "busy");
  EXPECT_EQ(busy.message, "agent is working");
}

TEST_F(SecretCommandTest, EABKeyReplacesTheLegacySecret) {
  // Plants a secret under the earlier reference, as there must be something for the command to
  // remove.
  ASSERT_TRUE(agent_->Secrets->Put("eab:zerossl", base::SecretBuffer(std::string_view("old"))));
  // The spaces, the padding and the characters "+" and "/" exercise the normalisation: what is
  // stored is "YWJj-_8".
  ASSERT_TRUE(Set("eab", "zerossl", " YWJj+/8= ").ok);
  EXPECT_EQ(Stored("eab:zerossl"), "<absent>");
  EXPECT_EQ(Stored(*config::EABSecretRef(agent_->Config().accounts[1])), "YWJj-_8");
}

TEST_F(SecretCommandTest, ValueReachesNeitherAnswerNorLog) {
  const std::string value = "s3cr3t-value-7781";
  const ipc::Response stored = Set("workflow", "wf:token", value);
  // The value has no colon, so it fails as a username and password. That covers the refusal path,
  // where an error message could quote the input.
  const ipc::Response refused = Set("remote", "edge:f5", value);
  for (const ipc::Response& answer : {stored, refused}) {
    EXPECT_EQ(answer.message.find(value), std::string::npos);
    EXPECT_EQ(DataText(answer).find(value), std::string::npos);
  }
  // Both the message and every attribute of each log entry are searched, since a value could leak
  // through either.
  for (const auto& entry : log_->Entries()) {
    EXPECT_EQ(entry.message.find(value), std::string::npos);
    for (const auto& [key, text] : entry.attrs) EXPECT_EQ(text.find(value), std::string::npos);
  }
}

TEST(RemoteCredentialKindTest, FirstQualifyingStepWins) {
  config::Config c;
  c.workflows.push_back(applianceWorkflow());
  EXPECT_EQ(remoteCredentialKind("edge", "f5", c), "username-password");
  EXPECT_EQ(remoteCredentialKind("edge", "pan", c), "api-token");
  EXPECT_EQ(remoteCredentialKind("edge", "copy-key", c), std::nullopt);
  // The name is compared case-sensitively, so "F5" does not find "f5".
  EXPECT_EQ(remoteCredentialKind("edge", "F5", c), std::nullopt);
  EXPECT_EQ(remoteCredentialKind("edge", "", c), std::nullopt);
  // A colon is not valid in an identifier, so this is refused before any workflow is searched.
  EXPECT_EQ(remoteCredentialKind("edge:x", "f5", c), std::nullopt);
}

}  // namespace
}  // namespace corvane::agent
