// The workflow engine: validates stored workflows against a registry of action kinds and runs
// them step by step. It holds no state besides the registry and the clock, so one engine serves
// any number of validations and runs at the same time.
#pragma once

#include <memory>

#include "base/clock.h"
#include "base/error.h"
#include "config/config.h"
#include "workflow/registry.h"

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
  // Validate (resolveVariables false) or ValidateForSave (true).
  base::Status validate(bool resolveVariables, const config::Workflow& workflow) const;

 private:
  std::shared_ptr<const Registry> registry_;
  base::Clock* clock_;
};

}  // namespace corvane::workflow
