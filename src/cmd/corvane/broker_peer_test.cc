// The approval broker as real processes: the agent service on this host's default pipe (the
// broker forwards only there), a copy of the built corvane in a scratch folder with the app
// stand-in beside it under the app's file name, and a pseudo-terminal as the session's controlling
// terminal on which the test answers the broker's dialogs.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/secret_buffer.h"
#include "broker/parent.h"
#include "broker/terminal_confirmer.h"
#include "broker/test_doubles.h"
#include "cmd/corvane/busy_retry.h"
#include "cmd/corvane/test_files.h"
#include "ipc/endpoint.h"
#include "ipc/http_wire.h"
#include "platform/access_list.h"
#include "platform/directory.h"
#include "platform/file.h"
#include "platform/host_path.h"
#include "platform/local_endpoint.h"
#include "platform/local_socket.h"
#include "platform/process.h"
#include "platform/service_registry.h"
#include "platform/test_support.h"
#include "testing/built_program.h"

namespace corvane::cli {
namespace {

using broker::testing::RandomChannel;
using platform::testing::PseudoTerminal;
using platform::testing::TerminalSession;

const std::string kCorvane = corvane::testing::BuiltProgram(CORVANE_PROGRAM);
const std::string kStandIn = corvane::testing::BuiltProgram(CORVANE_APP_STAND_IN_PROGRAM);
constexpr base::Duration kPatience = std::chrono::seconds(30);
// The account whose interactive logon the app and the broker belong to.
constexpr uint32_t kUser = 1000;

struct ClientResult {
  int code = -1;
  std::string out, err;
};

class BrokerPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platform::SystemServiceManagerRuns()) {
      GTEST_SKIP() << "the host's service manager decides which agent a client trusts";
    }
    if (platform::LocalEndpointPresent(ipc::kDefaultEndpoint)) {
      GTEST_SKIP() << "an agent already serves this host's pipe";
    }
    ASSERT_TRUE(platform::testing::MakeDirectory(app_dir_));
    for (const auto& [from, to] :
         {std::pair{kCorvane, app_dir_ + "/corvane"},
          std::pair{kStandIn, platform::JoinPath(app_dir_, platform::ExecutableFileName(
                                                               broker::kAppImageName))}}) {
      std::filesystem::copy_file(from, to);
      ASSERT_TRUE(platform::testing::ChangeMode(to, 0755));
    }
    auto notify = platform::testing::DatagramReceiver::Bind(tmp_.Join("notify"));
    ASSERT_TRUE(notify) << notify.error().message();
    notify_.emplace(std::move(*notify));
    platform::ProcessOptions agent;
    agent.program = app_dir_ + "/corvane";
    agent.args = {"run", "--data", tmp_.Join("data")};
    agent.env = {"NOTIFY_SOCKET=" + notify_->path()};
    agent.stdout_path = tmp_.Join("service.out");
    agent.stderr_path = tmp_.Join("service.err");
    auto started = platform::Process::Start(agent);
    ASSERT_TRUE(started) << started.error().message();
    agent_.emplace(std::move(*started));
    for (;;) {
      auto got = notify_->Receive(30'000);
      ASSERT_TRUE(got && *got) << "no READY=1; " << testing::ReadText(tmp_.Join("service.err"));
      if ((**got).find("READY=1") != std::string::npos) break;
    }
    // The stand-in manager's registry beside the default pipe names this agent.
    auto pipe = platform::LocalEndpointPath(ipc::kDefaultEndpoint);
    ASSERT_TRUE(pipe);
    const std::string services = platform::JoinPath(platform::PathDirName(*pipe), "services");
    if (!platform::LookupPath(services)) {
      ASSERT_TRUE(platform::testing::MakeDirectory(services));
      ASSERT_TRUE(platform::testing::ChangeMode(services, 0755));
    }
    registry_ = platform::JoinPath(services, "CorvaneAgent.json");
    ASSERT_TRUE(platform::testing::WriteFile(
        registry_,
        fmt::format(R"({{"pid":{},"binary_path":"{}/corvane run","start_name":"LocalSystem"}})",
                    agent_->pid(), app_dir_)));
  }

