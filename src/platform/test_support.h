// Fixtures for tests of code that works on files with owners and access lists: a fresh temporary
// directory, files owned by another account, links, and a forked child or a fresh program that
// acts as another account. For tests only (library corvane_platform_testing); tests run as root.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "platform/console.h"

namespace corvane::platform::testing {

// The host's unprivileged "nobody" account and group, as SID strings.
inline constexpr std::string_view kNobodySID = "S-1-22-1-65534";
inline constexpr std::string_view kNogroupSID = "S-1-22-2-65534";

// A fresh directory (mkdtemp) under the host's temporary directory, owned by the running
// account, searchable but not writable by others (so a child acting as another account can reach
// fixtures inside). Removed with its contents at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(std::string_view name) const;

 private:
  std::string path_;
};

// True when no running process has the id `pid`: none exists, or only its exit status is left
// for a parent to collect.
bool ProcessGone(int64_t pid);

// Changes the owner (and, when given, the group) of `path`, not following a link.
base::Status ChangeOwner(std::string_view path, std::string_view owner_sid,
                         std::string_view group_sid = "");
// Gives `path` the host's permission bits in octal (such as 0777 or 01777), following no link.
base::Status ChangeMode(std::string_view path, unsigned mode);
base::Status MakeDirectory(std::string_view path);
// Adds to the default access list of the folder `path` an entry that gives the user `reader_sid`
// read and execute, as `setfacl -d -m u:<account>:rx` does: what is made inside inherits it.
base::Status AddInheritedReadEntry(std::string_view path, std::string_view reader_sid);
base::Status WriteFile(std::string_view path, std::string_view content);
base::Status MakeSymlink(std::string_view target, std::string_view link);
base::Status MakeHardLink(std::string_view existing, std::string_view link);
// Until the value is destroyed, the host answers that the accounts `member_sids`, and no other,
// hold the group `group_sid` (a group the host lacks then exists with them), so that a test can
// give an account a group, or say that a group holds no one (root's group on a host where it has
// members), without editing the host's group file; made with kUnlisted, that the group's holders
// cannot be listed. A value made while another holds the same group stands until it is destroyed,
// and the earlier one's answer then comes back.
class GroupHolders {
 public:
  struct UnlistedTag {};
  static constexpr UnlistedTag kUnlisted{};

  GroupHolders(std::string_view group_sid, const std::vector<std::string>& member_sids);
  GroupHolders(std::string_view group_sid, UnlistedTag);
  ~GroupHolders();
  GroupHolders(const GroupHolders&) = delete;
  GroupHolders& operator=(const GroupHolders&) = delete;

 private:
  struct Before;
  static constexpr uint32_t kNoGroup = 0xffffffffu;
  uint32_t gid_;
  std::unique_ptr<Before> before_;
};
// A write lease this process holds on the file at `path` while the value lives: another open of
// the file is then a request to break the lease, and one that must not wait (O_NONBLOCK) fails at
// once with EAGAIN. The signal that tells the holder to give the lease up (SIGIO) is ignored until
// the lease is let go, when the signal's earlier handling comes back.
class FileLease {
 public:
  static base::Result<std::unique_ptr<FileLease>> Take(std::string_view path);
  ~FileLease();
  FileLease(const FileLease&) = delete;
  FileLease& operator=(const FileLease&) = delete;

 private:
  struct SavedSignal;
  FileLease(int fd, std::unique_ptr<SavedSignal> saved);
  int fd_;
  std::unique_ptr<SavedSignal> saved_;
};
// A named pipe at `path`, readable and writable by its owner.
base::Status MakeFifo(std::string_view path);
// The environment entry a service manager gives a service whose standard output it connected to
// its log journal, naming the existing file at `path` as that stream.
base::Result<std::string> JournalStreamEntry(std::string_view path);

// Ports for tests. Other programs on the machine (other tests of a parallel run among them) take
// free ports at any moment, so a test holds a port from the moment it is picked until it is done
// with it:
// - a port that must be closed is held bound and never listened on (ClosedLoopbackPort), not
//   taken from a server that was stopped: a freed port may be anyone's before it is dialled;
// - a peer that needs a port listens on port 0 and reports the port it got (SilentTCPListener,
//   testing::OpenSSLServer); one that cannot report it (its configuration names the port: pebble,
//   nginx, apache2) is given a FreeLoopbackTCPPort by the one helper that starts it, which starts
//   it again on another port when its port was taken in between.

// A TCP port of 127.0.0.1 that was free when asked: the system chose it for a socket that was
// then closed, so another program may take it at any moment. Sound only inside a helper that
// starts a peer that cannot report its port and starts it again on another port when the peer
// finds this one taken.
base::Result<int> FreeLoopbackTCPPort();

