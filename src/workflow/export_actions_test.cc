// The export kinds: their input checks as a table, a run through Engine::Run that writes a file
// set from an artifact made at test time, a missing artifact, and the password buffer wiped.
#include "workflow/export_actions.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/clock.h"
#include "platform/directory.h"
#include "platform/test_support.h"
#include "testing/pki.h"
#include "workflow/engine.h"
#include "workflow/registry.h"
#include "workflow/test_util.h"

namespace corvane::workflow {
namespace {

namespace pki = corvane::testing;
using platform::testing::TempDir;

// Calls the validator directly on inputs as stored, so templates are still unexpanded text.
// "${secrets.ks}" counts as a password that is given, and "${vars.format}" passes where "PEM" is
// refused; that same case also lets "../x" and a text unencrypted_key through, although with the
// literal format pem a text value there is an error. Case matters differently per kind:
// keystore.jks.write takes "JKS", certificate.export does not take "PEM".
TEST(ExportActionsTest, Validation) {
  const struct {
    std::string kind;
    Map inputs;
    std::string want;  // empty: valid
  } cases[] = {
      {"keystore.jks.write",
       {{"directory", Value::Text("/srv/java")}, {"name", Value::Text("server")},
        {"format", Value::Text("JKS")}, {"keytool", Value::Text("/usr/bin/keytool")},
        {"alias", Value::Text("tomcat")}, {"password", Value::Text("${secrets.ks}")}},
       ""},
      {"keystore.jks.write",
       {{"directory", Value::Text("/srv/java")}, {"name", Value::Text("server")},
        {"format", Value::Text("pfx")}},
       "format, when present, must be jks"},
      {"keystore.jks.write",
       {{"directory", Value::Text("/srv/java")}, {"name", Value::Text("server")},
        {"keytool", Value::Text("keytool")}, {"alias", Value::Text("tomcat")},
        {"password", Value::Text("pw")}},
       "keytool must be an absolute path"},
      {"keystore.jks.write",
       {{"directory", Value::Text("/srv/java")}, {"name", Value::Text("server")},
        {"keytool", Value::Text("/k")}, {"alias", Value::Text("Tomcat")},
        {"password", Value::Text("pw")}},
       "alias must be a simple keystore alias (lowercase letters, digits, _ or -)"},
      {"keystore.jks.write",
       {{"directory", Value::Text("/srv/java")}, {"name", Value::Text("server")},
        {"keytool", Value::Text("/k")}, {"alias", Value::Text("tomcat")}},
       "password is required"},
      {"certificate.export",
       {{"directory", Value::Text("/srv/web")}, {"name", Value::Text("site")},
        {"format", Value::Text("PEM")}},
       "format must be one of pem, crtkey, pfx, p12, p7b, der, centralssl"},
      {"certificate.export",
       {{"directory", Value::Text("/srv/web")}, {"name", Value::Text("../x")},
        {"format", Value::Text("${vars.format}")}, {"unencrypted_key", Value::Text("yes")}},
       ""},
      {"certificate.export",
       {{"directory", Value::Text("relative")}, {"name", Value::Text("site")},
        {"format", Value::Text("pem")}},
       "directory must be an absolute path"},
      {"certificate.export", {{"name", Value::Text("site")}}, "directory is required"},
      {"certificate.export",
       {{"directory", Value::Text("/srv/web")}, {"name", Value::Text("site")}},
       "format is required"},
      {"certificate.export",
       {{"directory", Value::Text("/srv/web")}, {"name", Value::Text("site")},
        {"format", Value::Text("pem")}, {"unencrypted_key", Value::Bool(true)}},
       ""},
      {"certificate.export",
       {{"directory", Value::Text("/srv/web")}, {"name", Value::Text("site")},
        {"format", Value::Text("pem")}, {"unencrypted_key", Value::Bool(true)},
        {"password", Value::Text("pw")}},
       "remove the password input when unencrypted_key is true"},
      {"certificate.export",
       {{"directory", Value::Text("/srv/web")}, {"name", Value::Text("site")},
        {"format", Value::Text("pfx")}, {"unencrypted_key", Value::Bool(true)}},
       "unencrypted_key is available only for the pem and crtkey formats"},
      {"certificate.export",
       {{"directory", Value::Text("/srv/web")}, {"name", Value::Text("site")},
        {"format", Value::Text("pem")}, {"unencrypted_key", Value::Text("true")}},
       "unencrypted_key must be true or false"},
      {"certificate.export",
       {{"directory", Value::Text("/srv/web")}, {"name", Value::Text("site")},
        {"format", Value::Text("pfx")}},
       "password is required for the pfx format"},
      {"certificate.export",
       {{"directory", Value::Text("/srv/web")}, {"name", Value::Text("site")},
        {"format", Value::Text("pfx")}, {"password", Value::Text("  ")}},
       "password must not be empty for the pfx format"},
      {"certificate.export",
       {{"directory", Value::Text("/srv/web")}, {"name", Value::Text("site")},
        {"format", Value::Text("der")}, {"password", Value::Text("unused")}},
       ""},
      {"certificate.export",
       {{"directory", Value::Text("/srv/ccs")}, {"name", Value::Text("a/b")},
        {"format", Value::Text("centralssl")}, {"password", Value::Text("pw")}},
       ""},
  };
  for (const auto& c : cases) {
    base::Status got = validateExport(c.kind)(c.inputs);
    if (c.want.empty()) {
      // The streamed operands are evaluated only when the check fails, so error() is not asked of
      // a status that succeeded.
      EXPECT_TRUE(got) << c.kind << ": " << got.error().message();
    } else {
      // ASSERT rather than EXPECT: the next line reads error(), which needs a failed status. The
      // cases after a failing one are then not run.
      ASSERT_FALSE(got) << c.kind << " want " << c.want;
      // The whole message is compared, so rewording an error in the validator means changing its
      // row here.
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST(ExportActionsTest, ActionSecretsAnswerNotExistForMissingOrEmpty) {
  actionSecrets secrets;
  secrets.values.emplace("set", base::SecretBuffer(std::string_view("pw")));
  secrets.values.emplace("empty", base::SecretBuffer());
  // The answer is a temporary that lives until the end of this statement, long enough for the
  // comparison. A view kept in a variable would outlast the buffer it points into.
  EXPECT_EQ(secrets.Get("set")->view(), "pw");
  EXPECT_TRUE(secrets.Get("empty").error().Is(platform::kErrNotExist));
  EXPECT_TRUE(secrets.Get("missing").error().Is(platform::kErrNotExist));
}

// Runs a one-step workflow through an engine with the default registry. Each test gets its own
// folder, chain and engine, but runs within one test share them, so files from an earlier run are
// still there in a later one.
class ExportRunTest : public ::testing::Test {
 protected:
  // `with` is spliced into the JSON unchanged, so it must be a complete object such as With()
  // builds. With `artifact` false, options.artifact is left untouched and the step has no
  // certificate to export.
  Result Run(std::string with, bool dry_run = false, bool artifact = true) {
    config::Workflow w = testing::WorkflowFrom(
        R"({"schema_version":1,"id":"wf","name":"W","version":1,"steps":[)"
        R"({"id":"out","action":"certificate.export","action_version":1,"with":)" +
        with + "}]}");
    RunOptions options;
    options.dry_run = dry_run;
    if (artifact) {
      auto art = std::make_shared<Artifact>();
      // The leaf goes first and its issuer after it; the private key set next is the leaf's, so
      // key and chain belong together.
      art->chain = base::SecretBuffer(std::string_view(pki::ChainPEM({ca_.leaf, ca_.intermediate})));
      art->private_key = base::SecretBuffer(std::string_view(ca_.leaf.key().PKCS8PEM()));
      art->domains = {"www.example.test"};
      art->generation = "g1";
      options.artifact = art;
    }
    return engine_.Run(base::Context::Background(), w, options);
  }
  // `extra` follows the name directly and therefore starts with its own comma; an empty string
  // leaves the password out. With("pfx") gives format pfx, directory dir_, name site and password
  // pw.
  std::string With(std::string format, std::string extra = R"(,"password":"pw")") {
    return R"({"format":")" + format + R"(","directory":")" + dir_ + R"(","name":"site")" + extra +
           "}";
  }

  TempDir tmp_;
  // Members are initialised in the order they are declared, so tmp_ has to stay above dir_, which
  // reads its path.
  std::string dir_ = tmp_.path();
  pki::Chain ca_ = pki::MakeChain(
      {.subject = {{"CN", "www.example.test"}}, .dns_names = {"www.example.test"}});
  Engine engine_{DefaultRegistry()};
};

TEST_F(ExportRunTest, WritesTheFilesAndAnswersPathPhaseFiles) {
  const struct {
    std::string format;
    std::vector<std::string> files;
  } cases[] = {
      {"pem", {"site-chain-only.pem", "site-chain.pem", "site-crt.pem", "site-key.pem"}},
      {"pfx", {"site.pfx"}},
      {"der", {"site.cer"}},
  };
  for (const auto& c : cases) {
    // Fresh for each format: if the hook is never called, this stays empty and the wipe check at
    // the end of the loop fails.
    std::vector<uint8_t> seen;
    exportPasswordHookForTesting() = [&seen](std::span<const uint8_t> b) {
      // Copies the bytes, because the span's buffer is released right after the hook returns.
      seen.assign(b.begin(), b.end());
    };
    Result r = Run(With(c.format));
    // Cleared before the first ASSERT, which may leave the test early: the hook is global and
    // holds a reference to `seen`, which ends with this pass of the loop.
    exportPasswordHookForTesting() = nullptr;
    ASSERT_EQ(r.status, "succeeded") << c.format << ": " << r.error;
    const auto& out = r.steps.at(0).outputs;
    ASSERT_TRUE(out.Find("path") && out.Find("phase") && out.Find("files"));
    // The path output is the folder, even where a single file such as site.pfx is written.
    EXPECT_EQ(out.Find("path")->text(), dir_);
    EXPECT_EQ(out.Find("phase")->text(), "stored");
    std::vector<std::string> files;
    for (const auto& f : out.Find("files")->items()) files.push_back(f.text());
    // Order counts as well as content. The pem names are in byte order, with "site-chain-only.pem"
    // before "site-chain.pem" because '-' sorts before '.'.
    EXPECT_EQ(files, c.files) << c.format;
    for (const std::string& f : c.files) EXPECT_TRUE(std::filesystem::exists(dir_ + "/" + f));
    // The password "pw" is two bytes, so a wiped buffer of unchanged length reads as two zeros.
    // The parentheses matter: braces would make the bytes 2 and 0. This is expected for der too,
    // whose validation accepts a password without requiring one.
    EXPECT_EQ(seen, std::vector<uint8_t>(2, 0)) << "the password buffer is wiped";
  }
}

TEST_F(ExportRunTest, MissingArtifact) {
  // A dry run has to report the missing artifact with the same step error as a real run, not leave
  // it for the real run to discover.
  for (bool dry_run : {true, false}) {
    Result r = Run(With("pem"), dry_run, false);
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(r.steps.at(0).error, "certificate artifact is unavailable") << dry_run;
  }
  // The same step with an artifact succeeds as a dry run, which pins the failures above on the
  // artifact and not on the inputs.
  Result preflight = Run(With("pem"), true);
  ASSERT_EQ(preflight.status, "succeeded") << preflight.error;
  const auto* path = preflight.steps.at(0).outputs.Find("path");
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path->text(), dir_);
  // All three runs used this folder, so the check also covers the real run that failed: it left no
  // partial output.
  EXPECT_TRUE(std::filesystem::is_empty(dir_)) << "a dry run writes nothing";
}

}  // namespace
}  // namespace corvane::workflow