  void TearDown() override {
    if (agent_ && agent_->running()) {
      (void)agent_->Terminate();
      (void)agent_->Wait();
    }
    if (!registry_.empty()) std::filesystem::remove(registry_);
  }

  // The scratch corvane as a client of the agent.
  ClientResult Client(std::vector<std::string> args) {
    platform::CappedSink out(1 << 20), err(1 << 20);
    auto ran = platform::RunProgram(base::Context::Background(), {.program = app_dir_ + "/corvane",
                                                                  .args = std::move(args),
                                                                  .stdout_sink = &out,
                                                                  .stderr_sink = &err});
    EXPECT_TRUE(ran) << ran.error().message();
    if (!ran || !ran->status.exited) return {};
    return {ran->status.code, out.data(), err.data()};
  }

  base::json::Value CurrentConfig() {
    const ClientResult got = Client({"config", "get", "--json"});
    EXPECT_EQ(got.code, 0) << got.err;
    auto value = base::json::Parse(got.out);
    EXPECT_TRUE(value) << got.out;
    return value ? *value : base::json::Value();
  }
  int64_t Revision() {
    const base::json::Value c = CurrentConfig();
    return c.Find("revision") ? c.Find("revision")->AsInt64().value_or(-1) : -1;
  }
  // The current configuration with managed checks turned on or off, as one line.
  std::string ManagedChecks(bool on) {
    base::json::Value c = CurrentConfig();
    c.object().Set("managed_checks", base::json::Value::Bool(on));
    return base::json::Write(c);
  }
  // Managed checks (on by default) turned off by the client, so that the broker's change turns
  // them on again.
  void ManagedChecksOffDirectly() {
    ASSERT_TRUE(platform::testing::WriteFile(tmp_.Join("off.json"), ManagedChecks(false)));
    const ClientResult applied = testing::WhenNotBusy([&] {
      return Client({"config", "apply", "--file", tmp_.Join("off.json")});
    });
    ASSERT_EQ(applied.code, 0) << applied.err;
  }

  // The app stand-in on the pseudo-terminal, in a logon of kUser; its broker's process id.
  int64_t StartApp(std::vector<std::string> extra = {}) {
    auto terminal = PseudoTerminal::Open();
    EXPECT_TRUE(terminal) << terminal.error().message();
    if (!terminal) return 0;
    terminal_ = std::move(*terminal);
    std::vector<std::string> args{"--channel", channel_};
    args.insert(args.end(), extra.begin(), extra.end());
    auto app = TerminalSession::Start(
        *terminal_,
        platform::JoinPath(app_dir_, platform::ExecutableFileName(broker::kAppImageName)), args,
        kUser);
    EXPECT_TRUE(app) << app.error().message();
    if (!app) return 0;
    app_ = std::move(*app);
    const std::string first = Line();
    EXPECT_TRUE(first.starts_with("broker ")) << first;
    return first.starts_with("broker ") ? std::stoll(first.substr(7)) : 0;
  }
  std::string Line() {
    auto line = app_->ReadLine(kPatience);
    EXPECT_TRUE(line) << line.error().message();
    return line ? *line : "";
  }
  std::string Say(std::string_view line) {
    EXPECT_TRUE(app_->WriteLine(line));
    return Line();
  }
  // Waits for the broker's question on the terminal; what the terminal showed.
  std::string Question() {
    auto shown = terminal_->AwaitScreen(broker::kApprovalPrompt, kPatience);
    EXPECT_TRUE(shown && *shown) << "no dialog on the terminal";
    return shown && *shown ? **shown : "";
  }
  // Approves the question shown on `page` as a person would, by typing the code shown with it.
  void Approve(const std::string& page) {
    constexpr std::string_view kLabel = "Approval code: ";
    const size_t at = page.find(kLabel);
    ASSERT_NE(at, std::string::npos) << page;
    ASSERT_TRUE(
        terminal_->Type(page.substr(at + kLabel.size(), broker::kApprovalCodeLength) + "\n"));
  }
  // Waits for the question and declines it; what the terminal showed.
  std::string Decline() {
    const std::string page = Question();
    EXPECT_TRUE(terminal_->Type("n\n"));
    return page;
  }

