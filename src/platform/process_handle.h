// Another running process held open for synchronisation and limited queries, as the approval
// broker holds the app that started it (Windows: a process handle with SYNCHRONIZE and
// PROCESS_QUERY_LIMITED_INFORMATION). The handle stays bound to the very process it was opened
// on: a process ID reused after that process ended never answers for it.
//
// On Linux the handle is a pidfd taken first, then the process's /proc entry, opened while the
// pidfd shows the process still running. The token view is the one the pipe server builds from
// /proc (peer_identity.h): the user is the effective uid's SID, but uid 0 acting through sudo
// (its audit login uid an ordinary account) is that account; the logon session is the audit
// session ID; an elevation is linked to an interactive logon when the audit login uid is set.
// Linux has no desktop session apart from the logon session, so the desktop session is the audit
// session ID again.
//
// A ProcessTable names where processes are read: the host's own, or (tests) a directory laid out
// like it, whose processes can be read but not waited for.
//
// Handles are move-only; one handle may be used from several threads at once (reads only).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace corvane::platform {

// What a process's token says about who runs it.
struct ProcessToken {
  std::string user_sid;
  uint64_t logon_session = 0;
  uint32_t desktop_session = 0;
  // The logon session of the token's linked (non-elevated) half of an administrator's split
  // logon; nothing when the token has no linked token.
  std::optional<uint64_t> linked_logon_session;
};

class ProcessTable {
 public:
  // The processes of this host.
  static ProcessTable Host();
  // A directory laid out like the host's process table (on Linux a proc root with a "self"
  // entry); for tests.
  static ProcessTable At(std::string root);

  bool host() const { return host_; }
  const std::string& root() const { return root_; }

 private:
  ProcessTable(std::string root, bool host) : root_(std::move(root)), host_(host) {}
  std::string root_;
  bool host_ = true;
};

class ProcessHandle {
 public:
  struct Impl;

  // Opens the running process `pid`. An error when there is no such process, it has ended, or
  // this account may not query it.
  static base::Result<ProcessHandle> Open(uint32_t pid,
                                          const ProcessTable& table = ProcessTable::Host());

  explicit ProcessHandle(std::unique_ptr<Impl> impl);
  ~ProcessHandle();
  ProcessHandle(ProcessHandle&&) noexcept;
  ProcessHandle& operator=(ProcessHandle&&) noexcept;

  uint32_t pid() const;
  // The full path of the process's executable.
  base::Result<std::string> ImagePath() const;
  // The process's token view; an error when the process ended or cannot be read.
  base::Result<ProcessToken> Token() const;
  // Blocks until the process ends (true) or `ctx` ends (false). A process of a test table never
  // ends for this wait.
  bool WaitEnded(const base::Context& ctx) const;

 private:
  std::unique_ptr<Impl> impl_;
};

// This process's ID.
uint32_t OwnProcessID();

// This process's own token view and executable, read from `table` ("self").
base::Result<ProcessToken> OwnProcessToken(const ProcessTable& table = ProcessTable::Host());
base::Result<std::string> OwnImagePath(const ProcessTable& table = ProcessTable::Host());

}  // namespace corvane::platform
