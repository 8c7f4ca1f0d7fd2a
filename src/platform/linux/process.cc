// Processes on clone(CLONE_VM | CLONE_VFORK) and execve: the child shares the agent's memory
// until it execs, so nothing of the service (its page tables, its heap) is copied and no
// copy-on-write fault follows, however large the service is. The calling thread is suspended until
// the child has exec'd or exited. Everything the child needs (argument and environment arrays, the
// descriptors of its streams) is prepared before the clone, and all signals are blocked around it,
// so no handler of the agent runs on the child's side; the child makes only raw system calls
// that touch no heap and take no lock: it joins a new process group, asks to be killed with its
// parent thread, resets signal handling, moves its streams into place, closes every other
// descriptor and execs. A failure on the way is left in memory both sides share, which the parent
// reads once it runs again.
//
// Sanitizer builds start children with fork instead, the same preparation running in a copy of
// the agent and a failure reported through a pipe that closes at exec: the sanitizers support no
// child that shares the agent's memory. ThreadSanitizer intercepts clone and runs its after-fork
// bookkeeping in the child, rewriting the agent's own record of its threads (the next thread the
// agent starts dies, and races are reported that never happened); AddressSanitizer checks the
// child's frames against whatever it last recorded of the fresh stack mapping, often the frames of
// the previous child, and reports stack-use-after-scope.
#include "platform/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/guarded_path.h"
#include "platform/host_path.h"
#include "platform/linux/host.h"

