// The short deployment log that installation outcome reports carry for a certificate with a
// workflow: a header line for the run and one line per step with the outputs that are safe to
// show, every free text scrubbed, the whole within a byte budget. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "workflow/result.h"
#include "workflow/value.h"

namespace corvane::agent {

// The report's size budget in bytes (each line counts with one separator byte).
inline constexpr size_t kWorkflowReportBudget = 28672;

// The header, then one line per step in run order; the step line that would pass the budget is
// replaced by "Additional workflow details omitted (report size limit)." and ends the list.
std::vector<std::string> workflowReportLines(const workflow::Result& run);

// The output keys of `action` that may be shown; none for an unknown action.
const std::vector<std::string>& workflowPublicFields(std::string_view action);

// An output as it may be shown: numbers, booleans, times and null unchanged; a thumbprint or
// digest of the right length in hexadecimal unchanged; other texts scrubbed; lists cut to 100
// items; `remote_target` reduced to its driver, host and object; anything else "[omitted]".
workflow::Value publicReportValue(std::string_view key, const workflow::Value& value);

// "unknown" for the zero time, else RFC 3339 in UTC with the fraction's trailing zeros removed.
std::string reportTime(base::Time t);

// Whole milliseconds from `start` to `end`; 0 when either is zero or `end` is before `start`.
int64_t reportDuration(base::Time start, base::Time end);

}  // namespace corvane::agent
