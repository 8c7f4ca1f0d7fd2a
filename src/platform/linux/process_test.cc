#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/guarded_path.h"
#include "platform/linux/host.h"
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

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> Bytes(size_t n, uint8_t fill) { return std::vector<uint8_t>(n, fill); }

// The process state letter of /proc/PID/stat ('Z' for a zombie), or 0 when the pid is gone.
char ProcState(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

TEST(RunTest, FeedsInputAndCapsOutputWithoutDeadlock) {
  // Far more than a pipe holds in each direction: a loop that wrote all input before reading
  // would block for ever.
  auto input = Bytes(8 << 20, 'a');
  CappedSink out(1 << 20), err(16);
  auto r =
      RunProgram(base::Context::Background(), {.program = "/bin/sh",
                                               .args = {"-c", "cat; echo to-stderr-and-more >&2"},
                                               .input = input,
                                               .stdout_sink = &out,
                                               .stderr_sink = &err});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->status.exited);
  EXPECT_EQ(r->status.code, 0);
  EXPECT_FALSE(r->killed);
  EXPECT_EQ(out.data().size(), 1u << 20);
  EXPECT_EQ(out.dropped(), (8u << 20) - (1u << 20));
  EXPECT_EQ(err.data(), "to-stderr-and-mo");
  EXPECT_EQ(err.dropped(), 3u);  // "re\n"
}

TEST(RunTest, AChildThatIgnoresItsInputEndsNormally) {
  auto input = Bytes(4 << 20, 'a');
  auto r = RunProgram(base::Context::Background(), {.program = "/bin/true", .input = input});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->status.exited);
  EXPECT_EQ(r->status.code, 0);
}

TEST(RunTest, AnInputFileIsTheChildsStandardInputItself) {
  testing::TempDir dir;
  const std::string path = dir.Join("input");
  ASSERT_TRUE(testing::WriteFile(path, "the file opened").has_value());
  host::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  const File file = host::MakeFile(std::move(fd), path);
  // The file is renamed away after it was opened: the child still reads the very file, and can
  // open it again by /dev/stdin as a program given a file name would.
  ASSERT_EQ(::rename(path.c_str(), dir.Join("moved").c_str()), 0);
  ASSERT_TRUE(testing::WriteFile(path, "another file").has_value());
  CappedSink out(1024);
  auto r = RunProgram(base::Context::Background(),
                      {.program = "/bin/sh",
                       .args = {"-c", "/bin/cat /dev/stdin; test -f /dev/stdin && echo ' regular'"},
                       .input_file = &file,
                       .stdout_sink = &out});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status.code, 0);
  EXPECT_EQ(out.data(), "the file opened regular\n");
}

TEST(RunTest, PassesArgv0EnvironmentAndDirectory) {
  testing::TempDir dir;
  CappedSink out(4096);
  auto r = RunProgram(base::Context::Background(),
                      {.program = "/bin/sh",
                       .argv0 = "named-zero",
                       .args = {"-c", "echo \"$0|$ONLY|$(pwd)\"; env | wc -l"},
                       .env = {"ONLY=x y"},
                       .working_directory = dir.path(),
                       .stdout_sink = &out});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // sh itself adds PWD (and may add a few more), but nothing of the agent's environment.
  EXPECT_TRUE(out.data().starts_with("named-zero|x y|" + dir.path() + "\n")) << out.data();
  EXPECT_EQ(out.data().find("PATH=/usr"), std::string::npos);
}

// The child enters the folder the walk holds, not whatever its path names by the time it starts:
// here the path was renamed away and a link to another folder put in its place. The folder's own
// descriptor is not passed on.
TEST(RunTest, AHeldWorkingFolderIsEnteredWhereverItsPathLeadsNow) {
  testing::TempDir dir;
  ASSERT_TRUE(testing::MakeDirectory(dir.Join("work")));
  ASSERT_TRUE(testing::MakeDirectory(dir.Join("elsewhere")));
  auto held = OpenGuardedFolder(dir.Join("work"));
  ASSERT_TRUE(held.has_value()) << held.error().message();
  ASSERT_EQ(::rename(dir.Join("work").c_str(), dir.Join("moved").c_str()), 0);
  ASSERT_TRUE(testing::MakeSymlink(dir.Join("elsewhere"), dir.Join("work")));

  CappedSink out(4096);
  auto r = RunProgram(base::Context::Background(), {.program = "/bin/sh",
                                                    .args = {"-c", "pwd -P; ls /proc/$$/fd"},
                                                    .working_directory = dir.Join("work"),
                                                    .working_folder = &*held,
                                                    .stdout_sink = &out});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(out.data(), dir.Join("moved") + "\n0\n1\n2\n");

  const std::string pwd = dir.Join("pwd");
  auto p = Process::Start({.program = "/bin/pwd",
                           .args = {"-P"},
                           .working_directory = dir.Join("work"),
                           .working_folder = &*held,
                           .stdout_path = pwd});
  ASSERT_TRUE(p.has_value()) << p.error().message();
  ASSERT_TRUE(p->Wait().has_value());
  EXPECT_EQ(ReadFile(pwd), dir.Join("moved") + "\n");
}

