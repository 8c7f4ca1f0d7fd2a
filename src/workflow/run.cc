// Engine::Run: one stored workflow carried out step by step, and the removal of captured process
// output from stored results.
#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"
#include "workflow/diagnostics.h"
#include "workflow/engine.h"
#include "workflow/redaction.h"
#include "workflow/references.h"

namespace corvane::workflow {

namespace {

// In nanoseconds: 300 * 1'000'000'000 is 300 seconds. The int64_t is needed because the product
// does not fit 32 bits. Applies to each attempt of a step that sets no positive timeout.
constexpr base::Duration kDefaultAttemptLimit(int64_t{300} * 1'000'000'000);
// 120 seconds for each step undone, not for the rollback as a whole.
constexpr base::Duration kRollbackLimit(int64_t{120} * 1'000'000'000);

// What a run keeps of a succeeded step, for rolling it back after a later failure.
struct CompletedStep {
  std::shared_ptr<const Action> action;
  ActionDefinition definition;
  std::string step_id;
  Map inputs;        // as resolved
  Map outputs;       // as answered, not redacted
  // Skipped and failed steps have a StepResult but no CompletedStep, so positions differ: after
  // steps completed, skipped, completed, the second CompletedStep has index 2.
  size_t index = 0;  // of its StepResult
};

// The state of one run; lives for the duration of Run only.
class RunState {
 public:
  // Keeps references only, so all four arguments must outlive the object.
  RunState(const Engine& engine, const base::Context& ctx, const config::Workflow& workflow,
           const RunOptions& options)
      : engine_(engine), ctx_(ctx), workflow_(workflow), options_(options) {}

  Result Run();

 private:
  base::Time Now() const { return engine_.clock().Now(); }
  void Log(std::string_view level, std::string_view message, const Map& fields) const {
    if (options_.log) options_.log(level, message, fields);
  }
  Map Fields(const config::WorkflowStep& step) const {
    return Map{{"workflow", Value::Text(workflow_.id)},
               {"step", Value::Text(step.id)},
               {"action", Value::Text(step.action)}};
  }
  std::string Redact(std::string_view text) const { return redactError(text, secrets_.views()); }
  // What references such as ${steps.a.out} read. Holds the outputs as answered, so that later
  // steps get the real values and not the redaction marker.
  Map& Steps() { return values_["steps"].mutable_object(); }

  // Records the run's failure diagnostics from the first failed step only; the bytes their
  // redaction withheld unchecked.
  size_t SetFailure(const base::Error& err, const Map* outputs, const config::WorkflowStep& step);
  // One warning for a step whose output lost `withheld` bytes unchecked to redaction, if any.
  void WarnWithheld(const config::WorkflowStep& step, size_t withheld) const {
    warnWithheld(options_.log, kStepOutputWithheld, Fields(step), withheld);
  }
  // Attempts of one step; the last attempt's answer.
  base::Result<Map> Attempts(const config::WorkflowStep& step, const Action& action,
                             const Map& inputs, StepResult& record);
  void Rollback(const config::WorkflowStep& failed_step);
  // Moves result_ out, so nothing may touch it afterwards and a RunState serves one run. Outputs
  // of the steps that succeeded are attached whatever the status.
  Result Finish(std::string_view status, std::string error = {}) {
    result_.status = std::string(status);
    result_.error = std::move(error);
    result_.ended_at = Now();
    result_.outputs = ToJSON(run_outputs_);
    return std::move(result_);
  }

  const Engine& engine_;
  const base::Context& ctx_;
  const config::Workflow& workflow_;
  const RunOptions& options_;

  Result result_;
  SecretValues secrets_;
  Map values_;
  Map run_outputs_;  // redacted, under "<step>.<output>"
  // Inputs by step id, kept so that SetFailure can find the sensitive values among them.
  std::map<std::string, Map> resolved_;
  std::vector<CompletedStep> completed_;
};

// Answers 0 when a failure is already recorded, so a later failure adds no withheld bytes to its
// step's warning. Besides the loaded secrets, it hides the sensitive input values of the steps
// resolved so far.
size_t RunState::SetFailure(const base::Error& err, const Map* outputs,
                            const config::WorkflowStep& step) {
  if (result_.failure) return 0;
  std::vector<std::string> inputs = sensitiveInputValues(engine_.registry(), resolved_, workflow_);
  std::vector<std::string_view> hide(secrets_.views().begin(), secrets_.views().end());
  hide.insert(hide.end(), inputs.begin(), inputs.end());
  result_.failure = std::make_shared<const StepFailure>(stepFailure(err, outputs, hide, step));
  // Only after stepFailure has run: `hide` holds views into these strings, and cleansing them
  // earlier would leave it nothing to match.
  for (std::string& text : inputs) base::CleanseString(text);
  return result_.failure->withheld;
}

// Tries up to retries + 1 times and stops at the first success; retries of 2 allow three attempts.
// `record.attempts` is set before each try, so it is right on every way out.
base::Result<Map> RunState::Attempts(const config::WorkflowStep& step, const Action& action,
                                     const Map& inputs, StepResult& record) {
  const int64_t attempts = step.failure.retries + 1;
  const base::Duration limit =
      step.timeout_seconds > 0 ? base::kSecond * step.timeout_seconds : kDefaultAttemptLimit;
  base::Result<Map> outcome = base::Fail("step did not run");
  for (int64_t attempt = 1; attempt <= attempts; ++attempt) {
    record.attempts = attempt;
    {
      // Made anew for each attempt, so a slow one takes no time from the next. It derives from
      // ctx_, so cancelling the run also reaches the action.
      auto [attempt_ctx, cancel] = base::WithTimeout(ctx_, limit);
      ActionContext actx{.workflow_id = workflow_.id,
                         .step_id = step.id,
                         .artifact = options_.artifact.get(),
                         .secrets = options_.secrets.get(),
                         .log = options_.log,
                         .remote = options_.remote.get()};
      outcome = options_.dry_run ? action.Preflight(attempt_ctx, actx, inputs)
                                 : action.Execute(attempt_ctx, actx, inputs);
      cancel();
    }
    // The last failure leaves here without a retry warning or a wait; Run logs it as the step's
    // failure.
    if (outcome || attempt == attempts) break;
    Map fields = Fields(step);
    fields["attempt"] = Value::Integer(attempt);
    fields["error"] = Value::Text(Redact(outcome.error().message()));
    Log("warn", "Workflow step will retry", fields);
    // A delay of 0 becomes one second. With backoff the wait doubles after each attempt: a delay
    // of 5 gives 5 * 1 = 5 seconds after the first and 5 * 2 = 10 after the second.
    base::Duration wait =
        base::kSecond *
        (step.failure.retry_delay_seconds > 0 ? step.failure.retry_delay_seconds : 1);
    if (step.failure.backoff) wait = wait * (int64_t{1} << (attempt - 1));
    // Sleeps on the run's context, as the attempt's is already cancelled. If the wait is cut
    // short, its error replaces the attempt's, and that is how Run comes to report a cancelled
    // run.
    if (base::Status s = engine_.clock().Sleep(ctx_, wait); !s) return base::Fail(s.error());
  }
  return outcome;
}

// Undoes completed steps newest first, so a step is undone before those it may have built on. A
// failed undo is noted in its own step's record and does not stop the others, nor does it change
// the run's status.
void RunState::Rollback(const config::WorkflowStep& failed_step) {
  if (options_.dry_run) return;  // completed steps of a dry run changed nothing
  for (auto it = completed_.rbegin(); it != completed_.rend(); ++it) {
    if (!it->definition.supports_rollback) continue;
    const auto* undo = dynamic_cast<const RollbackAction*>(it->action.get());
    // The definition must declare rollback and the action must implement it; otherwise the step is
    // passed over and its `rollback` stays empty.
    if (undo == nullptr) continue;
    // Rollback runs even when the run was cancelled or ran out of time: a fresh context, bounded
    // on its own.
    auto [rollback_ctx, cancel] = base::WithTimeout(base::Context::Background(), kRollbackLimit);
    ActionContext actx{.workflow_id = workflow_.id,
                       .step_id = it->step_id,
                       .artifact = options_.artifact.get(),
                       .secrets = options_.secrets.get(),
                       .log = options_.log,
                       .remote = options_.remote.get()};
    base::Status s = undo->Rollback(rollback_ctx, actx, it->inputs, it->outputs);
    cancel();
    result_.steps[it->index].rollback =
        s ? std::string("succeeded") : "failed: " + Redact(s.error().message());
  }
  (void)failed_step;
}

// Loads secrets, validates, then takes the steps in order: condition, inputs, attempts, record. A
// step that fails ends the run unless its mode is "continue". Each way out goes through Finish,
// which stamps the end time.
Result RunState::Run() {
  result_.workflow_id = workflow_.id;
  result_.version = workflow_.version;
  result_.dry_run = options_.dry_run;
  result_.started_at = Now();
  // Comes before Validate because Redact needs the values to clean the validation error's text.
  secrets_ = loadSecretValues(workflow_.secret_refs, options_.secrets.get());

  if (base::Status s = engine_.Validate(workflow_); !s) {
    return Finish(kStatusFailed, Redact(s.error().message()));
  }
  values_ = baseValues(workflow_, options_, engine_.clock());
  SecretReader* reader = options_.secrets.get();
  bool any_failed = false;

  for (const config::WorkflowStep& step : workflow_.steps) {
    const Map fields = Fields(step);
    Log("info", "Workflow step started", fields);
    // Relies on Validate having turned away a workflow that names an unregistered action; the
    // answer is used without a check.
    std::shared_ptr<const Action> action =
        engine_.registry()->Get(step.action, step.action_version);
    ActionDefinition definition = action->Definition();
    StepResult record;
    record.id = step.id;
    record.name = step.name;
    record.action = step.action;
    record.action_version = step.action_version;
    record.started_at = Now();

    // Condition and inputs: a failure here ends the run whatever the failure mode.
    std::optional<base::Error> early;
    if (step.when) {
      // Three outcomes: an error fails the step, false skips it, true goes on to the inputs.
      auto holds = evaluateCondition(ctx_, *step.when, values_, reader);
      if (!holds) {
        early = holds.error();
      } else if (!*holds) {
        record.status = std::string(kStatusSkipped);
        record.completed_at = Now();
        result_.steps.push_back(std::move(record));
        // Later steps can read only the status of a skipped step: ${steps.x.status} gives
        // "skipped", while a reference to one of its outputs cannot be resolved and fails the step
        // that makes it.
        Steps()[step.id] = Value::Object({{"status", Value::Text(std::string(kStatusSkipped))}});
        Log("info", "Workflow step skipped", fields);
        continue;
      }
    }
    Map inputs;
    if (!early) {
      auto resolved = resolveMap(ctx_, FromJSON(step.with), values_, reader);
      if (resolved) {
        inputs = std::move(*resolved);
        // Stored before the attempts, so that a failure of this very step has its sensitive inputs
        // hidden too.
        resolved_[step.id] = inputs;
      } else {
        early = resolved.error();
      }
    }
    // No attempt was made, so `attempts` stays 0 and there are no outputs. Steps already completed
    // are not rolled back.
    if (early) {
      record.status = std::string(kStatusFailed);
      record.error = Redact(early->message());
      record.completed_at = Now();
      result_.steps.push_back(std::move(record));
      WarnWithheld(step, SetFailure(*early, nullptr, step));
      return Finish(kStatusFailed, Redact(fmt::format("step {}: {}", step.id, early->message())));
    }

    base::Result<Map> outcome = Attempts(step, *action, inputs, record);
    record.completed_at = Now();
    // A failed attempt may still answer outputs; they are kept and reported like any others.
    const Map* answered = outcome ? &*outcome : failedOutputs(outcome.error());
    RedactedOutputs redacted = answered != nullptr
                                   ? redactOutputs(*answered, secrets_.views(), definition)
                                   : RedactedOutputs{};
    record.outputs = ToJSON(redacted.outputs);

    if (outcome) {
      record.status = std::string(kStatusSucceeded);
      WarnWithheld(step, redacted.withheld);
      Map done = fields;
      done["attempts"] = Value::Integer(record.attempts);
      done["outputs"] = Value::Object(redacted.outputs);
      Log("info", "Workflow step completed", done);
      // Must precede the CompletedStep below, whose index is the size of this list less one.
      result_.steps.push_back(std::move(record));
      for (const auto& [name, value] : redacted.outputs) {
        run_outputs_[step.id + "." + name] = value;
      }
      // Copies the outputs, and has to do so before they are moved into completed_.
      Steps()[step.id] = Value::Object(*outcome);
      completed_.push_back(CompletedStep{.action = action,
                                         .definition = std::move(definition),
                                         .step_id = step.id,
                                         .inputs = std::move(inputs),
                                         .outputs = std::move(*outcome),
                                         .index = result_.steps.size() - 1});
      continue;
    }

    const base::Error& err = outcome.error();
    record.status = std::string(kStatusFailed);
    record.error = Redact(err.message());
    // The outputs and the failure's tails are redacted apart, but both are the step's output:
    // one warning for the two.
    WarnWithheld(step, redacted.withheld + SetFailure(err, answered, step));
    Map failed = fields;
    failed["attempts"] = Value::Integer(record.attempts);
    failed["error"] = Value::Text(record.error);
    failed["outputs"] = Value::Object(redacted.outputs);
    const std::string& mode = step.failure.mode;
    if (mode == "rollback" && options_.dry_run) {
      failed["rollback"] = Value::Text("skipped in a dry run: completed steps changed nothing");
    }
    // Logged before the rollback starts, so the log shows the cause ahead of whatever the undo
    // actions write.
    Log("error", "Workflow step failed", failed);
    result_.steps.push_back(std::move(record));

    if (mode == "continue") {
      // Later steps may read `status` and `error` of this step, but not the outputs it answered.
      Steps()[step.id] = Value::Object({{"status", Value::Text(std::string(kStatusFailed))},
                                        {"error", Value::Text(err.message())}});
      any_failed = true;
      continue;
    }
    // Must come before Finish, which moves away the records that Rollback writes to.
    if (mode == "rollback") Rollback(step);
    // A cancelled run keeps the bare message; other failures get the step's id in front, as in
    // "step b failed: boom".
    if (err.Is(base::kErrCanceled)) return Finish(kStatusCancelled, Redact(err.message()));
    return Finish(kStatusFailed, Redact(fmt::format("step {} failed: {}", step.id, err.message())));
  }
  return Finish(any_failed ? kStatusPartiallySucceeded : kStatusSucceeded);
}

// Answers whether the object changed. A missing key or a value already redacted gives false, so a
// second pass reports no change; a value that is not a string is replaced as well.
bool RedactValue(base::json::Object& object, std::string_view key) {
  base::json::Value* v = object.Find(key);
  if (v == nullptr || (v->is_string() && v->text() == kRedacted)) return false;
  *v = base::json::Value::String(std::string(kRedacted));
  return true;
}

}  // namespace

Result Engine::Run(const base::Context& ctx, const config::Workflow& workflow,
                   const RunOptions& options) const {
  return RunState(*this, ctx, workflow, options).Run();
}

// Covers both places that hold the output: for a step "a", `stdout` in its own record and
// "a.stdout" among the run's outputs. Answers whether anything changed; null gives false.
bool RedactProcessOutputs(Result* result) {
  if (result == nullptr) return false;
  bool changed = false;
  for (StepResult& step : result->steps) {
    if (step.action != "process.execute") continue;
    for (std::string_view name : {"stdout", "stderr"}) {
      // RedactValue stands first on purpose: with `changed ||` in front, the first change would
      // short-circuit the calls after it and leave their values in place.
      changed = RedactValue(step.outputs, name) || changed;
      changed = RedactValue(result->outputs, step.id + "." + std::string(name)) || changed;
    }
  }
  return changed;
}

}  // namespace corvane::workflow
