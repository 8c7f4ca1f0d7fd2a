// Starting programs without a shell: an explicit program path, argument list and environment,
// so that no text is ever interpreted by a command interpreter. The child inherits no open file
// of the agent besides the three standard streams chosen here, and starts as the leader of a
// process group of its own, so that ending it ends whatever it started too.
//
// Two ways to run a program:
// - RunProgram: the caller's thread feeds the child's standard input, collects its output into
//   capped sinks and waits for it, killing the group when the caller's context ends. For
//   short-lived helper programs (Java keytool, the PKCS#12 decoder, deployment programs).
// - Process::Start: a long-lived child whose output goes to files, ended by its owner.
//
// Ownership: a Process owns its child. Destroying a Process whose child still runs kills the child
// and waits for it, so no child outlives its owner unnoticed or is left unreaped. RunProgram reaps
// its child before it returns, or hands it to a background reaper when it does not end in time.
//
// Thread safety: one Process may be used by one thread at a time; different Process objects are
// independent. RunProgram may be called from any number of threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "platform/file.h"

namespace corvane::platform {

class GuardedFolder;

// The program could not be started: missing, not executable, a working directory that cannot be
// entered, or no resources for a process. Wraps the system's reason.
inline const base::Error kErrStartFailed = base::Error::Sentinel("program could not be started");

struct ProcessOptions {
  // Absolute path of the program file.
  std::string program{};
  // Arguments after the program name (the program path is passed as the first argument).
  std::vector<std::string> args{};
  // The child's whole environment, "NAME=value" each; nothing is inherited.
  std::vector<std::string> env{};
  // The child's working directory; empty keeps the agent's.
  std::string working_directory{};
  // Instead of `working_directory`: the child enters this very folder (held by a guarded walk,
  // guarded_path.h), so no link or rename after the walk can move it elsewhere. The caller keeps
  // it alive for the call and checks GuardedFolder::CheckWorkIn first.
  const GuardedFolder* working_folder = nullptr;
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

// Where RunProgram puts one output stream of the child. Writes never fail and never block the
// child: bytes beyond `limit` are counted and dropped, so the reader decides from the length
// whether too much arrived (a limit one byte above the largest acceptable output tells it).
class CappedSink {
 public:
  // Which bytes a full sink keeps: the first `limit` bytes, or the last `limit` bytes (the tail
  // of a program's output, where its error is).
  enum class Keep { kHead, kTail };
  explicit CappedSink(size_t limit, Keep keep = Keep::kHead) : limit_(limit), keep_(keep) {}

  // Keeps what fits under the limit and drops the rest (the oldest bytes for a tail sink). One
  // sink may receive both output streams of a child: RunProgram writes them from one thread.
  void Write(std::string_view bytes);

  const std::string& data() const { return data_; }
  size_t limit() const { return limit_; }
  // Bytes the child wrote beyond the limit.
  uint64_t dropped() const { return dropped_; }

 private:
  size_t limit_;
  Keep keep_;
  std::string data_;
  uint64_t dropped_ = 0;
};

struct RunOptions {
  // Absolute path of the program file.
  std::string program{};
  // The child's argv[0]; empty means `program`.
  std::string argv0{};
  // Arguments after argv[0].
  std::vector<std::string> args{};
  // The child's whole environment, "NAME=value" each; nothing is inherited.
  std::vector<std::string> env{};
  // The child's working directory; empty keeps the agent's.
  std::string working_directory{};
  // Instead of `working_directory`: the child enters this very folder (held by a guarded walk,
  // guarded_path.h), so no link or rename after the walk can move it elsewhere. The caller keeps
  // it alive for the call and checks GuardedFolder::CheckWorkIn first.
  const GuardedFolder* working_folder = nullptr;
  // Written to the child's standard input, which is then closed; the caller keeps the bytes alive
  // for the call. When the child closes its input early the rest is dropped.
  std::span<const uint8_t> input{};
  // Instead of `input`: the child's standard input is this open file itself, so that the child
  // reads exactly the file the caller opened and checked (a program that takes a file name can
  // be given /dev/stdin). The caller keeps it open for the call.
  const File* input_file = nullptr;
  // Receive the child's standard output and error; a null sink discards the stream.
  CappedSink* stdout_sink = nullptr;
  CappedSink* stderr_sink = nullptr;
  // After the context ends and the group is killed, or after the child exits while something it
  // started still holds its output open, how long RunProgram waits for the child to be gone and
  // its streams to close before it returns anyway.
  base::Duration grace = base::kSecond;
  // True: the child's whole group is killed when the context ends, and whatever the child left
  // running is killed once it exits. False: only the child itself is killed when the context ends,
  // and what it started is left alone (a program that starts a lasting helper); output capture
  // then ends `grace` after the child's exit when a helper still holds the streams open.
  bool kill_descendants = true;
  // Confines the child like a job object that is closed when the run ends: the agent becomes a
  // child subreaper (once, for the whole process, on the first such run), and on every way out
  // the child's group is killed and each member that fell to the agent is reaped. Implies
  // kill_descendants. A descendant that starts a session of its own leaves the group and escapes
  // the job; orphans of other children also fall to the agent once it is a subreaper, and those
  // are reaped by whoever started them or stay until the agent ends.
  bool job = false;
};

struct RunResult {
  // How the child ended. Meaningless when `reaped` is false.
  ExitStatus status{};
  // The context ended before the child did, and the child's group was killed.
  bool killed = false;
  // False when the child was still not gone `grace` after the kill; a background reaper waits for
  // it then.
  bool reaped = true;
  // False when an output stream was still open `grace` after the child ended (something it
  // started outside its group holds it): the capture stopped before the stream's end.
  bool output_complete = true;
};

// Runs a program to its end. The child is killed (with its whole group, unless
// `kill_descendants` is false) when `ctx` ends; it is also told to die if the calling thread ends
// first, which cannot happen while RunProgram waits. Whatever the child started is killed once the
// child exits, unless `kill_descendants` is false. The child starts with default signal
// handling and no inherited descriptors beyond its three standard streams.
//
// Fails only when the program could not be started (kErrStartFailed) or the agent could not set
// up the streams; otherwise the outcome, including a kill, is in RunResult. The caller tells a
// deadline from a cancellation by looking at its own contexts.
base::Result<RunResult> RunProgram(const base::Context& ctx, const RunOptions& options);

// The exit code this host reports for a program that ended as `status`: its own code when it
// exited, and 128 plus the signal number when a signal ended it (the shells' rule on this host).
int64_t HostExitCode(const ExitStatus& status);

// True when `path`, following links, names a regular file: a program that could be started.
bool NamesRegularFile(std::string_view path);

// The agent's own environment, "NAME=value" each, for a child that must see what the service sees.
std::vector<std::string> OwnEnvironment();

// The service's folder for temporary files: on Linux TMPDIR when it is an absolute path, else
// "/tmp".
std::string TempDirectory();

// The smallest environment with which the host's programs and scripts run, "NAME=value" each,
// in a fixed order: on Linux PATH of the standard system folders, then TEMP, TMP and TMPDIR set
// to `temp_dir`. Nothing of the agent's own environment is passed on.
std::vector<std::string> MinimalEnvironment(std::string_view temp_dir);

// Children handed to the background reaper that it has not yet reaped. For tests.
size_t PendingBackgroundReaps();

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
  // Ends the child and its process group at once.
  base::Status Kill();

  // Gives up ownership of a running child without ending it: the background reaper collects it
  // whenever it ends. Returns its process id (0 when no child runs). For programs the agent starts
  // and never waits for (the installer, which replaces the agent itself).
  int64_t Detach();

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
