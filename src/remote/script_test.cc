/*
 * Checks the script driver in two ways. The envelope and environment tests compare exact bytes and
 * lists without starting a program, the envelopes built from FixedBundle and Login. The
 * ScriptRunTest cases start real sh scripts through runRemoteScript and read what came back: the
 * outcome, and files the scripts leave in their own folder. A script's failure is expected inside
 * a successful result, so the tests assert the result first and look at `failure` afterwards.
 */
#include "remote/script.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "platform/host_path.h"
#include "platform/process.h"
#include "platform/test_support.h"
#include "remote/answer.h"
#include "safeio/trusted_program.h"
#include "testing/pki.h"
#include "testing/program_places.h"
#include "testing/script_files.h"

namespace corvane::remote {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A bundle of a real chain whose printed fields are replaced by short fixed texts, so that the
// envelope's bytes can be written out in full.
Certificate FixedBundle() {
  testing::Chain chain = testing::MakeChain({.dns_names = {"www.example.test"}});
  const std::string key = chain.leaf.key().PKCS8PEM();
  auto c = NewCertificate(testing::ChainPEM({chain.leaf}), Bytes(key), {});
  Certificate out = std::move(c.value());
  out.Names = {"www.example.test", "<b>&"};
  out.CertificatePEM = "-----BEGIN CERTIFICATE-----\nLEAF\n-----END CERTIFICATE-----\n";
  out.ChainPEM = "";
  // A quote and a backslash, the two printable characters JSON must escape; the key need not be
  // real, as Encode does not parse it.
  out.PrivateKeyPEM = base::SecretBuffer(std::string_view("KEY\"\\"));
  out.FingerprintSHA256 = std::string(64, 'a');
  out.ThumbprintSHA1 = std::string(40, 'b');
  // Half a second (500,000,000 ns) past the start of 2027 in UTC, so the fraction shows up as .5
  // in not_after.
  out.NotAfter = base::Time::Unix(1798761600, 500000000);
  return out;
}

// The values carry characters that need escaping: a quote and angle brackets in the password, a
// line feed in the token. A kind other than username-password fills the token, the same split
// Encode makes.
Credential Login(std::string_view kind) {
  Credential c;
  c.Kind = std::string(kind);
  if (kind == kUsernamePassword) {
    c.Username = base::SecretBuffer(std::string_view("admin"));
    c.Password = base::SecretBuffer(std::string_view("pa\"ss<word>"));
  } else {
    c.Token = base::SecretBuffer(std::string_view("tok-123\n"));
  }
  return c;
}

// The same for each case, as the bundle does not vary. No comma ends it, because the expected text
// for the variables begins with one.
constexpr std::string_view kCertificateMember =
    R"("certificate":{"names":["www.example.test","\u003cb\u003e\u0026"],)"
    R"("fingerprint_sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
    R"("thumbprint_sha1":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",)"
    R"("not_after":"2027-01-01T00:00:00.5Z",)"
    R"("certificate_pem":"-----BEGIN CERTIFICATE-----\nLEAF\n-----END CERTIFICATE-----\n",)"
    R"("chain_pem":"","private_key_pem":"KEY\"\\"})";

TEST(EnvelopeTest, GoldenBytes) {
  const Certificate bundle = FixedBundle();
  const Credential password = Login(kUsernamePassword);
  const Credential token = Login(kAPIToken);
  const std::string head =
      R"({"schema":1,"driver":"script","template":{"id":"tpl","version":"2"},"run_id":"run-1",)";
  // `target` and `credential_member` bring their own trailing comma, so an absent credential is an
  // empty string and leaves no stray comma behind.
  struct Case {
    std::string name;
    const Credential* credential;
    TLS tls;
    std::string target;
    std::string credential_member;
  };
  const std::vector<Case> cases = {
      {"username-password", &password, {.Verify = "system"},
       R"("target":{"host":"fw.example.test","port":8443,"tls":{"verify":"system"}},)",
       R"("credential":{"kind":"username-password","username":"admin",)"
       R"("password":"pa\"ss\u003cword\u003e"},)"},
      {"api-token", &token, {.Verify = "pin", .PinSHA256 = std::string(64, 'c')},
       R"("target":{"host":"fw.example.test","port":8443,"tls":{"verify":"pin","pin_sha256":")" +
           std::string(64, 'c') + R"("}},)",
       R"("credential":{"kind":"api-token","token":"tok-123\n"},)"},
      {"none", nullptr, {.Verify = "ca", .CAFile = "/etc/ca.pem"},
       R"("target":{"host":"fw.example.test","port":8443,"tls":{"verify":"ca","ca_file":"/etc/ca.pem"}},)",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::json::Object variables;
    // Added in reverse order, so the expected alpha before zeta shows that keys are sorted.
    variables.Append("zeta", base::json::Value::String("z"));
    variables.Append("alpha", base::json::Value::Int(1));
    Envelope envelope{.TemplateID = "tpl",
                      .TemplateVersion = "2",
                      .RunID = "run-1",
                      .Target = {.Host = "fw.example.test", .Port = 8443, .TLS = c.tls},
                      .Credential = c.credential,
                      .Certificate = &bundle,
                      .Variables = variables};
    auto encoded = envelope.Encode();
    ASSERT_TRUE(encoded) << encoded.error().message();
    // Comparing the whole document also pins the order of members and the lack of white space or a
    // final line feed.
    EXPECT_EQ(encoded->view(), head + c.target + c.credential_member +
                                   std::string(kCertificateMember) +
                                   R"(,"variables":{"alpha":1,"zeta":"z"}})");
  }
}

