// A certificate of the platform's private CA delivered through its workflow by the running
// service: what the workflow did reaches the platform in the delivery reports, and the service log
// names where the certificate went. The issuance, the workflow run, the stored run, the reports
// and their sending are all the service's own; the test only configures, asks for the issuance
// and reads what the fake platform received and what the service logged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json/reader.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/strings.h"
#include "cmd/corvane/platform_agent_peer.h"
#include "cmd/corvane/test_files.h"
#include "config/config.h"
#include "config/load.h"
#include "platform/test_support.h"
#include "redact/encoded_forms_for_test.h"
#include "testing/fake_private_ca.h"

namespace corvane::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kCertificateID = "intranet";

class WorkflowDeliveryJourney : public PlatformAgentPeerTest {
 protected:
  void SetUp() override {
    ca_.Install(platform_);
    PlatformAgentPeerTest::SetUp();
  }

  // Adds the certificate of the private CA with the workflow `steps` (which may name the secrets
  // `secret_refs`) and applies the result.
  void Configure(std::vector<config::WorkflowStep> steps,
                 std::vector<std::string> secret_refs = {}) {
    const ClientRun got = Client({"config", "get", "--json"});
    ASSERT_EQ(got.code, 0) << got.err;
    auto current = config::Decode(got.out);
    ASSERT_TRUE(current.has_value()) << current.error().message();
    config::Workflow workflow;
    workflow.schema_version = 1;
    workflow.id = "deliver";
    workflow.name = "Deliver";
    workflow.version = 1;
    workflow.steps = std::move(steps);
    workflow.secret_refs = std::move(secret_refs);
    config::Certificate certificate = DeliveredCertificate(
        kCertificateID, "intranet.corp", "rsa2048", ca_.options().id, workflow.id);
    current->workflows.push_back(std::move(workflow));
    current->certificates.push_back(std::move(certificate));
    ASSERT_TRUE(
        platform::testing::WriteFile(tmp_.Join("config.json"), config::EncodeIndented(*current)));
    const ClientRun applied =
        ClientWhenNotBusy({"config", "apply", "--file", tmp_.Join("config.json")});
    ASSERT_EQ(applied.code, 0) << applied.err << applied.out;
  }

  // Queues the issuance and waits until its job has ended; the job's document.
  base::json::Value IssueAndWait() {
    return JobEnded({"certificates", "issue", std::string(kCertificateID), "--json"});
  }

  // The records of the service's JSON log (its standard output) whose "event" is `event`.
  std::vector<base::json::Value> Logged(std::string_view event) {
    std::vector<base::json::Value> out;
    const std::string text = testing::ReadText(tmp_.Join("service.out"));
    for (std::string_view line : base::Split(text, '\n')) {
      if (line.find(event) == std::string_view::npos) continue;
      auto record = base::json::Parse(line);
      if (!record) continue;
      const base::json::Value* e = record->Find("event");
      if (e != nullptr && e->is_string() && e->text() == event) out.push_back(*record);
    }
    return out;
  }

  corvane::testing::FakePrivateCA ca_{{.now = base::SystemClock().Now()}};
};

config::WorkflowStep Step(std::string id, std::string action, base::json::Object with) {
  config::WorkflowStep step;
  step.id = std::move(id);
  step.action = std::move(action);
  step.action_version = 1;
  step.with = std::move(with);
  return step;
}

