// The hook kind's functions called directly with a test runner (validation refuses the kind on
// this platform), its refusal by workflow validation, and the default runner's dry run here.
#include "workflow/hook_action.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "base/json/bind.h"
#include "config/identifiers.h"
#include "workflow/diagnostics.h"
#include "workflow/engine.h"
#include "workflow/registry.h"
#include "workflow/test_util.h"

namespace corvane::workflow {
namespace {

// The artifact is held by pointer, so the caller's object must outlive the context and each
// request built from it. Left out, it is null, which stands for a step run without a certificate
// at hand.
ActionContext Step(std::string workflow_id, const Artifact* artifact = nullptr) {
  ActionContext actx;
  actx.workflow_id = std::move(workflow_id);
  actx.artifact = artifact;
  return actx;
}

Map Inputs(std::initializer_list<std::pair<const std::string, Value>> entries) { return Map(entries); }

// A runner that records the request it got and answers `response`.
struct TestRunner {
  // Empty until the action calls the runner, so a test can tell a request that was never sent from
  // one that was.
  std::optional<hooks::Request> sent{};
  hooks::Response response{};
  hookRunner runner() {
    // The call function captures `this`, so this object must stay in place and outlive the action
    // built from the runner. The check function captures nothing and reports success.
    return hookRunner{.call =
                          [this](const base::Context&, const hooks::Request& r)
                          -> base::Result<hooks::Response> {
                        sent = r;
                        return response;
                      },
                      .check = [](std::string_view) { return base::Status(); }};
  }
};

TEST(HookActionTest, Validation) {
  // A reference resolves only in a run, so validation has to accept it wherever a literal would be
  // judged. Using it for the other inputs leaves each refused case with a single fault, so the
  // message can come from one rule only.
  const Value ref = Value::Text("${variables.x}");
  const struct {
    Map inputs;
    std::string want;  // empty: valid
  } cases[] = {
      {Inputs({{"script", Value::Text("reload.sh")}}), ""},
      {Inputs({{"script", ref}}), ""},
      {Inputs({}), "script is required"},
      {Inputs({{"script", Value::Integer(1)}}), "script must be a string"},
      {Inputs({{"script", Value::Text("../x.sh")}}),
       "script must be a plain filename in /etc/corvane/hooks.d"},
      {Inputs({{"script", ref}, {"directory", Value::Text("/srv/certs")}}),
       "give directory, name and format together, or none of them"},
      {Inputs({{"script", ref}, {"directory", ref}, {"name", ref}, {"format", ref}}), ""},
      {Inputs({{"script", ref}, {"unencrypted_key", Value::Text("true")}}),
       "unencrypted_key must be true or false"},
      {Inputs({{"script", ref}, {"directory", ref}, {"name", Value::Integer(2)}, {"format", ref}}),
       "name must be a string"},
      {Inputs({{"script", ref},
               {"directory", ref},
               {"name", ref},
               {"format", Value::Text("centralssl")}}),
       "format must be one of pem, crtkey, der, pfx, p12, p7b, jks"},
      {Inputs({{"script", ref},
               {"directory", Value::Text("/srv/certs/")},
               {"name", Value::Text("web")},
               {"format", Value::Text("pem")}}),
       "output directory must be a clean absolute path"},
      {Inputs({{"script", ref},
               {"directory", Value::Text("/srv/certs")},
               {"name", Value::Text("web")},
               {"format", Value::Text("der")},
               {"unencrypted_key", Value::Bool(true)}}),
       "only pem and crtkey outputs have an unencrypted key"},
      {Inputs({{"script", ref},
               {"directory", Value::Text("/srv/certs")},
               {"name", Value::Text("web")},
               {"format", Value::Text("pem")},
               {"unencrypted_key", Value::Bool(true)}}),
       ""},
  };
  for (const auto& c : cases) {
    base::Status s = validateHook(c.inputs);
    // The cases have no names, so the inputs written as JSON tell which row failed.
    const std::string what = base::json::Write(base::json::Value::MakeObject(ToJSON(c.inputs)));
    if (c.want.empty()) {
      EXPECT_TRUE(s) << what << ": " << s.error().message();
    } else {
      // This has to stop the test, because the next line reads the error, which a successful
      // status does not hold.
      ASSERT_FALSE(s) << what;
      EXPECT_EQ(s.error().message(), c.want) << what;
    }
  }
}

// The script's timeout follows from the time the step has left, within bounds: 4 seconds left
// still gives 1, two hours are cut to 3600, and a step without a deadline gets 300. With 65
// seconds set, slightly less is left once the request is built, so 59 fits a reserve of five
// seconds with the fraction dropped.
TEST(HookActionTest, TimeoutFromTheStepDeadline) {
  const Map inputs{{"script", Value::Text("reload.sh")}};
  const struct {
    std::optional<std::chrono::seconds> left;
    int64_t want;
  } cases[] = {{std::chrono::seconds(4), 1},
               {std::chrono::hours(2), 3600},
               {std::chrono::seconds(65), 59},
               {std::nullopt, 300}};
  for (const auto& c : cases) {
    base::Context ctx = base::Context::Background();
    // Starts as a function that does nothing, so the case without a deadline can share the cancel
    // call at the end of the loop.
    base::CancelFunc cancel = [] {};
    // Both halves are replaced together: the context that carries the deadline and the function
    // that ends it. Without a deadline the background context stays in use.
    if (c.left) std::tie(ctx, cancel) = base::WithTimeout(base::Context::Background(), *c.left);
    hooks::Request request;
    ASSERT_TRUE(hookRequest(ctx, Step("wf"), inputs, request));
    // The label -1 marks the case that has no deadline.
    EXPECT_EQ(request.timeout_seconds, c.want) << (c.left ? c.left->count() : -1);
    cancel();
  }
}

// Fills each source of the request, the step, the artifact and the output inputs, so that one
// comparison covers the whole mapping. The artifact's `renewal_id` leaves as `certificate_id`, and
// the workflow id comes from the context.
TEST(HookActionTest, RequestFromArtifactAndOutput) {
  Artifact artifact;
  artifact.renewal_id = "web";
  artifact.domains = {"a.example", "b.example"};
  artifact.thumbprint = "AA";
  artifact.previous_thumbprint = "BB";
  artifact.serial = "01";
  artifact.subject = "CN=a.example";
  artifact.issuer = "CN=CA";
  // The two dates are 7,776,000 seconds apart, which is 90 days: 2023-11-14T22:13:20Z and
  // 2024-02-12T22:13:20Z in the request.
  artifact.not_before = base::Time::Unix(1'700'000'000);
  artifact.not_after = base::Time::Unix(1'707'776'000);
  // The directory is deliberately untidy. Cleaning drops the doubled slash and the `.`, and `x/..`
  // cancels out, which leaves `/etc/corvane/certs`. The stored-input check refuses a literal with
  // a trailing slash, whereas building the request tidies the path first.
  const Map inputs{{"script", Value::Text("corvane-haproxy.sh")},
                   {"directory", Value::Text("/etc//corvane/./certs/x/..")},
                   {"name", Value::Text("web")},
                   {"format", Value::Text("pem")},
                   {"unencrypted_key", Value::Bool(true)}};
  hooks::Request request;
  ASSERT_TRUE(hookRequest(base::Context::Background(),
                          Step("wf", &artifact), inputs,
                          request));
  // Comparing the complete text pins the field names, their order and the UTC form of the dates,
  // so a renamed or added field fails here.
  EXPECT_EQ(base::json::Marshal(request),
            R"({"version":1,"script":"corvane-haproxy.sh","timeout_seconds":300,)"
            R"("certificate_id":"web","workflow_id":"wf","domains":["a.example","b.example"],)"
            R"("thumbprint":"AA","previous_thumbprint":"BB","serial":"01",)"
            R"("subject":"CN=a.example","issuer":"CN=CA","not_before":"2023-11-14T22:13:20Z",)"
            R"("not_after":"2024-02-12T22:13:20Z","output":{"directory":"/etc/corvane/certs",)"
            R"("name":"web","format":"pem","unencrypted_key":true}})");
}

// Covers faults that show only once the inputs are resolved, such as a script reference that
// turned out blank. Each call must fail and still leave its request readable.
TEST(HookActionTest, RequestRefusals) {
  // The three calls share this object, so each check on it has to come before the next call fills
  // it again.
  hooks::Request request;
  // The keystore rule comes first; the request is still filled.
  base::Status jks = hookRequest(base::Context::Background(), Step(""),
                                 {{"script", Value::Text("s.sh")},
                                  {"directory", Value::Text("/srv")},
                                  {"name", Value::Text("store ")},
                                  {"format", Value::Text("jks")}},
                                 request);
  ASSERT_FALSE(jks);
  // The name ends in a space. The expected message is taken from the config rule itself, so this
  // test checks which rule answered and not how it is worded.
  EXPECT_EQ(jks.error().message(), config::KeystoreNameError("store ").message());
  EXPECT_EQ(request.script, "s.sh");

  // One space is a text, so a check of the type alone would let it through; it is refused because
  // it is blank once trimmed.
  base::Status blank =
      hookRequest(base::Context::Background(), Step(""), {{"script", Value::Text(" ")}}, request);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "script must be a nonempty string");

  base::Status relative = hookRequest(base::Context::Background(), Step(""),
                                      {{"script", Value::Text("s.sh")},
                                       {"directory", Value::Text("srv")},
                                       {"name", Value::Text("w")},
                                       {"format", Value::Text("pem")}},
                                      request);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(), "output directory must be a clean absolute path");
  // The output part was filled in before the path was refused, and the relative path stands there
  // unchanged by cleaning.
  EXPECT_EQ(request.output->directory, "srv");
}

// Success needs both an exit code of 0 and an empty error from the runner. The second row exits
// with 0 but carries an error, so it fails with the runner's text; a nonzero code without an error
// gets a message that names the script, the code and the journal to read.
TEST(HookActionTest, ExecuteJudgesTheResponse) {
  const struct {
    hooks::Response response;
    std::string error;  // empty: success
    // Exit code -1 gives no code in the failure, although the message and the `exitCode` output
    // still show it. Code 0 is kept when the runner reported an error.
    std::optional<int64_t> failure_code;
  } cases[] = {
      {{.exit_code = 0, .output = "done"}, "", std::nullopt},
      {{.exit_code = 0, .output = "half", .error = "script is not approved"},
       "script is not approved", 0},
      {{.exit_code = 3, .output = "bad config", .output_truncated = true},
       "script reload.sh exited with code 3; see journalctl -t corvane-agent-hooks", 3},
      {{.exit_code = -1, .output = ""},
       "script reload.sh exited with code -1; see journalctl -t corvane-agent-hooks",
       std::nullopt},
  };
  for (const auto& c : cases) {
    // A new runner for each case keeps `sent` empty at the start, so a request left from an
    // earlier case cannot satisfy the check below.
    TestRunner runner{.sent = {}, .response = c.response};
    auto action = hookAction(runner.runner());
    auto out = action->Execute(base::Context::Background(), Step("wf"),
                               {{"script", Value::Text("reload.sh")}});
    ASSERT_TRUE(runner.sent.has_value());
    EXPECT_EQ(runner.sent->workflow_id, "wf");
    // The same outputs are expected on success and on failure, so a later reader of a failed step
    // still sees the exit code and what the script printed.
    const Map want{{"script", Value::Text("reload.sh")},
                   {"exitCode", Value::Integer(c.response.exit_code)},
                   {"output", Value::Text(c.response.output)}};
    if (c.error.empty()) {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(*out, want);
      continue;
    }
    ASSERT_FALSE(out) << c.error;
    EXPECT_EQ(out.error().message(), c.error);
    // `As` answers null when the error is of another type, hence the check before the fields are
    // read.
    const OutputError* failure = out.error().As<OutputError>();
    ASSERT_NE(failure, nullptr) << c.error;
    EXPECT_EQ(failure->exit_code, c.failure_code) << c.error;
    EXPECT_EQ(failure->stdout_tail, c.response.output);
    EXPECT_EQ(failure->stdout_truncated, c.response.output_truncated);
    ASSERT_NE(failedOutputs(out.error()), nullptr);
    EXPECT_EQ(*failedOutputs(out.error()), want);
  }
}

// Here the call itself fails, so there is no response to judge: the runner's error passes through
// unchanged and no outputs are attached. That separates it from a script that ran and failed.
TEST(HookActionTest, RunnerErrorGivesNoOutputs) {
  // The null check function also shows that executing does not consult it, since calling an empty
  // `std::function` throws.
  auto action = hookAction(hookRunner{
      .call = [](const base::Context&, const hooks::Request&) -> base::Result<hooks::Response> {
        return base::Fail("the hook runner returned an invalid result");
      },
      .check = nullptr});
  auto out = action->Execute(base::Context::Background(), Step(""),
                             {{"script", Value::Text("reload.sh")}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "the hook runner returned an invalid result");
  EXPECT_EQ(failedOutputs(out.error()), nullptr);
}

// The kind is registered on this platform although it cannot run here, so a workflow that uses it
// is refused with a message about the platform and not as an unknown action.
TEST(HookActionTest, RefusedOnThisPlatform) {
  auto registry = DefaultRegistry();
  auto kind = registry->Get("hook.run", 1);
  ASSERT_NE(kind, nullptr);
  const ActionDefinition def = kind->Definition();
  EXPECT_EQ(def.platforms, std::vector<std::string>{"linux"});
  // Stops the test before the index 2 below could reach past the end.
  ASSERT_EQ(def.outputs.size(), 3u);
  EXPECT_TRUE(def.outputs[2].sensitive);

  Engine engine(registry);
  base::Status valid = engine.Validate(testing::WorkflowFrom(R"({
    "schema_version": 1, "id": "hooks", "name": "Hooks", "version": 1,
    "steps": [{"id": "run", "action": "hook.run", "action_version": 1,
               "with": {"script": "reload.sh"}}]})"));
  ASSERT_FALSE(valid);
  EXPECT_EQ(valid.error().message(), "step \"run\" action \"hook.run\" does not support windows");

  // Calls the dry run directly, past the engine's validation, to show that the default runner
  // refuses on its own account.
  auto dry = kind->Preflight(base::Context::Background(), Step(""),
                             {{"script", Value::Text("reload.sh")}});
  ASSERT_FALSE(dry);
  EXPECT_EQ(dry.error().message(), "post-renewal scripts run only on Linux");
}

}  // namespace
}  // namespace corvane::workflow
