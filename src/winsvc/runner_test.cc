// The binding runner: result lines as a table, the checks made before anything starts, and runs
// of Windows PowerShell's stand-in placed in a system directory of the test's.
#include "winsvc/runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json/bind.h"
#include "platform/system_directory.h"
#include "platform/test_support.h"
#include "testing/built_program.h"

namespace corvane::winsvc {
namespace {

using platform::testing::TempDir;

const std::string kRunnerThumb(40, 'A');

// A file that cannot be opened reads as an empty string, so a missing record shows up as a failed
// comparison. Binary mode keeps the bytes as written.
std::string Read(const std::string& path) {
  std::stringstream s;
  s << std::ifstream(path, std::ios::binary).rdbuf();
  return s.str();
}

// Each text is parsed and the outcome turned back into one string, JSON or error, so a single
// comparison covers all the fields. Fields that were absent or null therefore appear as empty
// values in the expected JSON.
TEST(RunnerTest, ParseResult) {
  // Lower case on purpose: the first case expects it back in upper case. Dropping its first digit
  // gives the 39-digit thumbprint that must be refused.
  const std::string forty = "0123456789abcdef0123456789abcdef01234567";
  std::string many = R"({"changed":[)";
  // Builds 33 entries, one more than the 32 allowed. The sizes 16385 and 257 in the table are
  // likewise one past their limits.
  for (int i = 0; i < 33; ++i) many += std::string(i ? "," : "") + "\"c\"";
  many += "]}";
  const struct {
    std::string text;
    std::string want;  // the result as JSON, or "error: ..."
  } cases[] = {
      {"WARNING: slow\r\nnoise\r\n" R"({"previous_thumbprint":")" + forty +
           R"(","changed":["x"],"restarted":["adfssrv"]})" "\r\n\r\n   \n",
       R"({"previous_thumbprint":"0123456789ABCDEF0123456789ABCDEF01234567","changed":["x"],"restarted":["adfssrv"]})"},
      {R"({"previous_thumbprint":"","changed":null})", R"({"previous_thumbprint":"","changed":[],"restarted":[]})"},
      {"", "error: printed no result"},
      {" \r\n\t\n", "error: printed no result"},
      {std::string(16385, 'x'), "error: printed an oversized result"},
      {R"({"previous_thumbprint":"","changed":[],"restarted":[],"extra":1})",
       "error: printed an invalid result"},
      {R"({"changed":[]} {"changed":[]})", "error: printed an invalid result"},
      {"null", "error: printed an invalid result"},
      {R"(["x"])", "error: printed an invalid result"},
      {R"({"previous_thumbprint":")" + forty.substr(1) + R"("})",
       "error: reported an invalid previous thumbprint"},
      {many, "error: reported too many changes"},
      {R"({"restarted":[""]})", "error: reported an invalid change"},
      {R"({"changed":["a\nb"]})", "error: reported an invalid change"},
      {R"({"changed":[")" + std::string(257, 'c') + R"("]})", "error: reported an invalid change"},
      // The reader replaces invalid UTF-8, as the captured output already has.
      {"{\"changed\":[\"\xff\"]}",
       "{\"previous_thumbprint\":\"\",\"changed\":[\"\xEF\xBF\xBD\"],\"restarted\":[]}"},
  };
  for (const auto& c : cases) {
    auto got = ParseResult(c.text);
    // Only the first 80 characters are shown on failure, because one of the inputs is over 16,000
    // bytes long.
    EXPECT_EQ(got ? base::json::Marshal(*got) : "error: " + got.error().message(), c.want)
        << c.text.substr(0, 80);
  }
}

// Answers a fixed output and counts its calls.
class CountingRunner final : public Runner {
 public:
  std::pair<Output, base::Status> Run(const base::Context&, std::span<const uint8_t>,
                                      std::span<const uint8_t>) const override {
    ++calls;
    return {Output{.Stdout = R"({"changed":[]})"}, base::Ok()};
  }
  // Mutable because Runner::Run is const.
  mutable int calls = 0;
};