TEST_F(WorkflowDeliveryJourney, ReportsAndLogsCarryTheWorkflowRun) {
  const std::string out = tmp_.Join("out");
  base::json::Object with;
  with.Set("format", base::json::Value::String("der"));
  with.Set("directory", base::json::Value::String(out));
  with.Set("name", base::json::Value::String("site"));
  Configure({Step("export", "certificate.export", std::move(with))});
  if (HasFatalFailure()) return;

  const base::json::Value job = IssueAndWait();
  ASSERT_NE(job.Find("phase"), nullptr);
  ASSERT_EQ(job.Find("phase")->text(), "completed") << testing::ReadText(tmp_.Join("service.err"));

  // The outcome report's deployment log holds the stored run's lines between its first and last.
  const std::optional<base::json::Value> outcome = RenewalReport("installed");
  ASSERT_TRUE(outcome.has_value()) << "no outcome report reached the platform";
  ASSERT_NE(outcome->Find("log_output"), nullptr);
  const std::string log = outcome->Find("log_output")->text();
  EXPECT_THAT(log, ::testing::StartsWith("Certificate issuance completed.\nWorkflow deliver v1: "
                                         "succeeded; dry_run=false; "));
  EXPECT_THAT(log, HasSubstr("\nWorkflow step export (certificate.export v1): succeeded; "));
  EXPECT_THAT(log, HasSubstr("\n  Outputs: {"));
  EXPECT_THAT(log, ::testing::EndsWith("\nInstallation outcome: installed"));

  // The completion record names the destinations as a list; the activity event of the run joins
  // the same texts.
  const std::vector<base::json::Value> completed = Logged("deployment-completed");
  ASSERT_EQ(completed.size(), 1u);
  const base::json::Value* destinations = completed[0].Find("destinations");
  ASSERT_NE(destinations, nullptr);
  ASSERT_TRUE(destinations->is_array()) << "a list, not one joined text";
  ASSERT_EQ(destinations->items().size(), 1u);
  const std::string where = destinations->items()[0].text();
  EXPECT_THAT(where, ::testing::StartsWith(out + " ("));
  EXPECT_THAT(completed[0].Find("msg") != nullptr ? completed[0].Find("msg")->text() : "",
              ::testing::EndsWith("(" + where + ")."));
  const std::vector<base::json::Value> succeeded = Logged("workflow-succeeded");
  ASSERT_EQ(succeeded.size(), 1u);
  EXPECT_EQ(succeeded[0].Find("msg")->text(),
            "Workflow deployment completed; certificate delivered to " + where);
}

TEST_F(WorkflowDeliveryJourney, AFailedProgramReachesThePlatformAsTheFailedStep) {
  // The program writes the platform key the agent holds: the report must carry it scrubbed.
  const std::string script = tmp_.Join("reload.sh");
  ASSERT_TRUE(platform::testing::WriteFile(script, "#!/bin/sh\necho \"reloading with " +
                                                       std::string(kPeerAPIKey) +
                                                       "\"\necho 'reload refused' >&2\nexit 1\n"));
  ASSERT_TRUE(platform::testing::ChangeMode(script, 0755));
  base::json::Object with;
  with.Set("executable", base::json::Value::String(script));
  Configure({Step("reload", "process.execute", std::move(with))});
  if (HasFatalFailure()) return;

  (void)IssueAndWait();
  const std::optional<base::json::Value> failure = RenewalReport("installation_failed");
  ASSERT_TRUE(failure.has_value()) << "no installation-failure report reached the platform";
  const base::json::Value* step = failure->Find("failed_step");
  ASSERT_NE(step, nullptr) << failure->Find("errors")->text();
  EXPECT_EQ(step->Find("step_id")->text(), "reload");
  EXPECT_EQ(step->Find("action")->text(), "process.execute");
  EXPECT_EQ(step->Find("exit_code")->AsInt64().value_or(-1), 1);
  EXPECT_EQ(step->Find("stdout_tail")->text(), "reloading with [redacted]\n");
  EXPECT_EQ(step->Find("stderr_tail")->text(), "reload refused\n");
  EXPECT_TRUE(step->Find("redacted")->bool_value());
  EXPECT_FALSE(step->Find("truncated")->bool_value());
  EXPECT_THAT(failure->Find("log_output")->text(),
              HasSubstr("\nWorkflow step reload (process.execute v1): failed; "));
  for (const corvane::testing::FakeRequest& r : platform_.Requests()) {
    EXPECT_THAT(r.body, Not(HasSubstr(kPeerAPIKey))) << r.path;
  }
}

