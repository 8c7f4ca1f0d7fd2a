/*
 * Runs small workflows through Engine::Run and checks the result, the log and the order of action
 * calls. The fixture registers a few fake actions that write down how they were called, and
 * RunSteps wraps step JSON from Step into a workflow and runs it. Calls, logs and limits pile up
 * in the fixture, so a test with several runs clears those it compares between them. Waiting goes
 * through a test clock, which lets retries be checked without real delays.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/json/bind.h"
#include "redact/work_bound_for_test.h"
#include "workflow/diagnostics.h"
#include "workflow/engine.h"
#include "workflow/redaction.h"
#include "workflow/test_util.h"

namespace corvane::workflow {
namespace {

using testing::F;
using testing::StepClock;
using testing::TestKind;

// Holds copies, because the sink is handed only views and a reference for the length of the call.
struct LogRecord {
  std::string level;
  std::string message;
  Map fields;
};

class RunTest : public ::testing::Test {
 protected:
  // Registers three kinds: test.ok succeeds and can be undone, test.plain succeeds without a
  // rollback, test.fail always fails. Their functions capture `this` to write into the fixture, so
  // they must not be called after it is gone.
  RunTest() {
    auto ok = TestKind("test.ok", {F("in"), F("token", "secret", true)},
                       {F("out"), F("secret_out", "string", true), F("n", "integer"), F("status")});
    // Echoes its input as "v-<in>", or just "v-" without one, which lets a test see what a
    // reference resolved to. `secret_out` has the same text as the secret RunSteps provides by
    // default.
    ok->execute = [this](const base::Context&, const ActionContext& actx, const Map& inputs) {
      calls.push_back("execute " + actx.step_id);
      auto in = inputs.find("in");
      return base::Result<Map>(Map{
          {"out", Value::Text("v-" + (in == inputs.end() ? std::string() : TextForm(in->second)))},
          {"secret_out", Value::Text("s3cr3t")},
          {"n", Value::Integer(7)}});
    };
    // Answers `ready` only and none of the declared outputs, so in a dry run a later reference to
    // `out` finds nothing.
    ok->preflight = [this](const base::Context&, const ActionContext& actx, const Map&) {
      calls.push_back("preflight " + actx.step_id);
      return base::Result<Map>(Map{{"ready", Value::Bool(true)}});
    };
    ok->definition.supports_rollback = true;
    // Notes `secret_out` as it was handed over, which shows that rollback gets the real outputs
    // and not the redacted ones. The step id "bad_undo" selects the failing path.
    ok->rollback = [this](const base::Context& ctx, const ActionContext& actx, const Map&,
                          const Map& outputs) -> base::Status {
      calls.push_back("rollback " + actx.step_id + " " + TextForm(outputs.at("secret_out")));
      // Turns a rollback under the run's own cancelled context into a visible failure.
      if (ctx.Done()) return base::Fail("rollback context already done");
      if (actx.step_id == "bad_undo") return base::Fail("undo broke with s3cr3t inside");
      return base::Ok();
    };
    auto plain = TestKind("test.plain", {}, {F("out")});
    plain->execute = [this](const base::Context&, const ActionContext& actx, const Map&) {
      calls.push_back("execute " + actx.step_id);
      return base::Result<Map>(Map{{"out", Value::Text("p")}});
    };
    auto fail = TestKind("test.fail", {F("in")}, {F("out"), F("status")});
    fail->execute = [this](const base::Context& ctx, const ActionContext& actx, const Map&) {
      calls.push_back("execute " + actx.step_id);
      // A context without a deadline is noted as zero, which falls under the lower bound in
      // AttemptTimeLimits.
      remaining.push_back(ctx.Remaining().value_or(base::Duration()));
      return base::Result<Map>(base::Fail("boom"));
    };
    // The same function serves as preflight, so a dry run notes "execute" for this kind too.
    fail->preflight = fail->execute;
    for (auto k : {ok, plain, fail}) EXPECT_TRUE(registry->Register(k));
  }

  // `steps` is the inside of a JSON array, with commas between the steps. Replaces any log the
  // caller set, and supplies the secret `api` unless the caller brings a reader of its own.
  Result RunSteps(std::string_view steps, RunOptions options = {},
                  const base::Context& ctx = base::Context::Background()) {
    config::Workflow w =
        testing::WorkflowFrom(std::string(R"({"schema_version":1,"id":"wf","name":"W","version":2,)"
                                          R"("secret_refs":["api"],"steps":[)") +
                              std::string(steps) + "]}");
    options.log = [this](std::string_view level, std::string_view message, const Map& fields) {
      logs.push_back({std::string(level), std::string(message), fields});
    };
    if (!options.secrets) {
      options.secrets = std::make_shared<testing::RecordingSecrets>(
          std::map<std::string, std::string, std::less<>>{{"api", "s3cr3t"}});
    }
    return Engine(registry, clock).Run(ctx, w, options);
  }

  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const LogRecord& r : logs) out.push_back(r.level + " " + r.message);
    return out;
  }

  StepClock clock{base::Time::Date(2026, 3, 1, 12)};
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();
  std::vector<std::string> calls;
  std::vector<base::Duration> remaining;
  std::vector<LogRecord> logs;
};

// `extra` is spliced in before the closing brace as it is, so it must be empty or start with a
// comma.
std::string Step(std::string_view id, std::string_view action, std::string_view extra = "") {
  return std::string(R"({"id":")") + std::string(id) + R"(","action":")" + std::string(action) +
         R"(","action_version":1)" + std::string(extra) + "}";
}

// Two retries make three attempts but only two waits and two warnings: 5 seconds after the first,
// 10 after the second, and none after the last, which is logged as the step's failure.
TEST_F(RunTest, RetriesWithBackoff) {
  Result r = RunSteps(
      Step("a", "test.ok") + "," +
      Step("b", "test.fail", R"(,"failure":{"retries":2,"retry_delay_seconds":5,"backoff":true})"));
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.error, "step b failed: boom");
  ASSERT_EQ(r.steps.size(), 2u);
  EXPECT_EQ(r.steps[1].attempts, 3);
  EXPECT_EQ(clock.waits, (std::vector<base::Duration>{base::kSecond * 5, base::kSecond * 10}));
  std::vector<int64_t> retry_attempts;
  for (const LogRecord& l : logs) {
    if (l.message == "Workflow step will retry") {
      retry_attempts.push_back(l.fields.at("attempt").integer());
      EXPECT_EQ(l.level, "warn");
      EXPECT_EQ(l.fields.at("error").text(), "boom");
    }
  }
  EXPECT_EQ(retry_attempts, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(Messages().back(), "error Workflow step failed");
}

// With no delay given each wait is one second, and without backoff the second is no longer than
// the first.
TEST_F(RunTest, RetryDelayDefaultsToOneSecondWithoutBackoff) {
  RunSteps(Step("b", "test.fail", R"(,"failure":{"retries":2})"));
  EXPECT_EQ(clock.waits, (std::vector<base::Duration>{base::kSecond, base::kSecond}));
}

TEST_F(RunTest, AttemptTimeLimits) {
  struct Case {
    std::string extra;
    base::Duration limit;
  };
  for (const Case& c :
       {Case{R"(,"failure":{"retries":1})", base::kSecond * 300},
        Case{R"(,"timeout_seconds":30,"failure":{"retries":1})", base::kSecond * 30}}) {
    // The fixture adds up the limits of all runs; without this the second case would see four
    // entries.
    remaining.clear();
    RunSteps(Step("b", "test.fail", c.extra));
    ASSERT_EQ(remaining.size(), 2u);
    for (base::Duration d : remaining) {  // a fresh limit for every attempt
      EXPECT_LE(d, c.limit);
      // Leaves room for the time that passes before the action reads its limit: the default must
      // show over 280 and at most 300 seconds, the 30-second timeout over 10 and at most 30.
      EXPECT_GT(d, c.limit - base::kSecond * 20);
    }
  }
}

// A skipped step does not spoil the run's success and adds nothing to its outputs, but its status
// can be read: step y turns it into "v-skipped".
TEST_F(RunTest, SkippedStep) {
  const std::string skipped =
      Step("x", "test.ok", R"(,"when":{"operator":"equals","left":"a","right":"b"})");
  Result r =
      RunSteps(skipped + "," + Step("y", "test.ok", R"(,"with":{"in":"${steps.x.status}"})"));
  EXPECT_EQ(r.status, "succeeded");
  ASSERT_EQ(r.steps.size(), 2u);
  EXPECT_EQ(r.steps[0].status, "skipped");
  EXPECT_EQ(r.steps[0].attempts, 0);
  EXPECT_EQ(base::json::Marshal(r.outputs),
            R"({"y.n":7,"y.out":"v-skipped","y.secret_out":"[redacted]"})");
  EXPECT_EQ(Messages(), (std::vector<std::string>{
                            "info Workflow step started", "info Workflow step skipped",
                            "info Workflow step started", "info Workflow step completed"}));

  // Reading an output of the skipped step instead fails y while its inputs are resolved, before
  // any attempt.
  Result other =
      RunSteps(skipped + "," + Step("y", "test.ok", R"(,"with":{"in":"${steps.x.out}"})"));
  EXPECT_EQ(other.status, "failed");
  EXPECT_EQ(other.error, "step y: input in: reference steps.x.out is unavailable");
}

// Two steps fail and the run goes on past both. The run's error stays empty, and the failure
// record stays with b, the first to fail, though c fails after it.
TEST_F(RunTest, ContinueGivesPartialSuccess) {
  Result r = RunSteps(Step("a", "test.ok") + "," +
                      Step("b", "test.fail", R"(,"failure":{"mode":"continue"})") + "," +
                      Step("c", "test.fail", R"(,"failure":{"mode":"continue"})") + "," +
                      Step("d", "test.ok", R"(,"with":{"in":"${steps.b.status}"})"));
  EXPECT_EQ(r.status, "partially_succeeded");
  EXPECT_EQ(r.error, "");
  ASSERT_NE(r.failure, nullptr);
  EXPECT_EQ(r.failure->step_id, "b");
  ASSERT_EQ(r.steps.size(), 4u);
  EXPECT_EQ(base::json::Marshal(r.steps[3].outputs),
            R"({"n":7,"out":"v-failed","secret_out":"[redacted]"})");
}

// Of five steps, three complete: good_undo, bad_undo and plain. Going back, plain is passed over,
// bad_undo fails, and good_undo is undone all the same. The results must land on records 0 and 2,
// since the skipped step takes record 1.
TEST_F(RunTest, RollbackWalksCompletedStepsNewestFirst) {
  Result r = RunSteps(Step("good_undo", "test.ok") + "," +
                      Step("skip", "test.ok", R"(,"when":{"operator":"false","left":true})") + "," +
                      Step("bad_undo", "test.ok") + "," + Step("plain", "test.plain") + "," +
                      Step("c", "test.fail", R"(,"failure":{"mode":"rollback"})"));
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.error, "step c failed: boom");
  ASSERT_EQ(r.steps.size(), 5u);
  EXPECT_EQ(r.steps[0].rollback, "succeeded");
  EXPECT_EQ(r.steps[1].rollback, "");
  EXPECT_EQ(r.steps[2].rollback, "failed: undo broke with [redacted] inside");
  EXPECT_EQ(r.steps[3].rollback, "");
  EXPECT_EQ(r.steps[4].rollback, "");
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "execute good_undo", "execute bad_undo", "execute plain", "execute c",
                       "rollback bad_undo s3cr3t", "rollback good_undo s3cr3t"}));
}

TEST_F(RunTest, RollbackRunsAfterCancellation) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto cancelling = TestKind("test.cancel");
  // Cancels the run from inside the action, then fails with the error of the attempt's own
  // context. Getting a cancellation there shows that the attempt follows the run's context.
  cancelling->execute = [&cancel](const base::Context& c, const ActionContext&, const Map&) {
    cancel();
    return base::Result<Map>(base::Fail(c.Err().error()));
  };
  ASSERT_TRUE(registry->Register(cancelling));
  Result r = RunSteps(
      Step("a", "test.ok") + "," + Step("c", "test.cancel", R"(,"failure":{"mode":"rollback"})"),
      {}, ctx);
  EXPECT_EQ(r.status, "cancelled");
  // The undo fails when its context is already done, so success here means it was given a fresh
  // one.
  EXPECT_EQ(r.steps[0].rollback, "succeeded");
}

// Run blocks in the clock's Sleep, so it needs its own thread while the test cancels it.
TEST_F(RunTest, CancelWhileWaitingBetweenAttempts) {
  base::SimulatedClock sim;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  config::Workflow w = testing::WorkflowFrom(
      R"({"schema_version":1,"id":"wf","name":"W","version":1,"steps":[)" +
      Step("b", "test.fail", R"(,"failure":{"retries":3,"retry_delay_seconds":60})") + "]}");
  Result r;
  std::thread run([&] { r = Engine(registry, sim).Run(ctx, w, RunOptions{}); });
  // Makes the cancellation fall in the wait after the first attempt. Without it, cancel could come
  // before or during the attempt and the test would check another path.
  ASSERT_TRUE(sim.WaitForSleepers(1));
  cancel();
  // Must come before `r` is read, as the other thread assigns it.
  run.join();
  EXPECT_EQ(r.status, "cancelled");
  EXPECT_EQ(r.error, base::kErrCanceled.message());
  EXPECT_EQ(r.steps.at(0).attempts, 1);
}

// `workflow.id` is text, so looking for `x` inside it fails. Retrying or going on does not apply:
// step b gets no record, and no action is called.
TEST_F(RunTest, UnresolvableInputFailsAtOnceEvenUnderContinue) {
  Result r = RunSteps(
      Step("a", "test.ok", R"(,"with":{"in":"${workflow.id.x}"},"failure":{"mode":"continue"})") +
      "," + Step("b", "test.ok"));
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.error, "step a: input in: reference workflow.id.x is not an object");
  ASSERT_EQ(r.steps.size(), 1u);
  EXPECT_EQ(r.steps[0].attempts, 0);
  EXPECT_TRUE(calls.empty());
  // This way out logs no "Workflow step failed"; the error is found only in the result.
  EXPECT_EQ(Messages(), (std::vector<std::string>{"info Workflow step started"}));
  ASSERT_NE(r.failure, nullptr);
  EXPECT_EQ(r.failure->step_id, "a");
}

// The unknown action is caught before the first step, so no step is recorded. The rest checks both
// forms of an empty list: written as null, read back from [].
TEST_F(RunTest, ValidationFailureRunsNothing) {
  Result r = RunSteps(Step("a", "test.missing"));
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(
      r.error,
      R"(step "a" requires action "test.missing" version 1, but this agent does not support it)");
  EXPECT_TRUE(r.steps.empty());
  EXPECT_NE(base::json::Marshal(r).find(R"("steps":null)"), std::string::npos);
  Result back;
  ASSERT_TRUE(base::json::Strict(R"({"workflow_id":"x","steps":[]})", back, 1024));
  EXPECT_TRUE(back.steps.empty());
}

// The call noted as "execute c" comes from the preflight of test.fail, which shares its function
// with execute. Step a shows the difference: only its preflight is called, and it is not undone
// although c asks for a rollback.
TEST_F(RunTest, DryRunCallsOnlyPreflight) {
  RunOptions dry;
  dry.dry_run = true;
  Result r = RunSteps(
      Step("a", "test.ok") + "," + Step("c", "test.fail", R"(,"failure":{"mode":"rollback"})"),
      dry);
  EXPECT_TRUE(r.dry_run);
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.steps[0].rollback, "");
  EXPECT_EQ(calls, (std::vector<std::string>{"preflight a", "execute c"}));
  // The log says why nothing was undone; the step's record does not.
  EXPECT_EQ(logs.back().fields.count("rollback"), 1u);

  calls.clear();
  // The preflight of a does not produce `out`, so a step that depends on it fails in a dry run.
  Result missing = RunSteps(
      Step("a", "test.ok") + "," + Step("b", "test.ok", R"(,"with":{"in":"${steps.a.out}"})"), dry);
  EXPECT_EQ(missing.status, "failed");
  EXPECT_EQ(missing.error, "step b: input in: reference steps.a.out is unavailable");
}

// Pins the written form whole: the order of keys, the time format, and the leaving out of optional
// fields that are empty. Start and end are equal in the first run because nothing waits on the
// clock.
TEST_F(RunTest, ReportJson) {
  Result ok =
      RunSteps(Step("a", "test.ok", R"(,"name":"First","with":{"in":"${workflow.version}"})"));
  EXPECT_EQ(base::json::Marshal(ok),
            R"({"workflow_id":"wf","version":2,"status":"succeeded","dry_run":false,)"
            R"("started_at":"2026-03-01T12:00:00Z","ended_at":"2026-03-01T12:00:00Z",)"
            R"("steps":[{"id":"a","name":"First","action":"test.ok","action_version":1,)"
            R"("status":"succeeded","started_at":"2026-03-01T12:00:00Z",)"
            R"("completed_at":"2026-03-01T12:00:00Z","attempts":1,)"
            R"("outputs":{"n":7,"out":"v-2","secret_out":"[redacted]"}}],)"
            R"("outputs":{"a.n":7,"a.out":"v-2","a.secret_out":"[redacted]"}})");

  // Moves the clock off the full second to show fractions: the start becomes 00.25, and the one
  // retry waits the default second, so the end is 01.25.
  clock.Sleep(base::Context::Background(), base::kMillisecond * 250);
  Result failed = RunSteps(Step("b", "test.fail", R"(,"failure":{"retries":1})"));
  EXPECT_EQ(base::json::Marshal(failed),
            R"({"workflow_id":"wf","version":2,"status":"failed","dry_run":false,)"
            R"("started_at":"2026-03-01T12:00:00.25Z","ended_at":"2026-03-01T12:00:01.25Z",)"
            R"("steps":[{"id":"b","action":"test.fail","action_version":1,"status":"failed",)"
            R"("started_at":"2026-03-01T12:00:00.25Z","completed_at":"2026-03-01T12:00:01.25Z",)"
            R"("attempts":2,"error":"boom"}],"error":"step b failed: boom"})");
}

// The action puts the secret it was given into its error, and that text reaches the step's error,
// the run's error and the log. Each of the three must show the marker in its place.
TEST_F(RunTest, SecretsStayOutOfTheReport) {
  auto leaky = TestKind("test.leak", {F("token", "secret", true)}, {F("echo")});
  leaky->execute = [](const base::Context&, const ActionContext&, const Map& inputs) {
    return base::Result<Map>(base::Fail("rejected token " + inputs.at("token").text()));
  };
  ASSERT_TRUE(registry->Register(leaky));
  Result r = RunSteps(Step("a", "test.leak", R"(,"with":{"token":"${secrets.api}"})"));
  EXPECT_EQ(r.error, "step a failed: rejected token [redacted]");
  EXPECT_EQ(r.steps[0].error, "rejected token [redacted]");
  for (const LogRecord& l : logs) {
    // Searches all fields in text form, so a leak under any key would be found.
    EXPECT_EQ(TextForm(Value::Object(l.fields)).find("s3cr3t"), std::string::npos);
  }
}

// A failed attempt that still answers outputs: the step's record keeps them, redacted like any
// others, and the failure record reads its exit code from them.
TEST_F(RunTest, AFailedStepKeepsTheOutputsItAnswered) {
  auto partial =
      TestKind("test.partial", {}, {F("exitCode", "integer"), F("secret_out", "string", true)});
  partial->execute = [](const base::Context&, const ActionContext&, const Map&) {
    // The outputs travel inside the error. The value "x" is not a loaded secret, so only the mark
    // on the field can have caused its redaction.
    return base::Result<Map>(base::Fail(failWithOutputs(
        "did not match", Map{{"exitCode", Value::Integer(4)}, {"secret_out", Value::Text("x")}})));
  };
  ASSERT_TRUE(registry->Register(partial));
  Result r = RunSteps(Step("a", "test.partial"));
  ASSERT_EQ(r.steps.size(), 1u);
  EXPECT_EQ(r.steps[0].status, "failed");
  EXPECT_EQ(base::json::Marshal(r.steps[0].outputs), R"({"exitCode":4,"secret_out":"[redacted]"})");
  ASSERT_NE(r.failure, nullptr);
  EXPECT_EQ(r.failure->exit_code, 4);
}

// Bytes the redaction withheld from `text`, as the redacted text shows them: all from where the
// one marker at its end stands.
size_t WithheldFrom(const std::string& text, const std::string& redacted) {
  // No marker at the end means that nothing was withheld.
  if (!redacted.ends_with(kRedacted)) return 0;
  // The marker replaces the withheld bytes, so its own length is taken off first. With a text of
  // 100 bytes and a redacted one of 50, 10 of them the marker, 40 bytes were kept and 60 withheld.
  return text.size() - (redacted.size() - kRedacted.size());
}

// Output past the redaction's bound on work: one warning for the step, with the bytes withheld
// from its outputs and, when it failed, from the tails of its failure record.
TEST_F(RunTest, OutputThatRedactionWithheldIsWarnedOfOnce) {
  namespace fixture = redact::testing;
  const std::string error = "ERROR: step deploy failed: permission denied\n";
  const std::string past = fixture::RepeatedLetterLines(fixture::kLinesPastTheBound, error);
  const std::string below = fixture::RepeatedLetterLines(fixture::kLinesBelowTheBound, error);
  struct Case {
    const char* name;
    std::string output;
    bool fails;
    // Whether the output is long enough to go past the bound, and so whether a warning is due.
    bool reaches;
  };
  const Case cases[] = {
      {"succeeded", past, false, true},
      {"failed", past, true, true},
      {"succeeded below the bound", below, false, false},
      {"failed below the bound", below, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The registry outlives each case, so each kind needs a name of its own: test.output,
    // test.outputfail, test.outputsmall and test.outputfailsmall.
    auto kind =
        TestKind(std::string("test.output") + (c.fails ? "fail" : "") + (c.reaches ? "" : "small"),
                 {}, {F("out")});
    kind->execute = [&c](const base::Context&, const ActionContext&, const Map&) {
      Map outputs{{"out", Value::Text(c.output)}};
      if (!c.fails) return base::Result<Map>(outputs);
      // The same text goes into the outputs and into the tail. The two are redacted separately, so
      // each loses bytes and the warning has to add them up.
      return base::Result<Map>(base::Fail(MakeOutputError(
          OutputError{.message = "exited 1", .stdout_tail = c.output, .outputs = outputs})));
    };
    ASSERT_TRUE(registry->Register(kind));
    RunOptions options;
    // Replaces the default secret with the fixture's value, which belongs with the repeated-letter
    // lines that make up the output.
    options.secrets = std::make_shared<testing::RecordingSecrets>(
        std::map<std::string, std::string, std::less<>>{{"api", fixture::RepeatedLetterValue()}});
    logs.clear();
    Result r = RunSteps(Step("a", kind->definition.type), options);
    ASSERT_EQ(r.steps.size(), 1u);
    const size_t from_outputs = WithheldFrom(c.output, r.steps[0].outputs.Find("out")->text());
    const size_t from_failure = r.failure ? WithheldFrom(c.output, r.failure->stdout_tail) : 0;
    if (r.failure) {
      // Checks the recorded count against what the redacted text itself shows.
      EXPECT_EQ(r.failure->withheld, from_failure);
    }
    std::vector<LogRecord> warnings;
    for (const LogRecord& l : logs) {
      if (l.message == kStepOutputWithheld) warnings.push_back(l);
    }
    if (!c.reaches) {
      EXPECT_EQ(from_outputs + from_failure, 0u);
      EXPECT_TRUE(warnings.empty());
      continue;
    }
    // More was withheld than the length of one error line, so the loss is not just a few bytes at
    // the end.
    EXPECT_GT(from_outputs, error.size());
    EXPECT_EQ(from_failure > 0, c.fails);
    // One warning also in the failed case, where both the outputs and the tail lost bytes.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, "warn");
    // Compares the whole set of fields, so an extra field would fail too. The byte count is the
    // sum of both losses; for the succeeded case the second is 0.
    EXPECT_EQ(TextForm(Value::Object(warnings[0].fields)),
              "map[action:" + kind->definition.type + " step:a withheld_bytes:" +
                  std::to_string(from_outputs + from_failure) + " workflow:wf]");
  }
}

}  // namespace
}  // namespace corvane::workflow