// A loopback port that stays closed while the value lives: a socket of the test's own is bound to
// it and never listens, so no other program can bind the port and nothing answers on it. Move-only;
// the port is released at destruction.
class ClosedLoopbackPort {
 public:
  // A TCP port on which connections to 127.0.0.1 and to ::1 are refused at once (connection reset
  // by the host), as to a host where nothing listens.
  static base::Result<ClosedLoopbackPort> TCP();
  // A UDP port of 127.0.0.1 at which every datagram sent is refused (the host answers that the
  // port is unreachable, which a sender's connected socket reports as a refused connection) and
  // dropped, as at a host where nothing listens.
  static base::Result<ClosedLoopbackPort> UDP();

  ClosedLoopbackPort(ClosedLoopbackPort&& other) noexcept;
  ClosedLoopbackPort& operator=(ClosedLoopbackPort&& other) noexcept;
  ClosedLoopbackPort(const ClosedLoopbackPort&) = delete;
  ClosedLoopbackPort& operator=(const ClosedLoopbackPort&) = delete;
  ~ClosedLoopbackPort();

  int port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string Address() const;

 private:
  ClosedLoopbackPort(int fd, int port) : fd_(fd), port_(port) {}
  void Reset();

  int fd_ = -1;
  int port_ = 0;
};

// A TCP socket listening on 127.0.0.1 that never accepts: the system completes connections into
// its backlog and nothing ever answers, as a stalled peer would. Closed at destruction.
class SilentTCPListener {
 public:
  // On 127.0.0.1, or on ::1 when `ipv6`.
  static base::Result<std::unique_ptr<SilentTCPListener>> Start(bool ipv6 = false);
  // Connections completed so far (the waiting ones are taken from the backlog and closed).
  size_t Connections();
  ~SilentTCPListener();
  SilentTCPListener(const SilentTCPListener&) = delete;
  SilentTCPListener& operator=(const SilentTCPListener&) = delete;
  int port() const { return port_; }

 private:
  SilentTCPListener(int fd, int port) : fd_(fd), port_(port) {}
  int fd_;
  int port_;
  size_t connections_ = 0;
};

// Runs `body` in a forked child that acts as `user_sid` with the primary group `group_sid` and
// no supplementary groups, and returns the child's exit code (the value `body` returns). An
// error when the child cannot be started, cannot change account, or dies from a signal.
// Only for a process that runs no other thread yet (an error otherwise): the child is a copy of
// this process with only the forking thread, so a lock another thread held at the fork (the
// allocator's, a logger's, a server's) would stay held in it for good. A test that acts as
// another account while it runs a server or any other thread starts a fresh program instead
// (RunProgramAs, for example with the tests' caller program corvane-test-call).
base::Result<int> RunAs(std::string_view user_sid, std::string_view group_sid,
                        const std::function<int()>& body);

struct RunAsOptions {
  // Supplementary groups of the child, as SID strings.
  std::vector<std::string> groups;
  // Runs in the child once it acts as the account and before `body`, for steps the test file
  // cannot take itself (such as entering a sandbox before connecting). A failure is an error of
  // RunAs.
  std::function<base::Status()> before;
};
// RunAs with supplementary groups and a step before `body`.
base::Result<int> RunAs(std::string_view user_sid, std::string_view group_sid,
                        const RunAsOptions& options, const std::function<int()>& body);

// What a child of RunInChild left: its exit code, and what `body` returned when it exited 0.
struct ChildOutcome {
  int exit_code = 0;
  std::string output;
};
// Runs `body` in a forked child, which writes what `body` returned to this process and exits 0;
// `body` may end the child with another code itself (_exit). An error when the child cannot be
// started or dies from a signal. Only for a process that runs no other thread (as RunAs).
base::Result<ChildOutcome> RunInChild(const std::function<std::string()>& body);

// Runs `body` in a forked child with a mount namespace of its own, in which /etc is an overlay
// that the child may write (its upper layer on a tmpfs mounted on the folder `scratch`, which
// must exist) and /run a fresh empty tmpfs, so that a test can lay out the host's account files
// without ever changing the host's own. Returns what `body` returned, or an error when the child
// failed; nothing when the host lets no test process make those mounts. Only for a process that
// runs no other thread (as RunAs).
std::optional<base::Result<std::string>> InPrivateHostFiles(
    std::string_view scratch, const std::function<std::string()>& body);

// Steps for RunAsOptions::before.
// Sets no-new-privileges and installs a seccomp filter that allows every system call: the
// process keeps working, but is marked as sandboxed.
base::Status EnterSeccompSandbox();
// Moves the process into a new user namespace of its own (no ids mapped). Fails where the host
// does not let unprivileged accounts create one.
base::Status EnterNewUserNamespace();