TEST(RunTest, TheChildLeadsItsOwnGroupAndInheritsNoDescriptors) {
  testing::TempDir dir;
  // A descriptor the agent forgot to mark close-on-exec.
  int leaked = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(leaked, 3);
  CappedSink out(4096);
  auto r = RunProgram(
      base::Context::Background(),
      {.program = "/bin/sh",
       .args = {"-c", "read -r a b c d e rest < /proc/self/stat; echo \"$a $e\"; ls /proc/$$/fd"},
       .stdout_sink = &out});
  ::close(leaked);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  std::istringstream lines(out.data());
  std::string ids, fd;
  std::getline(lines, ids);
  // The shell's pid and process group (fields 1 and 5): it leads a group of its own.
  std::istringstream id_fields(ids);
  int64_t pid = 0, pgrp = 0;
  id_fields >> pid >> pgrp;
  EXPECT_EQ(pid, pgrp) << ids;
  std::vector<std::string> fds;
  while (std::getline(lines, fd)) fds.push_back(fd);
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"})) << out.data();
}

TEST(RunTest, StartFailuresAreTypedAndSayWhy) {
  testing::TempDir dir;
  const std::string plain = dir.Join("plain");
  std::ofstream(plain) << "#!/bin/sh\n";
  ASSERT_EQ(::chmod(plain.c_str(), 0644), 0);
  using namespace std::string_literals;
  struct Case {
    const char* name;
    RunOptions options;
    std::string message;
  } cases[] = {
      {"relative program", {.program = "true"}, "program path must be absolute"},
      {"missing program",
       {.program = "/nonexistent/program"},
       "cannot start /nonexistent/program: no such file or directory"},
      {"not executable", {.program = plain}, "cannot start " + plain + ": permission denied"},
      {"missing directory",
       {.program = "/bin/true", .working_directory = dir.Join("gone")},
       "cannot start /bin/true: no such file or directory"},
      // A NUL would cut each text short at the system call: /bin/true would run, or the program
      // would see "abc" for "abc\0--evil".
      {"NUL in the program path",
       {.program = "/bin/true\0.txt"s},
       "cannot start program: path holds a NUL character"},
      {"NUL in an argument",
       {.program = "/bin/echo", .args = {"abc\0--evil"s}},
       "cannot start /bin/echo: argument holds a NUL character"},
      {"NUL in argv[0]",
       {.program = "/bin/echo", .argv0 = "echo\0x"s},
       "cannot start /bin/echo: program name holds a NUL character"},
      {"NUL in an environment entry",
       {.program = "/bin/echo", .env = {"A=b\0C=d"s}},
       "cannot start /bin/echo: environment entry holds a NUL character"},
      {"NUL in the working directory",
       {.program = "/bin/true", .working_directory = "/\0tmp"s},
       "cannot start /bin/true: working directory holds a NUL character"},
  };
  for (const auto& c : cases) {
    auto r = RunProgram(base::Context::Background(), c.options);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().Is(kErrStartFailed)) << c.name << ": " << r.error().message();
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  auto started = Process::Start({.program = "/bin/true", .args = {"a\0b"s}});
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message(), "cannot start /bin/true: argument holds a NUL character");
}

// The agent ignores SIGPIPE and its threads may block signals; the child starts with neither.
TEST(RunTest, TheChildStartsWithDefaultSignalHandling) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &before), 0);
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old), 0);
  CappedSink out(16384);
  auto r = RunProgram(base::Context::Background(),
                      {.program = "/bin/cat", .args = {"/proc/self/status"}, .stdout_sink = &out});
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::sigaction(SIGUSR2, &before, nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_NE(out.data().find("\nSigBlk:\t0000000000000000\n"), std::string::npos) << out.data();
  EXPECT_NE(out.data().find("\nSigIgn:\t0000000000000000\n"), std::string::npos) << out.data();
}

