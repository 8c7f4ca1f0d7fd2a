/*
 * Small stateless helpers for the service's start: they derive the default data directory, decide
 * whether legacy data is to be migrated, compare the recovery settings with the wanted ones and
 * build the resolver list.
 */
#include "daemon/host.h"

#include "base/format.h"
#include "dns01/lookup.h"
#include "platform/host_path.h"
#include "platform/known_folders.h"
#include "safeio/legacy_migration.h"

namespace corvane::daemon {

base::Result<std::string> DefaultData(std::string_view program_data) {
  const std::string root = platform::CleanPath(program_data);
  if (root == "." || !platform::IsAbsolutePath(root)) {
    return base::Fail("Windows ProgramData location is invalid");
  }
  return platform::JoinPath(root, kDataDirectoryName);
}

base::Result<std::string> DefaultData() { return DefaultData(platform::ProgramDataRoot()); }

base::Status migrateLegacyState(std::string_view data_path,
                                const platform::ServiceRegistry& services,
                                std::string_view program_data) {
  auto default_data = DefaultData(program_data);
  // An unusable program_data is no error here: without a default directory, data_path cannot be
  // it, so the start goes on.
  if (!default_data) return base::Ok();
  // The default was built from a cleaned root; cleaning data_path too lets another spelling of the
  // same directory match.
  if (platform::PathKey(platform::CleanPath(data_path)) != platform::PathKey(*default_data)) {
    return base::Ok();
  }
  return safeio::MigrateLegacyDataDirectory(*default_data, services);
}

// Only reads and compares, changing no setting. Execute logs the error and continues the start.
base::Status configureRecovery(const platform::ServiceRegistry& services) {
  auto facts = services.QueryService(kServiceName);
  if (!facts) return base::Fail(facts.error());
  if (facts->restart != kRecoveryRestart || facts->restart_delay != kRecoveryDelay) {
    return base::Fail(base::Errorf("service {} restarts {} after {}; want {} after {}",
                                   kServiceName, facts->restart.empty() ? "never" : facts->restart,
                                   facts->restart_delay.String(), kRecoveryRestart,
                                   kRecoveryDelay.String()));
  }
  return base::Ok();
}

std::vector<std::string> Resolvers(const base::log::Logger& log, std::string_view resolver_config) {
  std::vector<std::string> servers = dns01::PublicResolvers();
  auto device = dns01::deviceResolversFrom(resolver_config);
  if (!device) {
    log.Debug("Device DNS configuration unavailable for preliminary ACME lookups",
              {{"error", device.error()}});
    return servers;
  }
  // Appended after the public servers without removing duplicates, so a server in both lists
  // appears twice.
  servers.insert(servers.end(), device->begin(), device->end());
  return servers;
}

}  // namespace corvane::daemon
