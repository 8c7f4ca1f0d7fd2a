// The Microsoft service binding kind: its input checks and the workflow rule for its thumbprint as
// tables, runs against a runner double that records the parameters, and a whole workflow through
// Engine::Run with the real deployment worker and Windows PowerShell's stand-in.
#include "workflow/windows_service_action.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json/writer.h"
#include "deploy/worker.h"
#include "platform/cert_store.h"
#include "platform/system_directory.h"
#include "platform/test_support.h"
#include "testing/built_program.h"
#include "testing/pki.h"
#include "base/strings.h"
#include "workflow/diagnostics.h"
#include "workflow/inputs.h"
#include "workflow/validate.h"
#include "workflow/engine.h"
#include "workflow/registry.h"
#include "workflow/test_util.h"

namespace corvane::workflow {
namespace {

namespace pki = corvane::testing;
using platform::testing::TempDir;

// Forty upper-case hex digits, the spelling the kind sends to the runner and reports in its
// outputs. Tests lower it to show that input case does not matter. kOld is just as well formed but
// differs, so a refusal of it cannot come from the format check.
const std::string kThumb = "0123456789ABCDEF0123456789ABCDEF01234567";
const std::string kOld = "89ABCDEF0123456789ABCDEF0123456789ABCDEF";

// Records the parameters of every run and answers a fixed result or failure.
class RecordingRunner final : public winsvc::Runner {
 public:
  std::pair<winsvc::Output, base::Status> Run(const base::Context&, std::span<const uint8_t>,
                                              std::span<const uint8_t> params) const override {
    // The bytes are copied because the span only views the caller's buffer, while the tests read
    // the list after Execute has returned.
    runs.emplace_back(reinterpret_cast<const char*>(params.data()), params.size());
    return {output, base::Ok()};
  }
  // There is no "restarted" key here, which lets BindsOnlyTheIssuedCertificate check that a
  // missing list becomes an empty one.
  winsvc::Output output{.Stdout = R"({"previous_thumbprint":")" + kOld + R"(","changed":["x"]})"};
  // Mutable because Run is const in the interface. Its size is how tests prove that a call did or
  // did not reach the runner.
  mutable std::vector<std::string> runs;
};

// The context keeps only a pointer, so the artifact passed in must outlive every use of the
// returned value.
ActionContext WithArtifact(const Artifact& art) {
  ActionContext actx;
  actx.artifact = &art;
  return actx;
}

// Each row is an input map and the exact message Validate must give, with an empty string meaning
// success. The texts are compared whole, so rewording a message or adding a service to the list
// breaks a row here.
TEST(WindowsServiceActionTest, Validation) {
  auto action = windowsServiceAction(std::make_shared<RecordingRunner>());
  const struct {
    Map inputs;
    std::string want;
  } cases[] = {
      {{{"service", Value::Text("adfs")}, {"thumbprint", Value::Text(kThumb)}}, ""},
      {{{"thumbprint", Value::Text(kThumb)}}, "service is required"},
      {{{"service", Value::Text("adfs")}}, "thumbprint is required"},
      {{{"service", Value::Text("adfs")}, {"thumbprint", Value::Integer(1)}},
       "thumbprint must be a string"},
      {{{"service", Value::Text("adfs")}, {"thumbprint", Value::Text("abc")}},
       "thumbprint must be a 40-character SHA-1 thumbprint, usually "
       "${steps.<store install step>.thumbprint}"},
      {{{"service", Value::Bool(true)}, {"thumbprint", Value::Text(kThumb)}},
       "service must be a string"},
      // A service reference ends the checks.
      {{{"service", Value::Text("${variables.service}")},
        {"thumbprint", Value::Text("${steps.install_store.thumbprint}")},
        {"port", Value::Text("not a port")}},
       ""},
      {{{"service", Value::Text("nps")}, {"thumbprint", Value::Text(kThumb)}},
       "policy (the NPS network policy name) is required"},
      {{{"service", Value::Text("nps")}, {"thumbprint", Value::Text(kThumb)},
        {"policy", Value::Text("${variables.policy}")}},
       ""},
      {{{"service", Value::Text("iis")}, {"thumbprint", Value::Text(kThumb)}},
       "service must be one of exchange, exchange-hybrid, rd-gateway, rdp-listener, "
       "rds-deployment, rras-sstp, rras-ikev2, directaccess-iphttps, sql-server, ssrs, adfs, "
       "adfs-wap, nps, winrm-https"},
  };
  for (const auto& c : cases) {
    // A Status is true on success, so this one comparison covers both outcomes, and a row that
    // should pass but fails prints its message.
    base::Status got = action->Validate(c.inputs);
    EXPECT_EQ(got ? "" : got.error().message(), c.want);
  }
  ActionDefinition def = action->Definition();
  // Fatal, because the lines below index entries 0 and 19 and would read past the end of a shorter
  // list. The 14 options match the 14 names in the "must be one of" message above, so a new
  // service changes both.
  ASSERT_EQ(def.inputs.size(), 20u);
  EXPECT_EQ(def.inputs[0].options.size(), 14u);
  EXPECT_EQ(def.inputs[19].name, "address");
  EXPECT_TRUE(def.supports_rollback);
}

// Covers the exception that lets the thumbprint input, and no other input in these rows, take a
// value produced at run time. The same reference is accepted in "thumbprint" but refused in
// "instance" in the last row.
TEST(WindowsServiceActionTest, ThumbprintReferenceInWorkflows) {
  Engine engine(DefaultRegistry());
  // The first step keeps the id install_store whichever action it has. The certificate.export row
  // therefore uses the same reference text as the first row, and only the kind of the earlier step
  // makes it fail.
  auto workflow = [](std::string earlier_action, std::string earlier_with, std::string bind_with) {
    return testing::WorkflowFrom(
        R"({"schema_version":1,"id":"wf","name":"W","version":1,"steps":[)"
        R"({"id":"install_store","action":")" + earlier_action +
        R"(","action_version":1,"with":)" + earlier_with +
        R"(},{"id":"bind","action":"windows_service.bind","action_version":1,"with":)" +
        bind_with + "}]}");
  };
  const std::string store = R"({"store_name":"My"})";
  const std::string exported = R"({"format":"der","directory":"/srv","name":"site"})";
  const struct {
    std::string action, with, bind;
    std::string want;
  } cases[] = {
      {"windows_cert_store.install", store,
       R"({"service":"adfs","thumbprint":"${steps.install_store.thumbprint}"})", ""},
      {"windows_cert_store.install", store,
       R"({"service":"adfs","thumbprint":"${certificate.thumbprint}"})", ""},
      {"certificate.export", exported,
       R"({"service":"adfs","thumbprint":"${steps.install_store.thumbprint}"})",
       "step \"bind\" references unknown output \"steps.install_store.thumbprint\""},
      {"windows_cert_store.install", store,
       R"({"service":"sql-server","thumbprint":"${certificate.thumbprint}","instance":"${steps.install_store.thumbprint}"})",
       "step \"bind\" input \"instance\" cannot use runtime-derived reference "
       "\"steps.install_store.thumbprint\""},
  };
  for (const auto& c : cases) {
    base::Status got = engine.Validate(workflow(c.action, c.with, c.bind));
    EXPECT_EQ(got ? "" : got.error().message(), c.want) << c.bind;
  }
  // These calls test the rule without an engine. The exp step declares a thumbprint output and is
  // still refused, while the iis step declares none and is accepted, so the step's type decides. A
  // further path segment or a step id absent from the map is refused too.
  AvailableSteps earlier;
  earlier["exp"].type = "certificate.export";
  earlier["exp"].outputs = {field("thumbprint", "string", true)};
  earlier["iis"].type = "iis.bind_certificate";
  EXPECT_FALSE(boundCertificateReference("steps.exp.thumbprint", earlier));
  EXPECT_TRUE(boundCertificateReference("steps.iis.thumbprint", earlier));
  EXPECT_FALSE(boundCertificateReference("steps.iis.thumbprint.x", earlier));
  EXPECT_FALSE(boundCertificateReference("steps.later.thumbprint", earlier));
}

