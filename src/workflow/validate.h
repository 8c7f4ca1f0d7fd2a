// The pieces of workflow validation that other parts of the engine and the export kinds reuse.
// Validation itself is Engine::Validate and Engine::ValidateForSave (engine.h).
//
// Plain functions without state; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "workflow/action.h"
#include "workflow/value.h"

namespace corvane::workflow {

// The steps before the one under examination: step id to the definition of its kind.
using AvailableSteps = std::map<std::string, ActionDefinition, std::less<>>;

// Whether one reference of the step `step_id` can be satisfied (steps, secrets, variables,
// workflow, system, certificate, renewal), else the error that says why.
base::Status validateReference(std::string_view step_id, std::string_view reference,
                               const AvailableSteps& available, const config::Workflow& workflow);

// Whether a reference's value exists only during a run (steps, system, renewal, certificate).
bool dynamicReference(std::string_view reference);

// Whether a Microsoft service binding's thumbprint reference names the certificate this run
// issued: certificate.thumbprint, or the thumbprint output of an earlier step that obtained,
// installed or bound it (`earlier`: the steps before the current one).
bool boundCertificateReference(std::string_view reference, const AvailableSteps& earlier);

// Whether a runtime-derived reference may stand in the input `input` of the kind `kind`.
bool allowsDynamicInput(std::string_view reference, const AvailableSteps& available,
                        const ActionDefinition& kind, const Field& input);

// False only for a reference to a step output that is sensitive or not declared.
bool publicStepOutput(std::string_view reference, const AvailableSteps& available);

// The inputs with whole-value references to the workflow's literal variables replaced by the
// values, and references inside longer texts by the values' text forms (save-time checking).
Map staticInputs(const Map& inputs, const Map& variables);

// Exact, case-sensitive membership.
bool contains(const std::vector<std::string>& list, std::string_view text);

}  // namespace corvane::workflow
