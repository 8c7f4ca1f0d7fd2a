// Internal to the Linux implementation of the platform layer: file descriptors, errno errors,
// uid/gid <-> SID strings, and the representation behind PinnedDirectory and File.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/directory.h"
#include "platform/file.h"

namespace corvane::platform {

class GuardedFolder;

namespace host {

// Owns one file descriptor; closes it at destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Take()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Take();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Take() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor; the close error, if any, as an errno value (0 on success).
  int Reset();

 private:
  int fd_ = -1;
};

// An error for a failed system call: "<op> <path>: <description>", with identity kErrNotExist for
// ENOENT and kErrExist for EEXIST.
base::Error SysError(std::string_view op, std::string_view path, int err);

// The system reads a path, argument or environment entry only up to its first NUL, so a text
// holding one would reach it cut short and name something other than what the agent checked.
// Every such text the platform layer hands to the system as a C string passes here first. The
// error names the operation and what was refused, never the text itself (an argument or an
// environment value may be a secret).
base::Status CheckSysText(std::string_view op, std::string_view what, std::string_view text);

// uid/gid <-> SID strings.
std::string UserSID(uid_t uid);
std::string GroupSID(gid_t gid);

struct Principal {
  enum Kind { kUser, kGroup, kEveryone } kind = kUser;
  uint32_t id = 0;  // uid or gid
};
// Parses a SID string this host can map to an account; nothing for any other SID.
std::optional<Principal> ParsePrincipal(std::string_view sid);

FileKind KindOf(mode_t mode);
FileFacts FactsOf(const struct stat& st);

// "/proc/self/fd/<fd>": the way to reach the very inode an O_PATH descriptor holds with calls
// that take a path (extended attributes, chmod), without resolving any name again.
std::string ProcFdPath(int fd);

// The directory a PinnedDirectory holds, with a reference to its parent's node: a chain of
// O_PATH descriptors from "/" down. Shared between the pins of a directory and its children;
// descriptors close when the last holder lets go, deepest first.
struct DirNode {
  UniqueFd fd;
  std::shared_ptr<const DirNode> parent;
  std::string path;
};

// Facts of a pinned chain element, with the raw stat for the checks that need mode bits.
base::Result<struct stat> FstatFd(int fd, std::string_view path);

// Opens a directory component below `parent_fd` (or "/" when parent_fd is negative) as
// O_PATH|O_DIRECTORY|O_NOFOLLOW and checks it is a real directory that is safe to build on.
base::Result<UniqueFd> OpenPinnedComponent(int parent_fd, std::string_view name,
                                           std::string_view path, std::string_view current);

// Makes a PinnedDirectory that holds `fd` below `parent` (null for "/").
PinnedDirectory MakePinned(std::shared_ptr<const DirNode> parent, UniqueFd fd, std::string path);

// Access to the representation.
int DirFd(const PinnedDirectory& dir);
const std::shared_ptr<const DirNode>& DirNodeOf(const PinnedDirectory& dir);
int FileFd(const File& file);
File MakeFile(UniqueFd fd, std::string path);
// The O_PATH descriptor of the folder a guarded walk reached; valid while `folder` lives.
int GuardedFolderFd(const GuardedFolder& folder);

// A PinnedDirectory on a node a walk already holds (the guarded walk of guarded_path.h), for the
// operations of directory.h on its entries; messages name the node's path.
PinnedDirectory PinnedView(std::shared_ptr<const DirNode> node);

// The status of the bare entry `name` of `dir`, not following a link ("stat <path>: ..." errors,
// kErrNotExist for a missing one): what LookupAt reports, with the raw bits.
base::Result<struct stat> StatAt(const PinnedDirectory& dir, std::string_view name);

// Opens for reading the very file the O_PATH descriptor `path_fd` holds, without resolving a
// name again and without waiting: a lease another process holds on it fails the open at once
// ("Resource temporarily unavailable") instead of holding it until the lease is broken. For a
// descriptor the caller knows to hold a regular file (an open has effects on a device); `path` is
// for messages.
base::Result<File> ReopenForReading(int path_fd, std::string path);

// Opens entry `name` of `dir` as O_PATH|O_NOFOLLOW: a handle on the entry itself (a link is
// opened as the link), for fstat and access-list work without opening its data.
base::Result<UniqueFd> OpenEntryPath(const PinnedDirectory& dir, std::string_view name);

}  // namespace host

struct PinnedDirectory::Impl {
  std::shared_ptr<const host::DirNode> node;
};

struct File::Impl {
  host::UniqueFd fd;
  std::string path;
};

}  // namespace corvane::platform
