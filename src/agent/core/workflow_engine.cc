#include "agent/core/workflow_engine.h"

#include <utility>
#include <vector>

#include "workflow/action.h"
#include "workflow/engine.h"
#include "workflow/registry.h"
#include "workflow/template.h"
#include "workflow/template_upgrades.h"

namespace corvane::agent {
namespace {

// Stateless apart from the registry and engine made at construction, which serve any number of
// commands and runs at once.
class EngineWorkflows final : public Workflows {
 public:
  EngineWorkflows() : registry_(workflow::DefaultRegistry()), engine_(registry_) {}

  bool Upgrade(config::Workflow& workflow) override {
    // All three every time, in this order: one start brings a workflow to the newest shape.
    const bool cleanup = workflow::UpgradeStoreCleanup(workflow);
    const bool first = workflow::UpgradeFirstIssuance(workflow);
    const bool binding = workflow::UpgradeIISBinding(workflow);
    return cleanup || first || binding;
  }
  base::Status Validate(const config::Workflow& workflow) override {
    return engine_.Validate(workflow);
  }
  base::Status ValidateForSave(const config::Workflow& workflow) override {
    return engine_.ValidateForSave(workflow);
  }
  bool RedactProcessOutputs(workflow::Result& result) override {
    return workflow::RedactProcessOutputs(&result);
  }
  // The engine keeps no logger: each run reports through the log function its caller gives it
  // (WorkflowRunOptions::log).
  void SetLogger(const base::log::Logger&) override {}
  base::Result<std::vector<base::json::Value>> Definitions() override {
    std::vector<base::json::Value> out;
    for (const workflow::ActionDefinition& d : registry_->Definitions()) {
      out.push_back(workflow::DefinitionDocument(d));
    }
    return out;
  }
  base::Result<std::vector<base::json::Value>> Catalog() override {
    std::vector<base::json::Value> out;
    for (const workflow::Template& t : workflow::Catalog()) out.push_back(base::json::ToValue(t));
    return out;
  }
  base::Result<workflow::Result> Run(const base::Context& ctx, const config::Workflow& workflow,
                                     const WorkflowRunOptions& options) override {
    workflow::RunOptions run;
    run.dry_run = options.dry_run;
    if (options.secrets) {
      run.secrets = std::make_shared<workflow::FunctionSecretReader>(options.secrets);
    }
    run.variables = options.variables;
    run.artifact = options.artifact;
    run.log = options.log;
    if (options.remote) run.remote = options.remote->context;
    return engine_.Run(ctx, workflow, run);
  }

 private:
  std::shared_ptr<workflow::Registry> registry_;
  workflow::Engine engine_;
};

}  // namespace

std::unique_ptr<Workflows> NewEngineWorkflows() { return std::make_unique<EngineWorkflows>(); }

}  // namespace corvane::agent
