// Process queries through a /proc/PID directory handle: the handle refers to that process for as
// long as it is held, and reads through it fail once the process has ended.
#include "platform/process_query.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/linux/host.h"
#include "platform/linux/procfs.h"

namespace corvane::platform {
namespace {

constexpr size_t kMaxStatus = 64 * 1024;

}  // namespace

struct ProcessQuery::Impl {
  host::UniqueFd dir;
  uint32_t pid = 0;
};

base::Result<ProcessQuery> ProcessQuery::Open(uint32_t pid) {
  if (pid == 0) return base::Fail("open process 0: invalid process ID");
  host::UniqueFd proc(::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!proc.valid()) return base::Fail(host::SysError("open", "/proc", errno));
  auto dir = host::OpenProcessDir(proc.get(), std::to_string(pid));
  if (!dir) return base::Fail(dir.error());
  // Reading the executable link needs the right to inspect the process, as the limited query
  // right does on Windows: an account without it is refused here rather than on first use.
  if (auto probe = host::ReadProcLink(dir->get(), "exe"); !probe) {
    return base::Fail(probe.error());
  }
  auto impl = std::make_unique<Impl>();
  impl->dir = std::move(*dir);
  impl->pid = pid;
  return ProcessQuery(std::move(impl));
}

ProcessQuery::ProcessQuery(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ProcessQuery::~ProcessQuery() = default;
ProcessQuery::ProcessQuery(ProcessQuery&&) noexcept = default;
ProcessQuery& ProcessQuery::operator=(ProcessQuery&&) noexcept = default;

base::Result<std::string> ProcessQuery::UserSID() const {
  auto text = host::ReadProcFile(impl_->dir.get(), "status", kMaxStatus);
  if (!text) return base::Fail(base::Wrapf(text.error(), "process {}", impl_->pid));
  auto status = host::ParseProcStatus(*text);
  if (!status) return base::Fail(base::Errorf("process {}: unreadable status", impl_->pid));
  return host::UserSID(status->euid);
}

base::Result<std::string> ProcessQuery::ImagePath() const {
  auto path = host::ReadProcLink(impl_->dir.get(), "exe");
  if (!path) return base::Fail(base::Wrapf(path.error(), "process {}", impl_->pid));
  return std::move(*path);
}

base::Result<bool> ProcessQuery::RunsExecutable(std::string_view path) const {
  // Following the "exe" link reaches the image itself, in whichever namespace it was started.
  struct stat image {};
  if (::fstatat(impl_->dir.get(), "exe", &image, 0) != 0) {
    return base::Fail(host::SysError("stat image of process", std::to_string(impl_->pid), errno));
  }
  struct stat named {};
  const std::string p(path);
  if (::stat(p.c_str(), &named) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return base::Fail(host::SysError("stat", path, errno));
  }
  return S_ISREG(named.st_mode) && named.st_dev == image.st_dev && named.st_ino == image.st_ino;
}

base::Result<std::string> OwnExecutablePath() {
  host::UniqueFd self(::open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!self.valid()) return base::Fail(host::SysError("open", "/proc/self", errno));
  return host::ReadProcLink(self.get(), "exe");
}

}  // namespace corvane::platform