// Each refusal changes one thing from a good request, so the message shows which check fired. The
// count must stay at zero until the last, valid call, which proves that the checks come before the
// runner.
TEST(RunnerTest, RefusedBeforeAnythingStarts) {
  CountingRunner runner;
  Params params{.Service = "adfs", .Thumbprint = kRunnerThumb};
  // The namespace is spelled out because the test class inherits a Run member from testing::Test,
  // which would hide the free function.
  auto [r0, o0, unsupported] = winsvc::Run(base::Context::Background(), nullptr, params);
  EXPECT_TRUE(unsupported.error().Is(ErrUnsupported));
  EXPECT_EQ(unsupported.error().message(),
            "Microsoft service bindings are available only on Windows");

  params.Service = "iis";
  auto [r1, o1, unknown] = winsvc::Run(base::Context::Background(), &runner, params);
  EXPECT_EQ(unknown.error().message(), "unsupported Microsoft service \"iis\"");
  params.Service = "adfs";
  // Makes 41 digits, one too many.
  params.Thumbprint = kRunnerThumb + "0";
  auto [r2, o2, bad] = winsvc::Run(base::Context::Background(), &runner, params);
  EXPECT_EQ(bad.error().message(), "invalid certificate thumbprint");
  EXPECT_EQ(runner.calls, 0);

  params.Thumbprint = std::string(40, 'a');  // either case passes unchanged
  auto [r3, o3, ok] = winsvc::Run(base::Context::Background(), &runner, params);
  EXPECT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(runner.calls, 1);
}

// PowerShell's stand-in in a system directory of the test's; its behaviour file says what it does.
class PowerShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(folder_);
    std::filesystem::copy_file(corvane::testing::BuiltProgram(CORVANE_FAKE_POWERSHELL), program_);
    platform::SetSystemDirectoryForTesting(tmp_.path());
  }
  // The time limit outlives a single test, so it is reset even for tests that never set it.
  // TearDown also runs after a failed ASSERT.
  void TearDown() override {
    platform::SetSystemDirectoryForTesting("");
    SetTimeoutForTesting(base::Duration());
  }
  // Opening the file truncates it, so a second call replaces the earlier behaviour. The stream
  // closes on return, which makes the file complete before Bind starts the program.
  void Behave(std::vector<std::string> lines) {
    std::ofstream b(program_ + ".behaviour");
    for (const auto& l : lines) b << l << "\n";
  }
  std::tuple<Result, Output, base::Status> Bind(std::string service = "adfs") {
    PowerShell runner;
    Params params{.Service = std::move(service), .Thumbprint = kRunnerThumb, .Restart = true};
    return winsvc::Run(base::Context::Background(), &runner, params);
  }

  // The order of these three members matters: each initialiser uses the one before it.
  TempDir tmp_;
  std::string folder_ = tmp_.Join("WindowsPowerShell/v1.0");
  std::string program_ = folder_ + "/powershell";
};

// The JSON is put between a warning and blank lines, so both the skipping of trailing blanks and
// the disregard of earlier output are exercised.
TEST_F(PowerShellTest, HandsOverScriptAndParametersAndReadsTheLastLine) {
  Behave({"out WARNING: the service is slow", "err a warning on the error stream",
          R"(out {"previous_thumbprint":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","changed":["AD FS SSL certificate"],"restarted":["adfssrv"]})",
          "out ", "out    "});
  auto [result, output, err] = Bind();
  ASSERT_TRUE(err) << err.error().message();
  EXPECT_EQ(result.PreviousThumbprint, std::string(40, 'B'));
  EXPECT_EQ(result.Changed, std::vector<std::string>{"AD FS SSL certificate"});
  EXPECT_EQ(result.Restarted, std::vector<std::string>{"adfssrv"});
  EXPECT_EQ(output.Stderr, "a warning on the error stream\n");

  // The first recorded line is the folder, not the program, because the runner starts PowerShell
  // in the program's own directory.
  std::string expected_argv = folder_ + "\n-NoLogo\n-NoProfile\n-NonInteractive\n-ExecutionPolicy\n"
                              "Bypass\n-Command\n" + std::string(kBootstrap) + "\n";
  EXPECT_EQ(Read(program_ + ".argv"), expected_argv);
  EXPECT_EQ(Read(program_ + ".script"), *Script("adfs"));
  EXPECT_EQ(Read(program_ + ".params"),
            R"({"schema":1,"service":"adfs","thumbprint":")" + kRunnerThumb +
                R"(","rollback":false,"restart":true})");
}

