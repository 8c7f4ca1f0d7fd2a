// The real agent service for the tests of the built client: `corvane run` as a child under a
// notify socket of the test's own playing the service manager, registered in the file registry
// beside its socket, and the client as a separate process on a scratch endpoint.
//
// Each test owns its fixture; the client runs are separate processes and may run from several
// threads at once.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json/reader.h"
#include "cmd/corvane/busy_retry.h"
#include "cmd/corvane/test_files.h"
#include "platform/machine_protect.h"
#include "platform/process.h"
#include "platform/process_token.h"
#include "platform/service_registry.h"
#include "platform/test_support.h"
#include "testing/built_program.h"

namespace corvane::cli {

inline const std::string kProgram = corvane::testing::BuiltProgram(CORVANE_PROGRAM);
inline constexpr base::Duration kPatience = std::chrono::seconds(30);
inline constexpr std::string_view kUnavailable =
    "local agent unavailable or identity verification failed\n";

struct ClientRun {
  int code = -1;
  std::string out, err;
};

// The built program with `args`, `input` on its standard input, in `working_directory` (empty:
// the test's own); code -1 when it did not end by itself.
inline ClientRun RunBuilt(std::vector<std::string> args, std::string_view input = "",
                          std::string working_directory = "") {
  platform::CappedSink out(1 << 20), err(1 << 20);
  auto ran = platform::RunProgram(
      base::Context::Background(),
      {.program = kProgram,
       .args = std::move(args),
       .working_directory = std::move(working_directory),
       .input = std::span(reinterpret_cast<const uint8_t*>(input.data()), input.size()),
       .stdout_sink = &out,
       .stderr_sink = &err});
  EXPECT_TRUE(ran.has_value()) << ran.error().message();
  if (!ran || !ran->status.exited) return {};
  return {ran->status.code, out.data(), err.data()};
}

class AgentPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platform::SystemServiceManagerRuns()) {
      GTEST_SKIP() << "the host's service manager decides which agent a client trusts";
    }
    ASSERT_TRUE(platform::testing::MakeDirectory(tmp_.Join("run")));
    ASSERT_TRUE(platform::testing::MakeDirectory(tmp_.Join("run/services")));
    auto notify = platform::testing::DatagramReceiver::Bind(tmp_.Join("notify"));
    ASSERT_TRUE(notify.has_value()) << notify.error().message();
    notify_.emplace(std::move(*notify));
    auto [program, args] = ServiceCommand();
    auto agent = platform::Process::Start({.program = std::move(program),
                                           .args = std::move(args),
                                           .env = ServiceEnvironment(),
                                           .working_directory = {},
                                           .stdout_path = tmp_.Join("service.out"),
                                           .stderr_path = tmp_.Join("service.err")});
    ASSERT_TRUE(agent.has_value()) << agent.error().message();
    agent_.emplace(std::move(*agent));
    for (;;) {
      auto got = notify_->Receive(30'000);
      ASSERT_TRUE(got && *got) << "no READY=1; " << testing::ReadText(tmp_.Join("service.err"));
      if ((**got).find("READY=1") != std::string::npos) break;
    }
    ASSERT_TRUE(platform::testing::WriteFile(
        tmp_.Join("run/services/CorvaneAgent.json"),
        fmt::format(R"({{"pid":{},"binary_path":"{} run","start_name":"LocalSystem"}})",
                    agent_->pid(), kProgram)));
  }

  void TearDown() override {
    if (agent_ && agent_->running()) {
      (void)platform::testing::SendRequest(agent_->pid(), "continue");
      (void)agent_->Terminate();
      (void)agent_->Wait();
    }
  }

  // The program and arguments that start the service; a test may run it inside a wrapper that
  // ends by executing the same command, so that the wrapper's process becomes the service.
  virtual std::pair<std::string, std::vector<std::string>> ServiceCommand() const {
    return {kProgram, {"run", "--data", DataDir(), "--endpoint", Endpoint()}};
  }

  // The service's environment: the manager's notify socket, and what a test adds.
  virtual std::vector<std::string> ServiceEnvironment() const {
    return {"NOTIFY_SOCKET=" + notify_->path()};
  }

  std::string DataDir() const { return tmp_.Join("data"); }
  std::string Endpoint() const { return tmp_.Join("run/corvane-agent.sock"); }

  // The client with `args` after --endpoint, `input` on its standard input.
  ClientRun Client(std::vector<std::string> args, std::string_view input = "") {
    args.insert(args.begin(), {"--endpoint", Endpoint()});
    return RunBuilt(std::move(args), input);
  }

  // The client with `args` and `input`, asked again while the service answers "busy"
  // (busy_retry.h): every command of a peer test that needs the service's work goes through here.
  ClientRun ClientWhenNotBusy(std::vector<std::string> args, std::string_view input = "") {
    return testing::WhenNotBusy([&] { return Client(args, input); });
  }

  // The configuration as `config get --json` shows it.
  base::json::Value CurrentConfig() {
    const ClientRun got = Client({"config", "get", "--json"});
    EXPECT_EQ(got.code, 0) << got.err;
    auto value = base::json::Parse(got.out);
    EXPECT_TRUE(value.has_value()) << got.out;
    return value ? *value : base::json::Value();
  }

  // Issues `id` through the service and waits (at most three minutes) until its job ends; a
  // failed job fails the test.
  void IssueAndWait(const std::string& id) {
    const ClientRun queued = ClientWhenNotBusy({"certificates", "issue", id, "--json"});
    ASSERT_EQ(queued.code, 0) << queued.err << queued.out;
    auto job = base::json::Parse(queued.out);
    ASSERT_TRUE(job.has_value() && job->Find("id") != nullptr) << queued.out;
    const std::string job_id = job->Find("id")->text();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    for (;;) {
      const ClientRun got = Client({"jobs", "get", job_id, "--json"});
      ASSERT_EQ(got.code, 0) << got.err;
      auto state = base::json::Parse(got.out);
      ASSERT_TRUE(state.has_value()) << got.out;
      const base::json::Value* phase = state->Find("phase");
      if (phase != nullptr && phase->text() == "completed") return;
      ASSERT_FALSE(phase != nullptr && phase->text() == "failed") << got.out;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << got.out << testing::ReadText(tmp_.Join("service.err"));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  platform::testing::TempDir tmp_;
  std::optional<platform::testing::DatagramReceiver> notify_;
  std::optional<platform::Process> agent_;
};

// The folder of the machine key and the certificate stores. A test whose service reaches them
// puts a folder of its own in their place, in the service's mount namespace alone.
inline constexpr std::string_view kMachineFolder = "/etc/corvane";

// Each source of a cover is seen at its target, in a mount namespace of its own.
struct Cover {
  std::string source, target;
};

// testing/programs/corvane-cover, which makes the covers.
inline const std::string kCoverProgram = corvane::testing::BuiltProgram(CORVANE_COVER_PROGRAM);

// The command that, run by root in a private mount namespace, binds each cover's source on its
// target and then executes `command` (nothing when it is empty). A target the host lacks, such as
// kMachineFolder on a host that never stored a secret, is made in an overlay of its parent whose
// upper layer lies on a tmpfs in `scratch`: the host's own folders stay as they are.
inline std::vector<std::string> CoverCommand(std::string_view scratch,
                                             const std::vector<Cover>& covers,
                                             const std::vector<std::string>& command) {
  std::vector<std::string> argv = {kCoverProgram, std::string(scratch)};
  for (const Cover& cover : covers) argv.insert(argv.end(), {cover.source, cover.target});
  if (!command.empty()) argv.push_back("--");
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

// The program and arguments that run `argv` in a new, private mount namespace.
inline std::pair<std::string, std::vector<std::string>> InMountNamespace(
    std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"--mount", "--propagation", "private"});
  return {"/usr/bin/unshare", std::move(argv)};
}