  std::string ChannelEndpoint() const { return "\\\\.\\pipe\\" + channel_; }
  std::string ChannelPath() const { return *platform::LocalEndpointPath(ChannelEndpoint()); }

  platform::testing::TempDir tmp_;
  const std::string app_dir_ = tmp_.Join("app");
  const std::string channel_ = RandomChannel();
  std::string registry_;
  std::optional<platform::testing::DatagramReceiver> notify_;
  std::optional<platform::Process> agent_;
  std::unique_ptr<PseudoTerminal> terminal_;
  std::unique_ptr<TerminalSession> app_;
};

// One request from this test process (not the app) on the channel: "<status> <body>".
std::string CallFromHere(const std::string& endpoint, std::string_view command) {
  auto connection = platform::DialLocal(base::Context::Background(), endpoint);
  if (!connection) return "error " + connection.error().message();
  std::string body = fmt::format(R"({{"version":1,"command":"{}","payload":null}})", command);
  if (!ipc::wire::WriteRequest(**connection, "local", "/v1/command",
                               base::SecretBuffer::Take(body))) {
    return "error write";
  }
  ipc::wire::ResponseReader reader(**connection);
  auto status = reader.ReadHead();
  if (!status) return "error " + status.error().message();
  auto answer = reader.ReadBody(1 << 20);
  return answer ? fmt::format("{} {}", *status, *answer) : "error body";
}

TEST_F(BrokerPeerTest, ServesOnlyTheAppAndForwardsWhatIsApproved) {
  ASSERT_NE(StartApp(), 0);
  ASSERT_EQ(Say("await"), "ready");
  const std::string hello = Say("call broker.hello");
  EXPECT_TRUE(hello.starts_with(R"(200 {"ok":true,"data":{"version":1,"parent_pid":)" +
                                std::to_string(app_->pid()) + ","))
      << hello;

  // The broker's own operations work on the default data directory (a broker takes no --data),
  // which this host may not have: the report, or the check's own refusal.
  const std::string permissions = Say("call permissions.check");
  EXPECT_TRUE(permissions.starts_with(R"(200 {"ok":true,"data":{"checked":)") ||
              permissions.starts_with(R"(200 {"ok":false,"code":"permissions","message":)"))
      << permissions;

  // The channel's file: the broker's own account and the app's user, read and write only.
  auto dir = platform::pinDirectories(platform::PathDirName(ChannelPath()));
  ASSERT_TRUE(dir);
  const std::string name(platform::PathBaseName(ChannelPath()));
  auto facts = platform::LookupAt(*dir, name);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->owner, "S-1-5-18");
  auto list = platform::ReadAccessList(*dir, name);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->entries,
            (std::vector<platform::AccessEntry>{{.principal = "S-1-5-18",
                                                 .type = platform::AceType::kAllow,
                                                 .mask = platform::kFileAllAccess},
                                                {.principal = fmt::format("S-1-22-1-{}", kUser),
                                                 .type = platform::AceType::kAllow,
                                                 .mask = platform::kFileAllAccess}}));

  // Another process of the same account is refused; the app keeps being served.
  EXPECT_EQ(CallFromHere(ChannelEndpoint(), "broker.hello"), "403 caller not permitted\n");
  EXPECT_TRUE(Say("call broker.hello").starts_with("200 ")) << "app no longer served";

  // A security-sensitive change is shown, approved on the terminal and reaches the service.
  ManagedChecksOffDirectly();
  const int64_t revision = Revision();
  ASSERT_TRUE(app_->WriteLine("call config.apply " + ManagedChecks(true)));
  const std::string page = Question();
  Approve(page);
  EXPECT_NE(page.find("Corvane Agent - administrator approval"), std::string::npos) << page;
  EXPECT_NE(page.find("The Corvane Agent app is asking to make"), std::string::npos) << page;
  const std::string applied = Line();
  EXPECT_TRUE(applied.starts_with(R"(200 {"ok":true)")) << applied;
  EXPECT_EQ(Revision(), revision + 1);
  EXPECT_EQ(base::json::Write(*CurrentConfig().Find("managed_checks")), "true");

  // Three refusals end the broker.
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(app_->WriteLine("call sealing-key.rotate"));
    Decline();
    const std::string answer = Line();
    EXPECT_NE(answer.find(R"("code":"declined")"), std::string::npos) << answer;
  }
  EXPECT_EQ(Say("wait"), "exit 0");
  EXPECT_FALSE(platform::LocalEndpointPresent(ChannelEndpoint()));
}