TEST(WindowsServiceActionTest, BindsOnlyTheIssuedCertificate) {
  auto runner = std::make_shared<RecordingRunner>();
  auto action = windowsServiceAction(runner);
  Artifact art;
  art.thumbprint = kThumb;
  // The thumbprint is given in lower case against an upper-case artifact, so the dry run and the
  // real run below must match without regard to case and then report the upper-case form.
  const Map lower{{"service", Value::Text("rd-gateway")},
                  {"thumbprint", Value::Text(base::ToLowerASCII(kThumb))},
                  {"restart", Value::Bool(false)}};

  auto dry = action->Preflight(base::Context::Background(), WithArtifact(art), lower);
  ASSERT_TRUE(dry) << dry.error().message();
  EXPECT_EQ(*dry, (Map{{"service", Value::Text("rd-gateway")}, {"thumbprint", Value::Text(kThumb)},
                       {"ready", Value::Bool(true)}}));
  EXPECT_TRUE(runner->runs.empty()) << "a dry run starts nothing";

  // The runner is expected to receive one JSON object compared byte for byte, which fixes the key
  // order, the upper-case thumbprint and the explicit "restart":false taken from the input.
  auto out = action->Execute(base::Context::Background(), WithArtifact(art), lower);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(runner->runs.size(), 1u);
  EXPECT_EQ(runner->runs[0], R"({"schema":1,"service":"rd-gateway","thumbprint":")" + kThumb +
                                 R"(","rollback":false,"restart":false})");
  EXPECT_EQ(out->at("thumbprint"), Value::Text(kThumb));
  EXPECT_EQ(out->at("previous_thumbprint"), Value::Text(kOld));
  EXPECT_EQ(out->at("changed"), Value::Texts({"x"}));
  // The runner's answer had no such key, so the output is present but empty, and later steps can
  // refer to it either way.
  EXPECT_EQ(out->at("restarted"), Value::Texts({}));

  Map other = lower;
  other["thumbprint"] = Value::Text(kOld);
  // The dry run must refuse exactly as the real run does, or a workflow could pass its preflight
  // and then fail at this step.
  for (bool dry_run : {true, false}) {
    auto refused = dry_run ? action->Preflight(base::Context::Background(), WithArtifact(art), other)
                           : action->Execute(base::Context::Background(), WithArtifact(art), other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "windows_service.bind binds only the certificate this workflow issued; use the store "
              "install step's thumbprint");
  }
  // Without an artifact there is nothing to compare the thumbprint with, so the kind fails instead
  // of binding whatever the input names.
  EXPECT_EQ(action->Execute(base::Context::Background(), ActionContext{}, lower).error().message(),
            "certificate artifact unavailable");
  // Still the one run from the successful Execute: neither refusal nor the missing artifact got as
  // far as the runner.
  EXPECT_EQ(runner->runs.size(), 1u);
}

