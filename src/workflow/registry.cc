#include "workflow/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "deploy/worker_queries.h"

#include "workflow/check_actions.h"
#include "workflow/export_actions.h"
#include "workflow/file_actions.h"
#include "workflow/hook_action.h"
#include "workflow/process_action.h"
#include "workflow/service_actions.h"
#include "workflow/store_actions.h"
#include "workflow/store_cleanup_actions.h"
#include "workflow/windows_service_action.h"

namespace corvane::workflow {

base::Status Registry::Register(std::shared_ptr<const Action> action) {
  if (action == nullptr) return base::Fail("invalid workflow action definition");
  ActionDefinition def = action->Definition();
  if (def.type.empty() || def.name.empty() || def.version < 1) {
    return base::Fail("invalid workflow action definition");
  }
  std::unique_lock lock(mu_);
  auto& versions = actions_[def.type];
  if (versions.contains(def.version)) {
    return base::Fail(
        fmt::format("workflow action {} version {} already registered", def.type, def.version));
  }
  versions.emplace(def.version, std::move(action));
  return base::Ok();
}

std::shared_ptr<const Action> Registry::Get(std::string_view type, int64_t version) const {
  std::shared_lock lock(mu_);
  auto it = actions_.find(type);
  if (it == actions_.end()) return nullptr;
  auto v = it->second.find(version);
  return v == it->second.end() ? nullptr : v->second;
}

std::vector<ActionDefinition> Registry::Definitions() const {
  std::shared_lock lock(mu_);
  std::vector<ActionDefinition> out;
  // The maps are ordered by type (byte order) and version already.
  for (const auto& [type, versions] : actions_) {
    for (const auto& [version, action] : versions) out.push_back(action->Definition());
  }
  return out;
}

namespace {

// The built-in kinds in registration order. Each kind's row is fixed, whatever order the kinds
// were written in; a row without a constructor is a kind this build does not have yet.
struct KindRow {
  std::string_view type;
  std::shared_ptr<const Action> (*make)();
};

constexpr std::string_view kRemoteDeploy = "remote.deploy";

const KindRow kKinds[] = {
    {"acme.obtain_certificate", [] { return artifactAction(); }},
    {"workflow.wait", [] { return waitAction(); }},
    {"directory.exists", [] { return directoryAction("exists"); }},
    {"directory.create", [] { return directoryAction("create"); }},
    {"file.exists", [] { return fileExistsAction(); }},
    {"file.copy", [] { return fileTransferAction("copy"); }},
    {"file.move", [] { return fileTransferAction("move"); }},
    {"file.delete", [] { return fileDeleteAction(); }},
    {"file.backup", [] { return fileBackupAction(); }},
    {"process.execute", [] { return processAction(); }},
    {"tcp.check", [] { return tcpAction(); }},
    {"http.check", [] { return httpAction(); }},
    {"certificate.inspect_endpoint", [] { return inspectEndpointAction(); }},
    {"certificate.inspect_file", [] { return inspectFileAction(); }},
    {"certificate.compare", [] { return compareAction(); }},
    {"service.status", [] { return serviceAction("status"); }},
    {"service.start", [] { return serviceAction("start"); }},
    {"service.stop", [] { return serviceAction("stop"); }},
    {"service.restart", [] { return serviceAction("restart"); }},
    {"service.reload", [] { return serviceAction("reload"); }},
    {"certificate.export", [] { return exportAction("certificate.export"); }},
    {"keystore.jks.write", [] { return exportAction("keystore.jks.write"); }},
    {"windows_cert_store.install", [] { return windowsStoreAction(); }},
    {"iis.bind_certificate", [] { return iisAction(); }},
    {"windows_cert_store.verify", [] { return windowsStoreVerifyAction(); }},
    {"windows_cert_store.cleanup",
     [] { return windowsStoreCleanupAction(deploy::CleanupWindowsStore); }},
    {"hook.run", [] { return hookAction(defaultHookRunner()); }},
    {"windows_service.bind",
     [] { return windowsServiceAction(std::make_shared<winsvc::PowerShell>()); }},
    {kRemoteDeploy, nullptr},  // built by the caller's factory
};

[[noreturn]] void FatalRegistration(std::string_view type, const base::Error& err) {
  std::fprintf(stderr, "workflow: cannot register built-in action %.*s: %s\n",
               static_cast<int>(type.size()), type.data(), err.message().c_str());
  std::abort();
}

}  // namespace

std::shared_ptr<Registry> DefaultRegistry(const ActionFactory& remote_deploy) {
  auto registry = std::make_shared<Registry>();
  for (const KindRow& row : kKinds) {
    std::shared_ptr<const Action> action;
    if (row.type == kRemoteDeploy) {
      action = remote_deploy ? remote_deploy() : remoteDeployAction();
    } else if (row.make != nullptr) {
      action = row.make();
    } else {
      continue;
    }
    if (base::Status s = registry->Register(std::move(action)); !s) {
      FatalRegistration(row.type, s.error());
    }
  }
  return registry;
}

}  // namespace corvane::workflow
