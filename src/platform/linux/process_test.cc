#include "platform/process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/test_support.h"

namespace corvane::platform {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ProcessTest, ReportsExitCodes) {
  for (auto [program, code] : {std::pair{"/bin/true", 0}, {"/bin/false", 1}}) {
    auto p = Process::Start({.program = program});
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_GT(p->pid(), 0);
    auto status = p->Wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, code) << program;
    EXPECT_FALSE(p->running());
  }
}

TEST(ProcessTest, PassesExactArgumentsEnvironmentAndDirectory) {
  testing::TempDir dir;
  std::string out = dir.path() + "/out";
  auto p = Process::Start({.program = "/usr/bin/env",
                           .env = {"ONLY=this value; $(not expanded)"},
                           .working_directory = dir.path(),
                           .stdout_path = out});
  ASSERT_TRUE(p.has_value()) << p.error().message();
  ASSERT_TRUE(p->Wait().has_value());
  EXPECT_EQ(ReadFile(out), "ONLY=this value; $(not expanded)\n");

  auto pwd =
      Process::Start({.program = "/bin/pwd", .working_directory = dir.path(), .stdout_path = out});
  ASSERT_TRUE(pwd.has_value());
  ASSERT_TRUE(pwd->Wait().has_value());
  EXPECT_EQ(ReadFile(out), dir.path() + "\n");
}

TEST(ProcessTest, TerminateAndKillEndARunningChild) {
  for (bool kill : {false, true}) {
    auto p = Process::Start({.program = "/bin/sleep", .args = {"60"}});
    ASSERT_TRUE(p.has_value());
    auto early = p->TryWait();
    ASSERT_TRUE(early.has_value());
    EXPECT_FALSE(early->has_value());
    ASSERT_TRUE(kill ? p->Kill().has_value() : p->Terminate().has_value());
    auto status = p->Wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(status->exited);
    EXPECT_EQ(status->signal, kill ? 9 : 15);
  }
}

TEST(ProcessTest, RefusesRelativeOrMissingPrograms) {
  EXPECT_FALSE(Process::Start({.program = "true"}).has_value());
  EXPECT_FALSE(Process::Start({.program = "/nonexistent/program"}).has_value());
}

TEST(ProcessTest, DestructionKillsAndReapsTheChild) {
  int64_t pid = 0;
  {
    auto p = Process::Start({.program = "/bin/sleep", .args = {"60"}});
    ASSERT_TRUE(p.has_value());
    pid = p->pid();
  }
  // Reaped: the pid no longer names a child of this process.
  EXPECT_FALSE(std::ifstream("/proc/" + std::to_string(pid) + "/stat").good());
}

}  // namespace
}  // namespace corvane::platform