namespace corvane::platform {
namespace {

// Whether children start with fork (sanitizer builds, see above) rather than sharing memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kStartByFork = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kStartByFork = true;
#else
constexpr bool kStartByFork = false;
#endif
#else
constexpr bool kStartByFork = false;
#endif

using base::Fail;
using base::Result;
using host::UniqueFd;

std::vector<char*> CStrings(const std::vector<std::string>& items, const std::string* first) {
  std::vector<char*> out;
  if (first != nullptr) out.push_back(const_cast<char*>(first->c_str()));
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

ExitStatus FromWaitStatus(int status) {
  ExitStatus out;
  if (WIFEXITED(status)) {
    out.exited = true;
    out.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
  }
  return out;
}

std::string ErrnoText(int err) {
  std::string text = std::generic_category().message(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// Writing to a pipe whose reader is gone must be an error to handle, not a signal that ends the
// agent. The disposition is process-wide and children get their own default back before exec.
void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// A descriptor the child moves onto 0, 1 or 2 must not itself be 0, 1 or 2, or moving one stream
// could overwrite another before it is moved. Duplicates low descriptors above them.
Result<UniqueFd> AboveStdio(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  if (!moved.valid()) return Fail(host::SysError("duplicate descriptor", "", errno));
  return moved;
}

Result<UniqueFd> OpenNull(int flags) {
  UniqueFd fd(::open("/dev/null", flags | O_CLOEXEC));
  if (!fd.valid()) return Fail(host::SysError("open", "/dev/null", errno));
  return AboveStdio(std::move(fd));
}

struct Pipe {
  UniqueFd read, write;
};

Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(host::SysError("create pipe", "", errno));
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  auto r = AboveStdio(std::move(p.read));
  if (!r) return Fail(r.error());
  auto w = AboveStdio(std::move(p.write));
  if (!w) return Fail(w.error());
  return Pipe{std::move(*r), std::move(*w)};
}

struct SpawnSpec {
  const std::string* program;
  const std::string* argv0;
  const std::vector<std::string>* args;
  const std::vector<std::string>* env;
  const std::string* working_directory;
  // The folder the child enters instead of `working_directory` (an O_PATH descriptor of a guarded
  // walk), or -1.
  int working_fd;
  // Descriptors above 2 that become the child's 0, 1 and 2.
  int streams[3];
  bool kill_with_parent;
};

// What the child reads between clone and exec, all prepared by the parent. `err` is the only field
// the child writes: the errno of the step that failed, left 0 when the exec succeeded.
struct ChildPlan {
  const SpawnSpec* spec;
  pid_t parent;
  int max_fd;
  char** argv;
  char** envp;
  // A descriptor above 2 the child keeps open until exec (the report pipe of a start by fork),
  // or -1.
  int keep_fd;
  volatile int err;
};

// The child's system calls, made directly: the libc wrappers of some of them are interposed in
// sanitizer builds by code that records descriptors and handlers in the memory the child shares
// with the agent, which must not change under the agent's feet. -1 with errno set on failure.
long ChildCall(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
  return ::syscall(number, a, b, c, d);
}

// Runs in the child between clone and exec, on its own stack but in the agent's memory: raw system
// calls only, no allocation, no lock. Returns only on failure, with the errno to report.
int PrepareChild(const ChildPlan& plan) {
  const SpawnSpec& spec = *plan.spec;
  if (ChildCall(SYS_setpgid, 0, 0) != 0) return errno;
  if (spec.kill_with_parent) {
    if (ChildCall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL) != 0) return errno;
    // The parent may have died before the request took effect; then nobody would kill us.
    if (ChildCall(SYS_getppid) != plan.parent) return ESRCH;
  }
  // The handler table is the child's own copy (no CLONE_SIGHAND); signals stay blocked until every
  // handler of the agent is gone from it. All zero is the kernel's record of SIG_DFL with no flags
  // and an empty mask, whatever its layout; the set is the kernel's 64 bits.
  const unsigned long dfl[4] = {};
  const uint64_t none = 0;
  for (long sig = 1; sig < NSIG; ++sig) {  // fails for KILL and STOP, which nobody can handle
    (void)ChildCall(SYS_rt_sigaction, sig, reinterpret_cast<long>(dfl), 0, sizeof none);
  }
  if (ChildCall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, sizeof none) !=
      0) {
    return errno;
  }
  // Before the streams take 0 to 2 and the rest is closed, either of which may close the folder's
  // descriptor.
  if (spec.working_fd >= 0 && ChildCall(SYS_fchdir, spec.working_fd) != 0) return errno;
  for (long fd = 0; fd < 3; ++fd) {
    if (ChildCall(SYS_dup3, spec.streams[fd], fd, 0) < 0) return errno;
  }
  // Descriptors first to last, both included.
  auto close_all = [&](long first, long last) {
    if (first <= last && ChildCall(SYS_close_range, first, last, 0) != 0) {
      for (long fd = first; fd <= last && fd < plan.max_fd; ++fd) (void)ChildCall(SYS_close, fd);
    }
  };
  if (plan.keep_fd < 0) {
    close_all(3, ~0u);
  } else {
    close_all(3, plan.keep_fd - 1);
    close_all(plan.keep_fd + 1, ~0u);
  }
  if (spec.working_fd < 0 && !spec.working_directory->empty() &&
      ChildCall(SYS_chdir, reinterpret_cast<long>(spec.working_directory->c_str())) != 0) {
    return errno;
  }
  (void)ChildCall(SYS_execve, reinterpret_cast<long>(spec.program->c_str()),
                  reinterpret_cast<long>(plan.argv), reinterpret_cast<long>(plan.envp));
  return errno;
}

int ChildMain(void* arg) {
  auto* plan = static_cast<ChildPlan*>(arg);
  plan->err = PrepareChild(*plan);
  // This thread group holds the child alone (no CLONE_THREAD): ending it ends only the child.
  (void)ChildCall(SYS_exit_group, 127);
  return 127;
}

// The child's stack: it needs little (a few frames of system call wrappers), and a mapping of
// its own keeps it apart from whatever the suspended parent thread's stack holds.
constexpr size_t kChildStack = 64 * 1024;

// Every text the child hands to the system, checked before anything starts: a NUL would cut it
// short, so the program would see another path, argument or environment than the caller gave.
base::Status CheckSpawnTexts(const SpawnSpec& spec) {
  auto refuse = [](const base::Status& s) -> base::Status {
    return Fail(base::Error(s.error().message()).WithIdentity(kErrStartFailed));
  };
  if (auto ok = host::CheckSysText("cannot start program", "path", *spec.program); !ok) {
    return refuse(ok);
  }
  const std::string op = fmt::format("cannot start {}", *spec.program);
  if (auto ok = host::CheckSysText(op, "program name", *spec.argv0); !ok) return refuse(ok);
  for (const auto& arg : *spec.args) {
    if (auto ok = host::CheckSysText(op, "argument", arg); !ok) return refuse(ok);
  }
  for (const auto& entry : *spec.env) {
    if (auto ok = host::CheckSysText(op, "environment entry", entry); !ok) return refuse(ok);
  }
  if (auto ok = host::CheckSysText(op, "working directory", *spec.working_directory); !ok) {
    return refuse(ok);
  }
  return base::Ok();
}

base::Error StartError(const std::string& program, int err) {
  return base::Errorf("cannot start {}: {}", program, ErrnoText(err)).WithIdentity(kErrStartFailed);
}

// No child could be made at all.
base::Error CreateError(const std::string& program, int err) {
  return base::Error::Wrapping(fmt::format("cannot start {}: {}", program, ErrnoText(err)),
                               base::Error(ErrnoText(err)))
      .WithIdentity(kErrStartFailed);
}

// Starts the child sharing the agent's memory; returns once it has exec'd or exited, with the
// errno of a failed step in `plan.err`.
Result<pid_t> StartSharingMemory(ChildPlan& plan) {
  const std::string& program = *plan.spec->program;
  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return Fail(StartError(program, errno));
  const pid_t pid = ::clone(ChildMain, static_cast<char*>(stack) + kChildStack,
                            CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int clone_err = errno;
  ::munmap(stack, kChildStack);
  if (pid < 0) return Fail(CreateError(program, clone_err));
  return pid;
}

// Starts the child as a copy of the agent (sanitizer builds); returns once it has exec'd or
// exited, with the errno of a failed step, which arrives through a pipe, in `plan.err`.
Result<pid_t> StartByFork(ChildPlan& plan) {
  auto report = MakePipe();
  if (!report) return Fail(report.error().WithIdentity(kErrStartFailed));
  plan.keep_fd = report->write.get();
  const pid_t pid = ::fork();
  if (pid < 0) return Fail(CreateError(*plan.spec->program, errno));
  if (pid == 0) {
    const int err = PrepareChild(plan);
    while (ChildCall(SYS_write, plan.keep_fd, reinterpret_cast<long>(&err), sizeof err) < 0 &&
           errno == EINTR) {
    }
    for (;;) (void)ChildCall(SYS_exit_group, 127);  // never returns to the agent's code
  }
  report->write.Reset();
  int err = 0;
  ssize_t n;
  while ((n = ::read(report->read.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  // End of stream without a word: the exec closed the pipe.
  plan.err = n == 0 ? 0 : n == static_cast<ssize_t>(sizeof err) ? err : EIO;
  return pid;
}

Result<pid_t> Spawn(const SpawnSpec& spec) {
  if (spec.program->empty() || spec.program->front() != '/') {
    return Fail(base::Error("program path must be absolute").WithIdentity(kErrStartFailed));
  }
  if (auto ok = CheckSpawnTexts(spec); !ok) return Fail(ok.error());
  const std::string& argv0 = spec.argv0->empty() ? *spec.program : *spec.argv0;
  std::vector<char*> argv = CStrings(*spec.args, &argv0);
  std::vector<char*> envp = CStrings(*spec.env, nullptr);
  struct rlimit files {};
  int max_fd = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    max_fd = static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20));
  }
  ChildPlan plan{.spec = &spec,
                 .parent = ::getpid(),
                 .max_fd = max_fd,
                 .argv = argv.data(),
                 .envp = envp.data(),
                 .keep_fd = -1,
                 .err = 0};

  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  auto started = kStartByFork ? StartByFork(plan) : StartSharingMemory(plan);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!started) return Fail(started.error());
  const pid_t pid = *started;
  // The child has exec'd or exited by now. Also set here, so the group exists before RunProgram
  // may need to kill it; after the child's own call this fails harmlessly.
  ::setpgid(pid, pid);
  const int err = plan.err;
  if (err == 0) return pid;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return Fail(StartError(*spec.program, err));
}

// The background reaper: one thread, started on first use, that waits for children RunProgram gave
// up on. A child killed with SIGKILL ends as soon as the kernel lets it (a process stuck in an
// uninterruptible wait ends when that wait ends); the reaper collects it then, so none stays a
// zombie.
class Reaper {
 public:
  static Reaper& Get() {
    static Reaper* reaper = new Reaper();  // never destroyed: its thread may outlive main's end
    return *reaper;
  }

