/*
 * Turns the error a delivery ended with into the object that tells the platform which step failed.
 * makeStepFailureError attaches a workflow's diagnostics to its error, and capturedFailure later
 * takes them out again or builds the same shape from an installation program's error.
 * failedStepReport then reads the secret values, passes both output tails through ScrubTail and
 * assembles the object. The secrets are read only when a failure was captured and its output may
 * be reported. The tails share one set of flags, so the marks in the object speak for both.
 */
#include "agent/delivery/failed_step.h"

#include <set>
#include <string>

#include "agent/connection/credential_custody.h"
#include "agent/core/agent.h"
#include "base/utf8.h"
#include "cloud/text_cut.h"
#include "config/accessors.h"
#include "config/eab.h"
#include "config/secret_refs.h"
#include "deploy/installation.h"
#include "dns01/provider.h"
#include "redact/text.h"
#include "redact/values.h"
#include "workflow/redaction.h"

namespace corvane::agent {

namespace {

// The two names are cut by characters, the tails by bytes.
constexpr size_t kStepIDCharacters = 128;
constexpr size_t kActionCharacters = 64;
constexpr size_t kTailBytes = 8192;

// One instance collects over both tails: a cut or a replacement in either one marks the whole
// report, and `withheld` is their sum.
struct Flags {
  bool truncated = false;
  bool redacted = false;
  size_t withheld = 0;  // bytes of the tails replaced unchecked (redact::Redacted)
};

// One output tail as reported: valid UTF-8, the possible remains of a cut secret dropped, every
// secret value and its base64 forms replaced, the general patterns applied, the last 8 KiB kept.
std::string ScrubTail(std::string_view text, bool source_truncated,
                      std::span<const std::string_view> values, Flags& flags) {
  std::string out = base::ToValidUTF8(text);
  // Output cut at its source may begin in the middle of a secret. The remainder no longer equals
  // the full value, so the search below would miss it; it has to be dropped first.
  if (source_truncated) {
    flags.truncated = true;
    redact::Dropped dropped = redact::DropPartialPrefix(out, values);
    if (dropped.dropped) flags.redacted = true;
    out = std::move(dropped.text);
  }
  redact::Redacted replaced = redact::Values(out, values);
  if (replaced.changed) flags.redacted = true;
  flags.withheld += replaced.withheld;
  // The general patterns run after the exact values. In the other order a pattern could change
  // part of a secret and keep the rest from being recognised.
  redact::Redacted scrubbed = redact::Unbounded(replaced.text);
  if (scrubbed.changed) flags.redacted = true;
  out = std::move(scrubbed.text);
  // Cut last, on scrubbed text: cutting earlier could split a secret and leave an end that matches
  // nothing. `redacted` may therefore be set for a replacement that is no longer in the part kept.
  if (out.size() > kTailBytes) {
    out = redact::Tail(out, kTailBytes);
    flags.truncated = true;
  }
  return out;
}

// The reader of an agent without a secret store: every secret is unreadable, so none is scrubbed
// by value and the general patterns still apply.
class NoSecrets final : public secrets::Reader {
 public:
  base::Result<base::SecretBuffer> Get(std::string_view) const override {
    return base::Fail("secret store unavailable");
  }
};

}  // namespace

base::Error makeStepFailureError(base::Error err,
                                 std::shared_ptr<const workflow::StepFailure> failure) {
  // Copied before `err` is moved into the payload, which would otherwise leave no text to read.
  std::string message = err.message();
  return base::Error::WithPayload(std::move(message),
                                  stepFailureError{.err = std::move(err), .failure = std::move(failure)});
}

std::optional<workflow::StepFailure> capturedFailure(const base::Error& err) {
  // A run error without diagnostics has a null `failure` and must not be dereferenced; it is
  // passed over here.
  if (const auto* run = err.As<stepFailureError>(); run != nullptr && run->failure) {
    return *run->failure;
  }
  if (const auto* hook = err.As<deploy::HookError>()) {
    workflow::StepFailure failure;
    failure.step_id = hook->Plan;
    failure.action = "installation." + (hook->Kind.empty() ? std::string("script") : hook->Kind);
    if (hook->ExitCode) failure.exit_code = *hook->ExitCode;
    // A program's error carries a single output, reported as stdout; `stderr_tail` stays empty. An
    // empty kind gives "installation.script", and a missing exit code stays unset.
    failure.stdout_tail = hook->Output;
    failure.stdout_truncated = hook->Truncated;
    return failure;
  }
  return std::nullopt;
}

std::vector<base::SecretBuffer> reportSecretValues(const secrets::Reader& store,
                                                   const config::Config& configuration,
                                                   const config::Certificate& certificate) {
  // All references are gathered before any is read, so the duplicate check below covers every
  // source.
  std::vector<std::string> references;
  if (!configuration.api_base.empty()) {
    references.push_back(cloudCredentialRef(configuration.api_base));
  }
  for (const config::Account& account : configuration.accounts) {
    if (auto eab = config::EABSecretRef(account)) references.push_back(*eab);
    references.push_back("eab:" + account.id);
  }
  for (const config::Delegation& delegation : configuration.delegations) {
    references.push_back(dns01::SecretRef(delegation));
  }
  for (const config::Deployment& plan : configuration.deployments) {
    // A plan without outputs keeps its password under the fixed output name "legacy".
    if (plan.outputs.empty()) references.push_back(config::OutputSecretRef(plan.id, "legacy"));
    for (const config::Output& output : plan.outputs) {
      references.push_back(config::OutputSecretRef(plan.id, output.id));
    }
  }
  for (const config::Workflow& workflow : configuration.workflows) {
    // The test for an empty ID keeps a certificate without a workflow from matching a workflow
    // whose own ID is empty.
    if (certificate.workflow_id.empty() || workflow.id != certificate.workflow_id) continue;
    for (const std::string& name : workflow.secret_refs) {
      references.push_back(config::WorkflowSecretRef(workflow.id, name));
    }
  }

  std::vector<base::SecretBuffer> values;
  std::set<std::string, std::less<>> seen;
  for (const std::string& reference : references) {
    if (!seen.insert(reference).second) continue;
    base::Result<base::SecretBuffer> value = store.Get(reference);
    // A failed read does not stop the report: the other values are still scrubbed. An empty value
    // has nothing to search for.
    if (value && !value->empty()) values.push_back(std::move(*value));
  }
  return values;
}

std::optional<base::json::Object> failedStepReport(const base::Error& err,
                                                   const config::Config& configuration,
                                                   const config::Certificate& certificate,
                                                   const secrets::Reader& store,
                                                   const base::log::Logger& log) {
  std::optional<workflow::StepFailure> failure = capturedFailure(err);
  if (!failure) return std::nullopt;
  std::string stdout_tail;
  std::string stderr_tail;
  Flags flags;
  // When reporting is off, no secret is read, both tails stay empty and both flags stay false,
  // even if the failure was already marked as redacted.
  if (config::ReportsStepOutput(configuration, certificate)) {
    const std::vector<base::SecretBuffer> secrets =
        reportSecretValues(store, configuration, certificate);
    // Views into `secrets`, which must outlive both ScrubTail calls; the buffers end with this
    // block.
    std::vector<std::string_view> values;
    values.reserve(secrets.size());
    for (const base::SecretBuffer& s : secrets) values.push_back(s.view());
    // Starts from what the step runner already redacted, and ScrubTail only ever sets the flag.
    flags.redacted = failure->redacted;
    stdout_tail = ScrubTail(failure->stdout_tail, failure->stdout_truncated, values, flags);
    stderr_tail = ScrubTail(failure->stderr_tail, failure->stderr_truncated, values, flags);
  }
  // Logs only the byte count and the certificate ID, never the text.
  if (flags.withheld > 0) {
    log.Warn(
        "Redaction gave up checking the failed step report; the rest was withheld",
        {{"certificate", certificate.id}, {std::string(workflow::kWithheldBytes), flags.withheld}});
  }
  base::json::Object object;
  object.Append("step_id", base::json::Value::String(
                               cloud::FirstCharacters(failure->step_id, kStepIDCharacters)));
  object.Append("action", base::json::Value::String(
                              cloud::FirstCharacters(failure->action, kActionCharacters)));
  // Null keeps "no exit code known" apart from an exit code of 0.
  object.Append("exit_code", failure->exit_code ? base::json::Value::Int(*failure->exit_code)
                                                : base::json::Value::Null());
  object.Append("stdout_tail", base::json::Value::String(std::move(stdout_tail)));
  object.Append("stderr_tail", base::json::Value::String(std::move(stderr_tail)));
  object.Append("truncated", base::json::Value::Bool(flags.truncated));
  object.Append("redacted", base::json::Value::Bool(flags.redacted));
  return object;
}

std::optional<base::json::Object> failedStepReport(Agent& agent, const base::Error& err,
                                                   const config::Config& configuration,
                                                   const config::Certificate& certificate) {
  if (!agent.Secrets) {
    // The temporary reader lives until the call returns, which is enough because the report keeps
    // no reference to it.
    return failedStepReport(err, configuration, certificate, NoSecrets(), agent.Log);
  }
  return failedStepReport(err, configuration, certificate, *agent.Secrets, agent.Log);
}

}  // namespace corvane::agent
