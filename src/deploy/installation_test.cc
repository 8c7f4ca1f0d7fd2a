// Installation steps with real programs: a scripted test program for the installation programs,
// a fake PowerShell in a system directory made here, and service restarts on the file-backed
// service control with a simulated clock.
#include "deploy/installation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "deploy/test_util.h"
#include "platform/host_path.h"
#include "platform/local_files.h"
#include "platform/system_directory.h"
#include "platform/test_support.h"
#include "safeio/trusted_program.h"
#include "testing/built_program.h"
#include "testing/program_places.h"

namespace corvane::deploy {
namespace {

using testing::ReadAll;
using platform::testing::TempDir;

// The tests run this path directly and also copy the file to stand in for PowerShell, so its own
// folder is the working directory expected when it is run as itself.
const std::string kProgram = corvane::testing::BuiltProgram(CORVANE_TEST_PROGRAM);

// Builds a step of kind "script"; a test that needs another kind overwrites it on the returned
// value. The timeout is in seconds.
config::Installation Script(std::string program, std::vector<std::string> args,
                            int64_t timeout = 30) {
  config::Installation i;
  i.kind = "script";
  i.program = std::move(program);
  i.arguments = std::move(args);
  i.timeout_seconds = timeout;
  return i;
}

// Gives the bytes the test program is expected to write for "--out", from offset `from` on: byte i
// is 'a' + i % 26. The offset lets a test name the tail of a longer output: Letters(3616, 2) is
// "cd", because 3616 % 26 is 2.
std::string Letters(size_t from, size_t n) {
  std::string s;
  for (size_t i = from; i < from + n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

TEST(RunHookTest, FailuresCarryTheOutputTail) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int64_t timeout;
    int exit_code;
    std::string output;
    bool truncated;
  };
  // The kept tail is 16384 bytes, so 20000 written bytes leave those from offset 3616 on. The
  // multi-byte case writes 2 + 16383 = 16385 bytes, which puts the cut inside the two-byte
  // character; its leftover byte a9 must come out as the replacement character (ef bf bd), not as
  // invalid UTF-8. A program stopped at the limit is expected to report exit code 1 and to keep
  // what it wrote before.
  const std::vector<Case> cases = {
      {"20000 bytes then exit 3", {"--out", "20000", "--exit", "3"}, 30, 3,
       Letters(20000 - 16384, 16384), true},
      {"10 bytes", {"--out", "10", "--exit", "2"}, 30, 2, Letters(0, 10), false},
      {"both streams in one tail", {"--out", "3", "--err", "2", "--exit", "1"}, 30, 1,
       "abcab", false},
      {"cut multi-byte character", {"--hex", "c3a9", "--out", "16383", "--exit", "4"}, 30, 4,
       "\xef\xbf\xbd" + Letters(0, 16383), true},
      // The limit leaves the program time to start and write before it sleeps, also on a loaded
      // machine or under a sanitizer; the sleep outlasts it by far.
      {"killed at the limit", {"--out", "2", "--sleep", "60"}, 5, 1, "ab", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ok = runHook(base::Context::Background(), Script(kProgram, c.args, c.timeout), {});
    // ASSERT rather than EXPECT, because error() is read next and exists only on a failed status.
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().message(),
              "local installation program failed or timed out; certificate retained");
    // The message is the same for every case, so what tells the failures apart travels in the
    // HookError that As finds in the error.
    const HookError* hook = ok.error().As<HookError>();
    ASSERT_NE(hook, nullptr);
    EXPECT_EQ(hook->Kind, "script");
    EXPECT_EQ(hook->ExitCode, c.exit_code);
    EXPECT_EQ(hook->Output, c.output);
    EXPECT_EQ(hook->Truncated, c.truncated);
  }
  // Output alone is no failure: a program that writes five bytes and ends normally gives success.
  EXPECT_TRUE(runHook(base::Context::Background(), Script(kProgram, {"--out", "5"}), {}));
}

TEST(RunHookTest, ProgramRunsInItsFolderWithPlaceholdersFilled) {
  TempDir tmp;
  const std::string record = tmp.Join("record");
  // The value of {StorePath} contains the name of another placeholder, which must reach the
  // program literally although {Generation} has a value of its own here.
  const Placeholders values = {{"{CertThumbprint}", "AB12"}, {"{StorePath}", "/out/{Generation}"},
                               {"{Generation}", "g1"}};
  ASSERT_TRUE(runHook(base::Context::Background(),
                      Script(kProgram, {"--record", record, "x{CertThumbprint}-{CertThumbprint}",
                                        "{StorePath}", "plain"}),
                      values));
  // The record holds the working directory, then the arguments as received, one per line, then
  // "--". The first line shows that the program ran in its own folder, and "xAB12-AB12" that a
  // placeholder is replaced at each place it occurs in an argument.
  EXPECT_EQ(ReadAll(record),
            std::filesystem::path(kProgram).parent_path().string() + "\n--record\n" + record +
                "\nxAB12-AB12\n/out/{Generation}\nplain\n--\n");
}

TEST(RunHookTest, PlaceholdersAreReplacedInOnePass) {
  // These values would expose a second pass: {CertCommonName} would go on to become "plan-1", and
  // {Generation} contains itself, so replacing until nothing changes would never end.
  const Placeholders values = {{"{CertCommonName}", "{RenewalId}"},
                               {"{RenewalId}", "plan-1"},
                               {"{Generation}", "g{Generation}"},
                               {"{StorePath}", ""}};
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"plain", "plain"},
      {"{CertCommonName}", "{RenewalId}"},
      {"{RenewalId}/{CertCommonName}", "plan-1/{RenewalId}"},
      {"{Generation}{Generation}", "g{Generation}g{Generation}"},
      {"a{StorePath}b", "ab"},
      {"{Unknown}{", "{Unknown}{"},
      {"{{RenewalId}}", "{plan-1}"},
  };
  // Text that names no known placeholder is copied as it stands, including a lone brace. In
  // "{{RenewalId}}" the first brace is copied, the match starts at the second, and the last brace
  // remains, which gives "{plan-1}".
  for (const auto& c : cases) EXPECT_EQ(substitutePlaceholders(c.in, values), c.want) << c.in;
}