// When the service already used this certificate, the script reports the new thumbprint as the
// previous one. Execute then returns an empty previous thumbprint, which tells Rollback there is
// nothing to restore.
TEST(WindowsServiceActionTest, SameCertificateLeavesNothingToRollBack) {
  auto runner = std::make_shared<RecordingRunner>();
  // Lower case on purpose: a plain string comparison with kThumb would take this for a different
  // certificate.
  runner->output.Stdout = R"({"previous_thumbprint":")" + base::ToLowerASCII(kThumb) + R"("})";
  auto action = windowsServiceAction(runner);
  Artifact art;
  art.thumbprint = kThumb;
  const Map inputs{{"service", Value::Text("winrm-https")}, {"thumbprint", Value::Text(kThumb)}};
  auto out = action->Execute(base::Context::Background(), WithArtifact(art), inputs);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->at("previous_thumbprint"), Value::Text(""));
  // Rollback belongs to a separate interface, so the test has to cast from Action before it can
  // call it.
  auto rollback = std::dynamic_pointer_cast<const RollbackAction>(action);
  ASSERT_TRUE(rollback);
  EXPECT_TRUE(rollback->Rollback(base::Context::Background(), WithArtifact(art), inputs, *out));
  // A previous certificate with nothing changed needs no rollback either.
  Map unchanged = *out;
  // Execute's answer listed no changes, so this map has a previous thumbprint beside an empty
  // "changed". The run count below stays at 1, the Execute, which shows that both rollbacks
  // returned early.
  unchanged["previous_thumbprint"] = Value::Text(kOld);
  EXPECT_TRUE(rollback->Rollback(base::Context::Background(), WithArtifact(art), inputs, unchanged));
  EXPECT_EQ(runner->runs.size(), 1u);
}

