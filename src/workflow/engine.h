// The workflow engine: validates stored workflows against a registry of action kinds and runs
// them step by step. It holds no state besides the registry and the clock, so one engine serves
// any number of validations and runs at the same time.
#pragma once

#include <memory>

#include "base/clock.h"
#include "base/error.h"
#include "config/config.h"
#include "workflow/registry.h"
#include "workflow/result.h"
#include "workflow/run_inputs.h"

namespace corvane::workflow {

class Engine {
 public:
  // `registry` may be null: such an engine refuses every validation. `clock` gives every "now"
  // and every wait of a run, and must outlive the engine.
  explicit Engine(std::shared_ptr<const Registry> registry,
                  base::Clock& clock = base::SystemClock())
      : registry_(std::move(registry)), clock_(&clock) {}

  const Registry* registry() const { return registry_.get(); }
  base::Clock& clock() const { return *clock_; }

  // Checks a workflow as stored: the workflow's own rules, then every step against its kind (a
  // registered kind for this platform, declared inputs only, references that can be satisfied and
  // are allowed where they stand, the kind's own input check). The first failure is the answer.
  base::Status Validate(const config::Workflow& workflow) const;
  // The same, except that each kind checks its inputs with the workflow's literal variable values
  // in place of references to them (staticInputs of validate.h).
  base::Status ValidateForSave(const config::Workflow& workflow) const;
  // Validates, then runs the workflow's steps in order (their preflight in a dry run) on the
  // caller's thread, bounded by `ctx`. Never fails: every outcome is in the result.
  Result Run(const base::Context& ctx, const config::Workflow& workflow,
             const RunOptions& options) const;
  // Validate (resolveVariables false) or ValidateForSave (true).
  base::Status validate(bool resolveVariables, const config::Workflow& workflow) const;

 private:
  std::shared_ptr<const Registry> registry_;
  base::Clock* clock_;
};

// Replaces the captured standard output and error of every process step of a stored result (in
// the step's outputs and the run's) by "[redacted]"; true when anything changed. Null: false.
bool RedactProcessOutputs(Result* result);

}  // namespace corvane::workflow
