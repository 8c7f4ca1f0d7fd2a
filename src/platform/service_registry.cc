#include "platform/service_registry.h"

#include "base/strings.h"
#include "platform/directory.h"
#include "platform/file.h"

namespace corvane::platform {
namespace {

// A state file holds one short word; anything longer is not a state file.
constexpr int64_t kMaxStateFile = 64;

}  // namespace

base::Result<ServiceState> FileServiceRegistry::QueryState(std::string_view name) const {
  if (!BareName(name)) return base::Fail(base::Errorf("service {}: invalid service name", name));
  auto dir = pinDirectories(directory_);
  if (!dir) return base::Fail(base::Wrapf(dir.error(), "service {}", name));
  auto file = OpenFileAt(*dir, name, {.read = true});
  if (!file) {
    if (file.error().Is(kErrNotExist)) return ServiceState::kAbsent;
    return base::Fail(base::Wrapf(file.error(), "service {}", name));
  }
  auto data = file->ReadUpTo(kMaxStateFile + 1);
  if (!data) return base::Fail(base::Wrapf(data.error(), "service {}", name));
  const std::string_view state = base::TrimSpace(*data);
  if (state == "stopped") return ServiceState::kStopped;
  if (state == "running") return ServiceState::kActive;
  return base::Fail(base::Errorf("service {}: unknown state", name));
}

}  // namespace corvane::platform