  void Add(pid_t pid) {
    std::lock_guard lock(mu_);
    pending_.push_back(pid);
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    cv_.notify_one();
  }

  size_t Pending() {
    std::lock_guard lock(mu_);
    return pending_.size();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return !pending_.empty(); });
      std::erase_if(pending_, [](pid_t pid) {
        int status = 0;
        pid_t got = ::waitpid(pid, &status, WNOHANG);
        return got == pid || (got < 0 && errno == ECHILD);
      });
      if (!pending_.empty()) cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<pid_t> pending_;
  bool started_ = false;
};

int WorkingFd(const GuardedFolder* folder) {
  return folder == nullptr ? -1 : host::GuardedFolderFd(*folder);
}

void KillGroup(pid_t pid) { ::kill(-pid, SIGKILL); }

void BecomeSubreaper() {
  static std::once_flag once;
  std::call_once(once, [] { (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); });
}

// Closes a job: kills what is left of the group `pgid` and reaps every member that became the
// agent's child, waiting at most `grace`; the background reaper collects the group's stragglers.
void CloseJob(pid_t pgid, base::Duration grace) {
  KillGroup(pgid);
  const auto give_up = std::chrono::steady_clock::now() + grace.Chrono();
  while (true) {
    int status = 0;
    const pid_t got = ::waitpid(-pgid, &status, WNOHANG);
    if (got > 0) continue;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return;  // ECHILD: no member is the agent's child any more
    if (std::chrono::steady_clock::now() >= give_up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // A negative entry stands for the group: the reaper collects members until none is left.
  Reaper::Get().Add(-pgid);
}

}  // namespace

void CappedSink::Write(std::string_view bytes) {
  if (keep_ == Keep::kTail) {
    if (bytes.size() >= limit_) {
      dropped_ += data_.size() + bytes.size() - limit_;
      data_.assign(bytes.substr(bytes.size() - limit_));
      return;
    }
    const size_t total = data_.size() + bytes.size();
    if (total > limit_) {
      data_.erase(0, total - limit_);
      dropped_ += total - limit_;
    }
    data_.append(bytes);
    return;
  }
  const size_t room = limit_ - std::min(limit_, data_.size());
  const size_t kept = std::min(room, bytes.size());
  data_.append(bytes.data(), kept);
  dropped_ += bytes.size() - kept;
}

int64_t HostExitCode(const ExitStatus& status) {
  return status.exited ? status.code : 128 + int64_t{status.signal};
}

bool NamesRegularFile(std::string_view path) {
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> OwnEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::string TempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && dir[0] == '/') return CleanPath(dir);
  return "/tmp";
}

std::vector<std::string> MinimalEnvironment(std::string_view temp_dir) {
  std::vector<std::string> env{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  for (std::string_view name : {"TEMP", "TMP", "TMPDIR"}) {
    env.push_back(fmt::format("{}={}", name, temp_dir));
  }
  return env;
}

size_t PendingBackgroundReaps() { return Reaper::Get().Pending(); }

Result<RunResult> RunProgram(const base::Context& ctx, const RunOptions& options) {
  IgnoreSigpipe();
  if (options.job) BecomeSubreaper();
  const bool kill_descendants = options.kill_descendants || options.job;
  auto in = MakePipe();
  auto out = MakePipe();
  auto errp = MakePipe();
  if (!in) return Fail(in.error());
  if (!out) return Fail(out.error());
  if (!errp) return Fail(errp.error());
  // Shared with the cancel callback, which may still be running on another thread when this
  // call returns: the descriptor stays open until the callback is gone too.
  auto wake = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake->valid()) return Fail(host::SysError("create event", "", errno));

  // The child's input file, at a descriptor above 2 as the spawn needs.
  UniqueFd input_file;
  if (options.input_file != nullptr) {
    input_file = UniqueFd(::fcntl(host::FileFd(*options.input_file), F_DUPFD_CLOEXEC, 3));
    if (!input_file.valid()) return Fail(host::SysError("duplicate input", "", errno));
  }
  SpawnSpec spec{.program = &options.program,
                 .argv0 = &options.argv0,
                 .args = &options.args,
                 .env = &options.env,
                 .working_directory = &options.working_directory,
                 .working_fd = WorkingFd(options.working_folder),
                 .streams = {input_file.valid() ? input_file.get() : in->read.get(),
                             out->write.get(), errp->write.get()},
                 .kill_with_parent = true};
  auto spawned = Spawn(spec);
  if (!spawned) return Fail(spawned.error());
  const pid_t pid = *spawned;
  // A job is closed on every way out from here, after the child itself is dealt with.
  struct JobCloser {
    bool job;
    pid_t pgid;
    base::Duration grace;
    ~JobCloser() {
      if (job) CloseJob(pgid, grace);
    }
  } job_closer{options.job, pid, options.grace};
  in->read.Reset();
  out->write.Reset();
  errp->write.Reset();
  input_file.Reset();
  for (int fd : {in->write.get(), out->read.get(), errp->read.get()}) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  // pidfd tells when the child exits without reaping it, so its group can be killed while the
  // group id cannot yet name anything else.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  const int wake_fd = wake->get();
  auto registration = ctx.OnCancel([wake] {
    uint64_t one = 1;
    (void)!::write(wake->get(), &one, sizeof one);
  });

  RunResult result;
  size_t written = 0;
  if (options.input.empty() || options.input_file != nullptr) in->write.Reset();
  bool exited = false;
  std::optional<std::chrono::steady_clock::time_point> give_up;
  auto start_grace = [&] {
    if (!give_up) give_up = std::chrono::steady_clock::now() + options.grace.Chrono();
  };
  // The child is not reaped before the loop ends, so its id (and group id) is still its own.
  auto kill_child = [&] {
    if (kill_descendants) {
      KillGroup(pid);
    } else {
      ::kill(pid, SIGKILL);
    }
  };
  auto child_exited = [&] {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      return true;
    }
    return false;
  };
  auto drain = [&](UniqueFd& fd, CappedSink* sink) {
    char buf[64 * 1024];
    while (true) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        if (sink != nullptr) sink->Write(std::string_view(buf, static_cast<size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      fd.Reset();  // end of stream or an error: nothing more will come
      return;
    }
  };

  while (true) {
    if (!exited && child_exited()) {
      exited = true;
      // The child is gone but not reaped, so its group id is still its own: end whatever it left
      // running, which may be holding its output open.
      if (kill_descendants) KillGroup(pid);
      in->write.Reset();
      start_grace();
    }
    if (!exited && !result.killed && ctx.Done()) {
      result.killed = true;
      kill_child();
      in->write.Reset();
      start_grace();
    }
    if (exited && !out->read.valid() && !errp->read.valid()) break;
    int timeout_ms = -1;
    if (give_up) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *give_up - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        result.output_complete = !out->read.valid() && !errp->read.valid();
        break;
      }
      timeout_ms = static_cast<int>(left.count()) + 1;
    }
    if (!pidfd.valid()) timeout_ms = timeout_ms < 0 ? 10 : std::min(timeout_ms, 10);

