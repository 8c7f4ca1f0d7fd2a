// The built client against the real agent service (agent_peer.h): status, configuration, secrets
// and the cases where the client must not reach or trust the agent.
#include <gtest/gtest.h>

#include <map>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/strings.h"
#include "cmd/corvane/agent_peer.h"
#include "cmd/corvane/test_files.h"
#include "config/test_configs.h"
#include "dns01/provider.h"
#include "platform/machine_protect.h"
#include "platform/process.h"
#include "platform/service_registry.h"
#include "platform/test_support.h"
#include "safeio/store.h"
#include "secrets/store.h"
#include "testing/built_program.h"

namespace corvane::cli {
namespace {

using platform::testing::WriteFile;
using testing::ReadText;
using testing::ReadTree;

TEST_F(AgentPeerTest, StatusIsOneJSONDocument) {
  const ClientRun got = Client({"status", "--json"});
  ASSERT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.err, "");
  ASSERT_TRUE(got.out.ends_with("\n"));
  EXPECT_EQ(got.out.find('\n'), got.out.size() - 1);
  auto status = base::json::ParseStrict(got.out, 1 << 20);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  ASSERT_NE(status->Find("os"), nullptr);
  EXPECT_EQ(status->Find("os")->text(), "windows");
}

TEST_F(AgentPeerTest, ConfigurationRoundTripAndConflict) {
  const base::json::Value current = CurrentConfig();
  ASSERT_NE(current.Find("revision"), nullptr);
  const int64_t revision = current.Find("revision")->AsInt64().value_or(-1);
  ASSERT_TRUE(WriteFile(tmp_.Join("config.json"), base::json::Write(current)));

  const ClientRun applied =
      ClientWhenNotBusy({"config", "apply", "--file", tmp_.Join("config.json"), "--json"});
  ASSERT_EQ(applied.code, 0) << applied.err;
  auto answer = base::json::Parse(applied.out);
  ASSERT_TRUE(answer.has_value()) << applied.out;
  EXPECT_EQ(answer->Find("revision")->AsInt64().value_or(-1), revision + 1);

  // The same document again carries a revision that is no longer current.
  const ClientRun stale =
      ClientWhenNotBusy({"config", "apply", "--file", tmp_.Join("config.json")});
  EXPECT_EQ(stale.code, 1);
  EXPECT_EQ(stale.out, "");
  EXPECT_TRUE(stale.err.starts_with("conflict: ")) << stale.err;
  EXPECT_EQ(stale.err.find('\n'), stale.err.size() - 1) << stale.err;

  const ClientRun stale_json =
      ClientWhenNotBusy({"--json", "config", "apply", "--file", tmp_.Join("config.json")});
  EXPECT_EQ(stale_json.code, 1);
  EXPECT_EQ(stale_json.err, "");
  auto refusal = base::json::Parse(stale_json.out);
  ASSERT_TRUE(refusal.has_value()) << stale_json.out;
  EXPECT_TRUE(stale_json.out.starts_with(R"({"ok":false,"code":"conflict","message":")"))
      << stale_json.out;
  EXPECT_EQ(std::string("conflict: ") + refusal->Find("message")->text() + "\n", stale.err);
}

// The installer opt-in writes one new revision that keeps the periodic check's settings and
// changes nothing the second time. (A queued check would reach the compiled release hosts; the
// driver's own tests run checks against local servers.)
TEST_F(AgentPeerTest, AutomaticInstallationIsTurnedOnOnce) {
  const int64_t revision = CurrentConfig().Find("revision")->AsInt64().value_or(-1);
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    const ClientRun enabled = ClientWhenNotBusy({"update", "auto-install", "--json"});
    ASSERT_EQ(enabled.code, 0) << enabled.err;
    EXPECT_EQ(enabled.out, R"({"auto_install":true,"check_interval_hours":24,"enabled":true})"
                           "\n");
    EXPECT_EQ(CurrentConfig().Find("revision")->AsInt64().value_or(-1), revision + 1);
  }
}

// The service stores the secret under a machine key of the test's own (MachineFolderPeerTest):
// the host's machine key is neither made nor used.
TEST_F(MachineFolderPeerTest, SecretFromStandardInputIsStoredTrimmed) {
  constexpr std::string_view kSecret = "s3cret-value-42";
  config::Delegation delegation = config::fixtures::DelegationFor("example.org");
  base::json::Value current = CurrentConfig();
  base::json::Object entry;
  entry.Set("id", base::json::Value::String(delegation.id));
  entry.Set("domain", base::json::Value::String(delegation.domain));
  entry.Set("api_base", base::json::Value::String(delegation.api_base));
  entry.Set("cname_target", base::json::Value::String(delegation.cname_target));
  current.object().Set("delegations",
                       base::json::Value::Array({base::json::Value::MakeObject(entry)}));
  ASSERT_TRUE(WriteFile(tmp_.Join("config.json"), base::json::Write(current)));
  const ClientRun applied =
      ClientWhenNotBusy({"config", "apply", "--file", tmp_.Join("config.json")});
  ASSERT_EQ(applied.code, 0) << applied.err;

  const ClientRun stored = ClientWhenNotBusy({"secret", "set", "dns", delegation.id, "--stdin"},
                                             "  " + std::string(kSecret) + " \r\n");
  ASSERT_EQ(stored.code, 0) << stored.err;
  EXPECT_EQ(stored.err, "");

  ASSERT_TRUE(agent_->Terminate());
  ASSERT_TRUE(agent_->Wait());
  auto files = safeio::OpenState(tmp_.Join("data"));
  ASSERT_TRUE(files.has_value()) << files.error().message();
  ASSERT_TRUE((*files)->OrganizeState());
  const secrets::Store store =
      secrets::Store::New(**files, platform::MachineProtection(MachineKeyPath()));
  auto value = store.Get(dns01::SecretRef(delegation));
  ASSERT_TRUE(value.has_value()) << value.error().message();
  EXPECT_EQ(value->view(), kSecret);

  for (const std::string& shown :
       {stored.out, stored.err, ReadText(tmp_.Join("service.out")),
        ReadText(tmp_.Join("service.err")), ReadTree(tmp_.Join("data/logs"))}) {
    EXPECT_EQ(shown.find(kSecret), std::string::npos);
  }
}

// An endpoint given relative to the folder the client is started in names the socket there, and
// the client reaches and trusts the service behind it.
TEST_F(AgentPeerTest, RelativeEndpointIsTakenFromTheWorkingFolder) {
  for (const auto& [folder, endpoint] :
       {std::pair{tmp_.path(), "run/corvane-agent.sock"},
        std::pair{tmp_.Join("run"), "./corvane-agent.sock"},
        std::pair{tmp_.Join("data"), "../run/corvane-agent.sock"}}) {
    const ClientRun got = RunBuilt({"--endpoint", endpoint, "status", "--json"}, "", folder);
    EXPECT_EQ(got.code, 0) << endpoint << ": " << got.err;
    EXPECT_TRUE(got.out.starts_with("{")) << endpoint << ": " << got.out;
  }
}

// The service whose standard output a service manager connected to its log journal.
class JournalStreamAgentTest : public AgentPeerTest {
 protected:
  std::vector<std::string> ServiceEnvironment() const override {
    std::vector<std::string> env = AgentPeerTest::ServiceEnvironment();
    // The output file is the stream: made here, and opened (truncated) by the start.
    EXPECT_TRUE(WriteFile(tmp_.Join("service.out"), ""));
    auto stream = platform::testing::JournalStreamEntry(tmp_.Join("service.out"));
    EXPECT_TRUE(stream.has_value()) << stream.error().message();
    if (stream) env.push_back(*stream);
    return env;
  }
};

// Each record the running service writes to the journal's stream, from its start on, is led by
// the syslog priority of its level, so the journal files warnings as warnings.
TEST_F(JournalStreamAgentTest, RecordsCarryTheirSyslogPriority) {
  ASSERT_EQ(Client({"status"}).code, 0);
  const std::map<std::string, std::string> want = {
      {"DEBUG", "<7>"}, {"INFO", "<6>"}, {"WARN", "<4>"}, {"ERROR", "<3>"}};
  const std::string out = ReadText(tmp_.Join("service.out"));
  size_t records = 0;
  for (const std::string_view line : base::Split(out, '\n')) {
    if (line.empty()) continue;
    const size_t open = line.find('{');
    ASSERT_NE(open, std::string_view::npos) << line;
    auto record = base::json::Parse(line.substr(open));
    ASSERT_TRUE(record.has_value()) << line;
    ASSERT_NE(record->Find("level"), nullptr) << line;
    EXPECT_EQ(line.substr(0, open), want.at(record->Find("level")->text())) << line;
    records++;
  }
  EXPECT_NE(out.find(R"(<6>{"time":)"), std::string::npos) << out;
  EXPECT_GE(records, 2u) << out;  // "Agent started" and the start event at least
}

TEST_F(AgentPeerTest, UnreachableOrUntrustedAgent) {
  struct Case {
    std::string name;
    std::function<base::Status()> arrange;
  } cases[] = {
      {"registry writable by others",
       [&] { return platform::testing::ChangeMode(tmp_.Join("run/services"), 0777); }},
      {"registry owned by another account",
       [&] {
         return platform::testing::ChangeOwner(tmp_.Join("run/services"),
                                               platform::testing::kNobodySID);
       }},
      {"socket folder writable by others",
       [&] { return platform::testing::ChangeMode(tmp_.Join("run"), 0777); }},
      {"agent stopped",
       [&]() -> base::Status {
         if (auto ended = agent_->Terminate(); !ended) return ended;
         if (auto waited = agent_->Wait(); !waited) return base::Fail(waited.error());
         return base::Ok();
       }},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.arrange()) << c.name;
    for (const bool json : {false, true}) {
      const ClientRun got = json ? Client({"status", "--json"}) : Client({"status"});
      EXPECT_EQ(got.code, 3) << c.name;
      EXPECT_EQ(got.out, "") << c.name;
      EXPECT_EQ(got.err, kUnavailable) << c.name;
    }
    ASSERT_TRUE(platform::testing::ChangeMode(tmp_.Join("run"), 0755));
    ASSERT_TRUE(platform::testing::ChangeMode(tmp_.Join("run/services"), 0755));
    ASSERT_TRUE(platform::testing::ChangeOwner(tmp_.Join("run/services"), "S-1-5-18"));
  }
}

