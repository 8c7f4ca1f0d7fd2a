// The words in which operators read what a workflow step did, and the progress events of a running
// workflow (workflowProgress): the label of each action type, the
// one-line result detail of each type from the step's outputs, the Microsoft service binding
// detail, the value text of one output, the IIS binding text and the text items of list outputs.
// The destination texts and the post-install recheck use them too; thumbprints print with
// displayThumbprint (jobs/texts.h).
//
// Pure functions of their arguments, any thread; workflowProgress records an event of the Agent,
// and so does the log function workflowRunLog makes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "workflow/run_inputs.h"
#include "workflow/value.h"

namespace corvane::agent {

class Agent;

// One activity event of the certificate for a progress report of its running workflow: the run's
// log function calls it for every report, on the task that runs the workflow. Reports without a
// text step and action give none. Takes `mu` through eventForJob; the caller must not hold it.
void workflowProgress(Agent& agent, std::string_view certificate_id, std::string_view message,
                      const workflow::Map& fields);

// The log function of a certificate's workflow run in a delivery: each report becomes a progress
// event of the certificate (workflowProgress) and a service log record with the workflow, step
// and action (and the count of a redaction's warning, workflow::kWithheldBytes), at the report's
// level ("warn" and "error" as such, any other info). `agent` must outlive the function.
workflow::LogFunc workflowRunLog(Agent& agent, std::string workflow_id, std::string certificate_id);

// The operator's words for an action type ("copy file"); any other type is its own label.
std::string workflowActionLabel(std::string_view action);

// What a finished step of `action` did, from its outputs: empty, or beginning with ": ".
std::string workflowResultDetails(std::string_view action, const workflow::Map& outputs);

// The detail of a Microsoft service binding step: empty, or beginning with ": ".
std::string windowsServiceBindDetails(const workflow::Map& outputs);

// The text of one output: empty for an absent or null value and for exactly "[redacted]"; other
// texts cut to their first 160 bytes; points in time in UTC without a fraction; numbers without
// a fraction as whole decimal numbers (443, not 443.0 or 4.43e+02).
std::string outputText(const workflow::Map& outputs, std::string_view key);

// "IIS binding HOST[:PORT][ on site S][ from store LocalMachine\STORE]", or empty without a host.
std::string iisBindingText(const workflow::Map& outputs);

// The texts of a list output: every item of a list of texts; the non-empty texts other than
// "[redacted]" of a list of mixed values; none for anything else.
std::vector<std::string> outputTextItems(const workflow::Map& outputs, std::string_view key);

}  // namespace corvane::agent
