/*
 * Builds short destination texts from plans, deployment results and stored workflow runs.
 * deliveryDestinations picks the source: a certificate with a workflow id is answered from its
 * copied run through workflowDestinations, any other through planDestinations for each matching
 * plan, without a result. An empty list is a normal answer, for instance before a workflow's first
 * run.
 */
#include "agent/delivery/delivery_destinations.h"

#include <mutex>

#include "agent/core/agent.h"
#include "agent/delivery/workflow_texts.h"
#include "base/strings.h"
#include "config/accessors.h"
#include "platform/host_path.h"

namespace corvane::agent {

namespace {

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out;
}

}  // namespace

// The result has one file list for the whole plan, so it is shown only where one output, or the
// reported directory, can own it. One PEM output in /certs gives "/certs (a.pem, a.key)"; with a
// PFX output beside it the text becomes "PEM files in /certs".
std::vector<std::string> planDestinations(const config::Deployment& plan,
                                          const deploy::Result* result) {
  // Stands in for a null result with an empty directory and no files, so the code below needs no
  // null checks.
  static const deploy::Result kNothing;
  const deploy::Result& r = result != nullptr ? *result : kNothing;
  const std::string files = r.Files.empty() ? "" : " (" + Joined(r.Files) + ")";
  std::vector<std::string> out;
  // Without outputs the reported directory is the one place known; files without a directory give
  // no text.
  if (plan.outputs.empty()) {
    if (!r.Directory.empty()) out.push_back(r.Directory + files);
    return out;
  }
  const bool single = plan.outputs.size() == 1;
  for (const config::Output& output : plan.outputs) {
    if (output.kind == "jks") {
      // The host's join-and-clean; the system names a Windows path here.
      out.push_back("Java keystore " + platform::JoinPath(output.directory, output.name + ".jks"));
    } else if (output.kind == "windows") {
      out.push_back("Windows certificate store LocalMachine\\" + output.store_name);
    } else if (output.kind == "centralssl") {
      out.push_back("Central Certificate Store " + output.directory + (single ? files : ""));
    } else if (single) {
      out.push_back(output.directory + files);
    } else {
      out.push_back(base::ToUpperASCII(output.kind) + " files in " + output.directory);
    }
  }
  return out;
}

std::vector<std::string> workflowDestinations(const workflow::Result& run) {
  std::vector<std::string> out;
  for (const workflow::StepResult& step : run.steps) {
    if (step.status != workflow::kStatusSucceeded) continue;
    const workflow::Map outputs = workflow::FromJSON(step.outputs);
    if (step.action == "certificate.export") {
      const std::string path = outputText(outputs, "path");
      // A file list alone names no place, so the step is dropped even if it lists files.
      if (path.empty()) continue;
      const std::vector<std::string> files = outputTextItems(outputs, "files");
      out.push_back(files.empty() ? path : path + " (" + Joined(files) + ")");
    } else if (step.action == "keystore.jks.write") {
      if (std::string path = outputText(outputs, "path"); !path.empty()) {
        out.push_back("Java keystore " + path);
      }
    } else if (step.action == "iis.bind_certificate") {
      if (std::string binding = iisBindingText(outputs); !binding.empty()) {
        out.push_back(std::move(binding));
      }
    } else if (step.action == "windows_cert_store.install") {
      if (std::string store = outputText(outputs, "store"); !store.empty()) {
        out.push_back("Windows certificate store LocalMachine\\" + store);
      }
    }
  }
  return out;
}

std::vector<std::string> deliveryDestinations(Agent& agent, const config::Config& configuration,
                                              const config::Certificate& certificate) {
  if (!certificate.workflow_id.empty()) {
    std::optional<workflow::Result> run;
    {
      // The run is copied because the iterator must not be used once the lock is released; the
      // JSON is then parsed without holding up other users of the state.
      std::lock_guard lock(agent.mu);
      auto it = agent.stateLocked().workflow_runs.find(certificate.id);
      if (it != agent.stateLocked().workflow_runs.end()) run = it->second;
    }
    // The run is looked up by certificate id, so it may come from a workflow the certificate has
    // since left.
    if (!run || (!run->workflow_id.empty() && run->workflow_id != certificate.workflow_id)) {
      return {};
    }
    return workflowDestinations(*run);
  }
  std::vector<std::string> out;
  // The certificate's ids form the outer loop, so the texts follow its order and not the
  // configuration's. An id without a plan is skipped silently.
  for (const std::string& id : config::PlanIDs(certificate)) {
    for (const config::Deployment& plan : configuration.deployments) {
      if (plan.id != id) continue;
      for (std::string& text : planDestinations(plan, nullptr)) out.push_back(std::move(text));
    }
  }
  return out;
}

}  // namespace corvane::agent
