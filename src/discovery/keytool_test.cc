/*
 * Drives the Java keystore probe through CertificateFile and compares the observation rows it
 * returns. The suite builds one keystore with openssl and keytool before its first test, and the
 * tests read that keystore either with the real keytool or with a shell script written for the
 * test. Those scripts record what the child was given, swap files, fail or hang, so the probe's
 * handling of its child shows in the row's error and in files the scripts leave behind. The real
 * tools are run from fixed paths under /usr/bin and /bin.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "discovery/files.h"
#include "discovery/internal.h"
#include "discovery/test_util.h"
#include "platform/process.h"
#include "platform/test_support.h"
#include "safeio/trusted_program.h"
#include "testing/pki.h"

namespace corvane::discovery {
namespace {

namespace pki = corvane::testing;
using platform::testing::TempDir;
using testutil::Password;

// Must match the literal in jksCertificates. A wrong password, a non-zero exit and a child killed
// by its own signal all end in this one text.
constexpr std::string_view kCouldNotRead =
    "Java keytool could not read the configured alias or password";

// A file that cannot be opened reads as an empty string, so a script that never wrote its record
// shows up as a mismatch in the comparison.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reports a failure with the tool's captured standard error and also returns the outcome, so that
// a caller can wrap it in ASSERT_TRUE and stop before it uses a file that was not made.
bool RunTool(const std::string& program, const std::vector<std::string>& args) {
  platform::CappedSink errors(16384);
  auto run = platform::RunProgram(base::Context::Background(),
                                  {.program = program, .args = args, .stderr_sink = &errors});
  EXPECT_TRUE(run.has_value() && run->status.exited && run->status.code == 0) << errors.data();
  return run.has_value() && run->status.exited && run->status.code == 0;
}

// One Java keystore for the whole suite, made by keytool from an archive of a known certificate:
// keytool takes about a second to start, so its runs are kept few.
class KeytoolTest : public ::testing::Test {
 protected:
  // The key and certificate go through PKCS#12 because keytool imports entries from another
  // keystore, not a bare PEM key. The name "web" given to openssl becomes the alias in the JKS
  // file. The PEM files stay in the directory, and later tests have their scripts print them.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    leaf_ = new pki::Cert(pki::MakeCert({.subject = {{"CN", "keystore leaf"}}}));
    const std::string leaf = dir_->Join("leaf.pem"), key = dir_->Join("key.pem");
    ASSERT_TRUE(platform::testing::WriteFile(leaf, leaf_->PEM()).has_value());
    ASSERT_TRUE(platform::testing::WriteFile(key, leaf_->key().PKCS8PEM()).has_value());
    ASSERT_TRUE(RunTool("/usr/bin/openssl",
                        {"pkcs12", "-export", "-in", leaf, "-inkey", key, "-name", "web",
                         "-passout", "pass:storepw", "-out", dir_->Join("leaf.p12")}));
    ASSERT_TRUE(
        RunTool(kKeytool, {"-importkeystore", "-noprompt", "-srckeystore", dir_->Join("leaf.p12"),
                           "-srcstoretype", "PKCS12", "-srcstorepass", "storepw", "-destkeystore",
                           Keystore(), "-deststoretype", "JKS", "-deststorepass", "storepw"}));
  }
  static void TearDownTestSuite() {
    delete leaf_;
    delete dir_;
  }
  static std::string Keystore() { return dir_->Join("store.jks"); }

  // The default alias is the name the entry got in SetUpTestSuite; against the real keytool
  // another alias would find nothing.
  config::FileMonitor Monitor(std::string keytool, std::string alias = "web") {
    config::FileMonitor m = testutil::Monitor(Keystore());
    m.keytool = std::move(keytool);
    m.alias = std::move(alias);
    return m;
  }

  // A stand-in keytool in a directory of the test's own.
  std::string FakeKeytool(std::string_view body, unsigned dir_mode = 0755) {
    // The script's folder is reused when a test calls this again, and the script in it is
    // rewritten, as the loop over failure cases needs.
    const std::string sub = fakes_.Join("bin");
    if (!std::filesystem::exists(sub)) {
      EXPECT_TRUE(platform::testing::MakeDirectory(sub).has_value());
    }
    // The folder's mode is part of what the trust check judges: with 0755 the script runs, with
    // 0777 it is refused.
    EXPECT_TRUE(platform::testing::ChangeMode(sub, dir_mode).has_value());
    const std::string path = sub + "/keytool";
    EXPECT_TRUE(
        platform::testing::WriteFile(path, "#!/bin/sh\n" + std::string(body) + "\n").has_value());
    EXPECT_TRUE(platform::testing::ChangeMode(path, 0755).has_value());
    return path;
  }

  // Enters at CertificateFile rather than jksCertificates, so opening and checking the keystore
  // file is covered as well.
  Observation Probe(const config::FileMonitor& monitor, std::string_view password,
                    const ProbeOptions& options = {},
                    const base::Context& ctx = base::Context::Background()) {
    return CertificateFile(ctx, Password(password), monitor, options);
  }

  static constexpr const char* kKeytool = "/usr/bin/keytool";
  static TempDir* dir_;
  static pki::Cert* leaf_;
  // Not static, unlike the keystore's directory: each test gets its own, so scripts and marker
  // files do not carry over.
  TempDir fakes_;
};

TempDir* KeytoolTest::dir_ = nullptr;
pki::Cert* KeytoolTest::leaf_ = nullptr;

TEST_F(KeytoolTest, TheAliasIsExportedByTheRealKeytool) {
  Observation row = Probe(Monitor(kKeytool), "storepw");
  EXPECT_EQ(row.error, "");
  ASSERT_EQ(row.chain_der.size(), 1u);
  EXPECT_EQ(row.chain_der[0], leaf_->DER());
  ASSERT_TRUE(row.certificate.has_value());
  EXPECT_EQ(row.certificate->Subject, "keystore leaf");
  EXPECT_EQ(row.certificate->DiscoveryKind, "certificate_file");
  EXPECT_EQ(row.location, Keystore());
}

TEST_F(KeytoolTest, AWrongPasswordIsReportedWithoutKeytoolsOwnText) {
  Observation row = Probe(Monitor(kKeytool), "wrong-password");
  EXPECT_EQ(row.error, kCouldNotRead);
}

// It runs in its own folder, not in the keystore's, which may be another account's.
TEST_F(KeytoolTest, KeytoolGetsTheCheckedFileAsInputAndThePasswordOnlyInItsEnvironment) {
  const std::string out = fakes_.Join("seen");
  // The first redirection truncates the record and the later ones append, so the order of the
  // lines is fixed. The stdin line is written only if cmp finds the input identical to the
  // keystore. Finally the script prints a real certificate, so the probe succeeds.
  const std::string fake = FakeKeytool(
      "for a in \"$@\"; do echo \"arg:$a\"; done > " + out + "; echo \"pwd:$(pwd)\" >> " + out +
      "; echo \"env:$CORVANE_MONITOR_JKS_PASSWORD\" >> " + out + "; /usr/bin/cmp -s /dev/stdin " +
      Keystore() + " && echo 'stdin:the keystore' >> " + out + "; echo \"path:${PATH:+set}\" >> " +
      out + "; echo 'secret diagnostics' >&2; /bin/cat " + dir_->Join("leaf.pem"));
  // The spaces in the alias and the password show that each arrives whole, with no shell splitting
  // it on the way.
  Observation row = Probe(Monitor(fake, "my alias"), "s3cret with space");
  EXPECT_EQ(row.error, "");
  ASSERT_EQ(row.chain_der.size(), 1u);
  EXPECT_EQ(row.chain_der[0], leaf_->DER());
  const std::string want =
      std::string(
          "arg:-exportcert\narg:-rfc\narg:-alias\narg:my alias\narg:-keystore\n"
          "arg:/dev/stdin\narg:-storepass:env\narg:CORVANE_MONITOR_JKS_PASSWORD\n") +
      "pwd:" + fakes_.Join("bin") + "\nenv:s3cret with space\nstdin:the keystore\npath:" +
      (std::getenv("PATH") != nullptr ? "set" : "") + "\n";
  EXPECT_EQ(ReadFile(out), want);
}

// An ordinary account ("nobody") swaps its keystore for a link to a root-only one between the
// service's check and keytool's start: keytool still reads the file the service checked.
TEST_F(KeytoolTest, AKeystoreSwappedAfterTheCheckIsNotWhatKeytoolReads) {
  namespace pt = platform::testing;
  // Both keystores use the alias "web" and the password "storepw", so reading either one would
  // succeed. Only the subject tells them apart: "keystore leaf" in the private copy, "the
  // account's keystore" in the other.
  TempDir t;
  ASSERT_TRUE(pt::MakeDirectory(t.Join("private")));
  ASSERT_TRUE(RunTool("/bin/cp", {Keystore(), t.Join("private/race.jks")}));
  ASSERT_TRUE(pt::ChangeMode(t.Join("private"), 0700));
  ASSERT_TRUE(pt::MakeDirectory(t.Join("alice")));
  const pki::Cert own = pki::MakeCert({.subject = {{"CN", "the account's keystore"}}});
  ASSERT_TRUE(pt::WriteFile(t.Join("own.pem"), own.PEM()).has_value());
  ASSERT_TRUE(pt::WriteFile(t.Join("own.key"), own.key().PKCS8PEM()).has_value());
  ASSERT_TRUE(RunTool("/usr/bin/openssl",
                      {"pkcs12", "-export", "-in", t.Join("own.pem"), "-inkey", t.Join("own.key"),
                       "-name", "web", "-passout", "pass:storepw", "-out", t.Join("own.p12")}));
  ASSERT_TRUE(RunTool(
      kKeytool, {"-importkeystore", "-noprompt", "-srckeystore", t.Join("own.p12"), "-srcstoretype",
                 "PKCS12", "-srcstorepass", "storepw", "-destkeystore", t.Join("alice/race.jks"),
                 "-deststoretype", "JKS", "-deststorepass", "storepw"}));
  // Giving files to another account needs root, so the test fails here without it.
  ASSERT_TRUE(pt::ChangeOwner(t.Join("alice"), pt::kNobodySID, pt::kNogroupSID));
  ASSERT_TRUE(pt::ChangeOwner(t.Join("alice/race.jks"), pt::kNobodySID));

  // The swap runs once the child has started, when the service already holds the file open. exec
  // then hands the same arguments, environment and standard input to the real keytool; if the swap
  // fails, && stops the script and the probe reports an error.
  const std::string swap = "/bin/mv " + t.Join("alice/race.jks") + " " + t.Join("alice/old.jks") +
                           " && /bin/ln -s " + t.Join("private/race.jks") + " " +
                           t.Join("alice/race.jks") + " && exec " + kKeytool + " \"$@\"";
  config::FileMonitor monitor = testutil::Monitor(t.Join("alice/race.jks"));
  monitor.keytool = FakeKeytool(swap);
  monitor.alias = "web";
  Observation row = Probe(monitor, "storepw");
  EXPECT_EQ(row.error, "");
  ASSERT_TRUE(row.certificate.has_value());
  EXPECT_EQ(row.certificate->Subject, "the account's keystore");

  // A scan after the swap finds the link.
  monitor.keytool = kKeytool;
  EXPECT_EQ(Probe(monitor, "storepw").error, "certificate file unavailable or not regular");
}

TEST_F(KeytoolTest, FailuresBeforeAndAfterTheRun) {
  const std::string marker = fakes_.Join("ran");
  const std::string cert_pem = dir_->Join("leaf.pem");
  // Each script first creates the marker with ": >", so its existence proves that the script
  // started. The "killed" case expects the general text, not the timeout one, because the signal
  // came from the script itself and not from a time limit.
  struct Case {
    const char* name;
    std::string body;  // of a fake keytool in a directory only root may change
    std::string password;
    std::string error;
    bool runs;
  } cases[] = {
      {"no password stored", ": > " + marker, "", "Java keystore password is not configured",
       false},
      {"non-zero exit", ": > " + marker + "; exit 1", "pw", std::string(kCouldNotRead), true},
      {"killed", ": > " + marker + "; kill -9 $$", "pw", std::string(kCouldNotRead), true},
      {"output that is not a certificate", ": > " + marker + "; echo hello", "pw",
       "invalid PEM certificate", true},
      {"no output", ": > " + marker, "pw", "no certificate", true},
      {"a key among the output",
       ": > " + marker + "; /bin/cat " + cert_pem + " " + dir_->Join("key.pem"), "pw",
       "expected public certificate PEM only", true},
  };
  for (const auto& c : cases) {
    // A marker left by the previous case would make a keytool that never ran look as if it had.
    std::filesystem::remove(marker);
    Observation row = Probe(Monitor(FakeKeytool(c.body)), c.password);
    EXPECT_EQ(row.error, c.error) << c.name;
    EXPECT_EQ(std::filesystem::exists(marker), c.runs) << c.name;
  }
}

TEST_F(KeytoolTest, OnlyATrustedKeytoolRuns) {
  const std::string marker = fakes_.Join("ran");
  // A directory any account may write to: someone could have put this keytool there.
  const std::string planted = FakeKeytool(": > " + marker, 0777);
  Observation row = Probe(Monitor(planted), "pw");
  EXPECT_TRUE(row.error.starts_with("Java keytool was not run: ")) << row.error;
  // The expected reason is taken from the trust check itself, so its wording is not fixed here.
  auto check = safeio::TrustedProgram(planted);
  ASSERT_FALSE(check.has_value());
  EXPECT_EQ(row.error, "Java keytool was not run: " + check.error().message());
  EXPECT_FALSE(std::filesystem::exists(marker));

  // Where the keytool named is not there, the refusal names the package that installs it.
  const std::vector<std::pair<std::string, std::string>> unavailable = {
      {fakes_.Join("missing"), "Java keytool is unavailable: " + fakes_.Join("missing") +
                                   " does not exist; install the package openjdk-17-jre-headless"},
      {"keytool", "Java keytool is unavailable"},
      {fakes_.path(), "Java keytool is unavailable"},
  };
  // Only the absolute path that does not exist gets the long text; a bare name and a directory get
  // the short one.
  for (const auto& [path, error] : unavailable) {
    EXPECT_EQ(Probe(Monitor(path), "pw").error, error) << path;
  }
}

TEST_F(KeytoolTest, AHangingKeytoolTimesOut) {
  // exec replaces the shell with sleep, so stopping the child leaves no sleep behind. The limit of
  // 100 ms is far below the 60 seconds.
  const std::string hangs = FakeKeytool("exec /bin/sleep 60");
  Observation row =
      Probe(Monitor(hangs), "pw",
            {.keytool_limit = base::kMillisecond * 100, .kill_grace = base::kMillisecond * 200});
  EXPECT_EQ(row.error, "Java keytool timed out");

  // Here the caller's context has ended before the probe begins, and the default limits apply. The
  // row's text is the same as for keytool's own limit.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  row = Probe(Monitor(hangs), "pw", {}, ctx);
  EXPECT_EQ(row.error, "Java keytool timed out");
}

}  // namespace
}  // namespace corvane::discovery
