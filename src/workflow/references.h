// References of the form ${namespace.path} in step inputs and conditions: the run values they
// read, how a value holding references is resolved, and how a step condition is evaluated.
//
// Plain functions without state. A run's values belong to that run, which uses them from one
// thread at a time; several runs may call these functions at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "workflow/run_inputs.h"
#include "workflow/value.h"

namespace corvane::workflow {

// The run values of one run: workflow, variables (stored ones, then the run's own written over
// them), an empty steps, system (from one reading of `clock`, in UTC), certificate and renewal.
Map baseValues(const config::Workflow& workflow, const RunOptions& options,
               const base::Clock& clock);

// The distinct reference names (without "${" and "}") in `values` (texts inside objects and
// lists included) and in the condition's operands, in byte order. Either may be null.
std::vector<std::string> references(const Map* values, const config::Condition* condition);
// The same for one value.
std::vector<std::string> references(const Value& value);

// Resolves every member of `inputs` into a new map. A member's failure ends it as
// "input <name>: <error>", nesting for objects inside objects.
base::Result<Map> resolveMap(const base::Context& ctx, const Map& inputs, const Map& values,
                             SecretReader* secrets);

// A text that is exactly one reference becomes the referenced value with its own kind; a text
// with references inside it becomes text with each replaced by its value's text form (secrets are
// refused there: "secrets must occupy an entire input value"). Objects and lists are resolved
// member by member. A done context ends the resolution with its error.
base::Result<Value> resolve(const base::Context& ctx, const Value& value, const Map& values,
                            SecretReader* secrets);

// The value at `path`: "secrets.<name>" is read through `secrets` (whose buffer is wiped once the
// text is made; errors name the secret, never its value); any other path walks `values`
// ("reference %s is not an object", "reference %s is unavailable").
base::Result<Value> lookup(std::string_view path, const Map& values, SecretReader* secrets);

// Whether the condition holds, both operands resolved first (left, then right).
base::Result<bool> evaluateCondition(const base::Context& ctx, const config::Condition& condition,
                                     const Map& values, SecretReader* secrets);

}  // namespace corvane::workflow
