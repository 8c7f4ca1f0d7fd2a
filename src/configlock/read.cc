#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "configlock/configlock.h"
#include "platform/access_list.h"
#include "platform/directory.h"
#include "platform/file.h"
#include "platform/host_path.h"
#include "platform/identity.h"

namespace corvane::configlock {
namespace {

constexpr std::string_view kCannotInspect =
    "the configuration lock file cannot be inspected; it is treated as locked";
constexpr std::string_view kNotRegular =
    "the configuration lock is not a regular file; it is treated as locked";
constexpr std::string_view kTooLarge =
    "the configuration lock file is too large; it is treated as locked";
constexpr std::string_view kCannotRead =
    "the configuration lock file cannot be read; it is treated as locked";
constexpr std::string_view kTreatedAsOn = "; the lock is treated as on";

State Locked(std::string_view error) {
  State state;
  state.locked = true;
  state.error = std::string(error);
  return state;
}

// Only an administrator may set the lock, so a file that another account owns or may rewrite
// says nothing about who set it or why; it still keeps the lock on.
bool TrustedLockFile(platform::File& file) {
  auto current = platform::currentSID();
  if (!current) return false;
  auto facts = file.Stat();
  if (!facts || !platform::trustedPrincipal(facts->owner, *current)) return false;
  auto list = platform::ReadAccessList(file);
  return list && !platform::UntrustedWriter(*list, *current);
}

}  // namespace

State Read(std::string_view path) {
  const std::string clean = platform::CleanPath(path);
  // The directory is pinned so that the entry checked below is the entry opened.
  auto dir = platform::pinDirectories(platform::PathDirName(clean));
  if (!dir) {
    // No data directory means no lock file.
    if (dir.error().Is(platform::kErrNotExist)) return State{};
    return Locked(kCannotInspect);
  }
  const std::string_view name = platform::PathBaseName(clean);
  auto facts = platform::LookupAt(*dir, name);
  if (!facts) {
    if (facts.error().Is(platform::kErrNotExist)) return State{};
    return Locked(kCannotInspect);
  }
  if (facts->kind != platform::FileKind::kRegular) return Locked(kNotRegular);
  if (facts->size < 0 || static_cast<uint64_t>(facts->size) > kMaxFileBytes) {
    return Locked(kTooLarge);
  }

  // The open refuses a link or anything but a regular file that replaced the entry meanwhile.
  auto file = platform::OpenFileAt(*dir, name, platform::OpenOptions{.read = true});
  if (!file) return Locked(kCannotRead);
  if (!TrustedLockFile(*file)) return Locked(kCannotInspect);
  // One byte more than allowed tells a file that grew since it was looked up.
  auto data = file->ReadUpTo(static_cast<int64_t>(kMaxFileBytes) + 1);
  if (!data) return Locked(kCannotRead);
  if (data->size() > kMaxFileBytes) return Locked(kTooLarge);

  auto lock = Parse(*data);
  if (!lock) return Locked(lock.error().message() + std::string(kTreatedAsOn));
  State state;
  state.locked = true;
  state.since = lock->locked_at;
  state.by = std::move(lock->locked_by);
  state.reason = std::move(lock->reason);
  return state;
}

}  // namespace corvane::configlock
