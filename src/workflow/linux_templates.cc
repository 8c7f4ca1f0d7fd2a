// The Linux starter-hook templates: each saves the certificate as PEM files with an unencrypted
// key in a folder the agent may write, then has the service's starter hook, run as root by the
// root hook runner, install them for the service; four also check the service's endpoint.
#include <utility>

#include "hooks/starters.h"
#include "workflow/tables.h"
#include "workflow/template_groups.h"

namespace corvane::workflow {
namespace {

namespace json = base::json;

// Shared failure policy for the export and endpoint steps: a step that still fails after its
// retries fails the run, with no rollback. Policy(5, 3) means up to 5 retries, 3 seconds apart.
config::FailurePolicy Policy(int64_t retries, int64_t delay) {
  return config::FailurePolicy{.mode = "fail", .retries = retries, .retry_delay_seconds = delay};
}

// Builds the text clause by clause from the service's commands. PostgreSQL has only a reload
// command and gets "and reloads it"; Traefik gets neither clause, but has the endpoint sentence
// because it is verified.
std::string Description(std::string_view kind, const std::string& hook,
                        const hooks::ServiceDefaults& defaults, bool verified) {
  std::string text = "Save PEM files with an unencrypted key and run " + hook +
                     " as root, which installs them for " + defaults.Label;
  // Testing is mentioned only together with a reload; a test command without a reload command adds
  // nothing to the text.
  if (!defaults.TestCommand.empty() && !defaults.ReloadCommand.empty()) {
    text += ", tests the configuration and reloads it";
  } else if (!defaults.ReloadCommand.empty()) {
    text += " and reloads it";
  }
  if (verified) text += "; then check that the endpoint serves the new certificate";
  text += ". Needs " + hook + ": run sudo corvane hooks starter " + std::string(kind) +
          " --write (or sudo corvane tui) on the host first.";
  return text;
}

}  // namespace

std::string LinuxServiceTemplateID(std::string_view kind) {
  return std::string(kind) + "-standard";
}

// An unknown kind does not fail here: the defaults become an empty ServiceDefaults, so the label
// is blank. Callers should pass a kind from ServiceStarterKinds.
Template linuxServiceTemplate(std::string_view kind) {
  const hooks::ServiceDefaults defaults = hooks::ServiceDefaultsFor(kind).value_or(hooks::ServiceDefaults{});
  const std::string hook = hooks::StarterHookName(kind);
  // Decides the extra fields, the extra steps and the description together. They must agree, since
  // the endpoint steps refer to the host and port fields.
  const bool verified = linuxServiceVerified().contains(kind);

  std::vector<TemplateField> fields{
      makeField("directory", "Agent folder", "path", true, std::nullopt,
                "Absolute folder the agent saves the PEM files in, for example /etc/corvane/certs/" +
                    std::string(kind) +
                    ". The agent must be allowed to write there: prepare it once with sudo "
                    "corvane tui. " +
                    hook + " copies the files from it to where " + defaults.Label +
                    " reads them."),
      makeField("name", "", "string", true, json::Value::String("certificate")),
  };
  if (verified) {
    // Required, because the steps that use it run unconditionally.
    fields.push_back(makeField("host", "Verification hostname", "string", true));
    fields.push_back(makeField("port", "Verification port", "integer", true, json::Value::Int(443)));
  }

  // Shared by the save and script steps, so the hook is told exactly the folder and name the files
  // were saved under.
  json::Object base;
  base.Set("directory", variableRef("directory"));
  base.Set("name", variableRef("name"));
  base.Set("format", json::Value::String("pem"));
  base.Set("unencrypted_key", json::Value::Bool(true));
  json::Object script;
  script.Set("script", json::Value::String(hook));
  for (const json::Member& m : base.members()) script.Set(m.key, m.value);

  std::vector<config::WorkflowStep> steps{
      issueStep(),
      makeStep("save", "Save PEM files", "certificate.export", base, Policy(1, 2)),
      makeStep("script-1", "Run script " + hook, "hook.run", std::move(script), {}, 600),
  };
  if (verified) {
    json::Object endpoint;
    endpoint.Set("host", variableRef("host"));
    endpoint.Set("port", variableRef("port"));
    // Waiting for the port first gives a service that is reloading time to accept connections, up
    // to 15 seconds of delays, before its certificate is read.
    steps.push_back(makeStep("wait", "Wait for the service port", "tcp.check", endpoint, Policy(5, 3)));
    steps.push_back(makeStep("after", "Read the certificate the service presents",
                             "certificate.inspect_endpoint", endpoint, Policy(3, 3)));
    steps.push_back(makeStep("confirm", "Confirm the new certificate is served",
                             "certificate.compare", confirmationInputs()));
  }

  Template t = makeTemplate(LinuxServiceTemplateID(kind), defaults.Label + " (starter hook)",
                            {"linux"}, std::move(fields), {}, std::move(steps));
  t.version = "1.0.0";
  // The version is held twice and both copies must match. The dereference relies on makeTemplate
  // having filled in template_ref.
  t.workflow.template_ref->version = "1.0.0";
  t.minimum_agent_version = "1.5.0";
  t.category = "linux-services";
  t.description = Description(kind, hook, defaults, verified);
  return t;
}

// Keeps the order of ServiceStarterKinds, which the tests compare row by row.
std::vector<Template> linuxServiceTemplates() {
  std::vector<Template> out;
  for (const std::string& kind : hooks::ServiceStarterKinds()) {
    out.push_back(linuxServiceTemplate(kind));
  }
  return out;
}

}  // namespace corvane::workflow
