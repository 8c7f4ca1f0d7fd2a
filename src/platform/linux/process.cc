// Process on posix_spawn. The standard streams are set up through spawn file actions, so the
// parent never forks a copy of itself; every other descriptor of the agent is opened with
// O_CLOEXEC and so is not inherited.
#include "platform/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace corvane::platform {
namespace {

using base::Fail;
using base::Result;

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

}  // namespace

Result<Process> Process::Start(const ProcessOptions& options) {
  if (options.program.empty() || options.program.front() != '/') {
    return Fail("program path must be absolute");
  }
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return Fail("cannot prepare process start");
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    ~Cleanup() { posix_spawn_file_actions_destroy(a); }
  } cleanup{&actions};

  int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  auto output = [&](int fd, const std::string& path) {
    if (rc != 0) return;
    rc = path.empty() ? posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0)
                      : posix_spawn_file_actions_addopen(&actions, fd, path.c_str(),
                                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
  };
  output(1, options.stdout_path);
  output(2, options.stderr_path);
  if (rc == 0 && !options.working_directory.empty()) {
    rc = posix_spawn_file_actions_addchdir_np(&actions, options.working_directory.c_str());
  }
  if (rc != 0) return Fail(fmt::format("cannot prepare process start: {}", std::strerror(rc)));

  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return Fail("cannot prepare process start");
  struct AttrCleanup {
    posix_spawnattr_t* a;
    ~AttrCleanup() { posix_spawnattr_destroy(a); }
  } attr_cleanup{&attr};
  // The child starts with default signal handling and an empty signal mask, whatever the agent
  // blocks or ignores.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv = CStrings(options.args, &options.program);
  std::vector<char*> envp = CStrings(options.env, nullptr);
  pid_t pid = -1;
  rc = posix_spawn(&pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data());
  if (rc != 0) {
    return Fail(fmt::format("cannot start {}: {}", options.program, std::strerror(rc)));
  }
  return Process(pid);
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

base::Status Process::Terminate() {
  if (!running()) return base::Ok();
  if (::kill(static_cast<pid_t>(pid_), SIGTERM) != 0 && errno != ESRCH) {
    return Fail(fmt::format("cannot end process {}: {}", pid_, std::strerror(errno)));
  }
  return base::Ok();
}

base::Status Process::Kill() {
  if (!running()) return base::Ok();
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
