// The workflow catalogue and checks: workflow.capabilities, workflow.templates, workflow.validate
// and workflow.preflight, answered through the workflow engine seam. None of them stores anything.
//
// workflow.preflight runs on the request thread under the request's deadline, beside any work
// pass; it takes neither `work` nor `mu` itself (Config and remoteRun take `mu` briefly).
#include <string>
#include <utility>
#include <vector>

#include "agent/commands/payloads.h"
#include "agent/commands/query_commands.h"
#include "agent/core/agent.h"
#include "config/secret_refs.h"
#include "platform/platform_name.h"
#include "secrets/store.h"

namespace corvane::agent {
namespace {

// Goes out as the first field of the workflow.capabilities answer. The capabilities test compares
// that answer as text, so a change here has to be made there too.
constexpr int64_t kWorkflowEngineVersion = 1;

}  // namespace

// The returned reader holds a reference to the store but its own copy of the workflow id, so it
// must not outlive the store. Nothing is read until the reader is called: each call builds the
// reference from the id and the given name and returns the store's own result, errors included.
WorkflowSecretReader workflowSecretReader(const secrets::Store& store, std::string workflow_id) {
  return [&store, id = std::move(workflow_id)](std::string_view name) {
    return store.Get(config::WorkflowSecretRef(id, name));
  };
}

ipc::Response workflowCapabilities(Agent& agent, const CommandCall& /*call*/) {
  base::Result<std::vector<base::json::Value>> actions = agent.neighbours.workflows->Definitions();
  if (!actions) return bad("unavailable", actions.error().message());
  base::json::Object data;
  data.Set("workflow_engine_version", base::json::Value::Int(kWorkflowEngineVersion));
  data.Set("platform", base::json::Value::String(std::string(platform::kPlatformName)));
  data.Set("actions", base::json::Value::Array(std::move(*actions)));
  return good(base::json::Value::MakeObject(std::move(data)));
}

ipc::Response workflowTemplates(Agent& agent, const CommandCall& /*call*/) {
  base::Result<std::vector<base::json::Value>> templates = agent.neighbours.workflows->Catalog();
  if (!templates) return bad("unavailable", templates.error().message());
  return good(base::json::Value::Array(std::move(*templates)));
}

ipc::Response workflowValidate(Agent& agent, const CommandCall& call) {
  config::Workflow workflow;
  if (std::optional<ipc::Response> refused = decode(call, workflow)) return std::move(*refused);
  if (base::Status valid = agent.neighbours.workflows->ValidateForSave(workflow); !valid) {
    return bad("invalid", valid.error().message());
  }
  return good(std::string("Workflow is valid"));
}

ipc::Response workflowPreflight(Agent& agent, const CommandCall& call) {
  IDPayload target;
  if (std::optional<ipc::Response> refused = decode(call, target)) return std::move(*refused);
  // Held in a local for the whole function, because `workflow` points into its list and is still
  // used by the run below.
  const config::Config config = agent.Config();
  const config::Workflow* workflow = nullptr;
  for (const config::Workflow& w : config.workflows) {
    if (w.id == target.id) {
      workflow = &w;
      break;
    }
  }
  if (workflow == nullptr) return bad("not-found", "workflow unavailable");
  // Must come before the reader is built, which dereferences the store pointer.
  if (!agent.Secrets) return bad("unavailable", "the secret store is not open");

  WorkflowRunOptions options;
  // Marks the run as a dry run; the engine gets the same kind of secret reader and remote context
  // through these options.
  options.dry_run = true;
  options.secrets = workflowSecretReader(*agent.Secrets, workflow->id);
  options.remote = agent.neighbours.provisioning->remoteRun(agent, agent.Config(), *workflow);
  base::Result<workflow::Result> run =
      agent.neighbours.workflows->Run(call.ctx, *workflow, options);
  // Two failures share the code "preflight": a run that gave no result at all, whose message is
  // the engine's error, and a run that ended in a status other than succeeded, whose message comes
  // from the result.
  if (!run) return bad("preflight", run.error().message());
  if (run->status != workflow::kStatusSucceeded) return bad("preflight", run->error);
  return good(*run);
}

}  // namespace corvane::agent