TEST(RunHookTest, PowerShellScriptsAndUnsupportedPrograms) {
  TempDir tmp;
  const std::string shell_dir = tmp.Join("system32/WindowsPowerShell/v1.0");
  std::filesystem::create_directories(shell_dir);
  // The test program takes PowerShell's place so that it records the command line and working
  // directory PowerShell would have been given.
  std::filesystem::copy_file(kProgram, shell_dir + "/powershell");
  // The override is not tied to the lifetime of `tmp`, so it is reset below once the script has
  // run.
  platform::SetSystemDirectoryForTesting(tmp.Join("system32"));
  const std::string record = tmp.Join("record");
  // The upper-case extension shows that ".ps1" is recognised whatever its case.
  const std::string script = tmp.Join("Deploy.PS1");
  ASSERT_TRUE(platform::testing::WriteFile(script, "Write-Output 1"));
  ASSERT_TRUE(runHook(base::Context::Background(), Script(script, {"--record", record, "a b"}),
                      {}));
  platform::SetSystemDirectoryForTesting("");
  // The first line is the script's folder, not PowerShell's. PowerShell's own options come before
  // "-File", since what follows the script's path belongs to the script, and "a b" stays one
  // argument.
  EXPECT_EQ(ReadAll(record), tmp.path() + "\n-NoLogo\n-NoProfile\n-NonInteractive\n-File\n" +
                                 script + "\n--record\n" + record + "\na b\n--\n");

  const std::string bat = tmp.Join("deploy.bat");
  const std::string plain = tmp.Join("deploy");
  ASSERT_TRUE(platform::testing::WriteFile(bat, "echo"));
  ASSERT_TRUE(platform::testing::WriteFile(plain, "echo"));
  // The first two files exist, so they are refused for what they are and not for being absent; the
  // third is not an absolute path.
  for (const std::string& program : {bat, plain, std::string("relative/program")}) {
    auto ok = runHook(base::Context::Background(), Script(program, {}), {});
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().message(), "unsupported installation executable");
    // A HookError describes a program that ran; here none was started, so there is no exit code or
    // output to carry.
    EXPECT_EQ(ok.error().As<HookError>(), nullptr);
  }
}

