// Changes that templates gained after workflows had already been made from them, on both sides:
// the catalogue applies them to each template it builds (the guards), and the service's start
// applies them to each stored workflow made from an older template version (the upgrades), but
// only where the parts they touch are still exactly as the template made them.
//
// An upgrade never removes a step and never fails: anything unexpected (no template reference,
// an edited step, a variable of the wrong kind, no room for variables) leaves the workflow as it
// was and answers false. Each upgrade is idempotent. Pure functions of their arguments (they
// build the catalogue where they compare with it); safe from any thread on distinct workflows.
#pragma once

#include "base/json/value.h"
#include "config/config.h"
#include "workflow/template.h"

namespace corvane::workflow {

// Catalogue guards, applied by Catalog to every template in this order; each leaves templates it
// does not name alone.
// The previous-certificate clean-up of windows-machine-store and iis-standard.
void addStoreCleanup(Template& t);
// A condition on the first step of six templates, so the inspection of the endpoint before the
// change is skipped on a first issuance.
void addFirstIssuanceGuard(Template& t);
// iis-standard's replace_shared_binding variable.
void addSharedBindingGuard(Template& t);

// Stored-workflow upgrades. The service calls all three, in this order, on every stored workflow.
// The clean-up steps of a 1.0.0 store workflow, then the acknowledgement input of an older
// clean-up step; true when either changed the workflow.
bool UpgradeStoreCleanup(config::Workflow& workflow);
// The first-issuance condition on an untouched first step.
bool UpgradeFirstIssuance(config::Workflow& workflow);
// iis-standard 1.3.0's binding step gains replace_shared_binding.
bool UpgradeIISBinding(config::Workflow& workflow);

// The parts of the above that are separately useful.
bool upgradeStoreCleanupSteps(config::Workflow& workflow);
bool upgradeStoreCleanupInputs(config::Workflow& workflow);

// Whether two steps are the same once put in normal form: the display name ignored, a time-out
// of 0 counting as 300, an empty failure mode as "fail" and an empty input map as none. Values
// must be of the same kind to be equal (the text "true" never equals true).
bool sameStep(const config::WorkflowStep& a, const config::WorkflowStep& b);
// Input maps compared the same way: same keys, equal values of the same kind.
bool sameInputs(const base::json::Object& a, const base::json::Object& b);

}  // namespace corvane::workflow
