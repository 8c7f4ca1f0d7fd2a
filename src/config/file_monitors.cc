#include "config/file_monitors.h"

#include <openssl/sha.h>

#include <set>
#include <span>
#include <utility>

#include "base/format.h"
#include "platform/host_path.h"

namespace corvane::config {
namespace {

// The id is derived from the path so that converting the same legacy list again (an older
// document restored, a migration repeated after a failed save) names the same monitor, and with
// it the same stored keystore password.
std::string MigratedMonitorID(std::string_view key) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(key.data()), key.size(), digest);
  return "file-" + base::Hex(std::span<const uint8_t>(digest, 16));
}

}  // namespace

std::string monitorPathKey(std::string_view path) {
  return platform::PathKey(platform::CleanPath(path));
}

void migrateFiles(Config& config) {
  if (config.files.empty()) return;
  std::set<std::string, std::less<>> keys;
  for (const FileMonitor& monitor : config.file_monitors) keys.insert(monitorPathKey(monitor.path));
  for (const std::string& file : config.files) {
    std::string path = platform::CleanPath(file);
    std::string key = platform::PathKey(path);
    if (keys.contains(key)) continue;
    FileMonitor monitor;
    monitor.id = MigratedMonitorID(key);
    monitor.path = std::move(path);
    monitor.enabled = true;
    config.file_monitors.push_back(std::move(monitor));
    keys.insert(std::move(key));
  }
  config.files.clear();
}

}  // namespace corvane::config
