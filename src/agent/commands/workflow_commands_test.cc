// The workflow commands against a scripted workflow engine, their handlers called directly.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/commands/dispatch.h"
#include "agent/commands/query_commands.h"
#include "agent/core/agent_test_util.h"
#include "config/load.h"
#include "config/secret_refs.h"
#include "config/test_configs.h"

namespace corvane::agent {
namespace {

using testing::AgentFixture;

// A workflow engine whose answers the test sets, and which keeps what it was asked.
class ScriptedWorkflows final : public testing::WorkflowsStub {
 public:
  bool Upgrade(config::Workflow&) override { return false; }
  base::Status Validate(const config::Workflow&) override { return base::Ok(); }
  bool RedactProcessOutputs(workflow::Result&) override { return false; }

  base::Result<std::vector<base::json::Value>> Definitions() override { return definitions; }
  base::Result<std::vector<base::json::Value>> Catalog() override { return catalog; }
  // Notes the id before answering, so a refused workflow is counted as well as an accepted one.
  base::Status ValidateForSave(const config::Workflow& workflow) override {
    validated.push_back(workflow.id);
    return save_check;
  }
  // Uses the secret reader during the run, as an engine would, and keeps what it returned: the
  // plain value on success, or the error message in angle brackets, so that a failed read cannot
  // be mistaken for a secret. Without a reader, secret_read keeps its earlier value.
  base::Result<workflow::Result> Run(const base::Context&, const config::Workflow& workflow,
                                     const WorkflowRunOptions& options) override {
    ran.push_back(workflow.id);
    dry_run = options.dry_run;
    remote_given = options.remote != nullptr;
    if (options.secrets) {
      base::Result<base::SecretBuffer> secret = options.secrets("token");
      secret_read = secret ? std::string(secret->view()) : "<" + secret.error().message() + ">";
    }
    return result;
  }

  std::vector<base::json::Value> definitions;
  std::vector<base::json::Value> catalog;
  base::Status save_check = base::Ok();
  workflow::Result result;
  std::vector<std::string> validated;
  std::vector<std::string> ran;
  // This flag and the next start at the opposite of what a preflight with no remote context
  // passes, so an engine that was never run cannot look like one that received the right options.
  bool dry_run = false;
  bool remote_given = true;
  std::string secret_read;
};

// Stands in for the provisioning side and writes each request for a remote context as workflow id,
// "@" and the number of configured workflows: "wf" in the fixture's configuration becomes "wf@1".
// It returns null, which the engine above records as remote_given false.
class RecordingProvisioning final : public testing::ProvisioningStub {
 public:
  void loadCaches(Agent&) override {}
  void maybeProbePrivateCA(Agent&, const base::Context&, const config::Config&) override {}
  std::shared_ptr<const RemoteRunContext> remoteRun(Agent&, const config::Config& config,
                                                    const config::Workflow& workflow) override {
    asked.push_back(workflow.id + "@" + std::to_string(config.workflows.size()));
    return nullptr;
  }
  std::vector<std::string> asked;
};

// Builds an object with the type before the version. The tests compare marshalled text, so this
// order of fields matters.
base::json::Value Doc(std::string_view type, int64_t version) {
  base::json::Object o;
  o.Set("type", base::json::Value::String(std::string(type)));
  o.Set("version", base::json::Value::Int(version));
  return base::json::Value::MakeObject(std::move(o));
}

// Opens an agent on a configuration whose only workflow is "wf", with the two scripted neighbours
// in place of the real ones. Handlers are then called directly, without the command table.
class WorkflowCommandsTest : public AgentFixture {
 protected:
  void SetUp() override {
    config::Config c = config::fixtures::ValidConfig();
    c.workflows = {config::fixtures::MinimalWorkflow("wf")};
    Put(kConfigFile, config::EncodeIndented(c));
    OpenOptions options = Options();
    auto workflows = std::make_unique<ScriptedWorkflows>();
    auto provisioning = std::make_unique<RecordingProvisioning>();
    // The raw pointers are taken before ownership moves into the options, since the unique_ptrs
    // are empty afterwards. They let a test script and inspect the neighbours, and are valid only
    // while the agent keeps them alive.
    engine_ = workflows.get();
    provisioning_ = provisioning.get();
    options.neighbours.workflows = std::move(workflows);
    options.neighbours.provisioning = std::move(provisioning);
    auto opened = OpenAgent(std::move(options));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    agent_ = std::move(*opened);
  }

  // Calls `handler` as the command table would for `command` with its row's payload rule.
  ipc::Response Call(CommandHandler handler, std::string_view command, std::string_view payload,
                     PayloadRule rule = PayloadRule::kStrict) {
    ipc::Request request;
    request.version = 1;
    request.command = std::string(command);
    request.payload = base::SecretBuffer(payload);
    // The context and the request are locals that outlast the handler call, so the call may refer
    // to them.
    const base::Context ctx = base::Context::Background();
    return handler(*agent_, CommandCall{.ctx = ctx, .request = request, .rule = rule});
  }

  std::unique_ptr<Agent> agent_;
  ScriptedWorkflows* engine_ = nullptr;
  RecordingProvisioning* provisioning_ = nullptr;
};

TEST_F(WorkflowCommandsTest, CapabilitiesAndTemplates) {
  // One action type appears in two versions, to show that the answer keeps both entries, in the
  // engine's order, and does not merge them by type.
  engine_->definitions = {Doc("files.write", 1), Doc("files.write", 2), Doc("iis.bind", 1)};
  engine_->catalog = {Doc("template-a", 3)};
  // The payload is not JSON. The answer still succeeds because this handler never decodes its
  // call.
  const ipc::Response capabilities =
      Call(workflowCapabilities, "workflow.capabilities", "ignored", PayloadRule::kNotRead);
  ASSERT_TRUE(capabilities.ok) << capabilities.message;
  EXPECT_EQ(base::json::Marshal(*capabilities.data),
            R"({"workflow_engine_version":1,"platform":"windows","actions":[)"
            R"({"type":"files.write","version":1},{"type":"files.write","version":2},)"
            R"({"type":"iis.bind","version":1}]})");
  const ipc::Response templates =
      Call(workflowTemplates, "workflow.templates", "", PayloadRule::kNotRead);
  ASSERT_TRUE(templates.ok) << templates.message;
  EXPECT_EQ(base::json::Marshal(*templates.data), R"([{"type":"template-a","version":3}])");
}

TEST_F(WorkflowCommandsTest, Validate) {
  const std::string workflow = base::json::Marshal(config::fixtures::MinimalWorkflow("new"));
  ipc::Response answer = Call(workflowValidate, "workflow.validate", workflow);
  ASSERT_TRUE(answer.ok) << answer.message;
  EXPECT_EQ(*answer.data, base::json::Value::String("Workflow is valid"));

  // Only the engine's verdict changes; the payload stays the same. The handler must pass the
  // engine's message through unaltered under the code "invalid".
  engine_->save_check = base::Fail("step copy: input path is required");
  answer = Call(workflowValidate, "workflow.validate", workflow);
  EXPECT_EQ(answer.code, "invalid");
  EXPECT_EQ(answer.message, "step copy: input path is required");
  // Two entries for two calls: the refused workflow reached the engine as well.
  EXPECT_EQ(engine_->validated, (std::vector<std::string>{"new", "new"}));

  // Undecodable payloads never reach the engine.
  EXPECT_EQ(Call(workflowPreflight, "workflow.preflight", R"({"id":"nope"})").code, "not-found");
}

}  // namespace
}  // namespace corvane::agent
