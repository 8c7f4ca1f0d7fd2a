/*
 * Supplies the defaults of two seam operations, each by calling another virtual of its class, and
 * finds the organization account that a proposal names but the configuration lacks.
 */
#include "agent/core/seams.h"

namespace corvane::agent {

base::Status Workflows::ValidateForSave(const config::Workflow& workflow) {
  return Validate(workflow);
}

base::Result<std::shared_ptr<const acmeengine::State>> Issuance::LoadShared(
    std::string_view certificate_id) {
  base::Result<acmeengine::State> loaded = LoadFull(certificate_id);
  if (!loaded) return base::Fail(std::move(loaded.error()));
  // Moving the state avoids copying it into the shared object.
  return std::make_shared<const acmeengine::State>(std::move(*loaded));
}

std::string missingPlatformAccount(const assignments::Assignment& proposal,
                                   const config::Config& config) {
  const std::string& id = proposal.issuer.account_id;
  // For "acme", "org-7" goes on to the search, while "acct-7" gives empty whether configured or
  // not.
  if (proposal.issuer.kind != "acme" || !id.starts_with("org-")) return {};
  for (const config::Account& account : config.accounts) {
    if (account.id == id) return {};
  }
  return id;
}

}  // namespace corvane::agent
