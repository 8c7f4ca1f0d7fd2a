/*
 * Resolves the system directory, and the PowerShell path below it, from a process-wide override
 * when one is set and from the build settings otherwise.
 */
#include "platform/system_directory.h"

#include <mutex>

#include "base/build_settings.h"
#include "platform/host_path.h"

namespace corvane::platform {
namespace {

std::mutex& OverrideMu() {
  static std::mutex mu;
  return mu;
}
std::string& Override() {  // guarded by OverrideMu()
  static std::string path;
  return path;
}

}  // namespace

base::Result<std::string> SystemDirectory() {
  std::lock_guard lock(OverrideMu());
  // The override is copied into the result while the lock is held, so a caller never shares its
  // storage with a later change.
  if (!Override().empty()) return Override();
  return std::string(build::kSystemDirectory);
}

void SetSystemDirectoryForTesting(std::string_view path) {
  std::lock_guard lock(OverrideMu());
  Override() = std::string(path);
}

base::Result<std::string> WindowsPowerShellPath() {
  auto dir = SystemDirectory();
  if (!dir) return base::Fail(dir.error());
  return JoinPath(JoinPath(*dir, "WindowsPowerShell/v1.0"), ExecutableFileName("powershell.exe"));
}

}  // namespace corvane::platform
