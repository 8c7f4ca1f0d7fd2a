// A program a workflow names runs as root only when no other account could have replaced it. An
// administrator put the same root-owned script in two places: a root-owned folder and a site
// folder an ordinary account ("nobody") owns, where the account could rename its own script over
// it. Through `corvane run` registered with the fake platform (platform_agent_peer.h), the
// certificate's workflow runs the first and refuses the second before it starts: the job, the
// run's report and the platform's delivery report say why, and the refused script never ran.
//
// Root's group gives its accounts none of root's rights, so whatever it may write, they may have
// changed. In the second journey the host gives "nobody" group 0 at a login in one of the ways a
// listing of the group database misses or that lies outside it: a second line with that gid after
// root's own, a line that look-ups skip as a comment (the C library's login groups read it), or a
// systemd membership record; the service runs with those files in its mount namespace. In a folder
// of root's that the group may write, an administrator put a script and a root-only folder (which
// the account could have moved away and replaced with one of its own): the workflow runs a script
// from a folder only root may write, and neither copies the root-only certificate out of the folder
// the account controls nor runs the script it could have rewritten; the platform's delivery report
// says why for each.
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
                                      const std::string& marker, std::string failure_mode = "") {
    config::WorkflowStep step;
    step.id = std::move(id);
    step.action = "process.execute";
    step.action_version = 1;
    step.with.Set("executable", base::json::Value::String(script));
    step.with.Set("arguments", base::json::Value::Array({base::json::Value::String(marker)}));
    step.failure.mode = std::move(failure_mode);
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
  const std::optional<base::json::Value> failure = RenewalReport("installation_failed");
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

constexpr std::string_view kGroupedID = "grouped";

// How the host gives "nobody" group 0, as files of the service's mount namespace.
struct RootGroupWay {
  const char* name;
  const char* group_line;  // appended to the host's group file
  bool membership_record;  // /etc/userdb/nobody:root.membership, read through nss-systemd
};

class RootGroupJourney : public TrustedProgramsJourney,
                         public ::testing::WithParamInterface<RootGroupWay> {
 protected:
  void SetUp() override {
    const std::string host = testing::ReadText("/etc/group");
    ASSERT_FALSE(host.empty());
    ASSERT_TRUE(gt::WriteFile(tmp_.Join("group"), host + GetParam().group_line));
    ASSERT_TRUE(gt::ChangeMode(tmp_.Join("group"), 0644));
    if (GetParam().membership_record) {
      ASSERT_TRUE(gt::MakeDirectory(tmp_.Join("userdb")));
      ASSERT_TRUE(gt::WriteFile(tmp_.Join("userdb/nobody:root.membership"), "{}\n"));
      ASSERT_TRUE(gt::WriteFile(tmp_.Join("nsswitch.conf"),
                                "passwd: files systemd\ngroup: files systemd\n"));
    }
    TrustedProgramsJourney::SetUp();
  }

  std::vector<Cover> Covers() const override {
    std::vector<Cover> covers = TrustedProgramsJourney::Covers();
    covers.push_back({tmp_.Join("group"), "/etc/group"});
    if (GetParam().membership_record) {
      covers.push_back({tmp_.Join("userdb"), "/etc/userdb"});
      covers.push_back({tmp_.Join("nsswitch.conf"), "/etc/nsswitch.conf"});
    }
    return covers;
  }

  // A root-owned folder `rel` with `mode`, whose group is root's.
  void RootFolder(const std::string& rel, unsigned mode) {
    ASSERT_TRUE(gt::MakeDirectory(tmp_.Join(rel)));
    ASSERT_TRUE(gt::ChangeOwner(tmp_.Join(rel), "S-1-5-18", "S-1-5-32-544"));
    ASSERT_TRUE(gt::ChangeMode(tmp_.Join(rel), mode));
  }
};

TEST_P(RootGroupJourney, AnAccountGivenTheGroupChangesNothingTheServiceReadsOrRuns) {
  RootFolder("bin", 0755);
  RootFolder("grouped", 0775);
  RootFolder("grouped/vault", 0700);
  PutScript("bin/reload.sh");
  PutScript("grouped/reload.sh");
  ASSERT_TRUE(gt::WriteFile(tmp_.Join("grouped/vault/secret.pem"), "root's own\n"));
  const std::string trusted_ran = tmp_.Join("trusted.ran");
  const std::string grouped_ran = tmp_.Join("grouped.ran");
  const std::string copied = tmp_.Join("copied.pem");

  config::WorkflowStep copy;
  copy.id = "read-vault";
  copy.action = "file.copy";
  copy.action_version = 1;
  copy.with.Set("source", base::json::Value::String(tmp_.Join("grouped/vault/secret.pem")));
  copy.with.Set("destination", base::json::Value::String(copied));
  copy.failure.mode = "continue";
  ApplyConfig([&](config::Config& c) {
    config::Workflow workflow;
    workflow.schema_version = 1;
    workflow.id = "deliver";
    workflow.name = "Deliver";
    workflow.version = 1;
    workflow.steps = {RunStep("trusted", tmp_.Join("bin/reload.sh"), trusted_ran, "continue"), copy,
                      RunStep("grouped", tmp_.Join("grouped/reload.sh"), grouped_ran, "continue")};
    c.workflows.push_back(std::move(workflow));
    c.certificates.push_back(
        DeliveredCertificate(kGroupedID, "grouped.corp", "ec256", ca_.options().id, "deliver"));
  });
  if (HasFatalFailure()) return;

  const base::json::Value job =
      JobEnded({"certificates", "issue", std::string(kGroupedID), "--json"});
  ASSERT_NE(job.Find("phase"), nullptr);
  EXPECT_EQ(job.Find("phase")->text(), "failed") << base::json::Write(job);

  // The script only root could change ran as root; nothing of the vault left it, and the script
  // the account could have rewritten never ran.
  EXPECT_EQ(testing::ReadText(trusted_ran), "0\n");
  EXPECT_FALSE(std::filesystem::exists(copied));
  EXPECT_FALSE(std::filesystem::exists(grouped_ran));

  const std::optional<base::json::Value> failure = RenewalReport("installation_failed");
  ASSERT_TRUE(failure.has_value()) << "no installation-failure report reached the platform";
  ASSERT_NE(failure->Find("log_output"), nullptr) << base::json::Write(*failure);
  const std::string log = failure->Find("log_output")->text();
  EXPECT_THAT(log, HasSubstr("Workflow step trusted (process.execute v1): succeeded;"));
  EXPECT_THAT(log, HasSubstr("Workflow step read-vault (file.copy v1): failed;"));
  EXPECT_THAT(log, HasSubstr("error=source is unavailable or not a regular file"));
  EXPECT_THAT(log, HasSubstr("Workflow step grouped (process.execute v1): failed;"));
  EXPECT_THAT(log, HasSubstr("executable " + tmp_.Join("grouped/reload.sh") +
                             " was not run: " + std::string(kUntrusted)));
}

INSTANTIATE_TEST_SUITE_P(Ways, RootGroupJourney,
                         ::testing::Values(RootGroupWay{"SecondLine", "wheel:x:0:nobody\n", false},
                                           RootGroupWay{"CommentedLine", "#wheel:x:0:nobody\n",
                                                        false},
                                           RootGroupWay{"MembershipRecord", "", true}),
                         [](const ::testing::TestParamInfo<RootGroupWay>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace corvane::cli::trusted_programs_journey
