/*
 * Opens, creates, renames and removes files by path on Linux, and sets permissions on files
 * already open. Each function that takes a path checks it with CheckPath before any system call,
 * then turns a failing errno into an error that names the operation and the path. Opened
 * descriptors are handed over to a File, which the caller then holds.
 */
#include "platform/local_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/host_path.h"
#include "platform/linux/host.h"

namespace corvane::platform {

namespace {

base::Status CheckPath(std::string_view op, std::string_view path) {
  if (path.empty()) return base::Fail(base::Errorf("{}: invalid path", op));
  return host::CheckSysText(op, "path", path);
}

// Flushes the folder that holds `path`, so a rename or creation survives a crash.
void SyncParent(const std::string& path) {
  // Failures are not reported: by this time the rename has taken effect, and only its durability
  // is at stake.
  host::UniqueFd dir(::open(PathDirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
}

}  // namespace

base::Result<OpenedSource> OpenSourceNoFollow(std::string_view path_view) {
  if (auto ok = CheckPath("open", path_view); !ok) return base::Fail(ok.error());
  const std::string path(path_view);
  // O_NOFOLLOW concerns just the last element of the path; links in the directories before it are
  // still followed.
  host::UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return base::Fail(host::SysError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(host::SysError("stat", path, errno));
  OpenedSource out;
  // Directories and pipes can be opened here too, so the caller must look at kind before treating
  // the result as a regular file.
  out.kind = host::KindOf(st.st_mode);
  // Drops the set-user-ID, set-group-ID and sticky bits: 04755 is reported as 0755.
  out.permissions = static_cast<unsigned>(st.st_mode) & 0777u;
  if (out.kind == FileKind::kRegular) {
    // Reads of a regular file never block; the flag only kept the open from waiting on a pipe.
    int flags = ::fcntl(fd.get(), F_GETFL);
    // This has to come before the descriptor is moved into the File below.
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  }
  out.file = host::MakeFile(std::move(fd), path);
  return out;
}

base::Result<File> CreateExclusive(std::string_view path_view, unsigned mode) {
  if (auto ok = CheckPath("create", path_view); !ok) return base::Fail(ok.error());
  const std::string path(path_view);
  // O_EXCL makes the call fail if the name exists in whatever form, a dangling link included, so
  // an existing file is never opened or truncated.
  host::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           static_cast<mode_t>(mode)));
  if (!fd.valid()) return base::Fail(host::SysError("create", path, errno));
  // The umask may have taken bits away; the caller asked for exactly these.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) {
    // Saved first because unlink may overwrite errno.
    const int err = errno;
    ::unlink(path.c_str());
    return base::Fail(host::SysError("chmod", path, err));
  }
  return host::MakeFile(std::move(fd), path);
}

base::Status SetPermissions(File& file, unsigned mode) {
  // Works on the open descriptor, so the change reaches this file even if its name now belongs to
  // another.
  if (::fchmod(host::FileFd(file), static_cast<mode_t>(mode & 0777u)) != 0) {
    return base::Fail(host::SysError("chmod", file.path(), errno));
  }
  return base::Ok();
}

base::Status RenamePath(std::string_view from_view, std::string_view to_view, bool replace) {
  if (auto ok = CheckPath("rename", from_view); !ok) return ok;
  if (auto ok = CheckPath("rename", to_view); !ok) return ok;
  const std::string from(from_view), to(to_view);
  // With RENAME_NOREPLACE the kernel checks for an existing target as part of the rename, so no
  // other process can create one between a check and the move.
  const unsigned flags = replace ? 0u : RENAME_NOREPLACE;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) != 0) {
    return base::Fail(host::SysError("rename", to, errno));
  }
  SyncParent(to);
  return base::Ok();
}

base::Status RemovePath(std::string_view path_view) {
  if (auto ok = CheckPath("remove", path_view); !ok) return ok;
  const std::string path(path_view);
  // unlink removes a link itself and not its target, and it refuses directories.
  if (::unlink(path.c_str()) != 0) return base::Fail(host::SysError("remove", path, errno));
  return base::Ok();
}

}  // namespace corvane::platform