// True when this test may cover kMachineFolder (CoverCommand): it is elevated, unshare exists, and
// the host has the folder or lets an overlay cover its parent. Asked once a process.
inline bool MachineFolderCoverable() {
  static const bool coverable = [] {
    if (!platform::Elevated() || !std::filesystem::exists("/usr/bin/unshare")) return false;
    platform::testing::TempDir scratch;
    if (!platform::testing::MakeDirectory(scratch.Join("machine"))) return false;
    auto [program, args] = InMountNamespace(
        CoverCommand(scratch.path(), {{scratch.Join("machine"), std::string(kMachineFolder)}}, {}));
    platform::CappedSink out(1 << 16);
    auto ran = platform::RunProgram(
        base::Context::Background(),
        {.program = program, .args = args, .stdout_sink = &out, .stderr_sink = &out});
    return ran && ran->status.exited && ran->status.code == 0;
  }();
  return coverable;
}

// The real agent service in a mount namespace of its own in which kMachineFolder is the test's
// root-only folder "machine": the machine key the service makes when it first stores a secret,
// and its certificate stores, stay in the test. After the test, the host's kMachineFolder and
// machine key exist exactly when they did before. Needs an elevated test, unshare, and
// kMachineFolder or an overlay of its parent; skipped otherwise.
class MachineFolderPeerTest : public AgentPeerTest {
 protected:
  void SetUp() override {
    if (!MachineFolderCoverable()) {
      GTEST_SKIP() << "needs an elevated test, unshare, and " << kMachineFolder
                   << " or an overlay of its parent";
    }
    host_before_ = HostMachineFiles();
    ASSERT_TRUE(platform::testing::MakeDirectory(tmp_.Join("machine")));
    ASSERT_TRUE(platform::testing::ChangeMode(tmp_.Join("machine"), 0700));
    AgentPeerTest::SetUp();
  }

  void TearDown() override {
    AgentPeerTest::TearDown();
    if (host_before_) {
      EXPECT_EQ(HostMachineFiles(), *host_before_)
          << "the host's " << kMachineFolder << " or its machine key came or went";
    }
  }

  std::pair<std::string, std::vector<std::string>> ServiceCommand() const override {
    auto [program, args] = AgentPeerTest::ServiceCommand();
    args.insert(args.begin(), program);
    std::vector<Cover> covers = Covers();
    covers.push_back({tmp_.Join("machine"), std::string(kMachineFolder)});
    return InMountNamespace(CoverCommand(tmp_.Join("cover"), covers, args));
  }

  // What else the service sees in place of the host's files; a test adds its own.
  virtual std::vector<Cover> Covers() const { return {}; }

  // The machine key of the service, in the test's folder.
  std::string MachineKeyPath() const { return tmp_.Join("machine/machine.key"); }

 private:
  // Whether the host's kMachineFolder and its machine key exist.
  static std::pair<bool, bool> HostMachineFiles() {
    std::error_code ec;
    return {std::filesystem::exists(kMachineFolder, ec),
            std::filesystem::exists(platform::kDefaultMachineKeyPath, ec)};
  }

  std::optional<std::pair<bool, bool>> host_before_;
};

}  // namespace corvane::cli