TEST(EnvelopeTest, EmptyVariablesAndNoNamesAndNoCertificate) {
  Certificate bundle = FixedBundle();
  bundle.Names.clear();
  Envelope envelope{.Target = {.Host = "h", .TLS = {.Verify = "system"}}, .Certificate = &bundle};
  auto encoded = envelope.Encode();
  ASSERT_TRUE(encoded);
  EXPECT_THAT(std::string(encoded->view()), HasSubstr(R"("certificate":{"names":null,)"));
  EXPECT_THAT(std::string(encoded->view()), HasSubstr(R"("port":443,)"));
  EXPECT_TRUE(encoded->view().ends_with(R"(,"variables":{}})"));
  // Looks for the bare word, so it holds as long as no other member or value contains it.
  EXPECT_THAT(std::string(encoded->view()), Not(HasSubstr("credential")));
  // A default envelope has a null certificate, which Encode refuses before it writes anything.
  Envelope missing;
  auto refused = missing.Encode();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the deployment envelope could not be built");
}

TEST(ScriptEnvironmentTest, ExactlyTheMinimalListAndTheIdentifiers) {
  // Keys are given out of order and the step id holds a line feed, 0x7F and a tab: the result must
  // be in ascending name order, with "deploy" left of the id.
  const std::vector<std::string> env = Environment(
      {{"workflow_id", "wf"}, {"driver", "script"}, {"step_id", "de\nploy\x7f\t"}, {"run_id", "r"}});
  std::vector<std::string> want = platform::MinimalEnvironment(platform::TempDirectory());
  want.insert(want.end(), {"CORVANE_DRIVER=script", "CORVANE_RUN_ID=r", "CORVANE_STEP_ID=deploy",
                           "CORVANE_WORKFLOW_ID=wf"});
  EXPECT_EQ(env, want);
  const std::string temp = platform::TempDirectory();
  // The comparison above takes its first entries from MinimalEnvironment itself, so the list is
  // written out here to pin what that function returns.
  EXPECT_EQ(platform::MinimalEnvironment(temp),
            (std::vector<std::string>{
                "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                "TEMP=" + temp, "TMP=" + temp, "TMPDIR=" + temp}));
}

// Whether the process `pid` (decimal text) is gone. Its group was killed before the runner
// returned, but the kernel may take a moment to finish it, so its state is polled for up to 5 s
// rather than waited for a fixed time.
bool Ends(const std::string& pid) {
  for (int i = 0; i < 500; ++i) {
    if (platform::testing::ProcessGone(std::stoll(pid))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Real programs: sh scripts written into a fresh folder for each test.
class ScriptRunTest : public ::testing::Test {
 protected:
  std::string Script(std::string_view name, std::string_view body) {
    return corvane::testing::WriteScript(dir_.Join(name), body);
  }
  std::string Read(std::string_view name) { return corvane::testing::ReadText(dir_.Join(name)); }

  base::Result<ScriptOutcome> RunScript(const std::string& executable,
                                        const Credential* credential = nullptr,
                                        const base::Context& ctx = base::Context::Background(),
                                        std::vector<std::string> arguments = {}) {
    // Built afresh from the credential of this call; without one it holds no forms and the output
    // passes through unreplaced.
    redactor_ = NewRedactor(credential);
    ScriptRun run{.workflow_id = "wf", .step_id = "deploy", .run_id = "run-7"};
    ScriptSpec spec{.target = {.Host = "fw.example.test", .TLS = {.Verify = "system"}},
                    .executable = executable,
                    .arguments = std::move(arguments)};
    return runRemoteScript(ctx, credential, bundle_, redactor_, run, spec);
  }

  // gtest makes a new fixture object for each test, so scripts and the files they write do not
  // meet those of another test.
  platform::testing::TempDir dir_;
  Certificate bundle_ = FixedBundle();
  Redactor redactor_;
};

TEST_F(ScriptRunTest, KeepsTheLastBytesOfALongOutput) {
  // 20,000 bytes: 19,999 "a" and a final "z".
  const std::string path =
      Script("long.sh", "head -c 19999 /dev/zero | tr '\\0' a; printf z; echo err >&2\n");
  auto outcome = RunScript(path);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->exit_code, 0);
  EXPECT_FALSE(outcome->failure);
  EXPECT_EQ(outcome->stdout_text.size(), 16384u);
  // 20,000 - 16,384 = 3,616 bytes are dropped from the front, leaving 16,383 "a" and the "z".
  // Keeping the start instead would lose the "z".
  EXPECT_EQ(outcome->stdout_text, std::string(16383, 'a') + "z");
  EXPECT_TRUE(outcome->stdout_truncated);
  EXPECT_EQ(outcome->stderr_text, "err\n");
  EXPECT_FALSE(outcome->stderr_truncated);
  EXPECT_FALSE(outcome->redacted);
}

TEST_F(ScriptRunTest, EchoedSecretsAreRedactedInEveryForm) {
  // `cat` echoes the envelope, the second line prints the password in base64 and the third writes
  // it plain to standard error. The inner printf adds no line feed, which would change the base64
  // text.
  const std::string path = Script("echo.sh",
                                  "cat\n"
                                  "printf '\\n%s\\n' \"$(printf 'hunter2-pass' | base64)\"\n"
                                  "printf 'hunter2-pass' >&2\n");
  Credential credential;
  credential.Kind = std::string(kUsernamePassword);
  credential.Username = base::SecretBuffer(std::string_view("admin"));
  credential.Password = base::SecretBuffer(std::string_view("hunter2-pass"));
  auto outcome = RunScript(path, &credential);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_THAT(outcome->stdout_text, HasSubstr(R"("password":"[redacted]")"));
  // At 5 bytes "admin" is long enough for the redactor, which ignores values under 4 bytes.
  EXPECT_THAT(outcome->stdout_text, HasSubstr(R"("username":"[redacted]")"));
  EXPECT_THAT(outcome->stdout_text, Not(HasSubstr("hunter2")));
  EXPECT_THAT(outcome->stdout_text,
              Not(HasSubstr(base::EncodeBase64(Bytes("hunter2-pass"), base::Base64Alphabet::kStandard,
                                              base::Base64Padding::kPadded))));
  EXPECT_THAT(outcome->stdout_text, HasSubstr("\n[redacted]\n"));
  EXPECT_EQ(outcome->stderr_text, "[redacted]");
  EXPECT_TRUE(outcome->redacted);
  // The rest of the envelope arrives as sent.
  EXPECT_THAT(outcome->stdout_text, HasSubstr(R"({"schema":1,"driver":"script",)"));
  // The redactor was made from the credential alone, so the key text comes back as it was sent.
  EXPECT_THAT(outcome->stdout_text, HasSubstr(R"("private_key_pem":"KEY\"\\")"));
}

TEST_F(ScriptRunTest, ANonZeroExitFailsWithItsCode) {
  const std::string path = Script("three.sh", "echo partial; exit 3\n");
  auto outcome = RunScript(path);
  // The result itself succeeds: an unsuccessful exit is reported inside the outcome.
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->exit_code, 3);
  ASSERT_TRUE(outcome->failure);
  EXPECT_EQ(*outcome->failure, "the script exited with code 3");
  EXPECT_TRUE(outcome->failure_has_exit_code);
  EXPECT_EQ(outcome->stdout_text, "partial\n");
}

TEST_F(ScriptRunTest, ArgumentsWorkingFolderAndEnvironment) {
  // printf repeats its format for each argument, so the bars show where one ends: "one two" stays
  // a single argument. The literal $HOME shows that no shell expands the arguments.
  const std::string path = Script("env.sh",
                                  "printf '%s|' \"$@\"; pwd; env | sort\n");
  auto outcome = RunScript(path, nullptr, base::Context::Background(), {"one two", "$HOME"});
  ASSERT_TRUE(outcome) << outcome.error().message();
  std::vector<std::string> want = platform::MinimalEnvironment(platform::TempDirectory());
  want.insert(want.end(), {"CORVANE_DRIVER=script", "CORVANE_RUN_ID=run-7",
                           "CORVANE_STEP_ID=deploy", "CORVANE_WORKFLOW_ID=wf"});
  // The script's list went through sort, so the expected one is brought into byte order too; the
  // environment sets no locale that would sort differently.
  std::sort(want.begin(), want.end());
  std::string env_lines;
  for (const std::string& e : want) env_lines += e + "\n";
  // sh adds PWD (and may add SHLVL or _) itself; everything else must be exactly ours.
  std::string got = outcome->stdout_text;
  EXPECT_TRUE(got.starts_with("one two|$HOME|" + dir_.path() + "\n")) << got;
  std::istringstream lines(got.substr(got.find('\n') + 1));
  std::string filtered;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("PWD=") || line.starts_with("SHLVL=") || line.starts_with("_=")) continue;
    filtered += line + "\n";
  }
  EXPECT_EQ(filtered, env_lines);
}

TEST_F(ScriptRunTest, ABackgroundChildEndsWithTheScript) {
  // The child lets go of the script's streams, so the test is about ending descendants and not
  // about output kept open. bg.pid is a relative name and lands in the script's folder, where Read
  // looks for it.
  const std::string path =
      Script("bg.sh", "sleep 300 </dev/null >/dev/null 2>&1 &\necho $! > bg.pid\nexit 0\n");
  auto outcome = RunScript(path);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->exit_code, 0);
  EXPECT_FALSE(outcome->failure);
  const std::string pid = Read("bg.pid");
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(Ends(pid)) << "pid " << pid;
}

TEST_F(ScriptRunTest, PastTheStepLimitTheScriptAndItsChildrenAreKilled) {
  // Here the child inherits the output streams, and `wait` keeps the script running far beyond the
  // 300 ms limit set below.
  const std::string path = Script("slow.sh",
                                  "sleep 300 &\necho $! > child.pid\necho started\n"
                                  "touch ready\nwait\n");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(),
                                         base::Duration(std::chrono::milliseconds(300)));
  auto outcome = RunScript(path, nullptr, ctx);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->exit_code, -1);
  ASSERT_TRUE(outcome->failure);
  EXPECT_EQ(*outcome->failure,
            "the program did not finish within the step timeout and was stopped with its child "
            "processes");
  EXPECT_FALSE(outcome->failure_has_exit_code);
  const std::string pid = Read("child.pid");
  // The limit can pass before the script has written the pid; there is then no pid to look for.
  if (!pid.empty()) {
    EXPECT_TRUE(Ends(pid)) << "pid " << pid;
  }
}

