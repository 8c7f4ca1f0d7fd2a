/*
 * Checks how the error of a failed workflow run or installation program becomes the report of its
 * failed step. The error helpers attach a StepFailure to an error chain, capturedFailure finds it
 * again beneath further wraps, and failedStepReport turns it into a JSON object using the
 * fixture's configuration, certificate and secret store. Secrets in that store decide what is
 * taken out of the output tails, so a test that expects redaction stores its secret before it
 * builds the report. The last test calls reportSecretValues directly, through a reader that counts
 * lookups.
 */
#include "agent/delivery/failed_step.h"

#include <gtest/gtest.h>

#include <map>

#include "agent/core/agent_test_util.h"
#include "base/base64.h"
#include "base/json/writer.h"
#include "base/utf8.h"
#include "deploy/installation.h"
#include "redact/values.h"
#include "redact/work_bound_for_test.h"

namespace corvane::agent {
namespace {

namespace json = base::json;

// The cause at the bottom of the chain, which lets a test check with Is that attaching a step
// failure keeps the original error reachable.
const base::Error kErrRun = base::Error::Sentinel("workflow run failed");

// Fixes the step, the action and the exit code, so that a test varies only stdout and its
// truncated flag; stderr_tail keeps its default.
std::shared_ptr<const workflow::StepFailure> Failure(std::string stdout_tail, bool truncated = false) {
  auto f = std::make_shared<workflow::StepFailure>();
  f->step_id = "copy";
  f->action = "process.execute";
  f->exit_code = 2;
  f->stdout_tail = std::move(stdout_tail);
  f->stdout_truncated = truncated;
  return f;
}

// The sentinel is wrapped first and the failure attached afterwards, so the message stays
// "workflow wf: workflow run failed". A null failure is accepted and gives an error from which
// capturedFailure takes nothing.
base::Error RunError(std::shared_ptr<const workflow::StepFailure> failure) {
  return makeStepFailureError(kErrRun.Wrap("workflow wf"), std::move(failure));
}

// String members come back as bare text and others as JSON text, so the number 3 reads "3" and an
// absent exit code reads "null". A member that is not there gives a marker text, which keeps it
// apart from an empty string.
std::string Field(const json::Object& o, std::string_view key) {
  const json::Value* v = o.Find(key);
  if (v == nullptr) return "<missing>";
  return v->is_string() ? v->text() : json::Write(*v);
}

TEST(FailedStepTest, CapturesRunsAndInstallationPrograms) {
  const base::Error run = RunError(Failure("out"));
  EXPECT_EQ(run.message(), "workflow wf: workflow run failed");
  // As must reach the payload beneath the outer "deployment" wrap, and the payload's own err must
  // not carry that outer text.
  const stepFailureError* payload = run.Wrap("deployment").As<stepFailureError>();
  ASSERT_NE(payload, nullptr);
  EXPECT_TRUE(payload->err.Is(kErrRun));
  EXPECT_EQ(payload->err.message(), "workflow wf: workflow run failed");
  auto captured = capturedFailure(run.Wrap("deployment"));
  ASSERT_TRUE(captured.has_value());
  EXPECT_EQ(captured->step_id, "copy");

  EXPECT_FALSE(capturedFailure(RunError(nullptr)).has_value());
  EXPECT_FALSE(capturedFailure(base::Error("plain")).has_value());

  struct Case {
    std::string kind;
    std::optional<int> exit_code;
    std::string action;
  };
  // An empty kind maps to the action "installation.script", and a kind such as "nginx" is appended
  // to "installation." instead. The second case has no exit code, which must stay absent rather
  // than become 0.
  const std::vector<Case> cases = {
      {"", 3, "installation.script"},
      {"nginx", std::nullopt, "installation.nginx"},
  };
  for (const Case& c : cases) {
    deploy::HookError hook;
    hook.Message = "installation program failed";
    hook.Plan = "files";
    hook.Kind = c.kind;
    hook.ExitCode = c.exit_code;
    hook.Output = "tail";
    hook.Truncated = true;
    auto f = capturedFailure(deploy::hookError(hook).Wrap("plan files"));
    ASSERT_TRUE(f.has_value()) << c.kind;
    EXPECT_EQ(f->step_id, "files");
    EXPECT_EQ(f->action, c.action);
    // The hook holds an optional int and the captured failure an optional int64_t, so the value is
    // widened by hand while an absent code stays absent.
    EXPECT_EQ(f->exit_code, c.exit_code ? std::optional<int64_t>(*c.exit_code) : std::nullopt);
    EXPECT_EQ(f->stdout_tail, "tail");
    EXPECT_TRUE(f->stdout_truncated);
    EXPECT_FALSE(f->redacted);
  }
}

// Counts the reads that pass through to the real store.
class CountingReader final : public secrets::Reader {
 public:
  // Keeps only a reference, so the store must outlive this reader.
  explicit CountingReader(const secrets::Reader& store) : store_(store) {}
  base::Result<base::SecretBuffer> Get(std::string_view reference) const override {
    // Counted before the lookup, so a reference that the store does not hold is counted as well.
    ++reads[std::string(reference)];
    return store_.Get(reference);
  }
  // Mutable because Get is const in the Reader interface; nothing guards the map, so use one
  // thread.
  mutable std::map<std::string, int> reads;