TEST_F(BrokerPeerTest, AnAnswerQueuedBeforeTheQuestionDeclines) {
  ASSERT_NE(StartApp(), 0);
  ASSERT_EQ(Say("await"), "ready");
  ManagedChecksOffDirectly();
  const int64_t revision = Revision();
  // Another program of the user's queues a Yes on the terminal before the request is made.
  ASSERT_TRUE(terminal_->Type("y\n"));
  ASSERT_TRUE(app_->WriteLine("call config.apply " + ManagedChecks(true)));
  const std::string answer = Line();
  EXPECT_NE(answer.find(R"("code":"declined")"), std::string::npos) << answer;
  EXPECT_EQ(Revision(), revision);
}

TEST_F(BrokerPeerTest, EndsWhenTheAppEnds) {
  const int64_t broker = StartApp();
  ASSERT_NE(broker, 0);
  ASSERT_EQ(Say("await"), "ready");
  ASSERT_TRUE(app_->Kill());
  ASSERT_FALSE(app_->Wait());  // killed
  bool gone = false;
  const auto until = std::chrono::steady_clock::now() + kPatience.Chrono();
  while (!(gone = platform::testing::ProcessGone(broker)) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(gone);
  // Unlike the service's listener, the broker removes its channel's file on the way out.
  EXPECT_FALSE(platform::LocalEndpointPresent(ChannelEndpoint()));
}

TEST_F(BrokerPeerTest, AnApprovedChangeIsForwardedAfterTheAppHungUp) {
  ASSERT_NE(StartApp(), 0);
  ASSERT_EQ(Say("await"), "ready");
  ManagedChecksOffDirectly();
  const int64_t revision = Revision();
  ASSERT_TRUE(app_->WriteLine("hold config.apply " + ManagedChecks(true)));
  EXPECT_EQ(Line(), "held");
  const std::string page = Question();
  EXPECT_EQ(Say("close"), "closed");
  Approve(page);
  int64_t now = revision;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while ((now = Revision()) == revision && std::chrono::steady_clock::now() < until) {
  }
  EXPECT_EQ(now, revision + 1);
}

TEST_F(BrokerPeerTest, ANameInUseIsNeverReplaced) {
  ASSERT_TRUE(platform::testing::WriteFile(ChannelPath(), "not a channel"));
  ASSERT_NE(StartApp({"--broker-stderr", tmp_.Join("broker.err")}), 0);
  EXPECT_EQ(Say("wait"), "exit 1");
  const std::string err = testing::ReadText(tmp_.Join("broker.err"));
  EXPECT_NE(err.find("name already in use"), std::string::npos) << err;
  EXPECT_EQ(testing::ReadText(ChannelPath()), "not a channel");
  std::filesystem::remove(ChannelPath());
}

TEST_F(BrokerPeerTest, RefusedWithoutElevationBeforeTheParentIsLookedAt) {
  platform::testing::ProgramAsOptions options;
  options.merge_stderr = true;
  auto ran = platform::testing::RunProgramAs(
      platform::testing::kNobodySID, platform::testing::kNogroupSID, options,
      {app_dir_ + "/corvane", "broker", "--parent", "1", "--channel", channel_}, "");
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(ran->exit_code, 1);
  EXPECT_EQ(ran->output, "the administrator broker must run elevated\n");
}

}  // namespace
}  // namespace corvane::cli