    pollfd fds[5];
    int count = 0;
    auto add = [&](int fd, short events) {
      if (fd >= 0) fds[count++] = pollfd{fd, events, 0};
    };
    add(in->write.get(), POLLOUT);
    add(out->read.get(), POLLIN);
    add(errp->read.get(), POLLIN);
    if (!exited) add(pidfd.get(), POLLIN);
    if (!result.killed) add(wake_fd, POLLIN);
    if (::poll(fds, static_cast<nfds_t>(count), timeout_ms) < 0 && errno != EINTR) {
      kill_child();
      Reaper::Get().Add(pid);
      return Fail(host::SysError("wait for child", "", errno));
    }
    if (in->write.valid()) {
      while (written < options.input.size()) {
        const ssize_t n = ::write(in->write.get(), options.input.data() + written,
                                  options.input.size() - written);
        if (n > 0) {
          written += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          if (n < 0 && errno == EAGAIN) break;
          written = options.input.size();  // the child closed its input: drop the rest
        }
      }
      if (written >= options.input.size()) in->write.Reset();
    }
    if (out->read.valid()) drain(out->read, options.stdout_sink);
    if (errp->read.valid()) drain(errp->read, options.stderr_sink);
  }

  if (!exited && !child_exited()) {
    // The grace after the kill ran out and the child is still there: the reaper takes it.
    result.reaped = false;
    result.status = ExitStatus{.exited = false, .code = 0, .signal = SIGKILL};
    Reaper::Get().Add(pid);
    return result;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(host::SysError("wait for child", "", errno));
  }
  result.status = FromWaitStatus(status);
  return result;
}

