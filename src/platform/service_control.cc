/*
 * Models services as small text files in one directory, each file named after its service and
 * holding a state word. Query maps that word to a ServiceControlState; Stop and Start go through
 * Apply, which records the control and rewrites the file, so a later Query sees the result.
 * StateFromActiveState stands apart: it maps another vocabulary of state words and touches no
 * file.
 */
#include "platform/service_control.h"

#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "platform/host_path.h"

namespace corvane::platform {
namespace {

constexpr size_t kMaxSmallFile = 4096;

base::Result<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::Errorf("cannot read {}", path));
  // One byte above the limit tells a file of exactly 4096 bytes, which is accepted, from a longer
  // one.
  std::string data(kMaxSmallFile + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<size_t>(in.gcount()));
  if (data.size() > kMaxSmallFile) return base::Fail(base::Errorf("{} is too large", path));
  return data;
}

bool ValidServiceName(std::string_view name) {
  // The explicit length 2 keeps the NUL in the set; without it the view would end after the slash.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace

ServiceControlState StateFromActiveState(std::string_view active_state) {
  if (active_state == "inactive" || active_state == "failed") return ServiceControlState::kStopped;
  if (active_state == "activating") return ServiceControlState::kStartPending;
  if (active_state == "deactivating") return ServiceControlState::kStopPending;
  if (active_state == "active") return ServiceControlState::kRunning;
  return ServiceControlState::kOther;
}

base::Result<ServiceControlState> FileServiceControl::Query(std::string_view name) {
  if (!ValidServiceName(name)) return base::Fail(base::Errorf("service {}: invalid name", name));
  auto data = ReadSmallFile(JoinPath(directory_, name));
  if (!data) return base::Fail(data.error());
  // Trimming drops the newline that Apply writes after the word.
  const std::string_view state = base::TrimSpace(*data);
  if (state == "stopped") return ServiceControlState::kStopped;
  if (state == "start-pending") return ServiceControlState::kStartPending;
  if (state == "stop-pending") return ServiceControlState::kStopPending;
  if (state == "running") return ServiceControlState::kRunning;
  return ServiceControlState::kOther;
}

base::Status FileServiceControl::Apply(std::string_view name, std::string_view control,
                                       std::string_view fallback) {
  if (!ValidServiceName(name)) return base::Fail(base::Errorf("service {}: invalid name", name));
  {
    std::lock_guard lock(mu_);
    // Recorded before the file is looked at, so a control sent to a service that is not installed
    // is listed too.
    controls_.push_back(std::string(control) + " " + std::string(name));
  }
  const std::string path = JoinPath(directory_, name);
  // Must precede the ofstream, which would create the missing file.
  if (!ReadSmallFile(path)) return base::Fail(base::Errorf("service {}: not installed", name));
  // With "stop-pending" in "web.on-stop", stopping "web" leaves it at stop-pending instead of
  // stopped.
  auto scripted = ReadSmallFile(path + ".on-" + std::string(control));
  const std::string next = scripted ? std::string(base::TrimSpace(*scripted)) : std::string(fallback);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << next << "\n";
  // A failed open also surfaces here, since the stream stays failed.
  if (!out.flush()) return base::Fail(base::Errorf("service {}: cannot write state", name));
  return base::Ok();
}

base::Status FileServiceControl::Stop(std::string_view name) { return Apply(name, "stop", "stopped"); }

base::Status FileServiceControl::Start(std::string_view name) {
  return Apply(name, "start", "running");
}

std::vector<std::string> FileServiceControl::Controls() const {
  std::lock_guard lock(mu_);
  return controls_;
}

}  // namespace corvane::platform
