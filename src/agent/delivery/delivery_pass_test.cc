// The delivery pass with recording seams on a simulated clock: nothing to install, a plan
// installed once per generation, a failure with its retry time and event, the retry gate and an
// operator's retry, a changed target set, a failed state write, two targets of which one fails,
// and the superseded issuance discarded only after success.
#include "agent/delivery/delivery_pass.h"

#include <gtest/gtest.h>

#include "agent/core/agent_test_access.h"
#include "agent/delivery/delivery_test_util.h"
#include "agent/delivery/deployment_run.h"
#include "base/sha256.h"

namespace corvane::agent {
namespace {


class DeliveryPassTest : public testing::DeliveryFixture {};

TEST_F(DeliveryPassTest, NothingToInstallIsDeliveredAsIssued) {
  config::Config c = Config({});
  issuance_->states["web"].Previous = acmeengine::IssuedRecord{.Generation = "g0"};
  ASSERT_TRUE(Pass(c));
  EXPECT_EQ(Record().phase, "issued");
  EXPECT_EQ(Record().thumbprint, issuance_->states["web"].Facts->Thumbprint);
  EXPECT_TRUE(deployment_->calls.empty());
  EXPECT_EQ(issuance_->calls,
            (std::vector<std::string>{"EnsureRunID web", "DiscardSuperseded web"}));
}

TEST_F(DeliveryPassTest, WithoutASupersededIssuanceTheEngineIsNotAskedToDiscard) {
  config::Config c = Config({});
  ASSERT_FALSE(issuance_->states["web"].Previous.has_value());
  ASSERT_TRUE(Pass(c));
  ASSERT_TRUE(Pass(c));
  EXPECT_EQ(issuance_->calls, std::vector<std::string>{"EnsureRunID web"});
}

// The owner a caller read once for many passes stands for the stored key: with the key's own
// owner the pass is the same as without, with another the record of the key's owner is refused.
TEST_F(DeliveryPassTest, AnOwnerReadByTheCallerStandsForTheKey) {
  config::Config c = Config({"a"});
  auto pass = [&](std::string owner) {
    return agent_->neighbours.delivery->deliverWith(
        *agent_, base::Context::Background(), c, c.certificates[0], {},
        {.operator_run = false, .reporting_owner = std::move(owner)});
  };
  const base::Result<std::string> owner = agent_->reportingOwner(c);
  ASSERT_TRUE(owner) << owner.error().message();
  ASSERT_TRUE(pass(*owner));
  EXPECT_EQ(Record().owner, *owner);
  EXPECT_EQ(Record().phase, "stored");
  // The key is gone, but the owner given still binds the pass; nothing is installed again.
  ASSERT_TRUE(agent_->Secrets->Remove(cloudCredentialRef(testing::kApiBase)));
  ASSERT_TRUE(pass(*owner));
  EXPECT_EQ(deployment_->calls, std::vector<std::string>{"Apply a g1"});
  const base::Status foreign = pass("another-owner");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "issued artifact belongs to another reporting credential");
  EXPECT_EQ(Pass(c).error().message(),
            "platform credential is unavailable; reporting ownership was not created")
      << "without an owner given the pass reads the key";
}

TEST_F(DeliveryPassTest, OncePerGenerationAndTargetSet) {
  config::Config c = Config({"a"});
  // The fake engine keeps the superseded issuance: every successful pass asks to discard it.
  issuance_->states["web"].Previous = acmeengine::IssuedRecord{.Generation = "g0"};
  ASSERT_TRUE(Pass(c));
  EXPECT_EQ(Record().phase, "stored");
  EXPECT_EQ(Record().attempts, 0);
  EXPECT_EQ(Events(), (std::vector<std::string>{
                          "deployment-target-started: Plan a: storing certificate and preparing "
                          "installation",
                          "deployment-stored: Plan a: certificate stored at /srv/a"}));
  // The pass made the output's password: 32 random bytes in base64url.
  auto password = agent_->Secrets->Get("output:a:out");
  ASSERT_TRUE(password);
  EXPECT_EQ(password->size(), 43u);
  EXPECT_EQ(password->view().find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string_view::npos);

  const Delivery first = Record();
  ASSERT_TRUE(Pass(c));
  EXPECT_EQ(deployment_->calls, std::vector<std::string>{"Apply a g1"}) << "delivered once";
  EXPECT_EQ(Record(), first);
  EXPECT_EQ(std::count(issuance_->calls.begin(), issuance_->calls.end(), "DiscardSuperseded web"),
            2);
}

// The event of each applied plan and the completion record name the destinations in the same
// words: the files written, several outputs by kind, keystores and certificate stores.
TEST_F(DeliveryPassTest, DestinationTextsOfPlans) {
  struct Case {
    std::string name;
    std::vector<config::Output> outputs;
    std::vector<std::string> files;
    std::vector<std::string> want;
  } cases[] = {
      {"one output with its files",
       {testing::PlanOutput("pem", "/srv/a")},
       {"a.pem", "a.key"},
       {"/srv/a (a.pem, a.key)"}},
      {"one output, nothing listed", {testing::PlanOutput("pem", "/srv/a")}, {}, {"/srv/a"}},
      {"several outputs by kind",
       {testing::PlanOutput("pem", "/srv/a"), testing::PlanOutput("pfx", "/srv/p")},
       {"a.pem"},
       {"PEM files in /srv/a", "PFX files in /srv/p"}},
      {"keystore and store",
       {testing::PlanOutput("jks", "/srv/j", "store"),
        testing::PlanOutput("windows", "", "", "My")},
       {},
       {"Java keystore /srv/j/store.jks", "Windows certificate store LocalMachine\\My"}},
      {"central certificate store",
       {testing::PlanOutput("centralssl", "/srv/c")},
       {"www.pfx"},
       {"Central Certificate Store /srv/c (www.pfx)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = Config({"a"});
    cfg.deployments[0].outputs = c.outputs;
    deployment_->files = c.files;
    {
      std::lock_guard lock(agent_->mu);
      AgentTestAccess::state(*agent_).deliveries.clear();
    }
    ASSERT_TRUE(Pass(cfg, true));
    std::string joined;
    for (const std::string& text : c.want) joined += (joined.empty() ? "" : "; ") + text;
    EXPECT_EQ(Events().back(), "deployment-stored: Plan a: certificate stored at " + joined);
    // The completion record knows the plans as configured only, not what was written.
    std::vector<std::string> configured = c.want;
    if (c.outputs.size() == 1) configured = {c.want[0].substr(0, c.want[0].find(" ("))};
    std::string named;
    for (const std::string& text : configured) named += (named.empty() ? "" : "; ") + text;
    const auto completed =
        log_->With("Certificate files saved; workflow completed (" + named + ").");
    ASSERT_FALSE(completed.empty());
    EXPECT_EQ(completed.back().lists.at("destinations"), configured);
  }
}

TEST_F(DeliveryPassTest, FailureRetryGateAndOperatorRetry) {
  config::Config c = Config({"a"});
  issuance_->states["web"].Previous = acmeengine::IssuedRecord{.Generation = "g0"};
  deployment_->failing = {"a"};
  base::Status failed = Pass(c);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "plan a: nginx reload failed");
  const Delivery record = Record();
  EXPECT_EQ(record.phase, "failed");
  EXPECT_EQ(record.attempts, 1);
  EXPECT_EQ(record.error,
            "Deployment failed; issued artifact retained: plan a: nginx reload failed");
  // Upper half of the first back-off of two minutes.
  const base::Time now = clock_.Now();
  EXPECT_GE(record.next_attempt, now.Add(std::chrono::minutes(1)));
  EXPECT_LT(record.next_attempt, now.Add(std::chrono::minutes(2)));
  EXPECT_EQ(Events().back(), "deployment-failed: " + record.error +
                                 "; next installation attempt " +
                                 record.next_attempt.FormatSeconds());
  EXPECT_EQ(std::count(issuance_->calls.begin(), issuance_->calls.end(), "DiscardSuperseded web"),
            0)
      << "the superseded issuance stays after a failure";

  deployment_->failing.clear();
  EXPECT_EQ(Pass(c).error().message(), "deployment retry is not due");
  EXPECT_EQ(Record(), record);

  // An operator's retry clears the retry time first (the job does), then installs at once.
  ASSERT_TRUE(agent_->changeState<&State::deliveries>(
      [](State& s) { s.deliveries["web"].next_attempt = base::Time(); }));
  ASSERT_TRUE(Pass(c, true));
  EXPECT_EQ(Record().phase, "stored");
  EXPECT_EQ(Record().attempts, 0);
}

TEST_F(DeliveryPassTest, ChangedTargetsStartAFreshRecord) {
  deployment_->failing = {"a", "b"};
  ASSERT_FALSE(Pass(Config({"a"})));
  ASSERT_FALSE(Pass(Config({"b"}))) << "a stored retry time of other targets does not hold";
  EXPECT_EQ(Record().attempts, 1);
}

TEST_F(DeliveryPassTest, TwoTargetsOneFailing) {
  deployment_->failing = {"a"};
  base::Status s = Pass(Config({"a", "b"}));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "plan a: nginx reload failed");
  EXPECT_EQ(deployment_->calls, (std::vector<std::string>{"Apply a g1", "Apply b g1"}));
  EXPECT_EQ(Events().at(2), "deployment-stored: Plan b: certificate stored at /srv/b");
}

TEST_F(DeliveryPassTest, MissingTargetFailsBeforeAnythingIsInstalled) {
  config::Config c = Config({"a"});
  c.certificates[0].deployment_ids.push_back("gone");
  EXPECT_EQ(Pass(c).error().message(), "deployment target unavailable");
  EXPECT_TRUE(deployment_->calls.empty());
}

TEST_F(DeliveryPassTest, FailedCommitKeepsThePreviousRecord) {
  config::Config c = Config({"a"});
  deployment_->failing = {"a"};
  fail_writes_ = true;
  base::Status s = Pass(c);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "disk full");
  std::lock_guard lock(agent_->mu);
  EXPECT_FALSE(agent_->stateLocked().deliveries.contains("web"));
}

