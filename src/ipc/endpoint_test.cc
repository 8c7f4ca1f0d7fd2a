#include "ipc/endpoint.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "platform/host_path.h"
#include "platform/process.h"
#include "platform/process_query.h"
#include "platform/process_token.h"
#include "platform/test_support.h"

namespace corvane::ipc {
namespace {

using platform::testing::ChildProcess;
using platform::testing::RunAs;
using platform::testing::TempDir;
using platform::testing::WriteFile;

std::string JSONText(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A service registry in a directory of its own, naming the agent's service.
class Registry {
 public:
  base::Status Register(uint32_t pid, std::string_view command_line, std::string_view account) {
    return WriteFile(tmp_.Join("CorvaneAgent.json"),
                     fmt::format(R"({{"pid": {}, "binary_path": {}, "start_name": {}}})", pid,
                                 JSONText(command_line), JSONText(account)));
  }
  const platform::ServiceRegistry& services() const { return registry_; }

 private:
  TempDir tmp_;
  platform::FileServiceRegistry registry_{tmp_.path()};
};

TEST(ParseServiceBinaryTest, CommandLines) {
  struct Case {
    std::string line;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"("/opt/corvane/corvane" --service)", "/opt/corvane/corvane"},
      {R"("/opt/corvane/corvane")", "/opt/corvane/corvane"},
      {R"(  "/opt/my programs/corvane"  )", "/opt/my programs/corvane"},
      {R"("/opt/corvane/corvane"--service)", std::nullopt},
      {R"("" --service)", std::nullopt},
      {R"("/opt/corvane/corvane --service)", std::nullopt},
      {"/opt/corvane/corvane --service", "/opt/corvane/corvane"},
      {"/opt/corvane/corvane", "/opt/corvane/corvane"},
      {"\t/opt/corvane/corvane\n", "/opt/corvane/corvane"},
      {R"(/opt/cor"vane --service)", std::nullopt},
      {R"(/opt/corvane/corvane "arg")", "/opt/corvane/corvane"},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseServiceBinary(c.line), c.want) << c.line;
}

TEST(VerifyServiceConfigTest, AccountAndExecutable) {
  const std::string kExpected = "/opt/corvane/corvane";
  struct Case {
    std::string account;
    std::string command_line;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"LocalSystem", R"("/opt/corvane/corvane" --service)", ""},
      {"localsystem", "/opt/corvane/corvane", ""},
      {"NT SERVICE\\CorvaneAgent", "/opt/corvane/./corvane --service", ""},
      {"nt service\\corvaneagent", "/opt/corvane//corvane", ""},
      {"NT AUTHORITY\\NetworkService", "/opt/corvane/corvane", "unexpected service identity"},
      {"NT AUTHORITY\\LocalService", "/opt/corvane/corvane", "unexpected service identity"},
      {"", "/opt/corvane/corvane", "unexpected service identity"},
      {"LocalSystem", "/srv/copy/corvane", "unexpected service executable"},
      {"LocalSystem", "/opt/corvane/Corvane", "unexpected service executable"},
      {"LocalSystem", R"("/opt/corvane/corvane"--service)", "unexpected service executable"},
      {"LocalSystem", R"("" /opt/corvane/corvane)", "unexpected service executable"},
      {"LocalSystem", R"("/opt/corvane/corvane)", "unexpected service executable"},
      {"LocalSystem", "", "unexpected service executable"},
  };
  for (const Case& c : cases) {
    const platform::ServiceFacts facts{.pid = 7,
                                       .binary_path = c.command_line,
                                       .start_name = c.account,
                                       .restart = {},
                                       .restart_delay = {}};
    auto got = verifyServiceConfig(facts, kExpected);
    const std::string label = c.account + " | " + c.command_line;
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << label << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value()) << label;
      EXPECT_EQ(got.error().message(), c.error) << label;
    }
  }
}

TEST(PipeSecurityTest, Text) {
  EXPECT_EQ(PipeSecurity("S-1-5-18"),
            "D:P(D;;GA;;;NU)(D;;GA;;;AN)(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;IU)(A;;GA;;;"
            "S-1-5-18)");
}

TEST(ExpectedServiceExecutableTest, BesideOwnExecutable) {
  auto own = platform::OwnExecutablePath();
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(expectedServiceExecutable(),
            platform::JoinPath(platform::PathDirName(*own), "corvane"));
}

