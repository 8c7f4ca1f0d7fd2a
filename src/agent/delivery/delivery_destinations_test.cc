/*
 * Checks destination texts at three levels: a table of plans with and without a result, a
 * hand-built workflow run, and certificates resolved through an agent. The first two work on plain
 * values; the last uses the delivery fixture and deploys a workflow so that a stored run exists.
 * The steps of that last test depend on their order, because later lookups read the run that the
 * deployment stored, until another run replaces it.
 */
#include "agent/delivery/delivery_destinations.h"

#include <gtest/gtest.h>

#include <mutex>

#include "agent/core/agent_test_access.h"
#include "agent/core/agent_test_util.h"
#include "agent/delivery/delivery_test_util.h"
#include "agent/delivery/deployment_run.h"
#include "base/json/reader.h"

namespace corvane::agent {
namespace {

using Texts = std::vector<std::string>;
using testing::PlanOutput;

config::Deployment Plan(std::string id, std::vector<config::Output> outputs) {
  config::Deployment d;
  d.id = std::move(id);
  d.outputs = std::move(outputs);
  return d;
}

deploy::Result Written(std::string directory, Texts files) {
  deploy::Result r;
  r.Directory = std::move(directory);
  r.Files = std::move(files);
  return r;
}

TEST(DestinationTest, Plans) {
  // The directory is empty on purpose: the expected places must come from the plan's outputs, with
  // the result adding just the file names.
  const deploy::Result files = Written("", {"a.pem", "a.key"});
  struct Case {
    std::string name;
    config::Deployment plan;
    std::optional<deploy::Result> result;
    Texts want;
  };
  const std::vector<Case> cases = {
      {"one PEM output with its files",
       Plan("p", {PlanOutput("pem", "/certs")}),
       files,
       {"/certs (a.pem, a.key)"}},
      {"one output, nothing known",
       Plan("p", {PlanOutput("pem", "/certs")}),
       std::nullopt,
       {"/certs"}},
      {"several file outputs by kind, whatever was written",
       Plan("p", {PlanOutput("pem", "/certs"), PlanOutput("pfx", "/pfx")}),
       files,
       {"PEM files in /certs", "PFX files in /pfx"}},
      {"Java keystore joined and cleaned",
       Plan("p", {PlanOutput("jks", "/java//", "store")}),
       std::nullopt,
       {"Java keystore /java/store.jks"}},
      {"Windows store, any count",
       Plan("p", {PlanOutput("windows", "", "", "My"), PlanOutput("pem", "/certs")}),
       files,
       {"Windows certificate store LocalMachine\\My", "PEM files in /certs"}},
      {"central store alone with files",
       Plan("p", {PlanOutput("centralssl", "/ccs")}),
       files,
       {"Central Certificate Store /ccs (a.pem, a.key)"}},
      {"central store among others",
       Plan("p", {PlanOutput("centralssl", "/ccs"), PlanOutput("pem", "/c")}),
       files,
       {"Central Certificate Store /ccs", "PEM files in /c"}},
      {"older plan, empty directory", Plan("p", {}), Written("", {"x"}), {}},
      {"older plan with its generation folder",
       Plan("p", {}),
       Written("/legacy/gen-3", {"cert.pem"}),
       {"/legacy/gen-3 (cert.pem)"}},
  };
  for (const Case& c : cases) {
    // An absent result becomes a null pointer, which is how callers say that nothing is known.
    EXPECT_EQ(planDestinations(c.plan, c.result ? &*c.result : nullptr), c.want) << c.name;
  }
}

// Builds a step from JSON text. Steps with the same action share an id, which does no harm here
// because workflowDestinations does not read ids.
workflow::StepResult Step(std::string action, std::string status, std::string_view outputs) {
  workflow::StepResult s;
  // The id must be copied before the next line moves the action away.
  s.id = action;
  s.action = std::move(action);
  s.status = std::move(status);
  auto v = base::json::Parse(outputs);
  // ASSERT_TRUE cannot be used in a function that returns a value, so bad JSON is recorded as a
  // failure and the check below keeps the missing value from being read.
  EXPECT_TRUE(v.has_value()) << outputs;
  if (v) s.outputs = v->object();
  return s;
}

TEST(DestinationTest, WorkflowRuns) {
  workflow::Result run;
  run.workflow_id = "wf";
  // Eight steps give four texts. The second export has files but no path, the failed and skipped
  // steps have usable outputs and are left out by status alone, and file.copy succeeded but has no
  // destination text. In the first file list the empty, redacted and numeric items drop out, and
  // port 443.0 is printed as 443.
  run.steps = {
      Step("certificate.export", "succeeded",
           R"({"path": "/out", "files": ["a.pem", "", "[redacted]", 7, "a.key"]})"),
      Step("certificate.export", "succeeded", R"({"files": ["x"]})"),
      Step("keystore.jks.write", "succeeded", R"({"path": "/k/s.jks"})"),
      Step("iis.bind_certificate", "succeeded", R"({"host": "*", "port": 443.0, "site_id": 1})"),
      Step("windows_cert_store.install", "succeeded", R"({"store": "My"})"),
      Step("windows_cert_store.install", "failed", R"({"store": "Root"})"),
      Step("keystore.jks.write", "skipped", R"({"path": "/k/t.jks"})"),
      Step("file.copy", "succeeded", R"({"source": "/a", "destination": "/b"})"),
  };
  EXPECT_EQ(workflowDestinations(run),
            (Texts{"/out (a.pem, a.key)", "Java keystore /k/s.jks", "IIS binding *:443 on site 1",
                   "Windows certificate store LocalMachine\\My"}));
}

class DestinationAgentTest : public testing::DeliveryFixture {};

TEST_F(DestinationAgentTest, OfACertificate) {
  config::Config cfg;
  cfg.deployments = {Plan("a", {PlanOutput("pem", "/a")}),
                     Plan("b", {PlanOutput("pem", "/b1"), PlanOutput("der", "/b2")}),
                     Plan("empty", {})};
  config::Certificate plans;
  plans.id = "plans";
  // The order differs from the configuration's, so the result shows that the certificate's list
  // decides. "missing" matches no plan, and "empty" matches one that has neither outputs nor a
  // result.
  plans.deployment_ids = {"b", "missing", "a", "empty"};
  plans.deployment_id = "ignored";
  EXPECT_EQ(deliveryDestinations(*agent_, cfg, plans),
            (Texts{"PEM files in /b1", "DER files in /b2", "/a"}));
  // Without a deployment_ids list, the single deployment_id names the plan.
  config::Certificate legacy;
  legacy.id = "legacy";
  legacy.deployment_id = "a";
  EXPECT_EQ(deliveryDestinations(*agent_, cfg, legacy), Texts{"/a"});

  // A workflow wins over plans; its destinations are those of the run the deployment stored.
  const std::string out = tmp_.Join("out");
  cfg.workflows = {testing::ExportWorkflow("wf", out)};
  config::Certificate flow;
  flow.id = "web";
  flow.domains = {"www.example.test"};
  flow.workflow_id = "wf";
  // The workflow is configured, but no run is stored under "web", so the lookup ends with an empty
  // list.
  EXPECT_EQ(deliveryDestinations(*agent_, cfg, flow), Texts{}) << "no run yet";
  auto [phase, deployed] =
      deploy(*agent_, base::Context::Background(), cfg, flow, issuance_->states["web"]);
  ASSERT_TRUE(deployed) << deployed.error().message();
  const Texts named = deliveryDestinations(*agent_, cfg, flow);
  // Must stop the test on failure, since the next lines read named[0].
  ASSERT_EQ(named.size(), 1u);
  EXPECT_TRUE(named[0].starts_with(out + " (")) << named[0];
  // The event and the later lookup must word the destination alike, file names included.
  EXPECT_EQ(
      testing::EventsOf(*agent_, "web").back(),
      "workflow-succeeded: Workflow deployment completed; certificate delivered to " + named[0]);

  // The run of a workflow the certificate no longer names gives nothing; a stored run that
  // records no workflow (older state) is taken.
  config::Certificate moved = flow;
  // The id is still "web", so the stored run is found and the differing workflow id is what
  // rejects it.
  moved.workflow_id = "other";
  EXPECT_EQ(deliveryDestinations(*agent_, cfg, moved), Texts{});
  workflow::Result anonymous;
  anonymous.steps = {Step("keystore.jks.write", "succeeded", R"({"path": "/k/s.jks"})")};
  // Replaces the run stored under "web". Its workflow_id is empty, so the comparison that rejected
  // the earlier run is skipped.
  ASSERT_TRUE(agent_->persistWorkflowRun("web", anonymous));
  EXPECT_EQ(deliveryDestinations(*agent_, cfg, moved), Texts{"Java keystore /k/s.jks"});
}

}  // namespace
}  // namespace corvane::agent