// How RunProgramAs starts the program.
struct ProgramAsOptions {
  // Supplementary groups of the program, as SID strings.
  std::vector<std::string> groups;
  // The program starts marked as sandboxed, as after EnterSeccompSandbox.
  bool seccomp_sandbox = false;
  // The program starts in a new user namespace of its own, as after EnterNewUserNamespace.
  bool new_user_namespace = false;
  // The program's standard error goes to its standard output too, instead of this process's.
  bool merge_stderr = false;
};

// What a program run by RunProgramAs left behind.
struct ProgramOutcome {
  int exit_code = 0;
  // Everything it wrote to its standard output. Its standard error is this process's.
  std::string output;
};

// Runs the program `argv[0]` (a path) with the arguments `argv` as `user_sid` with the primary
// group `group_sid`, with `input` as its standard input and an empty environment, and waits for
// it to end. The program runs from a copy in a fresh folder that every account may enter (its
// path is the program's argv[0]): a build folder may lie below one the account cannot enter
// (/root), and the build folder itself admits its owner only. This is the one way a test runs a
// built program as another account; a wrapper such as a shell that starts the built program by
// its path would find it out of reach. Unlike RunAs, the forked child takes only async-signal-safe
// steps (change of account, the sandbox steps of `options`) before it executes the program, so it
// cannot block on a lock another thread of this process held at the fork. An error when the program
// cannot be started as the account or dies from a signal; an exit code of its own is not an error.
base::Result<ProgramOutcome> RunProgramAs(std::string_view user_sid, std::string_view group_sid,
                                          const ProgramAsOptions& options,
                                          const std::vector<std::string>& argv,
                                          std::string_view input = "");

// The login account of this process as the audit system recorded it (on Linux its loginuid);
// nothing when it was never set, as for a daemon started at boot.
std::optional<uint32_t> LoginUid();

// A forked child of the same account running `body`, whose return value is its exit code. Like
// RunAs, only for a process that runs no other thread yet (an error otherwise). The
// child reports how far it got by calling `progress` once per step, so that a test can stop it at
// a chosen point of its work without waiting for time. The child leaves with _exit: no
// destructors or exit handlers of the test process run in it. Move-only; a child still running
// when its handle is destroyed is killed and reaped.
class ChildProcess {
 public:
  using Body = std::function<int(const std::function<void()>& progress)>;

  static base::Result<ChildProcess> Start(const Body& body);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Blocks until the child has reported `steps` steps in all: true, or false when it ended first.
  base::Result<bool> AwaitProgress(int steps);
  // Freezes the child (SIGSTOP) and returns once it is stopped, so that what it has done so far
  // can be inspected while nothing changes; Continue lets it go on (SIGCONT).
  base::Status Stop();
  base::Status Continue();
  // Ends the child at once with SIGKILL, so nothing in it gets to clean up, and reaps it.
  base::Status Kill();
  // Waits for the child to end: its exit code, or an error when a signal ended it.
  base::Result<int> Wait();

 private:
  ChildProcess(int pid, int progress_fd) : pid_(pid), progress_fd_(progress_fd) {}
  void Reset();

  int pid_ = -1;
  int progress_fd_ = -1;
  int seen_ = 0;
};

// A bound local datagram socket that plays the other end of a protocol the program speaks in
// datagrams: the service manager's notify socket, the system logger's socket. Move-only; the
// socket file is removed with it.
class DatagramReceiver {
 public:
  // Binds a fresh socket at `path` (an existing file there is an error).
  static base::Result<DatagramReceiver> Bind(std::string path);

  DatagramReceiver(DatagramReceiver&& other) noexcept;
  DatagramReceiver& operator=(DatagramReceiver&& other) noexcept;
  DatagramReceiver(const DatagramReceiver&) = delete;
  DatagramReceiver& operator=(const DatagramReceiver&) = delete;
  ~DatagramReceiver();

  const std::string& path() const { return path_; }
  // The next datagram, waiting at most `timeout_ms` milliseconds (negative: without limit) for
  // it; nullopt when none came in time.
  base::Result<std::optional<std::string>> Receive(int timeout_ms);
  // Every datagram already queued, without waiting.
  std::vector<std::string> Drain();

