// Internal: access lists (access_list.h) as mode bits plus POSIX ACLs, through libacl.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/access_list.h"

namespace corvane::platform::host {

// Where a list is read or written: an ordinary open descriptor, or an O_PATH descriptor, which
// is reached through /proc/self/fd so that no name is resolved again.
struct AclTarget {
  int fd = -1;
  bool path_only = false;
  std::string_view path;  // for messages
};

// rwx bits (4, 2, 1) <-> access masks. Execute is never set on a regular file.
uint8_t MaskToPerms(uint32_t mask, bool is_dir);
uint32_t PermsToMask(uint8_t perms, bool is_dir);

// The list with every mask in the form reading it back from this host would give.
AccessList Normalize(const AccessList& list, bool is_dir);

// The access list of the target, whose stat is `st`.
base::Result<AccessList> ReadList(const AclTarget& target, const struct stat& st);

// Replaces the access list (mode bits and access ACL) of the target, whose stat is `st`.
base::Status WriteList(const AclTarget& target, const struct stat& st, const AccessList& list);

// The list a regular file with the stat `file_st` inherits from the default ACL of the
// directory `dir_fd` (an O_PATH descriptor); nothing when the directory has no default ACL.
base::Result<std::optional<AccessList>> InheritedFileList(int dir_fd, std::string_view dir_path,
                                                          const struct stat& file_st);

// Removes the default ACL of the directory `dir_fd` (an O_PATH descriptor), if it has one.
base::Status StripDefaultList(int dir_fd, std::string_view dir_path);

// Removes the access ACL of the target, leaving its mode bits (whose group bits were the ACL's
// mask) for the caller to set; a target without one is left as it is.
base::Status StripAccessList(const AclTarget& target);

// The access ACL of an object as the system checks it, in rwx bits (4, 2, 1). The owner's and
// other's permissions are the mode bits; without an ACL (`extended` false) so are the owning
// group's.
struct PosixAcl {
  bool extended = false;
  uint8_t mask = 7;
  uint8_t group_obj = 0;
  std::vector<std::pair<uint32_t, uint8_t>> users;   // named users: uid, permissions
  std::vector<std::pair<uint32_t, uint8_t>> groups;  // named groups: gid, permissions
};
// Reads the access ACL of the target.
base::Result<PosixAcl> ReadPosixAcl(const AclTarget& target);

}  // namespace corvane::platform::host