 private:
  const secrets::Reader& store_;
};

// Supplies one deployment with a pfx output and one workflow with a secret reference, both in
// reach of the certificate "web". The ids matter: they make up store references such as
// "output:files:pfx" and "workflow:wf:token", under which the tests put their secrets.
class FailedStepReportTest : public testing::AgentFixture {
 protected:
  void SetUp() override {
    auto opened = OpenAgent();
    ASSERT_TRUE(opened) << opened.error().message();
    agent_ = std::move(*opened);
    cfg_.api_base = "https://api.corvane.example";
    config::Deployment plan;
    plan.id = "files";
    config::Output out;
    out.id = "pfx";
    out.kind = "pfx";
    out.directory = "/certs";
    plan.outputs = {out};
    cfg_.deployments = {plan};
    config::Workflow wf;
    wf.id = "wf";
    wf.secret_refs = {"token"};
    cfg_.workflows = {wf};
    cert_.id = "web";
    cert_.workflow_id = "wf";
  }
  // The assertion returns from this helper alone, so a test whose secret could not be stored is
  // marked failed but runs on.
  void PutSecret(std::string_view reference, std::string_view value) {
    ASSERT_TRUE(agent_->Secrets->Put(reference, base::SecretBuffer(value)));
  }
  // A fatal assertion cannot be used in a function that returns a value, so a missing report is
  // noted as a failure and an empty object is returned, whose members Field then shows as missing.
  json::Object Report(const base::Error& err) {
    auto report = failedStepReport(*agent_, err, cfg_, cert_);
    EXPECT_TRUE(report.has_value());
    return report ? *report : json::Object();
  }

