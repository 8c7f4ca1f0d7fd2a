// A program a workflow names runs as root only when no other account could have replaced it. An
// administrator put the same root-owned script in two places: a root-owned folder and a site
// folder an ordinary account ("nobody") owns, where the account could rename its own script over
// it. Through `corvane run` registered with the fake platform (platform_agent_peer.h), the
// certificate's workflow runs the first and refuses the second before it starts: the job, the
// run's report and the platform's delivery report say why, and the refused script never ran.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json/reader.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "cmd/corvane/platform_agent_peer.h"
#include "cmd/corvane/test_files.h"
#include "config/config.h"
#include "platform/test_support.h"
#include "testing/fake_private_ca.h"

// A namespace of its own: the journeys compile together as one translation unit.
namespace corvane::cli::trusted_programs_journey {
namespace {

using ::testing::HasSubstr;

namespace gt = platform::testing;

constexpr std::string_view kCertificateID = "reloaded";
constexpr std::string_view kUntrusted =
    "the program is in a location or has an owner that a non-administrator could control; "
    "install it under Program Files (or /usr) and point the configuration there";

class TrustedProgramsJourney : public PlatformAgentPeerTest {
 protected:
  void SetUp() override {
    ca_.Install(platform_);
    PlatformAgentPeerTest::SetUp();
  }

  // The script at `rel`, root-owned 0755: it writes its user id to the file its argument names.
  void PutScript(const std::string& rel) {
    ASSERT_TRUE(gt::WriteFile(tmp_.Join(rel), "#!/bin/sh\nid -u > \"$1\"\n"));
    ASSERT_TRUE(gt::ChangeMode(tmp_.Join(rel), 0755));
  }

  // A process.execute step that runs `script` with the argument `marker`.
  static config::WorkflowStep RunStep(std::string id, const std::string& script,
                                      const std::string& marker) {
    config::WorkflowStep step;
    step.id = std::move(id);
    step.action = "process.execute";
    step.action_version = 1;
    step.with.Set("executable", base::json::Value::String(script));
    step.with.Set("arguments", base::json::Value::Array({base::json::Value::String(marker)}));
    return step;
  }

  corvane::testing::FakePrivateCA ca_{{.now = base::SystemClock().Now()}};
};

TEST_F(TrustedProgramsJourney, AScriptInAnAccountsFolderIsRefusedAndATrustedOneRuns) {
  ASSERT_TRUE(gt::MakeDirectory(tmp_.Join("bin")));
  ASSERT_TRUE(gt::MakeDirectory(tmp_.Join("site")));
  PutScript("bin/reload.sh");
  PutScript("site/reload.sh");
  ASSERT_TRUE(gt::ChangeOwner(tmp_.Join("site"), gt::kNobodySID, gt::kNogroupSID));
  const std::string trusted_ran = tmp_.Join("trusted.ran");
  const std::string swapped_ran = tmp_.Join("swapped.ran");
  ApplyConfig([&](config::Config& c) {
    config::Workflow workflow;
    workflow.schema_version = 1;
    workflow.id = "reload";
    workflow.name = "Reload";
    workflow.version = 1;
    workflow.steps = {RunStep("trusted", tmp_.Join("bin/reload.sh"), trusted_ran),
                      RunStep("swapped", tmp_.Join("site/reload.sh"), swapped_ran)};
    config::Certificate certificate = DeliveredCertificate(kCertificateID, "reloaded.corp", "ec256",
                                                           ca_.options().id, workflow.id);
    c.workflows.push_back(std::move(workflow));
    c.certificates.push_back(std::move(certificate));
  });
  if (HasFatalFailure()) return;

  const base::json::Value job =
      JobEnded({"certificates", "issue", std::string(kCertificateID), "--json"});
  ASSERT_NE(job.Find("phase"), nullptr);
  ASSERT_EQ(job.Find("phase")->text(), "failed") << base::json::Write(job);

  // The trusted script ran as root; the other never ran.
  EXPECT_EQ(testing::ReadText(trusted_ran), "0\n");
  EXPECT_FALSE(std::filesystem::exists(swapped_ran));
  const std::string refusal =
      "executable " + tmp_.Join("site/reload.sh") + " was not run: " + std::string(kUntrusted);
  const base::json::Value* error = job.Find("error");
  EXPECT_THAT(error != nullptr ? error->text() : "", HasSubstr(refusal)) << base::json::Write(job);

  // The platform's delivery report names the refused step and why.
  std::optional<base::json::Value> failure;
  Await({"status", "--json"}, [&](const ClientRun&) {
    for (const corvane::testing::FakeRequest& r : platform_.Requests("POST", "/api/v1/renewals")) {
      auto body = base::json::Parse(r.body);
      const base::json::Value* type = body ? body->Find("event_type") : nullptr;
      if (type != nullptr && type->is_string() && type->text() == "installation_failed") {
        failure = *body;
      }
    }
    return failure.has_value();
  });
  ASSERT_TRUE(failure.has_value()) << "no installation-failure report reached the platform";
  const base::json::Value* step = failure->Find("failed_step");
  ASSERT_NE(step, nullptr) << base::json::Write(*failure);
  EXPECT_EQ(step->Find("step_id")->text(), "swapped");
  ASSERT_NE(failure->Find("errors"), nullptr) << base::json::Write(*failure);
  EXPECT_THAT(failure->Find("errors")->text(), HasSubstr(refusal));
  ASSERT_NE(failure->Find("log_output"), nullptr);
  const std::string log = failure->Find("log_output")->text();
  EXPECT_THAT(log, HasSubstr("Workflow step trusted (process.execute v1): succeeded;"));
  EXPECT_THAT(log, HasSubstr("Workflow step swapped (process.execute v1): failed;"));
  EXPECT_FALSE(std::filesystem::exists(swapped_ran));
}

}  // namespace
}  // namespace corvane::cli::trusted_programs_journey
