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
  // The full path of the process's executable.
  base::Result<std::string> ImagePath() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// The full path of this process's own executable.
base::Result<std::string> OwnExecutablePath();

}  // namespace corvane::platform