// A process that created the endpoint first is not the registered service: the client refuses it
// before writing anything, so the squatter reads no byte.
TEST(DialTest, RefusesSquatter) {
  for (uint32_t registered : {1u, 0u}) {  // another process; the service is stopped
    TempDir tmp;
    const std::string endpoint = tmp.Join("agent.sock");
    Registry registry;
    ASSERT_TRUE(registry.Register(registered, "/opt/corvane/corvane", "LocalSystem"));
    auto squatter = ChildProcess::Start([&](const std::function<void()>& progress) {
      auto listener = platform::ListenLocal(endpoint, "");
      if (!listener) return 100;
      progress();
      auto connection = (*listener)->Accept();
      if (!connection) return 101;
      int total = 0;
      char buffer[256];
      for (;;) {
        auto n = (*connection)->Read(buffer);
        if (!n) return 102;
        if (*n == 0) return std::min(total, 99);
        total += static_cast<int>(*n);
      }
    });
    ASSERT_TRUE(squatter.has_value()) << squatter.error().message();
    ASSERT_EQ(squatter->AwaitProgress(1), true);

    auto connection =
        Dial(base::Context::Background(), endpoint,
             {.services = &registry.services(), .expected_executable = "/opt/corvane/corvane"});
    ASSERT_FALSE(connection.has_value());
    EXPECT_TRUE(connection.error().Is(kErrNotServiceProcess));
    EXPECT_EQ(connection.error().message(), "pipe server is not registered service process");
    EXPECT_EQ(squatter->Wait(), 0);  // bytes the squatter read
  }
}

TEST(VerifyTest, ConnectionWithoutHostIdentity) {
  class Plain : public platform::Connection {
   public:
    base::Result<size_t> Read(std::span<char>) override { return size_t{0}; }
    base::Status Write(std::string_view) override { return base::Ok(); }
    void SetReadDeadline(platform::IoDeadline) override {}
    void SetWriteDeadline(platform::IoDeadline) override {}
    base::Status Close() override { return base::Ok(); }
  } plain;
  Registry registry;
  auto got = verify(plain, {.services = &registry.services(), .expected_executable = "/x"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "pipe identity unavailable");
}

TEST(DialTest, ServiceNotInstalled) {
  TempDir tmp;
  auto listener = platform::ListenLocal(tmp.Join("agent.sock"), "");
  ASSERT_TRUE(listener.has_value());
  Registry registry;  // nothing registered
  auto connection = Dial(base::Context::Background(), tmp.Join("agent.sock"),
                         {.services = &registry.services(), .expected_executable = "/x"});
  EXPECT_FALSE(connection.has_value());
}

// The server runs in this process; learning its process ID through a first connection.
class ServedDialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto listener = platform::ListenLocal(tmp_.Join("agent.sock"), "");
    ASSERT_TRUE(listener.has_value()) << listener.error().message();
    listener_ = std::move(*listener);
    auto probe = platform::DialLocal(base::Context::Background(), endpoint());
    ASSERT_TRUE(probe.has_value());
    auto pid = (*probe)->PeerProcessID();
    ASSERT_TRUE(pid.has_value());
    server_pid_ = *pid;
    auto own = platform::OwnExecutablePath();
    ASSERT_TRUE(own.has_value());
    program_ = *own;
  }

  std::string endpoint() const { return tmp_.Join("agent.sock"); }

  base::Status DialAs(std::string_view expected) const {
    auto connection =
        Dial(base::Context::Background(), endpoint(),
             {.services = &registry_.services(), .expected_executable = std::string(expected)});
    if (!connection) return base::Fail(connection.error());
    return base::Ok();
  }

  TempDir tmp_;
  Registry registry_;
  std::unique_ptr<platform::LocalListener> listener_;
  uint32_t server_pid_ = 0;
  std::string program_;
};

// A client that may inspect the service's process decides from the process itself: its account
// (root, the system account) and its executable (this test program).
TEST_F(ServedDialTest, DecidesFromTheRunningProcess) {
  // The configuration does not matter on this path.
  ASSERT_TRUE(registry_.Register(server_pid_, "/elsewhere/other", "NT AUTHORITY\\NetworkService"));
  EXPECT_TRUE(DialAs(program_).has_value());

  const std::string copy = platform::JoinPath("/srv/copy", platform::PathBaseName(program_));
  auto refused = DialAs(copy);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(kErrUnexpectedServiceExecutable)) << refused.error().message();
  // The file decides, not the text of its name.
  auto unclean = DialAs(platform::PathDirName(program_) + "/./" +
                        std::string(platform::PathBaseName(program_)));
  EXPECT_TRUE(unclean.has_value()) << unclean.error().message();
}

