/*
 * Carries an issued certificate generation to where the configuration wants it, either through the
 * certificate's workflow or through its installation plans. Both ensureDeploymentSecrets and
 * deploy look at the workflow first and ignore the plans' installation when one is named. The two
 * share the names under which passwords are stored: what the first creates as
 * "workflow:<id>:<name>" or under config::OutputSecretRef, the second reads back when it installs,
 * so the passwords have to exist before deploy runs. Plans are tried one after another and their
 * failures collected, while a workflow is a single run whose result is saved before it is judged.
 * Errors go back to the caller; progress goes out as activity events.
 */
#include "agent/delivery/deployment_run.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>

#include "agent/core/agent.h"
#include "agent/delivery/delivery_destinations.h"
#include "agent/delivery/failed_step.h"
#include "agent/delivery/workflow_texts.h"
#include "base/base64.h"
#include "base/strings.h"
#include "config/deployment.h"
#include "config/secret_refs.h"
#include "platform/random.h"
#include "safeio/store.h"

namespace corvane::agent {
namespace {

// One MiB, the limit given to the read of the chain file in deploy.
constexpr int64_t kMaxChainBytes = 1048576;

// A fresh password: 32 random bytes as base64url without padding (43 characters).
base::Result<base::SecretBuffer> generatePassword() {
  base::SecretBuffer random(32);
  if (base::Status ok = platform::RandomBytes(random.span()); !ok) return base::Fail(ok.error());
  return base::EncodeBase64Secret(random.span(), base::Base64Alphabet::kURL,
                                  base::Base64Padding::kUnpadded);
}

// Generates and stores a password under `reference`; the errors are `what`'s fixed texts.
base::Status createPassword(Agent& agent, std::string_view reference, std::string_view what) {
  auto password = generatePassword();
  if (!password)
    return base::Fail(fmt::format("protected {} password could not be generated", what));
  // The store's own error is dropped here, so the caller sees just the fixed text, such as
  // "protected output password could not be stored".
  if (!agent.Secrets->Put(reference, *password)) {
    return base::Fail(fmt::format("protected {} password could not be stored", what));
  }
  return base::Ok();
}

// The result points into `config` and is valid only as long as that object is unchanged. Null
// means no workflow has the certificate's workflow_id; both callers turn that into an error.
const config::Workflow* workflowOf(const config::Config& config,
                                   const config::Certificate& certificate) {
  for (const config::Workflow& w : config.workflows) {
    if (w.id == certificate.workflow_id) return &w;
  }
  return nullptr;
}

// The event text for one installation step, written before the step is attempted. A kind without a
// text of its own gets the general sentence at the end, so a new kind still yields an event. For
// plan "a" and kind "nginx" the result is "Plan a: preparing nginx configuration validation and
// reload".
std::string plannedText(const config::Deployment& target, const config::Installation& step) {
  const std::string plan = "Plan " + target.id + ": ";
  if (step.kind == "iis") return plan + "preparing IIS HTTPS binding update";
  if (step.kind == "nginx" || step.kind == "apache") {
    return plan + "preparing " + step.kind + " configuration validation and reload";
  }
  if (step.kind == "windows-service") {
    return plan + "Windows service " + step.service + " will restart after certificate storage";
  }
  return plan + "preparing configured installation step";
}

// Chooses the deployment call by the prefix of the key reference. A "jks:" generation goes to
// ApplyJKS with a keystore password and without `key`, which deploy leaves empty in that case;
// every other generation goes to Apply with the chain and the private key.
base::Result<DeploymentResult> applyTarget(Agent& agent, const base::Context& ctx,
                                           const config::Deployment& target,
                                           const acmeengine::State& state, std::string_view chain,
                                           std::string_view key,
                                           const config::Certificate& certificate) {
  if (state.KeyRef.starts_with("jks:")) {
    // The password is looked up under the first output's ID, so this check has to come before
    // outputs[0] is touched.
    if (target.outputs.empty()) {
      return base::Fail("Java keystore password is not configured");
    }
    auto password = agent.Secrets->Get(config::OutputSecretRef(target.id, target.outputs[0].id));
    // A password that cannot be read and one that is empty end in the same error; none is created
    // at this point.
    if (!password || password->empty()) {
      return base::Fail("Java keystore password is not configured");
    }
    return agent.neighbours.deployment->ApplyJKS(ctx, target, state.Generation, chain, *password);
  }
  return agent.neighbours.deployment->Apply(ctx, target, state.Generation, chain, key,
                                            certificate.domains, *agent.Secrets);
}

}  // namespace

// The pointers refer to elements of config.deployments, so `config` must outlive them unchanged.
// Each name adds at most one plan, the first with that ID, which lets deploy detect missing plans
// by comparing counts. A name listed twice gives its plan twice.
std::vector<const config::Deployment*> deliveryTargets(const config::Config& config,
                                                       const config::Certificate& certificate) {
  std::vector<std::string> ids = certificate.deployment_ids;
  // The single deployment_id counts only when the list is empty; with both set it is ignored.
  if (ids.empty() && !certificate.deployment_id.empty()) ids.push_back(certificate.deployment_id);
  std::vector<const config::Deployment*> out;
  for (const std::string& id : ids) {
    for (const config::Deployment& d : config.deployments) {
      if (d.id == id) {
        out.push_back(&d);
        break;
      }
    }
  }
  return out;
}

// Works through the secrets one at a time and returns at the first failure. Passwords stored
// before that remain, and the next call finds them and carries on from there. A certificate with a
// workflow returns before its plans are looked at.
base::Status ensureDeploymentSecrets(Agent& agent, const config::Config& config,
                                     const config::Certificate& certificate) {
  if (!certificate.workflow_id.empty()) {
    const config::Workflow* workflow = workflowOf(config, certificate);
    if (workflow == nullptr) return base::Fail("modular workflow unavailable");
    for (const std::string& name : workflow->secret_refs) {
      const std::string reference = "workflow:" + workflow->id + ":" + name;
      // Only a secret with "password" in its name, in any letter case, may be generated.
      // "PfxPassword" is created when missing, whereas a missing "api_token" fails with "workflow
      // secret api_token is not configured", because a random value could not stand in for it.
      const bool password = base::ToLowerASCII(name).find("password") != std::string::npos;
      auto existing = agent.Secrets->Get(reference);
      // A secret that has a value is kept whatever its name, so a password stays the same from one
      // delivery to the next.
      if (existing && !existing->empty()) continue;
      // A secret that is there but cannot be read is the administrator's: it is never replaced.
      if (!existing && !existing.error().Is(safeio::kErrNotExist) && password) {
        return base::Fail("protected workflow password could not be read");
      }
      if (!password) return base::Fail(fmt::format("workflow secret {} is not configured", name));
      if (base::Status ok = createPassword(agent, reference, "workflow"); !ok) return ok;
    }
    return base::Ok();
  }
  for (const config::Deployment* target : deliveryTargets(config, certificate)) {
    std::vector<std::string> ids;
    // A plan without outputs still gets one password, stored under the fixed ID "legacy".
    if (target->outputs.empty()) ids.push_back("legacy");
    for (const config::Output& output : target->outputs) {
      if (config::OutputRequiresPassword(output.kind)) ids.push_back(output.id);
    }
    for (const std::string& id : ids) {
      const std::string reference = config::OutputSecretRef(target->id, id);
      auto existing = agent.Secrets->Get(reference);
      if (existing && !existing->empty()) continue;
      // Only a missing or empty password may be created. Any other read error stops here, since
      // writing a new password could replace one that is already in use.
      if (!existing && !existing.error().Is(safeio::kErrNotExist)) {
        return base::Fail("protected output password could not be read");
      }
      if (base::Status ok = createPassword(agent, reference, "output"); !ok) return ok;
    }
  }
  return base::Ok();
}

std::pair<std::string, base::Status> deploy(Agent& agent, const base::Context& ctx,
                                            const config::Config& config,
                                            const config::Certificate& certificate,
                                            const acmeengine::State& state,
                                            base::Duration deadline) {
  // With nothing to install, the phase is "issued" and neither the chain nor the key is read.
  if (certificate.deployment_id.empty() && certificate.deployment_ids.empty() &&
      certificate.workflow_id.empty()) {
    return {"issued", base::Ok()};
  }
  const std::vector<const config::Deployment*> targets = deliveryTargets(config, certificate);
  // The number of plans the certificate asks for. With deployment_ids "a" and "b" and only "a"
  // configured, one target is found for two names and the delivery fails before anything is
  // installed. The check also applies to a certificate that has a workflow.
  const size_t named = certificate.deployment_ids.empty()
                           ? (certificate.deployment_id.empty() ? 0 : 1)
                           : certificate.deployment_ids.size();
  if (targets.size() < named) return {"", base::Fail("deployment target unavailable")};

  auto chain = agent.Files->Read(state.CertificateFile, kMaxChainBytes);
  if (!chain) return {"", base::Fail(chain.error())};
  base::SecretBuffer key;
  // A "jks:" generation has no separate key to fetch, so `key` stays empty.
  if (!state.KeyRef.starts_with("jks:")) {
    auto read = agent.Secrets->Get(state.KeyRef);
    if (!read) return {"", base::Fail("certificate private key unavailable")};
    key = std::move(*read);
  }
  // The deadline starts here once and is shared by all plans: of 600 seconds, a first plan that
  // takes 400 leaves 200 for the rest.
  auto [limited, cancel] = base::WithTimeout(ctx, deadline);

  if (!certificate.workflow_id.empty()) {
    const config::Workflow* workflow = workflowOf(config, certificate);
    if (workflow == nullptr) return {"", base::Fail("modular workflow unavailable")};
    auto artifact = std::make_shared<workflow::Artifact>();
    artifact->chain = base::SecretBuffer(std::string_view(*chain));
    artifact->private_key = key.Clone();
    artifact->domains = certificate.domains;
    // Without issued facts these fields keep their defaults; the workflow still runs.
    if (state.Facts) {
      artifact->thumbprint = state.Facts->Thumbprint;
      artifact->subject = state.Facts->Subject;
      artifact->issuer = state.Facts->Issuer;
      artifact->serial = state.Facts->SerialNumber;
      artifact->not_before = state.Facts->NotBefore;
      artifact->not_after = state.Facts->NotAfter;
    }
    artifact->previous_thumbprint = state.PreviousThumbprint;
    artifact->generation = state.Generation;
    artifact->renewal_id = certificate.id;
    WorkflowRunOptions options;
    options.variables = workflow::Map{{"renewal_id", workflow::Value::Text(certificate.id)}};
    options.artifact = artifact;
    // The lambda below holds its own copy of the ID, but `agent` by reference. The name it builds
    // must match the one in ensureDeploymentSecrets, or the run will not find the passwords
    // created there.
    const std::string workflow_id = workflow->id;
    options.secrets = [&agent, workflow_id](std::string_view name) {
      return agent.Secrets->Get("workflow:" + workflow_id + ":" + std::string(name));
    };
    options.log = workflowRunLog(agent, workflow_id, certificate.id);
    options.remote = agent.neighbours.provisioning->remoteRun(agent, config, *workflow);
    auto run = agent.neighbours.workflows->Run(limited, *workflow, options);
    if (!run) return {"", base::Fail(run.error())};
    // The copy is saved without its failure pointer, while `run` keeps it for makeStepFailureError
    // below. Saving comes before the status check so that an unsuccessful run is recorded too. If
    // the save fails, the delivery fails even though the workflow may have succeeded.
    workflow::Result stored = *run;
    stored.failure = nullptr;
    // The certificate's last run, where the reports, the destinations and the store purge look.
    if (base::Status ok = agent.persistWorkflowRun(certificate.id, std::move(stored)); !ok) {
      return {"", ok};
    }
    // A run can return a result and still not have succeeded. The step's failure travels with the
    // error, and a fixed text is used when the run gave none.
    if (run->status != workflow::kStatusSucceeded) {
      base::Error failed(run->error.empty() ? "workflow did not complete successfully"
                                            : run->error);
      return {"", base::Fail(makeStepFailureError(std::move(failed), run->failure))};
    }
    const std::vector<std::string> where = workflowDestinations(*run);
    agent.eventForJob("workflow-succeeded", certificate.id, "",
                      where.empty() ? std::string("Workflow deployment completed")
                                    : fmt::format("Workflow deployment completed; certificate "
                                                  "delivered to {}",
                                                  fmt::join(where, "; ")));
    return {"installed", base::Ok()};
  }

  // Replaced by each plan that succeeds. Without a workflow at least one plan is present here, so
  // the initial value is never what a successful delivery returns.
  std::string phase = "issued";
  std::vector<base::Error> failures;
  for (const config::Deployment* target : targets) {
    agent.eventForJob("deployment-target-started", certificate.id, "",
                      "Plan " + target->id + ": storing certificate and preparing installation");
    for (const config::Installation& step : target->installations) {
      agent.eventForJob("deployment-installation-planned", certificate.id, "",
                        plannedText(*target, step));
    }
    auto result = applyTarget(agent, limited, *target, state, *chain, key.view(), certificate);
    // A failed plan does not stop the ones after it. Its error is wrapped with the plan's ID,
    // which tells the failures apart when several are reported.
    if (!result) {
      failures.push_back(base::Wrapf(result.error(), "plan {}", target->id));
      continue;
    }
    // The last success wins: "installed" followed by "stored" returns "stored". The phase also
    // names the event below, as in "deployment-stored".
    phase = result->phase;
    deploy::Result written;
    written.Directory = result->directory;
    written.Files = result->files;
    const std::vector<std::string> where = planDestinations(*target, &written);
    agent.eventForJob("deployment-" + phase, certificate.id, "",
                      "Plan " + target->id + ": certificate " + phase +
                          (where.empty() ? " at configured destinations"
                                         : fmt::format(" at {}", fmt::join(where, "; "))));
    // Reached only when the whole plan was applied, so a failed plan leaves no restart event.
    for (const config::Installation& step : target->installations) {
      if (step.kind != "windows-service") continue;
      agent.eventForJob("deployment-service-restarted", certificate.id, "",
                        "Plan " + target->id + ": Windows service " + step.service + " restarted");
    }
  }
  // One line per failed plan; a single failure keeps its cause recognisable.
  if (failures.size() == 1) return {"", base::Fail(failures.front())};
  // Separate errors cannot be returned as one cause, so only their messages survive, joined by
  // line breaks in plan order. A single failure among several plans is enough to return an empty
  // phase, although the other plans stay applied.
  if (!failures.empty()) {
    std::vector<std::string> lines;
    for (const base::Error& e : failures) lines.push_back(e.message());
    return {"", base::Fail(fmt::format("{}", fmt::join(lines, "\n")))};
  }
  return {phase, base::Ok()};
}

}  // namespace corvane::agent