Result<Process> Process::Start(const ProcessOptions& options) {
  auto in = OpenNull(O_RDONLY);
  if (!in) return Fail(in.error());
  auto output = [](const std::string& path) -> Result<UniqueFd> {
    if (path.empty()) return OpenNull(O_WRONLY);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.valid()) return Fail(host::SysError("open", path, errno));
    return AboveStdio(std::move(fd));
  };
  auto out = output(options.stdout_path);
  if (!out) return Fail(out.error());
  auto err = output(options.stderr_path);
  if (!err) return Fail(err.error());
  const std::string no_argv0;
  SpawnSpec spec{.program = &options.program,
                 .argv0 = &no_argv0,
                 .args = &options.args,
                 .env = &options.env,
                 .working_directory = &options.working_directory,
                 .working_fd = WorkingFd(options.working_folder),
                 .streams = {in->get(), out->get(), err->get()},
                 .kill_with_parent = false};
  auto pid = Spawn(spec);
  if (!pid) return Fail(pid.error());
  return Process(*pid);
}

Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    if (running()) {
      (void)Kill();
      (void)Wait();
    }
    pid_ = other.pid_;
    status_ = other.status_;
    other.pid_ = -1;
    other.status_.reset();
  }
  return *this;
}

Process::~Process() {
  if (running()) {
    (void)Kill();
    (void)Wait();
  }
}

