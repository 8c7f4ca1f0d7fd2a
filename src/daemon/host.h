// The service host's fixed facts and its start-up steps that do not need the agent: the default
// data directory, the one-time take-over of the legacy service's data, the check of the service
// manager's recovery settings and the resolvers of preliminary ACME lookups.
//
// Everything here runs on the service's start-up task; nothing keeps state between calls.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "platform/adapter_dns.h"
#include "platform/service_registry.h"

namespace corvane::daemon {

// The service's name.
inline constexpr std::string_view kServiceName = "CorvaneAgent";
// The data directory's name inside the machine's application data folder.
inline constexpr std::string_view kDataDirectoryName = "CorvaneAgent";
// Start-pending reports: how long the manager waits for the next, and how often they come.
inline constexpr base::Duration kStartWaitHint{30'000'000'000};
inline constexpr base::Duration kStartReportInterval{2'000'000'000};
// What the service manager must do when the service fails: restart it after a minute.
inline constexpr std::string_view kRecoveryRestart = "on-failure";
inline constexpr base::Duration kRecoveryDelay{60'000'000'000};
// The exit code of a service that stopped after a failure.
inline constexpr int kFailureExitCode = 1;

// The default data directory: "CorvaneAgent" in `program_data` (by default the host's
// application data folder). "Windows ProgramData location is invalid" when that folder,
// cleaned, is "." or not absolute.
base::Result<std::string> DefaultData(std::string_view program_data);
base::Result<std::string> DefaultData();

// Takes over the legacy service's data once, only for the default data directory (`program_data`
// decides which that is): see safeio::MigrateLegacyDataDirectory, which asks `services` whether
// the legacy service still runs. Any other data path, or an unknown default, is left alone.
base::Status migrateLegacyState(std::string_view data_path,
                                const platform::ServiceRegistry& services,
                                std::string_view program_data);

// Checks that the service manager restarts the service "CorvaneAgent" after a failure, one
// minute later (on Linux, the unit's Restart= and RestartSec=); the mismatch, or the failure
// to ask, as the error. The unit file sets these; systemd cannot lengthen the delay on later
// failures, so one delay stands for all.
base::Status configureRecovery(const platform::ServiceRegistry& services);

// The recursive resolvers for preliminary ACME lookups: the DNS-01 provider's public resolvers in
// their order, then the machine's resolvers read from `resolver_config`. When the machine's
// cannot be read, logs "Device DNS configuration unavailable for preliminary ACME lookups" at
// debug level and answers the public resolvers alone.
std::vector<std::string> Resolvers(
    const base::log::Logger& log, std::string_view resolver_config = platform::kResolverConfigPath);

}  // namespace corvane::daemon
