// The AD CS template scan: the certificates of the machine's personal store issued from the
// templates the platform watches, reported as platform-driven observations.
#include <string>
#include <utility>
#include <vector>

#include "agent/connection/credential_custody.h"
#include "agent/core/agent.h"
#include "agent/scans/scan.h"
#include "base/strings.h"
#include "cloud/monitoring.h"

namespace corvane::agent {

std::vector<std::string> activeAdcsTemplateNames(
    const std::vector<cloud::AdcsTemplate>& templates) {
  std::vector<std::string> names;
  for (const cloud::AdcsTemplate& entry : templates) {
    if (entry.IsPaused || base::TrimSpace(entry.TemplateName).empty()) continue;
    names.push_back(entry.TemplateName);
  }
  return names;
}

discovery::StoreRows Agent::scanAdcsTemplates(const base::Context& ctx, std::string_view host,
                                              const config::Config& config) {
  if (config.api_base.empty() || !Secrets) return {};
  // The key stays in this buffer, wiped when the step ends on every way out.
  base::Result<base::SecretBuffer> key = Secrets->Get(cloudCredentialRef(config.api_base));
  if (!key) return {};
  base::Result<std::vector<cloud::AdcsTemplate>> templates =
      cloud::AdcsTemplates(Cloud, ctx, config.api_base, *key);
  if (!templates) return {.rows = {}, .error = base::Fail(templates.error())};
  const std::vector<std::string> names = activeAdcsTemplateNames(*templates);
  if (names.empty()) return {};

  discovery::ProbeOptions options = scans.probeOptions;
  options.clock = clock;
  discovery::StoreRows found =
      discovery::StoreTemplateMatches(ctx, "LocalMachine", "My", names, options);
  for (Observation& row : found.rows) {
    row.source = "platform";
    row.monitor_kind = "adcs-template";
    row.platform = config.api_base;
    if (row.certificate) row.monitor_id = row.certificate->AdcsTemplateName;
  }
  for (Observation& row : found.rows) {
    const std::string notes = row.notes;
    queueLocalObservation(row, host, "", 0, notes);
    logObservation(row);
  }
  return found;
}

}  // namespace corvane::agent
