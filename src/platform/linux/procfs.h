// Internal to the Linux platform layer: reading a process's /proc entry through a directory
// descriptor held on it, and the facts peer identification takes from it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/linux/host.h"
#include "platform/peer_identity.h"

namespace corvane::platform::host {

// Opens the entry `name` (a process ID, or "self") of the proc root `root_fd` as a directory
// handle; every later read of that process goes through it.
base::Result<UniqueFd> OpenProcessDir(int root_fd, std::string_view name);

// Reads the file `name` below `dir_fd`, at most `limit` bytes (more is an error). EACCES and EPERM
// give an error with the identity kErrAccessDenied (process_query.h).
base::Result<std::string> ReadProcFile(int dir_fd, std::string_view name, size_t limit);
// The most a process's "status" file is read for.
inline constexpr size_t kMaxProcStatus = 64 * 1024;
// Reads the link `name` below `dir_fd` (such as "exe"); same errors as ReadProcFile.
base::Result<std::string> ReadProcLink(int dir_fd, std::string_view name);

// The value of loginuid and sessionid when the audit system never set them.
inline constexpr uint32_t kAuditUnset = 4294967295u;
// The audit login uid of the process whose entry is `dir_fd`; kAuditUnset when it is unset or
// cannot be read.
uint32_t ReadLoginUid(int dir_fd);
// The audit session ID of the process whose entry is `dir_fd`; nothing when it cannot be read.
std::optional<uint32_t> ReadSessionId(int dir_fd);
// The token user of a process acting as `euid` whose audit login uid is `login_uid`: the
// effective uid's SID, but uid 0 acting for an ordinary account (sudo) is that account.
std::string TokenUserSID(uid_t euid, uint32_t login_uid);

// The lines of /proc/PID/status that identification reads.
struct ProcStatus {
  uid_t euid = 0;
  gid_t egid = 0;
  int no_new_privs = 0;
  int seccomp = 0;
};
// Nothing when the Uid or Gid line is missing or malformed.
std::optional<ProcStatus> ParseProcStatus(std::string_view text);

// What the kernel recorded of a socket peer when it connected.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
};

// The identity of the peer `cred` read below the proc root `root_fd`, whose "self" entry is this
// process; `admin_group` is the gid of the build's administrators group, when the host has it.
base::Result<PeerIdentity> IdentityFromProc(const PeerCredentials& cred, int root_fd,
                                            std::optional<gid_t> admin_group);

}  // namespace corvane::platform::host
