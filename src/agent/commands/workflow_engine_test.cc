// The workflow commands answered by the service's own workflow engine, called over the real
// command server.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/commands/dispatch_test_util.h"
#include "ipc/call.h"
#include "ipc/server_test_util.h"
#include "workflow/action.h"
#include "workflow/registry.h"
#include "workflow/template.h"

namespace corvane::agent {
namespace {

// Serves an Agent's Handle and AuditCaller through a test IPC server, so each Call crosses the
// client, the endpoint and the dispatch as a real command does. SetUp stores one workflow,
// "check", whose two steps the preflight test looks for by id and action.
class WorkflowEngineCommandsTest : public testing::AgentFixture {
 protected:
  void SetUp() override {
    config::Config c = config::fixtures::ValidConfig();
    // A folder check and a ten-minute wait: the dry run answers both at once.
    config::Workflow w = config::fixtures::MinimalWorkflow("check");
    w.steps[0].id = "folder";
    w.steps[0].action = "directory.exists";
    w.steps[0].with.Set("path", base::json::Value::String(Dir()));
    config::WorkflowStep wait;
    wait.id = "pause";
    wait.action = "workflow.wait";
    wait.action_version = 1;
    wait.with.Set("seconds", base::json::Value::Int(600));
    w.steps.push_back(std::move(wait));
    // Assigning the list replaces any workflows of the fixture config, so "check" is the only
    // stored one.
    c.workflows = {std::move(w)};
    // The file is written before OpenAgent runs, so the agent starts with the workflow already in
    // its configuration.
    Put(kConfigFile, config::EncodeIndented(c));
    auto opened = OpenAgent();
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    agent_ = std::move(*opened);
    // Both callbacks borrow this raw pointer while agent_ keeps the ownership, so the Agent must
    // outlive the server.
    Agent* agent = agent_.get();
    server_ = std::make_unique<ipc::testing::TestServer>(
        [agent](const base::Context& ctx, ipc::Request request) {
          return agent->Handle(ctx, std::move(request));
        },
        ipc::ServiceOptions([agent](const ipc::Caller& caller, const ipc::Request& request,
                                    const ipc::Response& response) {
          agent->AuditCaller(caller, request, response);
        }));
  }
  // The server goes first because its callbacks point into the Agent. Declaring server_ after
  // agent_ gives the same order when the members are destroyed.
  void TearDown() override { server_.reset(); }

  // A failed transport is recorded as a test failure and gives an empty Response, so the caller
  // never reads a missing result. A command that refuses still arrives as a Response with its
  // code.
  ipc::Response Call(std::string_view command, std::string_view payload = "") {
    auto answer = ipc::Call(base::Context::Background(), server_->endpoint(), command,
                            base::SecretBuffer(payload), server_->check());
    EXPECT_TRUE(answer.has_value()) << answer.error().message();
    return answer ? std::move(*answer) : ipc::Response{};
  }

  std::unique_ptr<Agent> agent_;
  std::unique_ptr<ipc::testing::TestServer> server_;
};

TEST_F(WorkflowEngineCommandsTest, CapabilitiesListTheRegisteredKinds) {
  const ipc::Response answer = Call("workflow.capabilities");
  ASSERT_TRUE(answer.ok) << answer.code << " " << answer.message;
  // The expected list comes from the registry itself and is compared as JSON text, so the order of
  // the kinds counts as well as their content.
  std::vector<base::json::Value> expected;
  for (const workflow::ActionDefinition& d : workflow::DefaultRegistry()->Definitions()) {
    expected.push_back(workflow::DefinitionDocument(d));
  }
  ASSERT_TRUE(answer.data.has_value());
  const base::json::Value* actions = answer.data->Find("actions");
  ASSERT_NE(actions, nullptr);
  EXPECT_EQ(base::json::Marshal(*actions),
            base::json::Marshal(base::json::Value::Array(std::move(expected))));
  EXPECT_NE(base::json::Marshal(*actions).find(R"("type":"process.execute")"), std::string::npos);
  // Both sides of the comparison above follow the registry, so only this count and the two end
  // entries notice a kind that was added or lost. The ASSERT also keeps front() and back() off an
  // empty list.
  ASSERT_EQ(actions->items().size(), 29u);
  EXPECT_EQ(actions->items().front().Find("type")->text(), "acme.obtain_certificate");
  EXPECT_EQ(actions->items().back().Find("type")->text(), "workflow.wait");
}

TEST_F(WorkflowEngineCommandsTest, TemplatesAnswerTheCatalogue) {
  const ipc::Response answer = Call("workflow.templates");
  ASSERT_TRUE(answer.ok) << answer.code << " " << answer.message;
  ASSERT_TRUE(answer.data.has_value());
  std::vector<base::json::Value> expected;
  for (const workflow::Template& t : workflow::Catalog()) expected.push_back(base::json::ToValue(t));
  EXPECT_EQ(base::json::Marshal(*answer.data),
            base::json::Marshal(base::json::Value::Array(std::move(expected))));
  // As with the capabilities, the fixed count and the first and last ids catch a change in the
  // catalogue that the comparison would follow silently.
  ASSERT_EQ(answer.data->items().size(), 38u);
  EXPECT_EQ(answer.data->items().front().Find("id")->text(), "windows-machine-store");
  EXPECT_EQ(answer.data->items().back().Find("id")->text(), "sonicwall");
}

TEST_F(WorkflowEngineCommandsTest, PreflightOfAStoredWorkflowIsItsDryRun) {
  const ipc::Response answer = Call("workflow.preflight", R"({"id":"check"})");
  ASSERT_TRUE(answer.ok) << answer.code << " " << answer.message;
  ASSERT_TRUE(answer.data.has_value());
  // The checks search the serialized run, so neighbouring fields must match in order as well as in
  // value.
  const std::string run = base::json::Marshal(*answer.data);
  EXPECT_NE(run.find(R"("status":"succeeded","dry_run":true)"), std::string::npos) << run;
  EXPECT_NE(run.find(R"("outputs":{"exists":true,"path":")" + Dir() + R"("})"), std::string::npos)
      << run;
  EXPECT_NE(run.find(R"("id":"pause","action":"workflow.wait","action_version":1,)"
                     R"("status":"succeeded")"),
            std::string::npos)
      << run;

  // An id that is not stored has its own code, distinct from the "invalid" of a bad document.
  const ipc::Response missing = Call("workflow.preflight", R"({"id":"nope"})");
  EXPECT_EQ(missing.code, "not-found");
  // workflow.validate gets the whole workflow as its payload, not an id. Its action "no.such" is
  // not a registered kind.
  const ipc::Response invalid =
      Call("workflow.validate", R"({"schema_version":1,"id":"x","name":"X","version":1,)"
                                R"("steps":[{"id":"s","action":"no.such","action_version":1}]})");
  EXPECT_EQ(invalid.code, "invalid");
}

}  // namespace
}  // namespace corvane::agent