  std::unique_ptr<Agent> agent_;
  config::Config cfg_;
  config::Certificate cert_;
};

TEST_F(FailedStepReportTest, TheWorkflowSettingWins) {
  cfg_.report_step_output = true;
  // The two settings disagree on purpose: the workflow's false must beat the configuration's true.
  cfg_.workflows[0].report_step_output = false;
  json::Object o = Report(RunError(Failure("secret output", true)));
  // Comparing the whole text also fixes the order of the members. With the tails left out,
  // truncated is false although the failure was marked truncated.
  EXPECT_EQ(json::Write(json::Value::MakeObject(o)),
            R"({"step_id":"copy","action":"process.execute","exit_code":2,"stdout_tail":"",)"
            R"("stderr_tail":"","truncated":false,"redacted":false})");

  // Without a workflow the configuration decides; with neither set, tails are reported.
  cert_.workflow_id.clear();
  cfg_.report_step_output = false;
  EXPECT_EQ(Field(Report(RunError(Failure("shown"))), "stdout_tail"), "");
  // The workflow in the configuration still says false here, so the shown tail also proves that a
  // workflow the certificate does not name has no say.
  cfg_.report_step_output.reset();
  EXPECT_EQ(Field(Report(RunError(Failure("shown"))), "stdout_tail"), "shown");
  EXPECT_FALSE(failedStepReport(*agent_, base::Error("plain"), cfg_, cert_).has_value());
}

TEST_F(FailedStepReportTest, InstallationProgramsAndExitCodes) {
  deploy::HookError hook;
  hook.Plan = "files";
  hook.ExitCode = 3;
  hook.Output = "reload failed";
  json::Object o = Report(deploy::hookError(hook));
  EXPECT_EQ(Field(o, "step_id"), "files");
  EXPECT_EQ(Field(o, "action"), "installation.script");
  EXPECT_EQ(Field(o, "exit_code"), "3");
  EXPECT_EQ(Field(o, "stdout_tail"), "reload failed");
  // An absent exit code is written as JSON null; the member is not left out.
  hook.ExitCode.reset();
  EXPECT_EQ(Field(Report(deploy::hookError(hook)), "exit_code"), "null");
}

TEST_F(FailedStepReportTest, IdentifiersAreCutByCharacters) {
  auto f = std::make_shared<workflow::StepFailure>();
  // Each of these characters takes two bytes, so 200 of them cut to 128 characters leave 256
  // bytes. The action's 70 three-byte characters are cut to 64 in the same way.
  for (int i = 0; i < 200; ++i) f->step_id += "\u00e9";
  for (int i = 0; i < 70; ++i) f->action += "\u4e2d";
  json::Object o = Report(RunError(f));
  EXPECT_EQ(base::RuneCount(Field(o, "step_id")), 128u);
  EXPECT_EQ(Field(o, "step_id").size(), 256u);
  EXPECT_EQ(base::RuneCount(Field(o, "action")), 64u);
}

TEST_F(FailedStepReportTest, ACutTailLosesWhatMayHoldPartOfASecret) {
  const std::string secret(32, 'S');
  PutSecret("workflow:wf:token", secret);
  // The longest form of a 32-byte secret is its hex text of 64 bytes, whose digits may each be
  // written in 14 bytes (as long as a surrogate pair escaped twice), so the first 895 bytes may
  // hold the end of a cut secret. Byte 895 is inside a two-byte character: the drop moves on to
  // the next character.
  const std::string tail = std::string(894, 'a') + "\u00e9" + "bcdef" + " no secret here";
  json::Object o = Report(RunError(Failure(tail, true)));
  EXPECT_EQ(Field(o, "stdout_tail"), "bcdef no secret here");
  EXPECT_EQ(Field(o, "truncated"), "true");
  // Dropping the head counts as redaction even though no secret was found in the tail.
  EXPECT_EQ(Field(o, "redacted"), "true");
}

TEST_F(FailedStepReportTest, LongTailsKeepTheirLastBytes) {
  std::string tail = "\u00e9";
  for (int i = 0; i < 2250; ++i) tail += "out ";
  tail += "\u00e9";  // 9004 bytes of words
  // The cut lies at offset 9004 - 8192 = 812, on a one-byte character, so exactly 8192 bytes are
  // kept.
  std::string expect = tail.substr(tail.size() - 8192);
  json::Object o = Report(RunError(Failure(tail)));
  EXPECT_EQ(Field(o, "stdout_tail"), expect);
  // The failure was not marked truncated; shortening it for the report sets the flag. No secret is
  // stored in this test, so redacted stays false.
  EXPECT_EQ(Field(o, "truncated"), "true");
  EXPECT_EQ(Field(o, "redacted"), "false");
  // A cut that falls inside a character moves forward to the next one.
  std::string odd;
  // Each round adds three bytes. The cut at 12603 - 8192 = 4411 leaves a remainder of 1 when
  // divided by 3, which is the second byte of a character, so one more byte goes and 8191 remain.
  for (int i = 0; i < 4200; ++i) odd += "\u00e9 ";
  odd += "xyz";  // 12603 bytes: the last 8192 begin inside a character
  const std::string kept = Field(Report(RunError(Failure(odd))), "stdout_tail");
  EXPECT_EQ(kept.size(), 8191u) << kept.substr(0, 8);
  EXPECT_TRUE(base::ValidUTF8(kept));
}

TEST_F(FailedStepReportTest, InvalidUTF8AndBase64FormsOfSecrets) {
  const std::string secret = "correct-horse-battery";
  PutSecret("cloud:https://api.corvane.example", secret);
  const base::SecretBuffer bytes(secret);
  // The store holds the plain secret while the output carries its URL-safe base64 text, so a match
  // on the plain bytes alone would miss it.
  const std::string encoded =
      base::EncodeBase64(bytes.span(), base::Base64Alphabet::kURL, base::Base64Padding::kUnpadded);
  json::Object o = Report(RunError(Failure("bad \xff\xfe bytes; auth " + encoded + " sent")));
  // The two neighbouring invalid bytes become a single replacement character, and that repair sets
  // neither flag by itself: truncated stays false, and redacted is true because of the secret.
  EXPECT_EQ(Field(o, "stdout_tail"), "bad \ufffd bytes; auth [redacted] sent");
  EXPECT_EQ(Field(o, "redacted"), "true");
  EXPECT_EQ(Field(o, "truncated"), "false");
}

TEST_F(FailedStepReportTest, TailsThatRedactionWithheldAreWarnedOfOnce) {
  namespace fixture = redact::testing;
  const std::string secret = fixture::RepeatedLetterValue();
  PutSecret("workflow:wf:token", secret);
  const std::string error = "ERROR: step deploy failed: permission denied\n";
  const std::string past = fixture::RepeatedLetterLines(fixture::kLinesPastTheBound, error);
  const std::string below = fixture::RepeatedLetterLines(fixture::kLinesBelowTheBound, error);
  const std::vector<std::string_view> values = {secret};
  // Measures how much redaction withholds from one such tail, so the expected counts follow the
  // redact package instead of a fixed number. With both tails past the bound, one warning must
  // carry the sum, twice this value.
  const size_t one = redact::Values(past, values).withheld;
  ASSERT_GT(one, error.size());
  struct Case {
    const char* name;
    std::string stdout_tail;
    std::string stderr_tail;
    size_t withheld;
  };
  const Case cases[] = {
      {"one tail past the bound", past, "fine", one},
      {"both tails past the bound", past, past, 2 * one},
      {"below the bound", below, below, 0},
  };
  constexpr std::string_view kWarning =
      "Redaction gave up checking the failed step report; the rest was withheld";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log gathers entries across the cases, so each case compares with the count at its own
    // start.
    const size_t before = log_->With(kWarning).size();
    // Failure returns a pointer to const, so a copy is made in order to set stderr_tail.
    auto failure = std::make_shared<workflow::StepFailure>(*Failure(c.stdout_tail));
    failure->stderr_tail = c.stderr_tail;
    json::Object o = Report(RunError(failure));
    const auto warnings = log_->With(kWarning);
    if (c.withheld == 0) {
      EXPECT_EQ(warnings.size(), before);
      // There is no new warning to look at here, and the last one in the log would belong to an
      // earlier case.
      continue;
    }
    ASSERT_EQ(warnings.size(), before + 1);
    EXPECT_EQ(warnings.back().level, base::log::Level::kWarn);
    // The whole map is compared, so an added attribute, such as one holding output text, would
    // fail the test.
    EXPECT_EQ(warnings.back().attrs,
              (std::map<std::string, std::string>{{"certificate", "web"},
                                                  {"withheld_bytes", std::to_string(c.withheld)}}));
    EXPECT_EQ(Field(o, "redacted"), "true");
    EXPECT_TRUE(Field(o, "stdout_tail").ends_with("[redacted]"));
  }
}

TEST_F(FailedStepReportTest, EachReferenceIsReadOnce) {
  // The same deployment twice yields the same output reference twice, which must still cause one
  // read.
  cfg_.deployments.push_back(cfg_.deployments[0]);
  // A deployment without outputs is looked up under "output:old:legacy".
  config::Deployment legacy;
  legacy.id = "old";
  cfg_.deployments.push_back(legacy);
  config::Account account;
  account.id = "le";
  account.directory = "https://acme.example/dir";
  account.eab_key_id = "kid";
  cfg_.accounts = {account};
  config::Delegation d;
  d.id = "d1";
  d.api_base = "https://api.corvane.example";
  cfg_.delegations = {d};
  // The certificate does not use this workflow. Its secret is stored all the same, so a stray read
  // would show up both in the counts and in the returned values.
  config::Workflow other;
  other.id = "other";
  other.secret_refs = {"elsewhere"};
  cfg_.workflows.push_back(other);
  PutSecret("output:files:pfx", "pfx-password");
  PutSecret("workflow:other:elsewhere", "not for this certificate");

  CountingReader counting(*agent_->Secrets);
  std::vector<base::SecretBuffer> values = reportSecretValues(counting, cfg_, cert_);
  // Several references are read but only one of them has a stored value; the ones without a value
  // add nothing to the result.
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].view(), "pfx-password");
  for (const auto& [reference, reads] : counting.reads) EXPECT_EQ(reads, 1) << reference;
  EXPECT_EQ(counting.reads.count("output:files:pfx"), 1u);
  EXPECT_EQ(counting.reads.count("output:old:legacy"), 1u);
  EXPECT_EQ(counting.reads.count("eab:le"), 1u);
  EXPECT_EQ(counting.reads.count("dns:https://api.corvane.example:d1"), 1u);
  EXPECT_EQ(counting.reads.count("cloud:https://api.corvane.example"), 1u);
  EXPECT_EQ(counting.reads.count("workflow:wf:token"), 1u);
  EXPECT_EQ(counting.reads.count("workflow:other:elsewhere"), 0u);
}

}  // namespace
}  // namespace corvane::agent
