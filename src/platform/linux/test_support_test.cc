// RunProgramAs: a fresh program of another account, its input, output and exit code, and the
// sandbox steps taken before it starts.
#include "platform/test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

namespace corvane::platform::testing {
namespace {

constexpr std::string_view kUser1000 = "S-1-22-1-1000";
constexpr std::string_view kGroup1000 = "S-1-22-2-1000";

base::Result<ProgramOutcome> Shell(std::string script, const ProgramAsOptions& options = {},
                                   std::string_view input = "") {
  return RunProgramAs(kUser1000, kGroup1000, options, {"/bin/sh", "-c", std::move(script)}, input);
}

TEST(RunProgramAsTest, ActsAsTheAccountWithItsGroups) {
  auto plain = Shell("id -u; id -g; id -G");
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(plain->exit_code, 0);
  EXPECT_EQ(plain->output, "1000\n1000\n1000\n");
  auto sudo = Shell("id -G", {.groups = {"S-1-22-2-27", "S-1-22-2-44"}});
  ASSERT_TRUE(sudo.has_value()) << sudo.error().message();
  EXPECT_EQ(sudo->output, "1000 27 44\n");
}

TEST(RunProgramAsTest, InputOutputAndExitCode) {
  // More than a pipe holds, both ways.
  std::string big(1 << 20, 'x');
  big += "end";
  auto echoed = RunProgramAs(kUser1000, kGroup1000, {}, {"/bin/cat"}, big);
  ASSERT_TRUE(echoed.has_value()) << echoed.error().message();
  EXPECT_EQ(echoed->exit_code, 0);
  EXPECT_EQ(echoed->output, big);
  auto code = Shell("printf partial; exit 7");
  ASSERT_TRUE(code.has_value()) << code.error().message();
  EXPECT_EQ(code->exit_code, 7);
  EXPECT_EQ(code->output, "partial");
}

// The program starts clean: no environment, no descriptor of this process but the standard
// streams, no blocked signal.
TEST(RunProgramAsTest, InheritsNothingElse) {
  auto environment = RunProgramAs(kUser1000, kGroup1000, {}, {"/usr/bin/env"});
  ASSERT_TRUE(environment.has_value()) << environment.error().message();
  EXPECT_EQ(environment->output, "");

  const int leaked = ::open("/dev/null", O_RDONLY);  // without close-on-exec, on purpose
  ASSERT_GE(leaked, 0);
  sigset_t usr1, before;
  ::sigemptyset(&usr1);
  ::sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &before);
  auto clean = Shell(fmt::format(
      "test -e /proc/self/fd/{} && echo leaked; grep '^SigBlk' /proc/self/status", leaked));
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(leaked);
  ASSERT_TRUE(clean.has_value()) << clean.error().message();
  EXPECT_EQ(clean->output, "SigBlk:\t0000000000000000\n");
}

TEST(RunProgramAsTest, SandboxSteps) {
  auto sandboxed = Shell("grep -E '^(NoNewPrivs|Seccomp):' /proc/self/status",
                         {.groups = {}, .seccomp_sandbox = true});
  ASSERT_TRUE(sandboxed.has_value()) << sandboxed.error().message();
  EXPECT_EQ(sandboxed->output, "NoNewPrivs:\t1\nSeccomp:\t2\n");
  auto outside = Shell("readlink /proc/self/ns/user");
  ASSERT_TRUE(outside.has_value()) << outside.error().message();
  auto inside = Shell("readlink /proc/self/ns/user", {.groups = {}, .new_user_namespace = true});
  if (!inside) GTEST_SKIP() << "this host lets no account create a user namespace";
  EXPECT_NE(inside->output, outside->output);
}

// The program runs from a copy every account can reach, wherever it lies (a build folder below a
// home folder of mode 0700): a script too, whose interpreter opens it by its path.
TEST(RunProgramAsTest, AProgramBehindAFolderTheAccountCannotEnter) {
  TempDir tmp;
  const std::string closed = tmp.Join("closed");
  ASSERT_TRUE(MakeDirectory(closed));
  ASSERT_TRUE(ChangeMode(closed, 0700));
  const std::string program = closed + "/say";
  ASSERT_TRUE(WriteFile(program, "#!/bin/sh\necho \"$0\" \"$1\"\n"));
  ASSERT_TRUE(ChangeMode(program, 0755));
  auto ran = RunProgramAs(kUser1000, kGroup1000, {}, {program, "ran"});
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_TRUE(ran->output.ends_with("/say ran\n")) << ran->output;
  EXPECT_FALSE(ran->output.starts_with(closed)) << ran->output;
  auto denied = Shell(program + " ran");
  ASSERT_TRUE(denied.has_value()) << denied.error().message();
  EXPECT_NE(denied->exit_code, 0);
}

TEST(RunProgramAsTest, Failures) {
  struct Case {
    std::string_view user, group;
    std::vector<std::string> argv;
    std::string_view error;
  };
  const Case cases[] = {
      {kUser1000, kGroup1000, {}, "no program"},
      {"S-1-5-32-544", kGroup1000, {"/bin/true"}, "principal is not mapped"},
      {kUser1000, "bogus", {"/bin/true"}, "principal is not mapped"},
      {kUser1000, kGroup1000, {"/nonexistent/program"}, "open"},
      // A program the account may not run.
      {kUser1000, kGroup1000, {"/root"}, "execve"},
      {kUser1000, kGroup1000, {"/bin/sh", "-c", "kill -KILL $$"}, "ended by signal 9"},
  };
  for (const Case& c : cases) {
    auto ran = RunProgramAs(c.user, c.group, {}, c.argv);
    ASSERT_FALSE(ran.has_value()) << c.error;
    EXPECT_NE(ran.error().message().find(c.error), std::string::npos) << ran.error().message();
  }
}

}  // namespace
}  // namespace corvane::platform::testing
