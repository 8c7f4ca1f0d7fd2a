/*
 * Holds directories by descriptor instead of by path and carries out file operations relative to
 * them. pinDirectories starts at the root and opens one component after the other beneath its
 * parent, checking the type, owner and writers of each; the resulting nodes are shared, and a
 * child's node keeps its parent's. The operations that take a pinned directory and a name first
 * check both, then pass the descriptor and the bare name to the kernel, so a path renamed later
 * does not lead them elsewhere. The stored path text serves mainly for messages.
 */
#include "platform/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/access_list.h"
#include "platform/host_path.h"
#include "platform/identity.h"
#include "platform/linux/host.h"
#include "platform/linux/posix_acl.h"

namespace corvane::platform {
namespace {

// O_PATH yields a handle that needs no read permission on the directory and works for fstat and as
// the base of openat. It cannot be read or synced, which is why SyncDirectory and ListDirectory
// open "." anew.
constexpr int kPinFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// path() returns a reference, so the empty case needs a string that lives as long as the program.
const std::string& EmptyString() {
  static const std::string empty;
  return empty;
}

base::Error NotRealDirectory() {
  return base::Error("state path must contain only real directories");
}

// Makes changed directory entries durable. fsync does not work on the pinned O_PATH descriptor, so
// "." is opened beneath it, which reaches the same directory without walking the path again.
base::Status SyncDirectory(const PinnedDirectory& dir) {
  host::UniqueFd fd(::openat(host::DirFd(dir), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(host::SysError("open", dir.path(), errno));
  if (::fsync(fd.get()) != 0) return base::Fail(host::SysError("sync", dir.path(), errno));
  // Closed by hand, because a destructor could not report a failure to the caller.
  if (const int err = fd.Reset(); err != 0) {
    return base::Fail(host::SysError("close", dir.path(), err));
  }
  return base::Ok();
}

// Common gate of the operations on an entry. A bare name has no slash, so the kernel call that
// follows cannot be led out of `dir`; `op` only names the operation in the message.
base::Status CheckUsable(const PinnedDirectory& dir, std::string_view name, std::string_view op) {
  if (!dir.valid()) {
    return base::Fail(base::Errorf("{} {}: directory is not pinned", op, dir.FilePath(name)));
  }
  if (!BareName(name)) {
    return base::Fail(base::Errorf("{} {}: invalid file name", op, dir.FilePath(name)));
  }
  return base::Ok();
}

}  // namespace

// These members are defined here because destroying the unique_ptr needs the complete Impl type.
PinnedDirectory::PinnedDirectory() = default;
PinnedDirectory::PinnedDirectory(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PinnedDirectory::~PinnedDirectory() = default;
PinnedDirectory::PinnedDirectory(PinnedDirectory&&) noexcept = default;
PinnedDirectory& PinnedDirectory::operator=(PinnedDirectory&&) noexcept = default;

// False after Release and for an object that was moved from; the other members and the functions
// below rely on this test before they touch the node.
bool PinnedDirectory::valid() const { return impl_ != nullptr && impl_->node != nullptr; }

const std::string& PinnedDirectory::path() const {
  return valid() ? impl_->node->path : EmptyString();
}

// The root's path already ends in a slash: "/" and "etc" give "/etc", while "/etc" and "x" give
// "/etc/x". Without a pin the name stands alone.
std::string PinnedDirectory::FilePath(std::string_view name) const {
  const std::string& base = path();
  if (base.empty() || base.back() == '/') return base + std::string(name);
  return base + "/" + std::string(name);
}

// Asks the descriptor, so the facts are those of the pinned directory even if its path now leads
// to another one.
base::Result<FileFacts> PinnedDirectory::Stat() const {
  if (!valid()) return base::Fail("stat: directory is not pinned");
  auto st = host::FstatFd(impl_->node->fd.get(), path());
  if (!st) return base::Fail(st.error());
  return host::FactsOf(*st);
}

// Gives up this object's share only: a child pinned beneath it still holds the node and keeps the
// descriptor open.
void PinnedDirectory::Release() { impl_.reset(); }

// The length 2 makes the NUL byte part of the search set; a plain C string would end before it.
// Names go to the kernel as C strings, so "a\0b" would otherwise act on "a".
bool BareName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

namespace host {

// Opens one component and accepts it only after its type, owner and writers have been checked. A
// negative `parent_fd` stands for the root, and `name` is then ignored. `path` is used for
// messages and for the access list, not for the open.
base::Result<UniqueFd> OpenPinnedComponent(int parent_fd, std::string_view name,
                                           std::string_view path, std::string_view current) {
  const std::string n(name);
  UniqueFd fd(parent_fd < 0 ? ::open("/", kPinFlags) : ::openat(parent_fd, n.c_str(), kPinFlags));
  if (!fd.valid()) {
    // O_NOFOLLOW with O_DIRECTORY refuses a symbolic link as not being a directory.
    if (errno == ENOTDIR || errno == ELOOP) return base::Fail(NotRealDirectory());
    return base::Fail(SysError("open", path, errno));
  }
  // The checks look at the opened descriptor and not at the name, so they hold for the very
  // directory that is returned.
  auto st = FstatFd(fd.get(), path);
  if (!st) return base::Fail(st.error());
  if (!S_ISDIR(st->st_mode)) return base::Fail(NotRealDirectory());

  // Holding a descriptor does not stop anyone from renaming the directory, so the chain is only
  // as safe as the accounts that can change each component. The sticky bit (/tmp) keeps other
  // accounts from renaming or removing an entry they do not own; the trusted owner of the next
  // component is checked when that component is opened.
  if (!trustedOutputOwner(UserSID(st->st_uid), current)) return base::Fail(kErrUntrustedOwner);
  if ((st->st_mode & S_ISVTX) == 0) {
    // path_only marks the descriptor as an O_PATH one, on which calls such as fgetxattr fail.
    auto list = ReadList(AclTarget{.fd = fd.get(), .path_only = true, .path = path}, *st);
    if (!list) return base::Fail(list.error());
    if (auto ok = NoUntrustedWriter(*list, path, current, true); !ok) return base::Fail(ok.error());
  }
  return fd;
}

}  // namespace host

// For "/var/lib" the loop takes "var" from positions 1 to 4 and "lib" from 5 to 8. For "/" it does
// not run, and the pinned root is the result. An empty component would be refused by PinChild.
base::Result<PinnedDirectory> pinDirectories(std::string_view path) {
  const std::string clean = CleanPath(path);
  if (!IsAbsolutePath(clean)) return base::Fail(base::Errorf("pin {}: path is not absolute", path));
  auto current = currentSID();
  if (!current) return base::Fail(current.error());

  auto root = host::OpenPinnedComponent(-1, "/", "/", *current);
  if (!root) return base::Fail(root.error());
  PinnedDirectory pinned = host::MakePinned(nullptr, std::move(*root), "/");
  size_t pos = 1;
  while (pos < clean.size()) {
    size_t end = clean.find('/', pos);
    if (end == std::string::npos) end = clean.size();
    auto child = PinChild(pinned, std::string_view(clean).substr(pos, end - pos));
    // Dropping `pinned` on failure closes the chain opened so far, deepest first.
    if (!child) return base::Fail(child.error());
    // The assignment drops the handle on the parent, but the child's node refers to the parent's
    // node, so the chain stays open.
    pinned = std::move(*child);
    pos = end + 1;
  }
  return pinned;
}

// Leaves `parent` as it is; the caller may release it afterwards, because the child holds its
// node.
base::Result<PinnedDirectory> PinChild(const PinnedDirectory& parent, std::string_view name) {
  if (auto ok = CheckUsable(parent, name, "pin"); !ok) return base::Fail(ok.error());
  auto current = currentSID();
  if (!current) return base::Fail(current.error());
  std::string path = parent.FilePath(name);
  auto fd = host::OpenPinnedComponent(host::DirFd(parent), name, path, *current);
  if (!fd) return base::Fail(fd.error());
  return host::MakePinned(host::DirNodeOf(parent), std::move(*fd), std::move(path));
}

namespace host {

// Makes another handle to a node that is already open: no new descriptor and no repeated checks.
PinnedDirectory PinnedView(std::shared_ptr<const DirNode> node) {
  auto impl = std::make_unique<PinnedDirectory::Impl>();
  impl->node = std::move(node);
  return PinnedDirectory(std::move(impl));
}

// A symbolic link is described itself, not its target. The entry can change after the call, so
// opening code must check the descriptor it gets, as FinishOpen does.
base::Result<struct stat> StatAt(const PinnedDirectory& dir, std::string_view name) {
  if (auto ok = CheckUsable(dir, name, "stat"); !ok) return base::Fail(ok.error());
  const std::string n(name);
  struct stat st {};
  if (::fstatat(DirFd(dir), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Fail(SysError("stat", dir.FilePath(name), errno));
  }
  return st;
}

namespace {

// The end of every open of a file's data: `fd` was opened with O_NONBLOCK, so that neither a
// planted FIFO nor a lease another process holds on the file keeps the open waiting; only a
// regular file is kept, and it blocks again from here on like any file.
base::Result<File> FinishOpen(UniqueFd fd, std::string path, const OpenOptions& options) {
  auto st = FstatFd(fd.get(), path);
  if (!st) return base::Fail(st.error());
  if (!S_ISREG(st->st_mode)) return base::Fail(base::Errorf("open {}: not a regular file", path));
  // The flags are read first so that clearing O_NONBLOCK leaves the others, such as O_APPEND, in
  // place.
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
    return base::Fail(SysError("open", path, errno));
  }
  // Truncated only once the entry is known to be a regular file.
  if (options.truncate && options.write && ::ftruncate(fd.get(), 0) != 0) {
    return base::Fail(SysError("truncate", path, errno));
  }
  return MakeFile(std::move(fd), std::move(path));
}

}  // namespace

// Opens the object behind `path_fd` itself, even if it has been renamed since. O_NOFOLLOW must
// stay out here, because the entry under /proc is a link.
base::Result<File> ReopenForReading(int path_fd, std::string path) {
  UniqueFd fd(::open(ProcFdPath(path_fd).c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return base::Fail(SysError("open", path, errno));
  return FinishOpen(std::move(fd), std::move(path), OpenOptions{});
}

}  // namespace host

base::Result<FileFacts> LookupAt(const PinnedDirectory& dir, std::string_view name) {
  auto st = host::StatAt(dir, name);
  if (!st) return base::Fail(st.error());
  return host::FactsOf(*st);
}

// Works without a pin: symbolic links in the leading components are followed, and only the last
// one is described as it is.
base::Result<FileFacts> LookupPath(std::string_view path) {
  const std::string p(path);
  if (p.empty()) return base::Fail(base::Error("stat: invalid path"));
  if (auto ok = host::CheckSysText("stat", "path", p); !ok) return base::Fail(ok.error());
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return base::Fail(host::SysError("stat", path, errno));
  return host::FactsOf(st);
}

base::Result<File> OpenFileAt(const PinnedDirectory& dir, std::string_view name,
                              const OpenOptions& options) {
  if (auto ok = CheckUsable(dir, name, "open"); !ok) return base::Fail(ok.error());
  // O_NONBLOCK until FinishOpen: a planted FIFO does not block the open.
  int flags = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  // With neither read nor write set, the file is opened for reading.
  if (options.read && options.write) {
    flags |= O_RDWR;
  } else if (options.write) {
    flags |= O_WRONLY;
  } else {
    flags |= O_RDONLY;
  }
  if (options.create) flags |= O_CREAT;
  // O_EXCL has a defined meaning only together with O_CREAT, so `exclusive` alone has no effect.
  if (options.create && options.exclusive) flags |= O_EXCL;
  if (options.append) flags |= O_APPEND;

  std::string path = dir.FilePath(name);
  const std::string n(name);
  // A file created here is open to its owner alone; the umask can only narrow 0600 further.
  host::UniqueFd fd(::openat(host::DirFd(dir), n.c_str(), flags, 0600));
  if (!fd.valid()) return base::Fail(host::SysError("open", path, errno));
  return host::FinishOpen(std::move(fd), std::move(path), options);
}

base::Status RenameAt(const PinnedDirectory& from_dir, std::string_view from,
                      const PinnedDirectory& to_dir, std::string_view to, RenameMode mode) {
  if (auto ok = CheckUsable(from_dir, from, "rename"); !ok) return base::Fail(ok.error());
  if (auto ok = CheckUsable(to_dir, to, "rename"); !ok) return base::Fail(ok.error());
  const std::string f(from), t(to);
  // With RENAME_NOREPLACE the kernel itself refuses an existing target, which leaves no gap
  // between a check and the rename.
  const unsigned flags = mode == RenameMode::kNoReplace ? RENAME_NOREPLACE : 0;
  if (::renameat2(host::DirFd(from_dir), f.c_str(), host::DirFd(to_dir), t.c_str(), flags) != 0) {
    return base::Fail(
        host::SysError("rename", from_dir.FilePath(from) + " to " + to_dir.FilePath(to), errno));
  }
  // The target directory is synced first, so the new name is on disk before the loss of the old
  // one is forced out. A failed sync is returned as an error although the rename has already taken
  // place.
  if (auto ok = SyncDirectory(to_dir); !ok) return ok;
  // One node on both sides needs one sync. The same directory pinned twice has two nodes and is
  // simply synced twice.
  if (host::DirNodeOf(from_dir) != host::DirNodeOf(to_dir)) return SyncDirectory(from_dir);
  return base::Ok();
}

// Removes a link itself and refuses directories. Unlike RenameAt it does not sync, so a crash soon
// afterwards may bring the entry back.
base::Status RemoveAt(const PinnedDirectory& dir, std::string_view name) {
  if (auto ok = CheckUsable(dir, name, "remove"); !ok) return base::Fail(ok.error());
  const std::string n(name);
  if (::unlinkat(host::DirFd(dir), n.c_str(), 0) != 0) {
    return base::Fail(host::SysError("remove", dir.FilePath(name), errno));
  }
  return base::Ok();
}

// The kernel refuses a directory that is not empty, so contents have to be removed first.
base::Status RemoveDirectoryAt(const PinnedDirectory& dir, std::string_view name) {
  if (auto ok = CheckUsable(dir, name, "remove"); !ok) return base::Fail(ok.error());
  const std::string n(name);
  if (::unlinkat(host::DirFd(dir), n.c_str(), AT_REMOVEDIR) != 0) {
    return base::Fail(host::SysError("remove", dir.FilePath(name), errno));
  }
  return base::Ok();
}

// Stops without an error at `max_entries`: a result of exactly that size may be incomplete, and a
// caller that must know can ask for one more. The order is the file system's, not sorted.
base::Result<std::vector<DirEntry>> ListDirectory(const PinnedDirectory& dir, size_t max_entries) {
  if (!dir.valid()) return base::Fail("list: directory is not pinned");
  // Besides being readable, the new descriptor has a read position of its own, so two listings do
  // not disturb each other.
  host::UniqueFd fd(::openat(host::DirFd(dir), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(host::SysError("open", dir.path(), errno));
  DIR* stream = ::fdopendir(fd.get());
  if (stream == nullptr) return base::Fail(host::SysError("list", dir.path(), errno));
  fd.Take();  // owned by the stream from here on
  std::vector<DirEntry> entries;
  base::Status status = base::Ok();
  while (entries.size() < max_entries) {
    // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    const dirent* d = ::readdir(stream);
    if (d == nullptr) {
      if (errno != 0) status = base::Fail(host::SysError("list", dir.path(), errno));
      break;
    }
    const std::string_view name(d->d_name);
    if (name == "." || name == "..") continue;
    FileKind kind = FileKind::kOther;
    switch (d->d_type) {
      case DT_REG:
        kind = FileKind::kRegular;
        break;
      case DT_DIR:
        kind = FileKind::kDirectory;
        break;
      case DT_LNK:
        kind = FileKind::kSymlink;
        break;
      // Some file systems do not report the type, so the entry is asked for directly. If that
      // fails, for instance because it has vanished, it stays in the list as kOther.
      case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(::dirfd(stream), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          kind = host::KindOf(st.st_mode);
        }
        break;
      }
      default:
        break;
    }
    entries.push_back(DirEntry{std::string(name), kind});
  }
  ::closedir(stream);
  // The loop breaks on an error instead of returning, so the stream is closed on both ways out;
  // entries read before the error are dropped.
  if (!status) return base::Fail(status.error());
  return entries;
}

}  // namespace corvane::platform