// These scripts exit with 0 and fail only in ParseResult. They must still yield a Failure with the
// output, just as a non-zero exit does.
TEST_F(PowerShellTest, BadResultLines) {
  const struct {
    std::string line;
    std::string want;
  } cases[] = {
      {R"(out {"changed":[],"extra":true})", "the adfs binding script printed an invalid result"},
      {R"(out {"changed":[]}{"changed":[]})", "the adfs binding script printed an invalid result"},
      {R"(out {"previous_thumbprint":")" + std::string(39, 'A') + R"("})",
       "the adfs binding script reported an invalid previous thumbprint"},
      {R"(out {"changed":["1","2","3","4","5","6","7","8","9","10","11","12","13","14","15","16","17","18","19","20","21","22","23","24","25","26","27","28","29","30","31","32","33"]})",
       "the adfs binding script reported too many changes"},
      {R"(out {"restarted":[""]})", "the adfs binding script reported an invalid change"},
      {"out", "the adfs binding script printed no result"},
  };
  for (const auto& c : cases) {
    Behave({c.line});
    auto [result, output, err] = Bind();
    ASSERT_FALSE(err) << c.line;
    EXPECT_EQ(err.error().message(), c.want);
    const Failure* failure = err.error().As<Failure>();
    ASSERT_NE(failure, nullptr);
    // Strips the "out " command, four characters, to get what was printed. A bare "out" has no
    // space, so three are stripped and only the line feed remains.
    EXPECT_EQ(failure->Output.Stdout, c.line.substr(c.line.find(' ') == std::string::npos ? 3 : 4) + "\n");
  }
}

TEST_F(PowerShellTest, ScriptFailureCarriesTheTails) {
  Behave({"out partial", "err first complaint", "err line 12: boom", "err  ", "exit 1"});
  auto [result, output, err] = Bind("sql-server");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "the sql-server binding script failed (exit code 1): line 12: boom");
  const Failure* failure = err.error().As<Failure>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->Output.ExitCode, 1);
  EXPECT_EQ(failure->Output.Stdout, "partial\n");
  EXPECT_EQ(failure->Output.Stderr, "first complaint\nline 12: boom\n \n");
  EXPECT_EQ(output, failure->Output);

  // With nothing on standard error the message ends after the exit code, without a colon.
  Behave({"exit 3"});
  auto [r2, o2, quiet] = Bind("sql-server");
  EXPECT_EQ(quiet.error().message(), "the sql-server binding script failed (exit code 3)");
}

// The run itself exits normally; it fails because the kept tail does not begin with '{' and so is
// no result.
TEST_F(PowerShellTest, OutputKeepsItsTail) {
  Behave({"fill 40000"});
  auto [result, output, err] = Bind();
  ASSERT_FALSE(err);
  const Failure* failure = err.error().As<Failure>();
  ASSERT_NE(failure, nullptr);
  EXPECT_TRUE(failure->Output.StdoutTruncated);
  EXPECT_FALSE(failure->Output.StderrTruncated);
  ASSERT_EQ(failure->Output.Stdout.size(), kOutputTail);
  // The kept bytes are the last ones written: byte i of the whole is 'a' + i % 26.
  const size_t first = 40000 - kOutputTail;
  // The first kept byte is number 40000 - 16384 = 23616, which is 8 modulo 26, so 'i'. The last is
  // number 39999, which is 11 modulo 26, so 'l'.
  EXPECT_EQ(failure->Output.Stdout[0], static_cast<char>('a' + first % 26));
  EXPECT_EQ(failure->Output.Stdout.back(), static_cast<char>('a' + 39999 % 26));
}

TEST_F(PowerShellTest, TimeOutEndsTheScriptAndWhatItStarted) {
  const std::string pidfile = tmp_.Join("grandchild");
  Behave({"hang " + pidfile});
  SetTimeoutForTesting(std::chrono::milliseconds(1500));
  auto [result, output, err] = Bind("exchange-hybrid");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "the exchange-hybrid binding script did not finish within 1.5s");
  EXPECT_NE(err.error().As<Failure>(), nullptr);
  const std::string pid = Read(pidfile).substr(0, Read(pidfile).find('\n'));
  // An empty number would turn the next check into a test of /proc itself.
  ASSERT_FALSE(pid.empty());
  // An ended process that nobody has reaped still has its /proc entry, so this asks for the
  // grandchild to be both ended and reaped.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + pid)) << "grandchild " << pid << " still there";
}

// The context is still live, so this must not be taken for a timeout. Nothing ran, so the output
// equals a default one.
TEST_F(PowerShellTest, MissingPowerShellCannotRun) {
  std::filesystem::remove(program_);
  auto [result, output, err] = Bind();
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().message().starts_with("the adfs binding script could not run: "))
      << err.error().message();
  EXPECT_EQ(output, Output{});
}

}  // namespace
}  // namespace corvane::winsvc