int64_t Process::Detach() {
  if (!running()) return 0;
  const int64_t pid = pid_;
  Reaper::Get().Add(static_cast<pid_t>(pid));
  pid_ = -1;
  return pid;
}

base::Status Process::Terminate() {
  if (!running()) return base::Ok();
  if (::kill(static_cast<pid_t>(pid_), SIGTERM) != 0 && errno != ESRCH) {
    return Fail(fmt::format("cannot end process {}: {}", pid_, std::strerror(errno)));
  }
  return base::Ok();
}

base::Status Process::Kill() {
  if (!running()) return base::Ok();
  // The group first, so nothing the child started survives it; the child itself in case it left
  // its group.
  ::kill(-static_cast<pid_t>(pid_), SIGKILL);
  if (::kill(static_cast<pid_t>(pid_), SIGKILL) != 0 && errno != ESRCH) {
    return Fail(fmt::format("cannot kill process {}: {}", pid_, std::strerror(errno)));
  }
  return base::Ok();
}

Result<ExitStatus> Process::Wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return Fail("no process to wait for");
  int status = 0;
  while (::waitpid(static_cast<pid_t>(pid_), &status, 0) < 0) {
    if (errno != EINTR) {
      return Fail(fmt::format("cannot wait for process {}: {}", pid_, std::strerror(errno)));
    }
  }
  status_ = FromWaitStatus(status);
  return *status_;
}

Result<std::optional<ExitStatus>> Process::TryWait() {
  if (status_) return status_;
  if (pid_ <= 0) return Fail("no process to wait for");
  int status = 0;
  pid_t got = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
  if (got < 0 && errno != EINTR) {
    return Fail(fmt::format("cannot wait for process {}: {}", pid_, std::strerror(errno)));
  }
  if (got == static_cast<pid_t>(pid_)) status_ = FromWaitStatus(status);
  return status_;
}

Result<std::optional<ExitStatus>> Process::WaitFor(base::Duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout.Chrono();
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    auto status = TryWait();
    if (!status || *status) return status;
    if (std::chrono::steady_clock::now() >= deadline) return std::optional<ExitStatus>();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace corvane::platform