TEST(WindowsServiceActionTest, FailureBecomesCapturedOutput) {
  winsvc::Failure failure{.Message = "the adfs binding script failed (exit code 1): line 3: x",
                          .Output = {.ExitCode = 1, .Stdout = "o", .Stderr = "line 3: x\n",
                                     .StderrTruncated = true}};
  // Wrapped once more so that the payload is not on the outermost error. The conversion has to
  // look through the wrapping, and it reports the failure's own message without the "bind"
  // context.
  base::Error wrapped = base::Error::WithPayload(failure.Message, failure).Wrap("bind");
  base::Error converted = windowsServiceError(wrapped);
  const OutputError* out = converted.As<OutputError>();
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->message, failure.Message);
  EXPECT_EQ(out->exit_code, 1);
  EXPECT_EQ(out->stdout_tail, "o");
  EXPECT_EQ(out->stderr_tail, "line 3: x\n");
  EXPECT_TRUE(out->stderr_truncated);
  // An exit code of 0 must come out as an absent value, not as 0, so that a failure is never shown
  // with a success code.
  failure.Output.ExitCode = 0;
  EXPECT_FALSE(windowsServiceError(base::Error::WithPayload(failure.Message, failure))
                   .As<OutputError>()
                   ->exit_code);
  EXPECT_EQ(windowsServiceError(base::Error("plain")).message(), "plain");
}

// Binary mode keeps line endings as written, since callers compare whole contents. A file that
// cannot be opened reads as an empty string, so a run that never happened shows up as a mismatch.
std::string Read(const std::string& path) {
  std::stringstream s;
  s << std::ifstream(path, std::ios::binary).rdbuf();
  return s.str();
}

// issue -> install into the machine store (real worker) -> bind (PowerShell's stand-in) -> a step
// that fails under rollback.
class BindRunTest : public ::testing::Test {
 protected:
  // Both programs are copied into the temporary directory because their control files sit beside
  // them under the same name plus a suffix. Each test thus has its own settings, and the builds
  // stay untouched.
  void SetUp() override {
    std::filesystem::create_directories(tmp_.Join("bin"));
    std::filesystem::create_directories(tmp_.Join("system/WindowsPowerShell/v1.0"));
    std::filesystem::copy_file(pki::BuiltProgram(CORVANE_TEST_DEPLOYMENT_WORKER), worker_);
    // Names the directory that stands for the machine's stores; the rollback test opens the same
    // directory to look for the installed certificate.
    std::ofstream(worker_ + ".store-root") << tmp_.Join("stores") << "\n";
    // The lambda captures this fixture, so the locator must be cleared in TearDown before the
    // object is destroyed.
    deploy::SetWorkerLocatorForTesting([this]() -> base::Result<std::string> { return worker_; });
    std::filesystem::copy_file(pki::BuiltProgram(CORVANE_FAKE_POWERSHELL), powershell_);
    platform::SetSystemDirectoryForTesting(tmp_.Join("system"));
    auto fail = testing::TestKind("test.fail");
    fail->execute = [](const base::Context&, const ActionContext&, const Map&) {
      return base::Result<Map>(base::Fail("later step failed"));
    };
    // A fatal failure in SetUp keeps the test body from running with an engine that does not know
    // test.fail.
    ASSERT_TRUE(registry_->Register(fail));
  }
  // Both overrides outlive the fixture unless reset, and a later test would then look for programs
  // in a deleted directory. GoogleTest calls this even after a fatal failure in the test body.
  void TearDown() override {
    deploy::SetWorkerLocatorForTesting(nullptr);
    platform::SetSystemDirectoryForTesting("");
  }
  // Writes one instruction per line and replaces earlier ones, so it has to be called before Run.
  // The tests use "out" and "err" for text on the two streams and "exit" for the exit code.
  void Behave(std::vector<std::string> lines) {
    std::ofstream b(powershell_ + ".behaviour");
    for (const auto& l : lines) b << l << "\n";
  }
  // Runs three steps, or four when asked, where the last one always fails and its rollback mode
  // makes the engine undo the steps before it.
  Result Run(bool with_failing_step) {
    std::string steps =
        R"({"id":"issue","action":"acme.obtain_certificate","action_version":1},)"
        R"({"id":"install_store","action":"windows_cert_store.install","action_version":1,"with":{"store_name":"My"}},)"
        R"({"id":"bind","action":"windows_service.bind","action_version":1,"with":{"service":"rd-gateway","thumbprint":"${steps.install_store.thumbprint}"}})";
    if (with_failing_step) {
      steps += R"(,{"id":"after","action":"test.fail","action_version":1,"failure":{"mode":"rollback"}})";
    }
    config::Workflow w = testing::WorkflowFrom(
        R"({"schema_version":1,"id":"wf","name":"W","version":1,"steps":[)" + steps + "]}");
    RunOptions options;
    // The artifact carries the test chain, its key and the thumbprint computed from the same leaf,
    // so the expected thumbprint is known before the run starts.
    options.artifact =
        testing::IssuedArtifact(pki::ChainPEM({ca_.leaf, ca_.intermediate}),
                                ca_.leaf.key().PKCS8PEM(), {"www.example.test"}, thumbprint_);
    return Engine(registry_).Run(base::Context::Background(), w, options);
  }

