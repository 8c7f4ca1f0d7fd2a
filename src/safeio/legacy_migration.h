// Taking over the data of the agent's previous generation, which kept it in the sibling directory
// "CorvaneAgentV2" of the data directory. The legacy tree is copied once, whole, into the place of
// the current data directory: access lists copied with it, links and untrusted owners refused,
// count and size bounded, and the paths inside "config.json" moved to the new directory. The copy
// is built under a temporary name and renamed into place only when complete, so the data
// directory is either absent or complete; the legacy directory is never changed.
//
// Runs in the service process at start, before the data directory is opened; one call at a time.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/json/value.h"
#include "platform/service_registry.h"

namespace corvane::safeio {

// The previous generation's data directory name (a sibling of the data directory) and service.
inline constexpr std::string_view kLegacyDataDirectoryName = "CorvaneAgentV2";
inline constexpr std::string_view kLegacyServiceName = "CorvaneAgentV2";

// Limits of one migration, both inclusive: files and directories together, and the bytes of all
// regular files; and the size of the migrated "config.json".
inline constexpr int64_t kMigrationMaxEntries = 50000;
inline constexpr int64_t kMigrationMaxBytes = int64_t{8} << 30;
inline constexpr int64_t kMigrationMaxConfig = int64_t{1} << 20;

// The entry limit of one migration; tests lower it to show the limit without copying a tree of
// fifty thousand entries.
struct MigrationLimits {
  int64_t entries = kMigrationMaxEntries;
};

// The start-up step of the service for the default data directory `data_dir` (the caller does
// not call it for a directory given with --data): when the legacy sibling exists and `data_dir`
// holds no "config.json", requires the legacy service to be stopped or absent ("stop the
// CorvaneAgentV2 service before migrating its data"), then runs MigrateWindowsState. Success
// without work otherwise. An error must stop the service start.
base::Status MigrateLegacyDataDirectory(std::string_view data_dir,
                                        const platform::ServiceRegistry& services);

// Copies the legacy directory `source` to `destination`; success without work when the source
// does not exist or the destination already holds a regular "config.json". The two must be
// distinct absolute paths in the same parent directory. The copy is built in the sibling
// "<destination>-migrating-<32 hex>"; after a failure that staging directory stays for review,
// no destination exists, and the next attempt builds under a new name.
base::Status MigrateWindowsState(std::string_view source, std::string_view destination,
                                 const MigrationLimits& limits = {});

// Rewrites in place every string of `value` (through objects and arrays; keys are never changed)
// that names `source` or a path below it (`source` followed by a separator) to the same path
// below `destination`. Paths compare as the host compares them.
void rewriteMigrationPaths(base::json::Value& value, std::string_view source,
                           std::string_view destination);

}  // namespace corvane::safeio