// Every text of a JSON document: its strings and member names, decoded.
void CollectTexts(const base::json::Value& value, std::vector<std::string>& out) {
  if (value.is_string()) out.push_back(value.text());
  if (value.is_array()) {
    for (const base::json::Value& item : value.items()) CollectTexts(item, out);
  }
  if (value.is_object()) {
    for (const base::json::Member& member : value.object().members()) {
      out.push_back(member.key);
      CollectTexts(member.value, out);
    }
  }
}

TEST_F(WorkflowDeliveryJourney, ASecretEchoedInAnyEncodingLeavesNoTrace) {
  // The program gets two workflow secrets in its environment and prints each on its standard
  // error as it is and in every encoding of the table, one per line, then fails.
  const std::vector<redact::testing::EncodedForm> forms = redact::testing::EncodedForms();
  std::string printed;
  for (const auto& f : forms) printed.append(f.form).append("\n");
  ASSERT_TRUE(platform::testing::WriteFile(tmp_.Join("forms.txt"), printed));
  const std::string script = tmp_.Join("echo.sh");
  ASSERT_TRUE(platform::testing::WriteFile(
      script, "#!/bin/sh\nprintf '%s\\n%s\\n' \"$MARKUP\" \"$WIDE\" >&2\ncat '" +
                  tmp_.Join("forms.txt") + "' >&2\nexit 3\n"));
  ASSERT_TRUE(platform::testing::ChangeMode(script, 0755));
  base::json::Object environment;
  environment.Set("MARKUP", base::json::Value::String("${secrets.markup}"));
  environment.Set("WIDE", base::json::Value::String("${secrets.wide}"));
  base::json::Object with;
  with.Set("executable", base::json::Value::String(script));
  with.Set("environment", base::json::Value::MakeObject(std::move(environment)));
  Configure({Step("echo", "process.execute", std::move(with))}, {"markup", "wide"});
  if (HasFatalFailure()) return;
  const std::vector<std::pair<std::string, std::string_view>> secrets = {
      {"markup", redact::testing::kMarkupSecret}, {"wide", redact::testing::kWideSecret}};
  for (const auto& [name, value] : secrets) {
    const ClientRun stored =
        ClientWhenNotBusy({"secret", "set", "workflow", "deliver:" + name, "--stdin"}, value);
    ASSERT_EQ(stored.code, 0) << stored.err << stored.out;
  }

  const base::json::Value job = IssueAndWait();
  ASSERT_NE(job.Find("phase"), nullptr);
  EXPECT_EQ(job.Find("phase")->text(), "failed");
  const std::optional<base::json::Value> failure = RenewalReport("installation_failed");
  ASSERT_TRUE(failure.has_value()) << "no installation-failure report reached the platform";
  const base::json::Value* step = failure->Find("failed_step");
  ASSERT_NE(step, nullptr);
  EXPECT_EQ(step->Find("exit_code")->AsInt64().value_or(-1), 3);
  std::string every_line_redacted;
  for (size_t i = 0; i < forms.size() + 2; ++i) every_line_redacted += "[redacted]\n";
  EXPECT_EQ(step->Find("stderr_tail")->text(), every_line_redacted);
  EXPECT_TRUE(step->Find("redacted")->bool_value());

  // What left the service, as sent and as a reader decodes it: every platform request, the job's
  // document, the activity log and the service's own log.
  std::vector<std::pair<std::string, std::string>> seen;  // where, text
  auto add = [&](const std::string& where, const std::string& text) {
    seen.emplace_back(where, text);
    auto doc = base::json::Parse(text);
    if (!doc) return;
    std::vector<std::string> texts;
    CollectTexts(*doc, texts);
    for (std::string& t : texts) seen.emplace_back(where + " (decoded)", std::move(t));
  };
  for (const corvane::testing::FakeRequest& r : platform_.Requests()) add(r.path, r.body);
  add("jobs get", base::json::Write(job));
  const ClientRun logs = Client({"logs", "--json"});
  ASSERT_EQ(logs.code, 0) << logs.err;
  add("logs", Client({"logs"}).out);
  const std::vector<std::pair<std::string, std::string>> logged = {
      {"logs --json", logs.out}, {"service log", testing::ReadText(tmp_.Join("service.out"))}};
  for (const auto& [where, text] : logged) {
    for (std::string_view line : base::Split(text, '\n')) add(where, std::string(line));
  }
  for (const auto& [where, text] : seen) {
    for (const auto& f : forms)
      EXPECT_THAT(text, Not(HasSubstr(f.form))) << where << ": " << f.name;
  }
}