TEST_F(ScriptRunTest, AProgramThatCannotStart) {
  const std::string path = dir_.Join("not-executable");
  ASSERT_TRUE(platform::testing::WriteFile(path, "plain text"));
  auto outcome = RunScript(path);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->exit_code, -1);
  ASSERT_TRUE(outcome->failure);
  EXPECT_EQ(*outcome->failure, "the program could not be started");
}

// The program gets the credential and the private key and runs with the service's rights: one
// that another account could replace or lead elsewhere is never run. A trusted one runs in its
// own folder.
TEST_F(ScriptRunTest, OnlyProgramsNoOtherAccountControlsRun) {
  testing::ProgramPlaces places;
  const std::string untrusted = "was not run: " + safeio::ErrUntrustedProgram.message();
  const struct {
    const char* name;
    std::string program;
  } refused[] = {
      {"a root-owned script in the account's folder", places.swapped()},
      {"the account's link on the program's path", places.linked()},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto outcome = RunScript(c.program, nullptr, base::Context::Background(), {places.marker()});
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->exit_code, -1);
    EXPECT_EQ(outcome->failure.value_or("the program ran"),
              "the program " + c.program + " " + untrusted);
    EXPECT_FALSE(outcome->failure_has_exit_code);
    // The program gets the marker's path as its argument, so an empty marker shows that it did not
    // run, which the error text alone would not.
    EXPECT_EQ(testing::ReadText(places.marker()), "");
    EXPECT_EQ(testing::ProgramPlaces::HereIn(platform::PathDirName(c.program)), "");
  }
  // Called directly because the outcome carries the refusal as text, while Run's error still has
  // its identity. The null sinks go unused, as the refusal comes before anything is started.
  std::vector<uint8_t> input;
  auto code = remote::Run(base::Context::Background(), places.swapped(), {places.marker()}, {},
                          input, nullptr, nullptr);
  EXPECT_FALSE(code) << "the program ran";
  EXPECT_TRUE(!code && code.error().Is(safeio::ErrUntrustedProgram));

  // The counterpart: a trusted program does write its marker, so the empty ones above mean a
  // refusal and not a script that writes nothing.
  auto outcome =
      RunScript(places.trusted(), nullptr, base::Context::Background(), {places.marker()});
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->exit_code, 0);
  EXPECT_EQ(testing::ReadText(places.marker()), "ran\n");
  EXPECT_EQ(testing::ProgramPlaces::HereIn(platform::PathDirName(places.trusted())), "ran\n");
}

}  // namespace
}  // namespace corvane::remote