 private:
  DatagramReceiver(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  void Reset();

  int fd_ = -1;
  std::string path_;
};

// True when the system log keeps `bytes` as text, not as binary data: well-formed UTF-8 (no
// overlong form, no surrogate, nothing above U+10FFFF) without control characters (U+0000 to
// U+001F, U+007F to U+009F) other than line feed and tab, and without noncharacters (U+FDD0 to
// U+FDEF, and every code point whose low 16 bits are FFFE or FFFF). The rule by which
// systemd-journald stores a field as text.
bool SystemLogText(std::string_view bytes);

// A pseudo-terminal pair: the console side is what a program reads as its interactive standard
// input, the other side is the keyboard and screen a test types on and reads. Closed at
// destruction.
class PseudoTerminal {
 public:
  static base::Result<std::unique_ptr<PseudoTerminal>> Open();
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  // The console side as standard input.
  StandardInput& console() { return *console_; }
  // Types `text` as a user would.
  base::Status Type(std::string_view text);
  // Whether the console echoes what is typed now.
  base::Result<bool> Echoing() const;
  // Blocks until the console's echo is `on`, at most `limit`: true once it is.
  base::Result<bool> AwaitEcho(bool on, base::Duration limit) const;
  // What the console has shown (its echo included) and nobody has read yet, without waiting.
  base::Result<std::string> Screen();
  // Reads the screen until what was read holds `text`, at most `limit`: everything read, or
  // nothing when the time is up first (what was read is then lost).
  base::Result<std::optional<std::string>> AwaitScreen(std::string_view text, base::Duration limit);
  // The console side's device path.
  base::Result<std::string> ConsolePath() const;

 private:
  PseudoTerminal(int keyboard, int console);
  int keyboard_;
  int console_fd_;
  std::unique_ptr<StandardInput> console_;
};

// Sends process `pid` the host's form of a request: "interrupt" (Ctrl-C), "terminate", "stop"
// (freeze it) or "continue".
base::Status SendRequest(int64_t pid, std::string_view request);

// Blocks until the main thread of process `pid` waits for input in the host's descriptor wait
// (poll), at most `limit`: true once it does, false when the time is up or the process ended.
base::Result<bool> AwaitWaitingForInput(int64_t pid, base::Duration limit);

// Sets the process's file creation mask (the host's permission bits in octal, such as 022) and
// answers the one it replaces. Process-wide: a test restores it before it ends.
unsigned SetFileCreationMask(unsigned mask);

// Limits the size of any file this process writes to `bytes`; a write past it then fails with
// an error instead of ending the process. For use inside a child process only.
base::Status LimitFileSize(int64_t bytes);

// Starts `program` with `args` in the caller's own process group (where Process::Start gives the
// child a group of its own), its standard streams on the null device, and leaves it: nobody here
// waits for it. For fake programs that leave a descendant behind. Answers its process id.
base::Result<int64_t> StartInCallerGroup(const std::string& program,
                                         const std::vector<std::string>& args);
// The same with its standard error into the file `stderr_path` (created or truncated).
base::Result<int64_t> StartInCallerGroup(const std::string& program,
                                         const std::vector<std::string>& args,
                                         const std::string& stderr_path);
// Waits for a child of this process started by StartInCallerGroup to end: its exit code, or an
// error when a signal ended it.
base::Result<int> AwaitExit(int64_t pid);

// A program that runs as the leader of a session of its own, with the console side of a
// pseudo-terminal as its controlling terminal, and talks with the test in lines over its
// standard input and output (its standard error is this process's). With `login_uid` it first
// joins a fresh interactive logon of that account, as a login would (on Linux: it writes its
// audit login uid, which also starts a new audit session). Killed at destruction if it still
// runs.
class TerminalSession {
 public:
  static base::Result<std::unique_ptr<TerminalSession>> Start(const PseudoTerminal& terminal,
                                                              const std::string& program,
                                                              const std::vector<std::string>& args,
                                                              std::optional<uint32_t> login_uid);
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  int64_t pid() const { return pid_; }
  // Writes `line` and a line feed to the program's standard input.
  base::Status WriteLine(std::string_view line);
  // The next line of its standard output (without the line feed), waiting at most `limit`.
  base::Result<std::string> ReadLine(base::Duration limit);
  // Kills the program at once.
  base::Status Kill();
  // Waits for it to end: its exit code, or an error when a signal ended it.
  base::Result<int> Wait();

 private:
  TerminalSession(int64_t pid, int input, int output) : pid_(pid), input_(input), output_(output) {}
  int64_t pid_;
  int input_;
  int output_;
  bool reaped_ = false;
  std::string buffer_;
};

// One process of a process table laid out for tests (ProcessTable::At, process_handle.h).
struct FakeProcess {
  // The account it acts as (on Linux the effective uid).
  uint32_t uid = 0;
  // The account of the interactive logon it belongs to; none: not linked to one.
  std::optional<uint32_t> login_uid;
  // Its logon session.
  uint32_t session = 0;
  // Its executable's full path.
  std::string image;
};

// Lays out a process table in the existing directory `dir`: `self` as this process, and each of
// `others` under its process id.
base::Status MakeProcessTable(std::string_view dir, const FakeProcess& self,
                              const std::vector<std::pair<uint32_t, FakeProcess>>& others);

}  // namespace corvane::platform::testing