  // Declaration order matters: the two paths are built from tmp_, and thumbprint_ is computed from
  // ca_, so each must stay below the member it reads.
  TempDir tmp_;
  std::string worker_ = tmp_.Join("bin") + "/Corvane.Agent.DeploymentWorker";
  std::string powershell_ = tmp_.Join("system/WindowsPowerShell/v1.0/powershell");
  pki::Chain ca_ = pki::MakeChain(
      {.subject = {{"CN", "www.example.test"}}, .dns_names = {"www.example.test"}});
  std::string thumbprint_ = platform::CertificateThumbprint(ca_.leaf.DER());
  std::shared_ptr<Registry> registry_ = DefaultRegistry();
};

TEST_F(BindRunTest, RollbackBindsThePreviousCertificateAgain) {
  // The warning line checks that the JSON result is found among other output. A different previous
  // thumbprint and a non-empty "changed" are both needed, as without them the rollback would run
  // nothing.
  Behave({"out WARNING: reading the gateway",
          R"(out {"previous_thumbprint":")" + kOld +
              R"(","changed":["RD Gateway SSL certificate"],"restarted":["TSGateway"]})"});
  Result r = Run(true);
  // Fatal because the checks below index up to steps[3]; the run's error is printed to explain a
  // shorter list.
  ASSERT_EQ(r.steps.size(), 4u) << r.error;
  EXPECT_EQ(r.steps[1].status, "succeeded") << r.steps[1].error;
  EXPECT_EQ(r.steps[2].status, "succeeded") << r.steps[2].error;
  EXPECT_EQ(base::json::Write(base::json::Value::MakeObject(r.steps[2].outputs)),
            R"({"changed":["RD Gateway SSL certificate"],"previous_thumbprint":")" + kOld +
                R"(","restarted":["TSGateway"],"service":"rd-gateway","thumbprint":")" +
                thumbprint_ + R"("})");
  EXPECT_EQ(r.steps[3].status, "failed");
  // The rollback swaps in the old thumbprint and sets "rollback":true. The workflow gives no
  // restart input, so the "restart":true expected below is the default.
  EXPECT_EQ(r.steps[2].rollback, "succeeded");
  // The stand-in's last run was the rollback.
  EXPECT_EQ(Read(powershell_ + ".params"),
            R"({"schema":1,"service":"rd-gateway","thumbprint":")" + kOld +
                R"(","rollback":true,"restart":true})");
  // The rollback runs the same fixed script as the bind, with nothing inserted into its text; what
  // differs travels in the parameters.
  EXPECT_EQ(Read(powershell_ + ".script"), *winsvc::Script("rd-gateway"));
  // The certificate the bind step named is in the store the install step wrote.
  auto store = platform::CertStore::Open(platform::CertStoreLocation::kLocalMachine, "My",
                                         platform::CertStore::Access::kRead,
                                         {.root = tmp_.Join("stores")});
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->Find(thumbprint_)->has_value());
}

TEST_F(BindRunTest, ScriptFailureReachesTheDiagnostics) {
  // Leaves text on both streams before the non-zero exit, so the checks can tell which stream ends
  // up in which field.
  Behave({"out partial", "err line 7: The RDS provider is not available", "exit 1"});
  Result r = Run(false);
  EXPECT_EQ(r.status, "failed");
  ASSERT_EQ(r.steps.size(), 3u) << r.error;
  // The step error joins the service, the exit code and the error stream without its final
  // newline, while the stderr tail checked below keeps that newline.
  EXPECT_EQ(r.steps[2].error,
            "the rd-gateway binding script failed (exit code 1): line 7: The RDS provider is not "
            "available");
  // Fatal, since the lines below dereference the pointer. They show that the captured output
  // survives the engine's own error handling and is tied to the step that failed.
  ASSERT_NE(r.failure, nullptr);
  EXPECT_EQ(r.failure->step_id, "bind");
  EXPECT_EQ(r.failure->exit_code, 1);
  EXPECT_EQ(r.failure->stderr_tail, "line 7: The RDS provider is not available\n");
  EXPECT_EQ(r.failure->stdout_tail, "partial\n");
}

}  // namespace
}  // namespace corvane::workflow