// The child shares the agent's memory until it execs: starts from many threads at once, while
// the others allocate, must each run their own program with their own arguments.
TEST(RunTest, ConcurrentStartsEachRunTheirOwnProgram) {
  constexpr int kThreads = 8, kRuns = 20;
  std::vector<std::thread> threads;
  std::vector<int> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < kRuns; ++i) {
        const std::string word = "t" + std::to_string(t) + "-" + std::to_string(i);
        CappedSink out(256);
        auto r = RunProgram(base::Context::Background(),
                            {.program = "/bin/echo", .args = {word}, .stdout_sink = &out});
        if (!r || !r->status.exited || r->status.code != 0 || out.data() != word + "\n") {
          ++wrong[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
}

TEST(RunTest, CancellationKillsTheWholeGroup) {
  for (bool deadline : {false, true}) {
    auto [ctx, cancel] = deadline ? base::WithTimeout(base::Context::Background(), 50ms)
                                  : base::WithCancel(base::Context::Background());
    CappedSink out(4096);
    std::thread canceller;
    if (!deadline) canceller = std::thread([c = cancel] { c(); });
    auto r = RunProgram(ctx, {.program = "/bin/sh",
                              .args = {"-c", "sleep 60 & echo $!; sleep 60"},
                              .stdout_sink = &out});
    if (canceller.joinable()) canceller.join();
    cancel();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(r->killed);
    EXPECT_TRUE(r->reaped);
    EXPECT_FALSE(r->status.exited);
    EXPECT_EQ(r->status.signal, SIGKILL);
    if (!out.data().empty()) {
      const int64_t grandchild = std::stoll(out.data());
      // Killed with the group; reparented, so reaped by init (or left a zombie there).
      for (int i = 0; i < 6000 && ProcState(grandchild) != 0 && ProcState(grandchild) != 'Z'; ++i) {
        std::this_thread::sleep_for(5ms);
      }
      const char state = ProcState(grandchild);
      EXPECT_TRUE(state == 0 || state == 'Z') << state;
    }
  }
}

TEST(RunTest, WhatTheChildLeavesBehindIsKilledAtItsExit) {
  CappedSink out(4096);
  auto started = std::chrono::steady_clock::now();
  // The background sleep keeps the output pipe open after the shell exits.
  auto r =
      RunProgram(base::Context::Background(),
                 {.program = "/bin/sh", .args = {"-c", "sleep 60 & echo $!"}, .stdout_sink = &out});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_TRUE(r->status.exited);
  EXPECT_FALSE(r->killed);
  const int64_t grandchild = std::stoll(out.data());
  for (int i = 0; i < 6000 && ProcState(grandchild) != 0 && ProcState(grandchild) != 'Z'; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  const char state = ProcState(grandchild);
  EXPECT_TRUE(state == 0 || state == 'Z') << state;
}

// With kill_descendants false a helper the child started lives on, after the child's normal exit
// and after a kill at the end of the context alike; capture ends `grace` after the exit although
// the helper holds the output open.
TEST(RunTest, DescendantsAreLeftAloneWhenAsked) {
  for (bool cancelled : {false, true}) {
    // A limit long enough for a loaded machine to start the helper first.
    auto [ctx, cancel] = cancelled ? base::WithTimeout(base::Context::Background(), 3s)
                                   : base::WithCancel(base::Context::Background());
    CappedSink out(4096);
    auto r = RunProgram(ctx, {.program = "/bin/sh",
                              .args = {"-c", cancelled ? "sleep 60 & echo $!; exec sleep 60"
                                                       : "sleep 60 & echo $!"},
                              .stdout_sink = &out,
                              .grace = base::Duration(200ms),
                              .kill_descendants = false});
    cancel();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->killed, cancelled);
    EXPECT_TRUE(r->reaped);
    ASSERT_FALSE(out.data().empty());
    const int64_t helper = std::stoll(out.data());
    const char state = ProcState(helper);
    EXPECT_TRUE(state != 0 && state != 'Z') << state;
    ::kill(static_cast<pid_t>(helper), SIGKILL);
  }
}

TEST(RunTest, HostExitCodes) {
  EXPECT_EQ(HostExitCode({.exited = true, .code = 3}), 3);
  EXPECT_EQ(HostExitCode({.exited = true, .code = 0}), 0);
  EXPECT_EQ(HostExitCode({.exited = false, .signal = SIGTERM}), 128 + SIGTERM);
  EXPECT_EQ(HostExitCode({.exited = false, .signal = SIGSEGV}), 128 + SIGSEGV);
}

TEST(RunTest, AChildNotGoneInTimeIsReapedInTheBackground) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto r = RunProgram(ctx, {.program = "/bin/sleep", .args = {"60"}, .grace = base::Duration(0)});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->killed);
  // Either it was gone at once or the reaper collects it; in both cases no zombie stays.
  for (int i = 0; i < 6000 && PendingBackgroundReaps() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(PendingBackgroundReaps(), 0u);
}

}  // namespace
}  // namespace corvane::platform
