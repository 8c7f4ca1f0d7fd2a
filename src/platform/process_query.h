// Queries on other running processes: which account a process acts as and which executable it
// runs. A query handle stays bound to the very process it was opened on, so a process ID reused
// after that process ended never answers for it.
//
// Stateless apart from the handle; handles are move-only and may be used from any one thread at a
// time. Free functions are safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::platform {

// This account may not query the process (another account's process, for an unprivileged one).
inline const base::Error kErrAccessDenied = base::Error::Sentinel("access is denied");

class ProcessQuery {
 public:
  struct Impl;

  // Opens the running process `pid` with the limited query right. kErrAccessDenied when this
  // account may not read the process's executable; an error when no such process runs.
  static base::Result<ProcessQuery> Open(uint32_t pid);

  explicit ProcessQuery(std::unique_ptr<Impl> impl);
  ~ProcessQuery();
  ProcessQuery(ProcessQuery&&) noexcept;
  ProcessQuery& operator=(ProcessQuery&&) noexcept;

  // The SID string of the account the process acts as (on Linux: its effective uid).
  base::Result<std::string> UserSID() const;
  // The full path of the process's executable, as this process's root and mount namespace name
  // it: a process of another mount namespace (a sandboxed service), or any process seen from a
  // chroot, may have its image named by a path that means another file here, or nothing.
  base::Result<std::string> ImagePath() const;
  // Whether the process runs the very file `path` names (on Linux: the same device and inode as
  // its running image), whatever names either has; false when nothing is at `path`. A platform
  // without such an identity of a running image compares the full paths instead.
  base::Result<bool> RunsExecutable(std::string_view path) const;

 private:
  std::unique_ptr<Impl> impl_;
};

// The full path of this process's own executable.
base::Result<std::string> OwnExecutablePath();

}  // namespace corvane::platform