TEST_F(AgentPeerTest, InterruptEndsAWaitingCall) {
  // The agent frozen: the system still queues the client's connection, and nothing answers.
  ASSERT_TRUE(platform::testing::SendRequest(agent_->pid(), "stop"));
  auto client = platform::Process::Start({.program = kProgram,
                                          .args = {"--endpoint", Endpoint(), "status"},
                                          .env = {},
                                          .working_directory = {},
                                          .stdout_path = tmp_.Join("client.out"),
                                          .stderr_path = tmp_.Join("client.err")});
  ASSERT_TRUE(client.has_value()) << client.error().message();
  ASSERT_EQ(platform::testing::AwaitWaitingForInput(client->pid(), kPatience), true);
  ASSERT_TRUE(platform::testing::SendRequest(client->pid(), "interrupt"));
  // Well within the exchange's own limit of 35 s, which would also end it with 3.
  auto ended = client->WaitFor(std::chrono::seconds(15));
  ASSERT_TRUE(ended.has_value());
  ASSERT_TRUE(ended->has_value()) << "the interrupted client still waits";
  EXPECT_TRUE((*ended)->exited);
  EXPECT_EQ((*ended)->code, 3);
  EXPECT_EQ(ReadText(tmp_.Join("client.err")), kUnavailable);
  EXPECT_EQ(ReadText(tmp_.Join("client.out")), "");
  ASSERT_TRUE(platform::testing::SendRequest(agent_->pid(), "continue"));
}

}  // namespace
}  // namespace corvane::cli