TEST_F(DeliveryPassTest, DeploymentSecrets) {
  // A plan without outputs gets the "legacy" password; an existing one stays.
  config::Config c = Config({"a"});
  config::Deployment legacy;
  legacy.id = "old";
  legacy.directory = "/srv/old";
  c.deployments.push_back(legacy);
  c.certificates[0].deployment_ids.push_back("old");
  ASSERT_TRUE(agent_->Secrets->Put("output:a:out", base::SecretBuffer(std::string_view("x"))));
  ASSERT_TRUE(ensureDeploymentSecrets(*agent_, c, c.certificates[0]));
  EXPECT_EQ(agent_->Secrets->Get("output:a:out")->view(), "x");
  EXPECT_EQ(agent_->Secrets->Get("output:old:legacy")->size(), 43u);

  // A workflow: a missing password is generated, a missing other secret is refused, and a
  // password that is there but unreadable is never replaced.
  config::Workflow wf;
  wf.id = "wf";
  c.workflows = {wf};
  c.certificates[0].deployment_ids.clear();
  c.certificates[0].workflow_id = "wf";
  c.workflows[0].secret_refs = {"DB_Password"};
  ASSERT_TRUE(ensureDeploymentSecrets(*agent_, c, c.certificates[0]));
  EXPECT_EQ(agent_->Secrets->Get("workflow:wf:DB_Password")->size(), 43u);
  c.workflows[0].secret_refs = {"api_token"};
  EXPECT_EQ(ensureDeploymentSecrets(*agent_, c, c.certificates[0]).error().message(),
            "workflow secret api_token is not configured");
  const std::string file = "secret-" + base::SHA256Hex("workflow:wf:admin_password") + ".bin";
  ASSERT_TRUE(agent_->Files->Write(file, "not a sealed secret"));
  c.workflows[0].secret_refs = {"admin_password"};
  EXPECT_EQ(ensureDeploymentSecrets(*agent_, c, c.certificates[0]).error().message(),
            "protected workflow password could not be read");
  EXPECT_EQ(*agent_->Files->Read(file, 1024), "not a sealed secret");
}

TEST_F(DeliveryPassTest, DeadlineEndsABlockedDeployment) {
  deployment_->block = true;
  config::Config c = Config({"a"});
  ASSERT_TRUE(ensureDeploymentSecrets(*agent_, c, c.certificates[0]));
  auto [phase, err] = deploy(*agent_, base::Context::Background(), c, c.certificates[0],
                             issuance_->states["web"], std::chrono::milliseconds(50));
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().message().starts_with("plan a: ")) << err.error().message();
  EXPECT_TRUE(err.error().Is(base::kErrDeadlineExceeded));
}

}  // namespace
}  // namespace corvane::agent
