// The failed_step object of an installation-failure report: which workflow step or installation
// program failed, its exit code, and the tails of what it wrote, scrubbed of every secret value the
// agent holds for the certificate's configuration. Also the error a workflow run's failure travels
// in from the deployment run to the report.
//
// Runs inside the delivery pass; the secret values live only while one object is built and are
// wiped afterwards. Nothing here fails.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/json/value.h"
#include "base/log.h"
#include "base/secret_buffer.h"
#include "config/config.h"
#include "secrets/store.h"
#include "workflow/step_failure.h"

namespace corvane::agent {

// The payload of the error a workflow run that did not succeed ends with: the run's own error and
// the diagnostics of its first failed step (may be null). Found with As<stepFailureError>(); the
// error's text is the run error's text. base::Error cannot give a payload to a wrapping error, so
// the run's error travels as `err` here: callers that test it use As<stepFailureError>()->err.
struct stepFailureError {
  base::Error err;
  std::shared_ptr<const workflow::StepFailure> failure;
};
base::Error makeStepFailureError(base::Error err,
                                 std::shared_ptr<const workflow::StepFailure> failure);

// The failure to report: a workflow step's diagnostics, or an installation program's failure
// (action "installation." + its kind, "script" when it has none); nothing for other errors.
std::optional<workflow::StepFailure> capturedFailure(const base::Error& err);

// The secret values to scrub from output tails for `certificate`: the platform API key, the EAB
// keys of every account (current and older reference), every delegation credential, every output
// password of every plan, and the secrets of the certificate's own workflow. Each reference is
// read once; unreadable and empty ones are skipped.
std::vector<base::SecretBuffer> reportSecretValues(const secrets::Reader& store,
                                                   const config::Config& configuration,
                                                   const config::Certificate& certificate);

// The failed_step object (step_id, action, exit_code, stdout_tail, stderr_tail, truncated,
// redacted), or nothing when `err` carries no captured failure. The tails are left empty when the
// certificate's workflow, or else the configuration, turns step output reporting off. When the
// search for the secret values reached its bound on work and withheld the rest of a tail
// unchecked, one warning through `log` gives the bytes withheld from both tails.
std::optional<base::json::Object> failedStepReport(const base::Error& err,
                                                   const config::Config& configuration,
                                                   const config::Certificate& certificate,
                                                   const secrets::Reader& store,
                                                   const base::log::Logger& log);

class Agent;

// failedStepReport with the Agent's secret store (none: only the general patterns scrub) and log.
std::optional<base::json::Object> failedStepReport(Agent& agent, const base::Error& err,
                                                   const config::Config& configuration,
                                                   const config::Certificate& certificate);

}  // namespace corvane::agent
