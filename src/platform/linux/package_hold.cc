/*
 * Holds a regular file open and tells whether its path still leads to that same, unchanged file.
 * Open takes the descriptor and a snapshot of its metadata, ReadPath gives a name that reaches the
 * descriptor whatever happens to the path, and Confirm compares path and descriptor with the
 * snapshot. After Release, or once the hold has been moved from, ReadPath is empty and Confirm
 * fails.
 */
#include "platform/package_hold.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/host.h"

namespace corvane::platform {

struct PackageHold::Impl {
  host::UniqueFd fd;
  std::string path;
  struct stat held {};
};

PackageHold::PackageHold(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PackageHold::PackageHold(PackageHold&&) noexcept = default;
PackageHold& PackageHold::operator=(PackageHold&&) noexcept = default;
PackageHold::~PackageHold() = default;

base::Result<PackageHold> PackageHold::Open(std::string_view path) {
  if (auto ok = host::CheckSysText("open", "path", path); !ok) return base::Fail(ok.error());
  auto impl = std::make_unique<Impl>();
  impl->path.assign(path);
  impl->fd =
      host::UniqueFd(::open(impl->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  if (!impl->fd.valid()) return base::Fail(host::SysError("open", path, errno));
  // Asked of the descriptor, not the path, so the snapshot describes the file that was really
  // opened even if the name has moved on.
  auto st = host::FstatFd(impl->fd.get(), path);
  if (!st) return base::Fail(st.error());
  if (!S_ISREG(st->st_mode)) return base::Fail(base::Errorf("{} is not a regular file", path));
  impl->held = *st;
  return PackageHold(std::move(impl));
}

std::string PackageHold::ReadPath() const {
  if (!impl_ || !impl_->fd.valid()) return {};
  // Through the agent's own descriptor table, so that a child program started while the hold
  // lasts opens the held file too (its own /proc/self would name its own descriptors).
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(impl_->fd.get());
}

base::Status PackageHold::Confirm() const {
  if (!impl_ || !impl_->fd.valid()) return base::Fail("package hold was released");
  struct stat now {};
  // lstat does not follow a link put in the file's place, so such a link fails the S_ISREG test
  // below.
  if (::lstat(impl_->path.c_str(), &now) != 0) {
    return base::Fail(host::SysError("stat", impl_->path, errno));
  }
  auto held = host::FstatFd(impl_->fd.get(), impl_->path);
  if (!held) return base::Fail(held.error());
  const struct stat& was = impl_->held;
  // Device and inode catch a file swapped in under the name; size and modification time catch
  // writes to the held file itself.
  const bool same =
      S_ISREG(now.st_mode) && now.st_dev == was.st_dev && now.st_ino == was.st_ino &&
      now.st_size == was.st_size && held->st_size == was.st_size &&
      now.st_mtim.tv_sec == was.st_mtim.tv_sec && now.st_mtim.tv_nsec == was.st_mtim.tv_nsec &&
      held->st_mtim.tv_sec == was.st_mtim.tv_sec && held->st_mtim.tv_nsec == was.st_mtim.tv_nsec;
  if (!same) return base::Fail(base::Errorf("{} changed since it was held", impl_->path));
  return base::Ok();
}

void PackageHold::Release() {
  if (impl_) (void)impl_->fd.Reset();
}

}  // namespace corvane::platform
