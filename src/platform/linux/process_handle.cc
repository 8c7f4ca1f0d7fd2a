// Process handles from a pidfd and the process's /proc entry. The pidfd is taken first; the /proc
// entry opened after it belongs to the same process when the pidfd still shows it running, since
// a running process keeps its ID. Reads through the entry fail once that process has ended.
#include "platform/process_handle.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include "platform/linux/host.h"
#include "platform/linux/procfs.h"

namespace corvane::platform {
namespace {

// The longest a wait for the process's end sleeps before it looks at its context again.
constexpr int kWaitSliceMs = 100;

// Whether the process of `pidfd` has ended, waiting at most `timeout_ms` (0: not at all).
bool PidfdEnded(int pidfd, int timeout_ms) {
  pollfd p{.fd = pidfd, .events = POLLIN, .revents = 0};
  for (;;) {
    const int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

base::Result<host::UniqueFd> OpenRoot(const ProcessTable& table) {
  host::UniqueFd root(::open(table.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return base::Fail(host::SysError("open", table.root(), errno));
  return root;
}

base::Result<ProcessToken> TokenAt(int dir_fd, uint32_t pid) {
  auto text = host::ReadProcFile(dir_fd, "status", host::kMaxProcStatus);
  if (!text) return base::Fail(base::Wrapf(text.error(), "process {}", pid));
  auto status = host::ParseProcStatus(*text);
  if (!status) return base::Fail(base::Errorf("process {}: unreadable status", pid));
  const std::optional<uint32_t> session = host::ReadSessionId(dir_fd);
  if (!session) return base::Fail(base::Errorf("process {}: unreadable session", pid));
  const uint32_t login_uid = host::ReadLoginUid(dir_fd);
  ProcessToken token;
  token.user_sid = host::TokenUserSID(status->euid, login_uid);
  token.logon_session = *session;
  token.desktop_session = *session;
  if (login_uid != host::kAuditUnset) token.linked_logon_session = *session;
  return token;
}

}  // namespace

ProcessTable ProcessTable::Host() { return ProcessTable("/proc", true); }
ProcessTable ProcessTable::At(std::string root) { return ProcessTable(std::move(root), false); }

struct ProcessHandle::Impl {
  host::UniqueFd pidfd;  // invalid for a test table
  host::UniqueFd dir;
  uint32_t pid = 0;
};

base::Result<ProcessHandle> ProcessHandle::Open(uint32_t pid, const ProcessTable& table) {
  if (pid == 0) return base::Fail("open process 0: invalid process ID");
  auto impl = std::make_unique<Impl>();
  impl->pid = pid;
  if (table.host()) {
    impl->pidfd = host::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!impl->pidfd.valid()) {
      return base::Fail(host::SysError("open process", std::to_string(pid), errno));
    }
  }
  auto root = OpenRoot(table);
  if (!root) return base::Fail(root.error());
  auto dir = host::OpenProcessDir(root->get(), std::to_string(pid));
  if (!dir) return base::Fail(dir.error());
  impl->dir = std::move(*dir);
  if (impl->pidfd.valid() && PidfdEnded(impl->pidfd.get(), 0)) {
    return base::Fail(base::Errorf("open process {}: the process has ended", pid));
  }
  // Reading the executable link needs the right to inspect the process, as the limited query
  // right does on Windows: an account without it is refused here rather than on first use.
  if (auto probe = host::ReadProcLink(impl->dir.get(), "exe"); !probe) {
    return base::Fail(probe.error());
  }
  return ProcessHandle(std::move(impl));
}

ProcessHandle::ProcessHandle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ProcessHandle::~ProcessHandle() = default;
ProcessHandle::ProcessHandle(ProcessHandle&&) noexcept = default;
ProcessHandle& ProcessHandle::operator=(ProcessHandle&&) noexcept = default;

uint32_t ProcessHandle::pid() const { return impl_->pid; }

base::Result<std::string> ProcessHandle::ImagePath() const {
  auto path = host::ReadProcLink(impl_->dir.get(), "exe");
  if (!path) return base::Fail(base::Wrapf(path.error(), "process {}", impl_->pid));
  return std::move(*path);
}

base::Result<ProcessToken> ProcessHandle::Token() const {
  return TokenAt(impl_->dir.get(), impl_->pid);
}

bool ProcessHandle::WaitEnded(const base::Context& ctx) const {
  while (!ctx.Done()) {
    if (!impl_->pidfd.valid()) {
      ctx.Wait();
      return false;
    }
    if (PidfdEnded(impl_->pidfd.get(), kWaitSliceMs)) return true;
  }
  return false;
}

uint32_t OwnProcessID() { return static_cast<uint32_t>(::getpid()); }

base::Result<ProcessToken> OwnProcessToken(const ProcessTable& table) {
  auto root = OpenRoot(table);
  if (!root) return base::Fail(root.error());
  auto self = host::OpenProcessDir(root->get(), "self");
  if (!self) return base::Fail(self.error());
  return TokenAt(self->get(), static_cast<uint32_t>(::getpid()));
}

base::Result<std::string> OwnImagePath(const ProcessTable& table) {
  auto root = OpenRoot(table);
  if (!root) return base::Fail(root.error());
  auto self = host::OpenProcessDir(root->get(), "self");
  if (!self) return base::Fail(self.error());
  return host::ReadProcLink(self->get(), "exe");
}

}  // namespace corvane::platform
