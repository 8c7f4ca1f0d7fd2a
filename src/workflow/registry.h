// The registry of action kinds by type and version, and the default registry of the built-in
// kinds. A registry is filled once, right after it is made, and then only read: any number of
// validations and runs may look kinds up at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "workflow/action.h"

namespace corvane::workflow {

class Registry {
 public:
  // Stores the kind under its type and version. Refuses a definition with an empty type or name
  // or a version below 1 ("invalid workflow action definition") and a type and version already
  // present ("workflow action %s version %d already registered"); the registry is then unchanged.
  base::Status Register(std::shared_ptr<const Action> action);
  // The kind, or null when the type or that version of it is not registered.
  std::shared_ptr<const Action> Get(std::string_view type, int64_t version) const;
  // Every registered kind's definition, sorted by type (byte order), then by version.
  std::vector<ActionDefinition> Definitions() const;

 private:
  // Readers (Get, Definitions) share it; Register holds it alone. No other lock is taken under it.
  mutable std::shared_mutex mu_;
  std::map<std::string, std::map<int64_t, std::shared_ptr<const Action>>, std::less<>> actions_;
};

using ActionFactory = std::function<std::shared_ptr<const Action>()>;

// The appliance kind `remote.deploy` (remote_deploy.h): deploys the run's certificate through a
// driver of the appliance registry or a local script.
std::shared_ptr<const Action> remoteDeployAction();

// A new registry with the built-in kinds in their fixed order; `remote_deploy` builds the
// appliance kind, the last one. A failed registration is a programming error and ends the process.
std::shared_ptr<Registry> DefaultRegistry(const ActionFactory& remote_deploy = remoteDeployAction);

}  // namespace corvane::workflow
