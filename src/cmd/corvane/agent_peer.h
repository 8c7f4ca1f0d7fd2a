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
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json/reader.h"
#include "cmd/corvane/busy_retry.h"
#include "cmd/corvane/test_files.h"
#include "platform/process.h"
#include "platform/service_registry.h"
#include "platform/test_support.h"
#include "testing/built_program.h"

namespace corvane::cli {

inline const std::string kProgram = corvane::testing::BuiltProgram(CORVANE_PROGRAM);
inline constexpr base::Duration kPatience = std::chrono::seconds(30);
inline constexpr std::string_view kUnavailable =
    "local agent unavailable or identity verification failed\n";

// The folder of the machine key. Tests that run the service cover it with a folder of their own in
// the service's mount namespace, so that the service makes its key there.
inline constexpr std::string_view kMachineFolder = "/etc/corvane";

// Makes sure kMachineFolder exists to be covered: a host that never stored a secret has none, and
// the tests would skip there. It is made as the service makes it, root-only and empty. False when
// it is not a folder and cannot be made.
inline bool MachineFolderMountPoint() {
  std::error_code ec;
  const std::filesystem::path folder(kMachineFolder);
  if (std::filesystem::create_directory(folder, ec)) {
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  }
  return std::filesystem::is_directory(folder, ec);
}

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

}  // namespace corvane::cli
