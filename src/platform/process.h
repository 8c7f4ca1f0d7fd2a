// Starting programs without a shell: an explicit program path, argument list and environment,
// so that no text is ever interpreted by a command interpreter. The child inherits no open file
// of the agent besides the three standard streams chosen here.
//
// Ownership: a Process owns its child. Destroying a Process whose child still runs kills the child
// and waits for it, so no child outlives its owner unnoticed or is left unreaped.
//
// Thread safety: one Process may be used by one thread at a time; different Process objects are
// independent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace corvane::platform {

struct ProcessOptions {
  // Absolute path of the program file.
  std::string program{};
  // Arguments after the program name (the program path is passed as the first argument).
  std::vector<std::string> args{};
  // The child's whole environment, "NAME=value" each; nothing is inherited.
  std::vector<std::string> env{};
  // The child's working directory; empty keeps the agent's.
  std::string working_directory{};
  // Files that receive the child's standard output and error, created or truncated; empty sends
  // the stream to the null device. Standard input is always the null device.
  std::string stdout_path{};
  std::string stderr_path{};
};

struct ExitStatus {
  // True when the program ended by itself with `code`; false when it was ended by the system
  // (killed), with `signal` naming how.
  bool exited = false;
  int code = 0;
  int signal = 0;
};

class Process {
 public:
  // Starts the program. Fails when the program cannot be started (missing, not executable) or a
  // stream file cannot be opened.
  static base::Result<Process> Start(const ProcessOptions& options);

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // The operating system's process id.
  int64_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !status_; }

  // Asks the child to end (it may clean up first).
  base::Status Terminate();
  // Ends the child at once.
  base::Status Kill();

  // Waits until the child ends and returns how it ended; later calls return the same status.
  base::Result<ExitStatus> Wait();
  // The exit status when the child has ended, nothing while it runs.
  base::Result<std::optional<ExitStatus>> TryWait();
  // Waits up to `timeout` (polling the child); nothing when it still runs afterwards.
  base::Result<std::optional<ExitStatus>> WaitFor(base::Duration timeout);

 private:
  explicit Process(int64_t pid) : pid_(pid) {}
  int64_t pid_ = -1;
  std::optional<ExitStatus> status_;
};

}  // namespace corvane::platform