// A service in a mount namespace of its own (a service manager's sandboxing makes one; seen
// from a chroot, any process's is another) has its image named by that namespace's paths. Here
// the service runs its program through a folder bound over another only inside its namespace:
// the client's name for the image means a copy of the program here, and the real file has
// another name.
TEST(VerifyServiceProcessTest, DecidesByTheFileAndNotItsName) {
  if (!platform::Elevated() || !std::filesystem::exists("/usr/bin/unshare")) {
    GTEST_SKIP() << "needs an elevated test and unshare";
  }
  TempDir tmp;
  const std::string real = tmp.Join("real"), bound = tmp.Join("bound");
  std::ifstream original("/bin/sleep", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(original)), {});
  ASSERT_FALSE(bytes.empty());
  for (const std::string& dir : {real, bound}) {
    ASSERT_TRUE(platform::testing::MakeDirectory(dir));
    ASSERT_TRUE(WriteFile(dir + "/sleep", bytes));
    ASSERT_TRUE(platform::testing::ChangeMode(dir + "/sleep", 0755));
  }
  auto service = platform::Process::Start(
      {.program = "/usr/bin/unshare",
       .args = {"--mount", "--propagation", "private", "/bin/sh", "-c",
                R"(mount --bind "$0" "$1" && exec "$1/sleep" 600)", real, bound}});
  ASSERT_TRUE(service.has_value()) << service.error().message();
  // The wrapper becomes the service once it has executed the program. Its image's name is known
  // by its end only: seen from a chroot, the namespace's paths carry the chroot's folder first.
  std::optional<platform::ProcessQuery> process;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    auto opened = platform::ProcessQuery::Open(static_cast<uint32_t>(service->pid()));
    auto image = opened ? opened->ImagePath() : base::Result<std::string>(base::Fail("none"));
    if (image && image->ends_with("/bound/sleep")) {
      process.emplace(std::move(*opened));
      break;
    }
    auto ended = service->TryWait();
    ASSERT_TRUE(ended && !*ended) << "the service ended early";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(process.has_value()) << "the service never ran " << bound << "/sleep";

  const struct {
    std::string expected;
    bool accepted;
  } cases[] = {
      {real + "/sleep", true},             // the running file, named as this client names it
      {bound + "/sleep", false},           // the text the kernel shows: a copy here
      {tmp.Join("missing/sleep"), false},  // nothing there
  };
  for (const auto& c : cases) {
    auto got = verifyServiceProcess(*process, c.expected);
    if (c.accepted) {
      EXPECT_TRUE(got.has_value()) << c.expected << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.expected;
      EXPECT_TRUE(got.error().Is(kErrUnexpectedServiceExecutable))
          << c.expected << ": " << got.error().message();
    }
  }
  EXPECT_TRUE(service->Terminate());
  (void)service->Wait();
}

// An unprivileged client may not inspect the service's process and decides from the service's
// configuration instead.
// A forked child (RunAs) rather than a program: Call would hide which check failed.
TEST_F(ServedDialTest, UnprivilegedClientDecidesFromConfiguration) {
  const std::string kExpected = "/opt/corvane/corvane";
  struct Case {
    std::string command_line;
    std::string account;
    std::string expected;
    int want;  // 0 accepted, 2 identity refused, 3 executable refused
  };
  const Case cases[] = {
      {"\"/opt/corvane/corvane\" --service", "LocalSystem", kExpected, 0},
      {"/opt/corvane/corvane", "NT SERVICE\\CorvaneAgent", kExpected, 0},
      {"/opt/corvane/corvane", "NT AUTHORITY\\NetworkService", kExpected, 2},
      {"/opt/corvane/corvane", "LocalSystem", "/srv/copy/corvane", 3},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(registry_.Register(server_pid_, c.command_line, c.account));
    auto code = RunAs(platform::testing::kNobodySID, platform::testing::kNogroupSID, [&] {
      auto got = DialAs(c.expected);
      if (got) return 0;
      if (got.error().Is(kErrUnexpectedServiceIdentity)) return 2;
      if (got.error().Is(kErrUnexpectedServiceExecutable)) return 3;
      std::fprintf(stderr, "%s\n", got.error().what());
      return 1;
    });
    ASSERT_TRUE(code.has_value()) << code.error().message();
    EXPECT_EQ(*code, c.want) << c.account << " | " << c.command_line << " | " << c.expected;
  }
}

}  // namespace
}  // namespace corvane::ipc
