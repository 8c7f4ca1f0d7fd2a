// The built corvane as the service's child process, under a notify socket of the test's own
// playing the service manager.
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/format.h"
#include "cmd/corvane/test_files.h"
#include "ipc/call.h"
#include "platform/process.h"
#include "platform/service_registry.h"
#include "platform/test_support.h"
#include "testing/built_program.h"

namespace corvane {
namespace {

using platform::testing::DatagramReceiver;
using platform::testing::MakeDirectory;
using platform::testing::TempDir;
using platform::testing::WriteFile;

// The same path starts the child, stands in the registry entry as `binary_path` and is the
// `expected_executable` of the calls; the three have to agree for the status call below to go
// through.
const std::string kProgram = corvane::testing::BuiltProgram(CORVANE_PROGRAM);

using cli::testing::ReadText;
using cli::testing::ReadTree;

// Every test gets a folder and a notify socket of its own, so the messages it reads or finds
// missing can come only from the child it started.
class CorvaneRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the folders for the socket and the registry are made. `data` is left out on purpose:
    // RefusesToRunOutsideTheManager takes its absence as the sign that the refused child created
    // nothing there.
    ASSERT_TRUE(MakeDirectory(tmp_.Join("run")));
    ASSERT_TRUE(MakeDirectory(tmp_.Join("services")));
    // Bound before any child starts, so that the first start-up message already has a receiver.
    auto notify = DatagramReceiver::Bind(tmp_.Join("notify"));
    ASSERT_TRUE(notify.has_value()) << notify.error().message();
    notify_.emplace(std::move(*notify));
  }

  // `env` decides which way the child goes: with NOTIFY_SOCKET it finds a manager, without it the
  // run is refused. Both output streams go to files, which the tests read back and quote in their
  // failure messages.
  base::Result<platform::Process> Start(std::vector<std::string> env) {
    return platform::Process::Start(
        {.program = kProgram,
         .args = {"run", "--data", tmp_.Join("data"), "--endpoint", Endpoint()},
         .env = std::move(env),
         .working_directory = {},
         .stdout_path = tmp_.Join("stdout"),
         .stderr_path = tmp_.Join("stderr")});
  }

  // The next notify message, waiting at most 30 s.
  std::string NextNotify() {
    auto got = notify_->Receive(30'000);
    if (!got || !*got) return "<none>";
    return **got;
  }

  std::string Endpoint() { return tmp_.Join("run/corvane-agent.sock"); }

  TempDir tmp_;
  // Empty until SetUp has bound the socket; a failed bind is a fatal failure there, and GoogleTest
  // then skips the test body, so the bodies may use it unchecked.
  std::optional<DatagramReceiver> notify_;
};

TEST_F(CorvaneRunTest, ServesUnderTheManagerUntilTerminated) {
  auto process = Start({"NOTIFY_SOCKET=" + notify_->path()});
  ASSERT_TRUE(process.has_value()) << process.error().message();
  EXPECT_EQ(NextNotify(), "EXTEND_TIMEOUT_USEC=30000000\nSTATUS=starting (check point 0)");
  // Fatal, unlike the check before it: the calls below need a service that is already serving, and
  // the child's stderr is the best hint when it is not.
  ASSERT_EQ(NextNotify(), "READY=1\nSTATUS=running") << ReadText(tmp_.Join("stderr"));

  // The registry names the child as the agent's service, so that the client's check of the
  // server passes.
  ASSERT_TRUE(
      WriteFile(tmp_.Join("services/CorvaneAgent.json"),
                fmt::format(R"({{"pid":{},"binary_path":"{} run","start_name":"LocalSystem"}})",
                            process->pid(), kProgram)));
  const platform::FileServiceRegistry services(tmp_.Join("services"));
  auto answer = ipc::Call(base::Context::Background(), Endpoint(), "status", base::SecretBuffer(),
                          {.services = &services, .expected_executable = kProgram});
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  ASSERT_TRUE(answer->ok) << answer->code << ": " << answer->message;
  ASSERT_TRUE(answer->data.has_value());
  EXPECT_EQ(answer->data->Find("os")->text(), "windows");
  // A name the service does not know is refused and leaves an audit record.
  auto unknown = ipc::Call(base::Context::Background(), Endpoint(), "Status", base::SecretBuffer(),
                           {.services = &services, .expected_executable = kProgram});
  // The refusal arrives as an answer with a code, not as a failed call. "Status" differs from the
  // name used above only in its capital letter, so this also holds command names to their exact
  // case.
  ASSERT_TRUE(unknown.has_value()) << unknown.error().message();
  EXPECT_EQ(unknown->code, "unsupported");

  ASSERT_TRUE(process->Terminate());
  // Read before the wait, since the stopping message has to come as the next one after READY; any
  // other message in between would fail here.
  EXPECT_EQ(NextNotify(), "STOPPING=1\nSTATUS=stopping");
  // The child has ended once this returns, so the output and log files read below are complete.
  auto status = process->Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited) << "ended by signal " << status->signal << "\n"
                              << ReadText(tmp_.Join("stderr"));
  EXPECT_EQ(status->code, 0) << ReadText(tmp_.Join("stderr"));
  EXPECT_NE(ReadText(tmp_.Join("stdout")).find(R"("msg":"Agent started")"), std::string::npos);
  EXPECT_NE(ReadText(tmp_.Join("stdout")).find(R"("msg":"Local management command refused")"),
            std::string::npos);
  EXPECT_NE(ReadTree(tmp_.Join("data/logs")).find(R"("msg":"Agent started")"), std::string::npos);
}

TEST_F(CorvaneRunTest, RefusesToRunOutsideTheManager) {
  auto process = Start({});
  ASSERT_TRUE(process.has_value()) << process.error().message();
  auto status = process->Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 1);
  EXPECT_EQ(ReadText(tmp_.Join("stderr")),
            "the Windows agent daemon may run only under the Service Control Manager\n");
  // The refusal has to come before the service touches its data directory or tells the manager
  // anything.
  EXPECT_FALSE(std::filesystem::exists(tmp_.Join("data")));
  EXPECT_TRUE(notify_->Drain().empty());
}

// NOTIFY_SOCKET is set here, so the refusal comes from the words and not from a missing manager.
// `--data` as the last word and `--data=` with nothing after it are distinct mistakes with
// distinct messages.
TEST_F(CorvaneRunTest, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"serve"}, "unknown command or arguments; use help\n"},
      {{"run", "--data"}, "--data requires a value\n"},
      {{"run", "--data="}, "Unexpected run arguments\n"},
      {{"run", "--port", "1"}, "Unexpected run arguments\n"},
  };
  for (const Case& c : cases) {
    auto process = platform::Process::Start({.program = kProgram,
                                             .args = c.args,
                                             .env = {"NOTIFY_SOCKET=" + notify_->path()},
                                             .working_directory = {},
                                             .stdout_path = {},
                                             .stderr_path = tmp_.Join("stderr")});
    ASSERT_TRUE(process.has_value());
    auto status = process->Wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 2) << fmt::format("{}", fmt::join(c.args, " "));
    // All cases write to the same file and the whole text is compared, so this holds only if each
    // start begins the file anew.
    EXPECT_EQ(ReadText(tmp_.Join("stderr")), c.err) << fmt::format("{}", fmt::join(c.args, " "));
  }
  EXPECT_TRUE(notify_->Drain().empty());
}

}  // namespace
}  // namespace corvane