TEST_F(WorkflowDeliveryJourney, AKeystorePlantedByAnotherAccountIsNotPublished) {
  // A sticky output folder every account may add names to, where an ordinary account made the
  // keystore's name a PKCS#12 store without an integrity check that trusts its own CA.
  const std::string out = tmp_.Join("out");
  ASSERT_TRUE(platform::testing::MakeDirectory(out));
  ASSERT_TRUE(platform::testing::ChangeMode(out, 01777));
  const std::string store = out + "/site.jks";
  ASSERT_TRUE(platform::testing::WriteFile(tmp_.Join("planted-ca.pem"), platform_.RootPEM()));
  const std::string made = tmp_.Join("planted.p12");
  auto keytool = platform::RunProgram(
      base::Context::Background(),
      {.program = "/usr/bin/keytool",
       .args = {"-J-Dkeystore.pkcs12.macAlgorithm=NONE",
                "-J-Dkeystore.pkcs12.certProtectionAlgorithm=NONE", "-importcert", "-noprompt",
                "-alias", "planted", "-file", tmp_.Join("planted-ca.pem"), "-keystore", made,
                "-storetype", "PKCS12", "-storepass", "anything"}});
  ASSERT_TRUE(keytool && keytool->status.exited && keytool->status.code == 0);
  auto planted = platform::testing::RunProgramAs(
      platform::testing::kNobodySID, platform::testing::kNogroupSID, {},
      {"/usr/bin/dd", "of=" + store, "status=none"}, testing::ReadText(made));
  ASSERT_TRUE(planted) << planted.error().message();
  ASSERT_EQ(planted->exit_code, 0);
  const std::string before = testing::ReadText(store);

  base::json::Object with;
  with.Set("directory", base::json::Value::String(out));
  with.Set("name", base::json::Value::String("site"));
  with.Set("keytool", base::json::Value::String("/usr/bin/keytool"));
  with.Set("alias", base::json::Value::String("site"));
  with.Set("password", base::json::Value::String("${secrets.keystore}"));
  Configure({Step("keystore", "keystore.jks.write", std::move(with))}, {"keystore"});
  if (HasFatalFailure()) return;
  const ClientRun secret =
      ClientWhenNotBusy({"secret", "set", "workflow", "deliver:keystore", "--stdin"},
                        "journey keystore password");
  ASSERT_EQ(secret.code, 0) << secret.err;

  const base::json::Value job = IssueAndWait();
  const std::string refused = "existing Java keystore " + store +
                              " (owner nobody) was not used and is left unchanged: it is not "
                              "owned by the service account";
  ASSERT_NE(job.Find("phase"), nullptr);
  EXPECT_EQ(job.Find("phase")->text(), "failed");
  ASSERT_NE(job.Find("error"), nullptr);
  EXPECT_THAT(job.Find("error")->text(), HasSubstr(refused));
  const std::optional<base::json::Value> failure = RenewalReport("installation_failed");
  ASSERT_TRUE(failure.has_value()) << "no installation-failure report reached the platform";
  EXPECT_THAT(base::json::Write(*failure), HasSubstr(refused));
  // The planted file is as it was, still another account's, and no other keystore was written.
  EXPECT_EQ(testing::ReadText(store), before);
  struct stat st {};
  ASSERT_EQ(::lstat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(out)) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"site.jks"});
}

}  // namespace
}  // namespace corvane::cli