// The service runs an installation program with its own rights: one that another account could
// replace or lead elsewhere is never run, whether it is the program itself, a script PowerShell
// runs or a web server's executable. A trusted one runs in its own folder.
TEST(RunHookTest, OnlyProgramsNoOtherAccountControlsRun) {
  corvane::testing::ProgramPlaces places;
  TempDir system;
  const std::string shell_dir = system.Join("system32/WindowsPowerShell/v1.0");
  std::filesystem::create_directories(shell_dir);
  std::filesystem::copy_file(kProgram, shell_dir + "/powershell");
  platform::SetSystemDirectoryForTesting(system.Join("system32"));
  // A ".ps1" link to the script beside it, for PowerShell: one an administrator made in a root
  // folder, one in the account's folder.
  for (const std::string& folder : {platform::PathDirName(places.trusted()), places.site()}) {
    // The link's target is relative, so each link leads to the "run.sh" in its own folder.
    ASSERT_TRUE(platform::testing::MakeSymlink("run.sh", platform::JoinPath(folder, "run.ps1")));
  }
  const std::string untrusted = "was not run: " + safeio::ErrUntrustedProgram.message();
  const std::string marker = places.marker();
  const std::string bin = platform::PathDirName(places.trusted());
  const struct {
    const char* name;
    std::string program;
    std::string kind;
    std::vector<std::string> args;
    std::string error;     // empty: the program runs
    std::string record{};  // what it wrote to the marker then
  } cases[] = {
      {"a root-owned script in the account's folder",
       places.swapped(),
       "script",
       {marker},
       "installation program " + places.swapped() + " " + untrusted},
      {"the account's link on the program's path",
       places.linked(),
       "script",
       {marker},
       "installation program " + places.linked() + " " + untrusted},
      {"a PowerShell script in the account's folder",
       platform::JoinPath(places.site(), "run.ps1"),
       "script",
       {"--record", marker},
       "installation program " + platform::JoinPath(places.site(), "run.ps1") + " " + untrusted},
      {"a web server's executable in the account's folder",
       places.swapped(),
       "nginx",
       {},
       "installation program " + places.swapped() + " " + untrusted},
      {"a trusted program", places.trusted(), "script", {marker}, "", "ran\n"},
      // PowerShell gets the script the link led to, and runs in its folder.
      {"a trusted PowerShell script",
       platform::JoinPath(bin, "run.ps1"),
       "script",
       {"--record", marker},
       "",
       bin + "\n-NoLogo\n-NoProfile\n-NonInteractive\n-File\n" + places.trusted() + "\n--record\n" +
           marker + "\n--\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)platform::RemovePath(marker);
    config::Installation step = Script(c.program, c.args);
    step.kind = c.kind;
    // The nginx case goes through reloadWebServer with the real runHook, so the refusal is shown
    // to hold for web server commands too and to keep its text.
    auto ok = c.kind == "nginx" ? reloadWebServer(base::Context::Background(), step, runHook)
                                : runHook(base::Context::Background(), step, {});
    if (c.error.empty()) {
      ASSERT_TRUE(ok) << ok.error().message();
      EXPECT_EQ(ReadAll(marker), c.record);
      continue;
    }
    EXPECT_FALSE(ok) << "the program ran";
    // EXPECT_FALSE does not end the test, so error() is read only when there is an error.
    if (!ok) {
      EXPECT_EQ(ok.error().message(), c.error);
      // The text is wrapped with the program's path, yet callers can still recognise the cause by
      // its sentinel.
      EXPECT_TRUE(ok.error().Is(safeio::ErrUntrustedProgram));
      EXPECT_EQ(ok.error().As<HookError>(), nullptr);
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
    // The nginx case passes no marker path, so a missing marker alone would prove little there;
    // the program's folder must show no trace of a run either.
    EXPECT_EQ(corvane::testing::ProgramPlaces::HereIn(platform::PathDirName(c.program)), "");
  }
  platform::SetSystemDirectoryForTesting("");
  // The same look into the trusted folder does find a run, which gives the empty results above
  // their meaning.
  EXPECT_EQ(corvane::testing::ProgramPlaces::HereIn(platform::PathDirName(places.trusted())),
            "ran\n");
}

TEST(WebServerTest, CommandsAndFailureTexts) {
  config::Installation nginx;
  nginx.kind = "nginx";
  nginx.program = "/usr/sbin/nginx";
  nginx.server_root = "/srv/nginx";
  nginx.config_file = "/srv/nginx/nginx.conf";
  nginx.timeout_seconds = 30;
  // The operating system is passed as a name, so the commands for both systems can be checked on
  // either one.
  auto [check, reload] = webCommands(nginx, "windows");
  EXPECT_EQ(check.arguments,
            (std::vector<std::string>{"-p", "/srv/nginx", "-c", "/srv/nginx/nginx.conf", "-t"}));
  EXPECT_EQ(reload.arguments, (std::vector<std::string>{"-p", "/srv/nginx", "-c",
                                                        "/srv/nginx/nginx.conf", "-s", "reload"}));
  // Apache keeps the copied root and configuration file but takes them as "-d" and "-f". The
  // service name appears only in the Windows commands, as "-n".
  config::Installation apache = nginx;
  apache.kind = "apache";
  apache.service = "Apache2.4";
  auto [wcheck, wreload] = webCommands(apache, "windows");
  EXPECT_EQ(wcheck.arguments, (std::vector<std::string>{"-d", "/srv/nginx", "-f",
                                                        "/srv/nginx/nginx.conf", "-n",
                                                        "Apache2.4", "-t"}));
  EXPECT_EQ(wreload.arguments.back(), "restart");
  auto [lcheck, lreload] = webCommands(apache, "linux");
  EXPECT_EQ(lcheck.arguments,
            (std::vector<std::string>{"-d", "/srv/nginx", "-f", "/srv/nginx/nginx.conf", "-t"}));
  EXPECT_EQ(lreload.arguments, (std::vector<std::string>{"-d", "/srv/nginx", "-f",
                                                         "/srv/nginx/nginx.conf", "-k",
                                                         "graceful"}));

  std::vector<std::vector<std::string>> runs;
  // Makes a runner that records each command and fails the nth one, counted by the size of `runs`.
  // `n` is captured by copy because it is gone once failing_at returns, while `runs` must be
  // shared by reference.
  auto failing_at = [&runs](size_t n) {
    return [&runs, n](const base::Context&, const config::Installation& i,
                      const Placeholders& values) -> base::Status {
      EXPECT_TRUE(values.empty());
      runs.push_back(i.arguments);
      if (runs.size() != n) return base::Ok();
      HookError e;
      // This text must not reach the caller: reloadWebServer puts its own message in its place and
      // keeps the exit code and output.
      e.Message = "x";
      e.Kind = i.kind;
      e.ExitCode = 7;
      e.Output = "bad";
      return base::Fail(hookError(std::move(e)));
    };
  };
  auto ok = reloadWebServer(base::Context::Background(), nginx, failing_at(1));
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message(), "nginx configuration check failed; reload was not attempted");
  EXPECT_EQ(ok.error().As<HookError>()->ExitCode, 7);
  EXPECT_EQ(ok.error().As<HookError>()->Output, "bad");
  // A failed check ends the sequence, so a broken configuration never gets as far as the reload.
  EXPECT_EQ(runs.size(), 1u);
  // Without this the check would be counted as the second command and fail in place of the reload.
  runs.clear();
  ok = reloadWebServer(base::Context::Background(), nginx, failing_at(2));
  EXPECT_EQ(ok.error().message(),
            "nginx reload failed; issued certificate retained for installation retry");
  // An error that holds no HookError yields just the new text, with no empty HookError made up for
  // it.
  EXPECT_EQ(withHookOutput("new", base::Error("plain")).message(), "new");
  EXPECT_EQ(withHookOutput("new", base::Error("plain")).As<HookError>(), nullptr);
}

// Each service is a file in the temporary folder, named after the service and holding its state.
// The tests write these files, restartService works on them through services_, and Controls() then
// lists the stop and start requests in order.
class RestartServiceTest : public ::testing::Test {
 protected:
  void SetState(std::string_view name, std::string_view state) {
    ASSERT_TRUE(platform::testing::WriteFile(tmp_.Join(std::string(name)), state));
  }
  std::string State(std::string_view name) { return ReadAll(tmp_.Join(std::string(name))); }
  base::Status Restart(std::string_view name, int64_t timeout = 30) {
    config::Installation i;
    i.kind = "windows-service";
    i.service = std::string(name);
    i.timeout_seconds = timeout;
    return restartService(base::Context::Background(), i, services_, clock_);
  }

  TempDir tmp_;
  // Declared after tmp_ because it is initialised from that folder's path.
  platform::FileServiceControl services_{tmp_.path()};
  base::SimulatedClock clock_;
};

TEST_F(RestartServiceTest, RunningServiceIsStoppedAndStarted) {
  SetState("web", "running");
  ASSERT_TRUE(Restart("web"));
  EXPECT_EQ(services_.Controls(), (std::vector<std::string>{"stop web", "start web"}));
  // The newline comes from the service control, since SetState wrote the word without one; it
  // shows the state was written anew by the start.
  EXPECT_EQ(State("web"), "running\n");
}

TEST_F(RestartServiceTest, StoppedServiceIsOnlyStarted) {
  SetState("web", "stopped");
  ASSERT_TRUE(Restart("web"));
  EXPECT_EQ(services_.Controls(), std::vector<std::string>{"start web"});
}

TEST_F(RestartServiceTest, StopPendingIsWaitedFor) {
  SetState("web", "stop-pending");
  // Restart blocks on the simulated clock, so another thread has to move it. Waiting for the
  // sleeper first ensures that Restart has already seen the pending stop, and the state is changed
  // before the clock advances so that the next look finds "stopped".
  std::thread stopper([this] {
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    SetState("web", "stopped");
    clock_.Advance(base::kMillisecond * 500);
  });
  auto ok = Restart("web");
  stopper.join();
  ASSERT_TRUE(ok) << ok.error().message();
  // The service was already stopping, so no second stop is requested.
  EXPECT_EQ(services_.Controls(), std::vector<std::string>{"start web"});
}

TEST_F(RestartServiceTest, FailureTexts) {
  SetState("slow", "running");
  // The ".on-start" file sets the state a start leads to, here one that never becomes "running";
  // ".on-stop" below does the same for a stop.
  SetState("slow.on-start", "start-pending");
  auto ok = Restart("slow", 1);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message(), "Windows service did not reach running state");
  EXPECT_EQ(services_.Controls(), (std::vector<std::string>{"stop slow", "start slow"}));

  // No state file exists for this name, so the very first status query fails.
  EXPECT_EQ(Restart("missing").error().message(), "cannot read Windows service status");

  SetState("stuck", "running");
  SetState("stuck.on-stop", "stop-pending");
  EXPECT_EQ(Restart("stuck", 1).error().message(), "Windows service stop timed out");
}

TEST(ServiceControlTest, ActiveStateMapping) {
  using S = platform::ServiceControlState;
  EXPECT_EQ(platform::StateFromActiveState("inactive"), S::kStopped);
  // A failed unit is not running, so it counts as stopped and a restart has only to start it.
  EXPECT_EQ(platform::StateFromActiveState("failed"), S::kStopped);
  EXPECT_EQ(platform::StateFromActiveState("activating"), S::kStartPending);
  EXPECT_EQ(platform::StateFromActiveState("deactivating"), S::kStopPending);
  EXPECT_EQ(platform::StateFromActiveState("active"), S::kRunning);
  // A state without a counterpart becomes kOther rather than being taken for running.
  EXPECT_EQ(platform::StateFromActiveState("reloading"), S::kOther);
}

}  // namespace
}  // namespace corvane::deploy
