// The Windows-only kinds that install the run's issued certificate on this machine through the
// deployment pipeline: "windows_cert_store.install" (a machine store, with private-key readers)
// and "iis.bind_certificate" (a store plus one IIS HTTPS binding). Each step becomes a small plan
// {id "workflow"; output "store"; for IIS one installation}; the pipeline and the deployment
// worker do the store import, key access and binding work. Stateless: one kind serves every run.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "deploy/result.h"
#include "workflow/action.h"

namespace corvane::workflow {

std::shared_ptr<const Action> windowsStoreAction();
std::shared_ptr<const Action> iisAction();

// The definition of a built-in kind that runs only on Windows and needs an elevated service:
// version 1, with a dry run.
ActionDefinition windowsDefinition(std::string type, std::string name, std::string description,
                                   std::vector<Field> inputs, std::vector<Field> outputs,
                                   bool changes_state = true, bool supports_rollback = false);

base::Status validateStoreInstall(const Map& inputs);
base::Status validateIISBinding(const Map& inputs);

// The accounts list trimmed, blanks dropped, exact duplicates collapsed in first-seen order; each
// must be a Windows account name and at most 16 may remain.
base::Result<std::vector<std::string>> readPrincipals(const std::vector<std::string>& list);

// The store output of the install kind: store name, exportable flag and cleaned readers.
base::Result<config::Output> storeOutput(std::string_view storeName, const Map& inputs);

// The pipeline the install kind calls: deploy::Apply unless a test replaces it (only while no
// run goes on).
using ApplyFunc = std::function<std::pair<deploy::Result, base::Status>(
    const base::Context&, const config::Deployment&, std::string_view generation,
    std::string_view chain, std::string_view key, const std::vector<std::string>& domains,
    deploy::SecretReader&)>;
ApplyFunc& applyWindowsStore();

}  // namespace corvane::workflow
