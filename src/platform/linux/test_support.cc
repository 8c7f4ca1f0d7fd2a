/*
 * Supplies tests with temporary files, other accounts, child processes, sockets and terminals on
 * Linux, mostly as thin layers over system calls that turn errno into a base::Status or
 * base::Result. Accounts and groups arrive as principal strings and are mapped to numeric ids
 * first. Work under another account or in a changed process state happens in a forked child, which
 * reports back through its exit code or a pipe. Helpers that fork and then run a C++ body demand a
 * single-threaded caller, while those that start a program prepare all its data before the fork.
 * Types that own a process, descriptor, lease or replaced setting undo it in their destructors,
 * and moved-from ones hold -1 so that nothing is undone twice.
 */
#include "platform/test_support.h"

#include <acl/libacl.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <ftw.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/host_path.h"
#include "platform/linux/accounts.h"
#include "platform/linux/console_internal.h"
#include "platform/linux/host.h"

namespace corvane::platform::testing {
namespace {

// Maps a principal string to its numeric id, but only if it is of the wanted kind. A group's
// string where a user is expected gives nullopt, so a gid can't slip in as a uid.
std::optional<uint32_t> IdOf(std::string_view sid, host::Principal::Kind kind) {
  auto p = host::ParsePrincipal(sid);
  if (!p || p->kind != kind) return std::nullopt;
  return p->id;
}

// Refuses a fork that would copy a process whose other threads may hold locks: the copy could
// block on one of them for good the moment it allocates or logs. ThreadSanitizer keeps a thread of
// its own once any thread was started, so its builds leave the check to the sanitizer, which
// reports a child of a many-threaded process that starts a thread.
base::Status CheckSingleThreaded(std::string_view who) {
#if defined(__SANITIZE_THREAD__)
  (void)who;
  return base::Ok();
#else
  // The kernel lists one entry per thread of this process here, named by thread id. "." and ".."
  // are the names that start with a dot and are skipped.
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return base::Fail(host::SysError("list threads of", "/proc/self", errno));
  int threads = 0;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] != '.') threads++;
  }
  ::closedir(tasks);
  // Exactly one entry is the calling thread itself. Two or more mean that another thread could be
  // holding a lock at the moment of the fork.
  if (threads == 1) return base::Ok();
  return base::Fail(base::Errorf(
      "{}: this process runs {} threads; fork before any thread starts, or start a program "
      "(RunProgramAs)",
      who, threads));
#endif
}

}  // namespace

// Creates a fresh folder under TMPDIR, or under /tmp when that is unset or not an absolute path. A
// constructor has no status to return, so failure ends the test process.
TempDir::TempDir() {
  const char* tmp = ::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/corvane-test-XXXXXX";
  // mkdtemp replaces the six X characters in the string itself, so `pattern` holds the real path
  // afterwards. It makes the folder for its owner alone; the mode is then widened to 0755 so that
  // other accounts can enter it.
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  ::chmod(pattern.c_str(), 0755);
  path_ = pattern;
}

// Deletes the tree from the leaves up. FTW_DEPTH visits a folder after its contents, when rmdir
// can succeed, and FTW_PHYS keeps the walk from following symbolic links, so a link is removed and
// its target is left alone.
TempDir::~TempDir() {
  ::nftw(
      path_.c_str(),
      [](const char* p, const struct stat*, int type, struct FTW*) {
        // FTW_DP marks a folder whose contents have been visited; anything else is unlinked by
        // name. The 16 below limits how many folders the walk keeps open at once.
        return type == FTW_DP ? ::rmdir(p) : ::unlink(p);
      },
      16, FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::Join(std::string_view name) const { return path_ + "/" + std::string(name); }

// Changes the owner and, if `group_sid` isn't empty, the group. An unmapped principal fails before
// the file is touched. lchown acts on a symbolic link itself, not on its target.
base::Status ChangeOwner(std::string_view path, std::string_view owner_sid,
                         std::string_view group_sid) {
  auto uid = IdOf(owner_sid, host::Principal::kUser);
  std::optional<uint32_t> gid;
  if (!group_sid.empty()) gid = IdOf(group_sid, host::Principal::kGroup);
  if (!uid || (!group_sid.empty() && !gid)) return base::Fail("chown: principal is not mapped");
  const std::string p(path);
  // A gid of -1 tells the kernel to leave the group as it is.
  if (::lchown(p.c_str(), *uid, gid ? *gid : static_cast<gid_t>(-1)) != 0) {
    return base::Fail(host::SysError("chown", path, errno));
  }
  return base::Ok();
}

// Sets the mode exactly as given, without the creation mask. Unlike ChangeOwner, it follows a
// symbolic link to its target.
base::Status ChangeMode(std::string_view path, unsigned mode) {
  const std::string p(path);
  if (::fchmodat(AT_FDCWD, p.c_str(), mode, 0) != 0) {
    return base::Fail(host::SysError("chmod", path, errno));
  }
  return base::Ok();
}

// Replaces the folder's default access list, which the kernel copies to entries created in it
// later; existing entries and the folder's own access stay as they are.
base::Status AddInheritedReadEntry(std::string_view path, std::string_view reader_sid) {
  const std::optional<host::Principal> reader = host::ParsePrincipal(reader_sid);
  if (!reader || reader->kind != host::Principal::kUser) {
    return base::Fail(base::Errorf("default access list {}: {} is no user", path, reader_sid));
  }
  const std::string p(path);
  // For reader id 1001 the text is "u::rwx,u:1001:r-x,g::r-x,m::r-x,o::---". A list that names a
  // user needs a mask entry (m), which caps named users and groups; r-x lets the reader's rights
  // through whole.
  const std::string text = fmt::format("u::rwx,u:{}:r-x,g::r-x,m::r-x,o::---", reader->id);
  acl_t acl = acl_from_text(text.c_str());
  if (acl == nullptr) return base::Fail(host::SysError("default access list", path, errno));
  const int rc = acl_set_file(p.c_str(), ACL_TYPE_DEFAULT, acl);
  // errno is saved at once, since acl_free may change it before the failure is reported.
  const int err = errno;
  acl_free(acl);
  if (rc != 0) return base::Fail(host::SysError("default access list", path, err));
  return base::Ok();
}

base::Status MakeDirectory(std::string_view path) {
  const std::string p(path);
  if (::mkdir(p.c_str(), 0755) != 0) return base::Fail(host::SysError("mkdir", path, errno));
  return base::Ok();
}

// Creates or empties the file and writes the content with a single call, so a short write counts
// as a failure. O_NOFOLLOW makes the open fail if the last path component is a symbolic link.
base::Status WriteFile(std::string_view path, std::string_view content) {
  const std::string p(path);
  host::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid()) return base::Fail(host::SysError("create", path, errno));
  if (::write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    return base::Fail(host::SysError("write", path, errno));
  }
  return base::Ok();
}

// Builds the environment entry by which systemd tells a service that its output goes to the
// journal: device and inode number of the stream, in decimal, such as "JOURNAL_STREAM=8:1234".
// Here they are those of the file at `path`, so a program whose output is that file finds a match.
base::Result<std::string> JournalStreamEntry(std::string_view path) {
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) {
    return base::Fail(host::SysError("stat", path, errno));
  }
  return "JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

base::Status MakeFifo(std::string_view path) {
  const std::string p(path);
  if (::mkfifo(p.c_str(), 0600) != 0) return base::Fail(host::SysError("mkfifo", path, errno));
  return base::Ok();
}

// The target is stored as text and need not exist. A relative one is resolved from the link's
// folder, not from the working directory.
base::Status MakeSymlink(std::string_view target, std::string_view link) {
  const std::string t(target), l(link);
  if (::symlink(t.c_str(), l.c_str()) != 0)
    return base::Fail(host::SysError("symlink", link, errno));
  return base::Ok();
}

base::Status MakeHardLink(std::string_view existing, std::string_view link) {
  const std::string e(existing), l(link);
  if (::link(e.c_str(), l.c_str()) != 0) return base::Fail(host::SysError("link", link, errno));
  return base::Ok();
}

// The holders that were set before this object, if any. They are kept behind a pointer so that the
// class can name this type without knowing the host layer's.
struct GroupHolders::Before {
  std::optional<host::GroupHolders> holders;
};

// Replaces what the host layer reports as holders of the group for as long as this object lives.
// Member strings that map to no user are skipped. If the group itself isn't mapped, nothing is
// replaced and the destructor does nothing.
GroupHolders::GroupHolders(std::string_view group_sid, const std::vector<std::string>& member_sids)
    : gid_(IdOf(group_sid, host::Principal::kGroup).value_or(kNoGroup)),
      before_(std::make_unique<Before>()) {
  host::GroupHolders holders;
  for (const std::string& sid : member_sids) {
    if (auto uid = IdOf(sid, host::Principal::kUser)) {
      holders.holders.push_back({*uid, "", {"as a test says"}});
    }
  }
  if (gid_ != kNoGroup)
    before_->holders = host::SetGroupHoldersForTesting(gid_, std::move(holders));
}

// Same replacement, but with a reason why the holders can't be listed in place of a list, for
// tests of that case.
GroupHolders::GroupHolders(std::string_view group_sid, UnlistedTag)
    : gid_(IdOf(group_sid, host::Principal::kGroup).value_or(kNoGroup)),
      before_(std::make_unique<Before>()) {
  host::GroupHolders holders;
  holders.unlisted = "a test says its holders cannot be listed";
  if (gid_ != kNoGroup)
    before_->holders = host::SetGroupHoldersForTesting(gid_, std::move(holders));
}

// Puts back the state found by the constructor. Two objects for one group must therefore end in
// the reverse order of their making, or the older state is overwritten by the newer one.
GroupHolders::~GroupHolders() {
  if (gid_ != kNoGroup) host::SetGroupHoldersForTesting(gid_, std::move(before_->holders));
}

// The SIGIO disposition from before the lease, which the destructor restores.
struct FileLease::SavedSignal {
  struct sigaction action {};
};

FileLease::FileLease(int fd, std::unique_ptr<SavedSignal> saved)
    : fd_(fd), saved_(std::move(saved)) {}

// Takes a write lease on the file, which makes another process's open wait until the lease is
// given up or the kernel's time for that runs out. The kernel grants it only while nobody else has
// the file open. SIGIO stays ignored for the whole process until the lease object goes.
base::Result<std::unique_ptr<FileLease>> FileLease::Take(std::string_view path) {
  const std::string p(path);
  auto saved = std::make_unique<SavedSignal>();
  // Breaking the lease signals its holder, this process; the signal must not end it.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  if (::sigaction(SIGIO, &ignore, &saved->action) != 0) {
    return base::Fail(host::SysError("sigaction", path, errno));
  }
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  // One failure path serves both calls: `fd` is closed only if the open succeeded, and errno is
  // kept first because close and sigaction may change it.
  if (fd < 0 || ::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    ::sigaction(SIGIO, &saved->action, nullptr);
    return base::Fail(host::SysError("lease", path, err));
  }
  return std::unique_ptr<FileLease>(new FileLease(fd, std::move(saved)));
}

// Gives up the lease before restoring the signal's disposition. In the other order a late break of
// the lease could deliver SIGIO with its default action, which ends the process.
FileLease::~FileLease() {
  ::fcntl(fd_, F_SETLEASE, F_UNLCK);
  ::close(fd_);
  ::sigaction(SIGIO, &saved_->action, nullptr);
}

// Same run with default options.
base::Result<int> RunAs(std::string_view user_sid, std::string_view group_sid,
                        const std::function<int()>& body) {
  return RunAs(user_sid, group_sid, RunAsOptions{}, body);
}

// Runs `body` in a forked child under the given account and returns its exit code. Changes that
// the body makes to memory are lost with the child; only the code comes back. Bodies shouldn't
// return 124 or 125, which are read as set-up failures, and only the low eight bits of a code
// survive: 256 arrives as 0.
base::Result<int> RunAs(std::string_view user_sid, std::string_view group_sid,
                        const RunAsOptions& options, const std::function<int()>& body) {
  // Exit codes of the child that report its own set-up, not the body's result.
  constexpr int kAccountFailed = 125;
  constexpr int kBeforeFailed = 124;
  auto uid = IdOf(user_sid, host::Principal::kUser);
  auto gid = IdOf(group_sid, host::Principal::kGroup);
  if (!uid || !gid) return base::Fail("run as: principal is not mapped");
  std::vector<gid_t> groups;
  for (const std::string& sid : options.groups) {
    auto g = IdOf(sid, host::Principal::kGroup);
    if (!g) return base::Fail("run as: group is not mapped");
    groups.push_back(*g);
  }
  if (auto alone = CheckSingleThreaded("run as"); !alone) return base::Fail(alone.error());
  // Text still in stdio buffers would be copied by the fork and printed twice, once by each
  // process.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return base::Fail(host::SysError("fork", "", errno));
  if (pid == 0) {
    // The order matters: changing groups needs the privilege that the change of user gives up, so
    // the uid goes last. Setting the real, effective and saved ids together leaves no way back to
    // the old account.
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(*gid, *gid, *gid) != 0 ||
        ::setresuid(*uid, *uid, *uid) != 0) {
      ::_exit(kAccountFailed);
    }
    // This step already runs as the new account. Its failure is printed here, because the parent
    // sees only the exit code.
    if (options.before) {
      if (auto ok = options.before(); !ok) {
        std::fprintf(stderr, "run as: %s\n", ok.error().what());
        std::fflush(nullptr);
        ::_exit(kBeforeFailed);
      }
    }
    // The child leaves by _exit, which skips exit handlers and the destructors of the test's
    // objects, such as a TempDir that would delete the parent's folder. It also skips the flush of
    // stdio, so that is done by hand.
    const int code = body();
    std::fflush(nullptr);
    ::_exit(code);
  }
  int status = 0;
  // waitpid is tried again when a signal interrupts it; otherwise the child would be left
  // unreaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Fail(host::SysError("wait", "", errno));
  }
  if (!WIFEXITED(status)) return base::Fail("run as: child did not exit normally");
  if (WEXITSTATUS(status) == kAccountFailed) {
    return base::Fail("run as: child could not change account");
  }
  if (WEXITSTATUS(status) == kBeforeFailed) return base::Fail("run as: step before body failed");
  return WEXITSTATUS(status);
}

// Runs `body` in a forked child under the same account and returns its text through a pipe. Output
// counts only with exit code 0: a failed or partial write gives 124, and the text is cleared for
// any other code. A body may end the child itself with a code of its own, as InPrivateHostFiles
// does.
base::Result<ChildOutcome> RunInChild(const std::function<std::string()>& body) {
  if (auto alone = CheckSingleThreaded("run in child"); !alone) return base::Fail(alone.error());
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(host::SysError("pipe", "", errno));
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string out = body();
    std::fflush(nullptr);
    // Written with one call after the body has ended; a short count becomes exit code 124 rather
    // than cut output.
    const bool written = ::write(fds[1], out.data(), out.size()) == ssize_t(out.size());
    ::_exit(written ? 0 : 124);
  }
  ::close(fds[1]);
  // The parent's copy of the write end is closed by now. While it stayed open, the read loop below
  // would never see the end of the pipe.
  if (pid < 0) {
    ::close(fds[0]);
    return base::Fail(host::SysError("fork", "", errno));
  }
  ChildOutcome outcome;
  char buffer[4096];
  // Reads to the end of the pipe before waiting. The other way round, a child whose text exceeds
  // the pipe's capacity would block in its write while the parent waited for its exit.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    outcome.output.append(buffer, size_t(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Fail(host::SysError("wait", "", errno));
  }
  if (!WIFEXITED(status)) return base::Fail("run in child: the child did not exit normally");
  outcome.exit_code = WEXITSTATUS(status);
  if (outcome.exit_code != 0) outcome.output.clear();
  return outcome;
}

// Runs `body` in a child whose /etc is a writable overlay and whose /run is empty, leaving the
// host's own files untouched. `scratch` must be an existing folder. The result has three forms:
// nullopt if the mounts can't be made, as without the privilege, an error if the child fails
// otherwise, or the body's text.
std::optional<base::Result<std::string>> InPrivateHostFiles(
    std::string_view scratch, const std::function<std::string()>& body) {
  // The exit code of a child that could not make the mounts.
  constexpr int kNoMounts = 125;
  const std::string folder(scratch), upper = folder + "/upper", work = folder + "/work";
  // The real /etc is the read-only lower layer. Changes land in `upper`, while `work` is the
  // overlay's own working space; the two must lie on one file system, here the tmpfs mounted on
  // the scratch folder.
  const std::string layers = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
  auto outcome = RunInChild([&] {
    // The steps build on each other. The new mount namespace comes first, then all mounts are made
    // private so that later ones don't spread back to the host. The scratch folder gets its tmpfs
    // before the two layer folders are made in it, and the overlay needs both. The mounts vanish
    // with the child's namespace.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "mode=0700") != 0 ||
        ::mkdir(upper.c_str(), 0755) != 0 || ::mkdir(work.c_str(), 0755) != 0 ||
        ::mount("overlay", "/etc", "overlay", 0, layers.c_str()) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
      ::_exit(kNoMounts);
    }
    return body();
  });
  if (!outcome) return base::Fail(outcome.error());
  if (outcome->exit_code == kNoMounts) return std::nullopt;
  if (outcome->exit_code != 0) return base::Fail("private host files: the child failed");
  return std::move(outcome->output);
}

namespace {

// How far a RunProgramAs child got before it failed, with the system's error number; sent to the
// parent over a pipe that closes by itself when the program starts.
enum class ChildStep : int {
  // The values travel to the parent as they are, and StepName turns them into the words of the
  // failure message. A new step needs a case there too.
  kInput,
  kOutput,
  kGroups,
  kGroup,
  kUser,
  kNoNewPrivileges,
  kSeccomp,
  kUserNamespace,
  kExecute
};

// Sent as raw bytes between two copies of the same program, so its layout needs no encoding. It is
// far smaller than what a pipe writes in one piece, so the parent reads either all of it or
// nothing.
struct ChildFailure {
  ChildStep step;
  int error;
};

std::string_view StepName(ChildStep step) {
  switch (step) {
    case ChildStep::kInput:
      return "standard input";
    case ChildStep::kOutput:
      return "standard output";
    case ChildStep::kGroups:
      return "setgroups";
    case ChildStep::kGroup:
      return "setresgid";
    case ChildStep::kUser:
      return "setresuid";
    case ChildStep::kNoNewPrivileges:
      return "no new privileges";
    case ChildStep::kSeccomp:
      return "seccomp";
    case ChildStep::kUserNamespace:
      return "unshare";
    case ChildStep::kExecute:
      return "execve";
  }
  // Reached only by a value outside the enumeration.
  return "start";
}

// Everything a RunProgramAs child needs, built before the fork: after it the child only makes
// system calls on these values (no allocation, no lock, no glibc wrapper that may take one).
struct ChildPlan {
  uid_t uid;
  gid_t gid;
  // Supplementary groups that replace those of the parent; an empty list drops them all.
  std::vector<gid_t> groups;
  bool seccomp_sandbox;
  bool new_user_namespace;
  bool merge_stderr;
  // Pointers into strings owned by RunProgramAs, ended by a null pointer. They stay valid in the
  // child because the fork copies the memory they point to.
  std::vector<char*> argv;
  // The three descriptors are borrowed from the parent's UniqueFd objects; the child uses its own
  // copies of them.
  int input_fd;
  int output_fd;
  int report_fd;
};

// Reports the failed step and ends the child. errno is read first, before the write can change it.
// The parent goes by the report rather than by exit code 127, which a program could also return.
[[noreturn]] void FailChild(int report_fd, ChildStep step) {
  const ChildFailure failure{step, errno};
  (void)!::write(report_fd, &failure, sizeof failure);
  ::_exit(127);
}

// The forked child: async-signal-safe system calls only, then the program.
[[noreturn]] void StartProgram(const ChildPlan& plan) {
  // Input and output are put in place before the report pipe moves to 3, because 3 may be one of
  // them. If only 0 to 2 were open earlier, the input file is 3, the output pipe 4 and 5, and the
  // report pipe 6 and 7. dup2 also drops close-on-exec from the copies, so the program keeps them.
  if (::dup2(plan.input_fd, STDIN_FILENO) < 0) FailChild(plan.report_fd, ChildStep::kInput);
  if (::dup2(plan.output_fd, STDOUT_FILENO) < 0) FailChild(plan.report_fd, ChildStep::kOutput);
  if (plan.merge_stderr && ::dup2(plan.output_fd, STDERR_FILENO) < 0) {
    FailChild(plan.report_fd, ChildStep::kOutput);
  }
  // The report pipe moves next to the standard streams, so that everything above it can be closed.
  constexpr int kReportFd = 3;
  // dup3 refuses equal descriptors, hence the test. The new copy is close-on-exec again, so that a
  // successful execve closes it and the parent finds nothing to read.
  if (plan.report_fd != kReportFd) {
    if (::dup3(plan.report_fd, kReportFd, O_CLOEXEC) < 0) ::_exit(127);
  }
  // Descriptors other threads opened without close-on-exec stay out of the program.
  ::syscall(SYS_close_range, kReportFd + 1, ~0u, 0);
  // A blocked signal mask and an ignored SIGPIPE both survive execve, so they are reset here;
  // otherwise the program would inherit the test's settings.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  // The raw system calls change only this thread, which is all the child has; glibc's wrappers
  // would first try to reach the parent's other threads under a lock.
  if (::syscall(SYS_setgroups, plan.groups.size(), plan.groups.data()) != 0) {
    FailChild(kReportFd, ChildStep::kGroups);
  }
  if (::syscall(SYS_setresgid, plan.gid, plan.gid, plan.gid) != 0) {
    FailChild(kReportFd, ChildStep::kGroup);
  }
  if (::syscall(SYS_setresuid, plan.uid, plan.uid, plan.uid) != 0) {
    FailChild(kReportFd, ChildStep::kUser);
  }
  // Set after the change of account, which clears it: the program ends with this process.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (plan.seccomp_sandbox) {
    // A filter of one instruction that allows each call. The process is in seccomp filter mode,
    // yet nothing is denied to it.
    sock_filter allow_all[] = {BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
    sock_fprog program{.len = 1, .filter = allow_all};
    // An account without privileges may install a filter only after giving up new privileges, and
    // by this point the account has been changed.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
      FailChild(kReportFd, ChildStep::kNoNewPrivileges);
    }
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      FailChild(kReportFd, ChildStep::kSeccomp);
    }
  }
  // Comes after the account change and the filter, so the namespace is created by the target
  // account.
  if (plan.new_user_namespace && ::unshare(CLONE_NEWUSER) != 0) {
    FailChild(kReportFd, ChildStep::kUserNamespace);
  }
  char* const no_environment[] = {nullptr};
  // By its path, the copy's: an interpreter (of a script) opens the program by that path too.
  ::syscall(SYS_execve, plan.argv[0], plan.argv.data(), no_environment);
  // execve returns only when it fails, so reaching this line is the failure.
  FailChild(kReportFd, ChildStep::kExecute);
}

// The program file `program` under its own name in `folder`, which every account may enter: the
// account runs it, and reaches whatever lies beside it, from there. A hard link where both share
// a file system (a built program has hundreds of megabytes), a copy with the same permission bits
// otherwise. Anything that is not a regular file is left where it is, for exec to judge.
base::Result<std::string> CopyForEveryAccount(const std::string& program, const TempDir& folder) {
  // stat follows symbolic links, so a link to a program counts as a regular file here and its
  // target is what gets linked or copied.
  struct stat file {};
  if (::stat(program.c_str(), &file) != 0) {
    return base::Fail(host::SysError("run program as: open", program, errno));
  }
  if (!S_ISREG(file.st_mode)) return program;
  const std::string copy = folder.Join(std::string(PathBaseName(program)));
  // AT_SYMLINK_FOLLOW links the file behind a symbolic link; without it the new name would be
  // another link, possibly into a folder closed to the account. Removing the TempDir later takes
  // away only this extra name. A failure of any kind leads on to the copy.
  if (::linkat(AT_FDCWD, program.c_str(), AT_FDCWD, copy.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    return copy;
  }
  std::error_code failed;
  if (!std::filesystem::copy_file(program, copy, failed)) {
    return base::Fail(base::Errorf("run program as: copy {}: {}", program, failed.message()));
  }
  // Keeps the lowest twelve mode bits, the permissions with set-uid, set-gid and sticky, and drops
  // the file type: 0100755 & 07777 is 0755.
  if (auto mode = ChangeMode(copy, file.st_mode & 07777); !mode) return base::Fail(mode.error());
  return copy;
}

}  // namespace

// Runs a program under another account with `input` on its standard input and returns its exit
// code and output. Unlike RunAs, it works in a process with several threads, since the child makes
// only system calls between fork and execve. An end by a signal and a failed set-up step are
// errors; any exit code of the program itself is a result.
base::Result<ProgramOutcome> RunProgramAs(std::string_view user_sid, std::string_view group_sid,
                                          const ProgramAsOptions& options,
                                          const std::vector<std::string>& argv,
                                          std::string_view input) {
  if (argv.empty() || argv[0].empty()) return base::Fail("run program as: no program");
  auto uid = IdOf(user_sid, host::Principal::kUser);
  auto gid = IdOf(group_sid, host::Principal::kGroup);
  if (!uid || !gid) return base::Fail("run program as: principal is not mapped");
  ChildPlan plan{.uid = *uid,
                 .gid = *gid,
                 .groups = {},
                 .seccomp_sandbox = options.seccomp_sandbox,
                 .new_user_namespace = options.new_user_namespace,
                 .merge_stderr = options.merge_stderr,
                 .argv = {},
                 .input_fd = -1,
                 .output_fd = -1,
                 .report_fd = -1};
  for (const std::string& sid : options.groups) {
    auto g = IdOf(sid, host::Principal::kGroup);
    if (!g) return base::Fail("run program as: group is not mapped");
    plan.groups.push_back(*g);
  }
  // Removed once the program has ended, after this function's last use of it.
  const TempDir reachable;
  auto copy = CopyForEveryAccount(argv[0], reachable);
  if (!copy) return base::Fail(copy.error());
  // From here on `args` must not change: plan.argv points into its strings, and growing the vector
  // or assigning to an element could leave those pointers dangling. Only args[0] differs from the
  // caller's words.
  std::vector<std::string> args = argv;
  args[0] = *copy;
  for (const std::string& arg : args) plan.argv.push_back(const_cast<char*>(arg.c_str()));
  plan.argv.push_back(nullptr);

  // The input waits whole in a memory file, so the program may read it at its own pace while
  // this process only reads the output.
  host::UniqueFd in(::memfd_create("corvane-program-input", MFD_CLOEXEC));
  if (!in.valid()) return base::Fail(host::SysError("memfd_create", "", errno));
  // A write may take only part of the input, so the loop goes on from `done`. Empty input skips it
  // and leaves an empty file, which the program reads as immediate end of input.
  for (size_t done = 0; done < input.size();) {
    const ssize_t n = ::write(in.get(), input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Fail(host::SysError("write program input", "", errno));
    done += static_cast<size_t>(n);
  }
  // The file offset stands at the end after writing and is shared with the child's copy, so it
  // must go back to the start or the program would read nothing.
  if (::lseek(in.get(), 0, SEEK_SET) != 0) return base::Fail(host::SysError("lseek", "", errno));
  int out_fds[2], report_fds[2];
  if (::pipe2(out_fds, O_CLOEXEC) != 0) return base::Fail(host::SysError("pipe", "", errno));
  host::UniqueFd out_read(out_fds[0]), out_write(out_fds[1]);
  if (::pipe2(report_fds, O_CLOEXEC) != 0) return base::Fail(host::SysError("pipe", "", errno));
  host::UniqueFd report_read(report_fds[0]), report_write(report_fds[1]);
  plan.input_fd = in.get();
  plan.output_fd = out_write.get();
  plan.report_fd = report_write.get();

  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return base::Fail(host::SysError("fork", "", errno));
  if (pid == 0) StartProgram(plan);
  // The parent drops its write ends. Otherwise its own copies would keep both pipes open, and the
  // end of the output could not be seen.
  out_write = host::UniqueFd();
  report_write = host::UniqueFd();

  // The output is read until the program ends rather than until the pipe closes: a child another
  // thread forks meanwhile (RunAs) holds copies of both pipes' ends for as long as it runs.
  host::UniqueFd pid_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  std::string output;
  // Returns true once the pipe has ended and false when more may come. Without `drain` it takes
  // one chunk and returns, so that poll decides about the next read; with it, it reads until the
  // end or until nothing is left.
  auto read_output = [&](bool drain) {
    char chunk[16384];
    for (;;) {
      const ssize_t n = ::read(out_read.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // Zero bytes is the end of the pipe. A negative count gives false, which includes EAGAIN
      // once the pipe has been made non-blocking.
      if (n <= 0) return n == 0;
      output.append(chunk, static_cast<size_t>(n));
      if (!drain) return false;
    }
  };
  bool open = true;
  // Without a descriptor for the process its end can't be polled, so the output is read until the
  // pipe closes, and the loop below is skipped.
  if (!pid_fd.valid()) open = !read_output(true);
  while (open && pid_fd.valid()) {
    pollfd watch[] = {{.fd = out_read.get(), .events = POLLIN, .revents = 0},
                      {.fd = pid_fd.get(), .events = POLLIN, .revents = 0}};
    if (::poll(watch, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The output is served before the exit is looked at. revents is also set when the write side
    // has hung up; the read then returns zero and `open` becomes false, which ends the loop.
    if (watch[0].revents != 0 && read_output(false)) open = false;
    if (watch[1].revents != 0) break;
  }
  ::fcntl(out_read.get(), F_SETFL, O_NONBLOCK);
  // Collects what the program wrote just before it ended. The pipe is non-blocking by now, so a
  // write end still held by another process can't make this read wait.
  if (open) read_output(true);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Fail(host::SysError("wait", "", errno));
  }
  // A failure before the program started is on the report pipe; nothing when it started.
  ::fcntl(report_read.get(), F_SETFL, O_NONBLOCK);
  ChildFailure failure{};
  ssize_t reported;
  do {
    reported = ::read(report_read.get(), &failure, sizeof failure);
  } while (reported < 0 && errno == EINTR);
  // A whole record means that the program did not start. An empty pipe gives 0 or EAGAIN, and then
  // the exit status is the program's own.
  if (reported == static_cast<ssize_t>(sizeof failure)) {
    return base::Fail(host::SysError(fmt::format("run program as: {}", StepName(failure.step)),
                                     argv[0], failure.error));
  }
  if (WIFSIGNALED(status)) {
    return base::Fail(
        fmt::format("run program as: {} ended by signal {}", argv[0], WTERMSIG(status)));
  }
  if (!WIFEXITED(status)) return base::Fail("run program as: program did not exit normally");
  return ProgramOutcome{.exit_code = WEXITSTATUS(status), .output = std::move(output)};
}

// Puts the calling thread into seccomp filter mode with a filter that allows each call. Neither
// this nor the no-new-privileges flag can be taken back, so it belongs in a child that is about to
// end, such as a RunInChild body.
base::Status EnterSeccompSandbox() {
  sock_filter allow_all[] = {BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
  sock_fprog program{.len = 1, .filter = allow_all};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return base::Fail(host::SysError("no new privileges", "", errno));
  }
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    return base::Fail(host::SysError("seccomp", "", errno));
  }
  return base::Ok();
}

// Moves the process into a new user namespace without writing id maps, so its ids show as the
// overflow id there. The kernel refuses this to a process with several threads.
base::Status EnterNewUserNamespace() {
  if (::unshare(CLONE_NEWUSER) != 0) return base::Fail(host::SysError("unshare", "", errno));
  return base::Ok();
}

// The login uid the kernel keeps for this process. It is nullopt if the file can't be opened,
// holds no number, or holds 4294967295, which is (uint32_t)-1, the kernel's mark for "not set".
std::optional<uint32_t> LoginUid() {
  FILE* file = std::fopen("/proc/self/loginuid", "re");
  if (file == nullptr) return std::nullopt;
  unsigned long value = 0;
  const bool read = std::fscanf(file, "%lu", &value) == 1;
  std::fclose(file);
  if (!read || value >= 4294967295ul) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// Forks a child that runs `body` and can report progress. Each call of the function given to the
// body writes one byte into a pipe, and AwaitProgress counts the bytes. The body's return value
// becomes the exit code that Wait gives.
base::Result<ChildProcess> ChildProcess::Start(const Body& body) {
  if (auto alone = CheckSingleThreaded("child process"); !alone) return base::Fail(alone.error());
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(host::SysError("pipe", "", errno));
  host::UniqueFd read_end(fds[0]), write_end(fds[1]);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return base::Fail(host::SysError("fork", "", errno));
  if (pid == 0) {
    ::close(read_end.Take());
    // Taken out of its UniqueFd so that the callback can hold a plain number. The descriptor stays
    // open until the child exits, and that is what the parent sees as the end of progress.
    const int out = write_end.Take();
    const int code = body([out] {
      const char step = 1;
      while (::write(out, &step, 1) < 0 && errno == EINTR) {
      }
    });
    std::fflush(nullptr);
    ::_exit(code);
  }
  // The parent's write end closes as this function returns, which leaves the child as the only
  // writer.
  return ChildProcess(pid, read_end.Take());
}

// Leaves the other object with -1 in both places, so its destructor neither kills the child nor
// closes the pipe.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      progress_fd_(std::exchange(other.progress_fd_, -1)),
      seen_(other.seen_) {}

// Ends the child this object already holds before taking the other's. The self-assignment test
// keeps it from killing the child it is meant to keep.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    Reset();
    pid_ = std::exchange(other.pid_, -1);
    progress_fd_ = std::exchange(other.progress_fd_, -1);
    seen_ = other.seen_;
  }
  return *this;
}

ChildProcess::~ChildProcess() { Reset(); }

// Kills and reaps a child that is still held, then closes the pipe. SIGKILL also ends a child
// halted by Stop. The test for a positive pid is essential: kill with -1 would signal every
// process it may reach, and with 0 the caller's own group.
void ChildProcess::Reset() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (progress_fd_ >= 0) {
    ::close(progress_fd_);
    progress_fd_ = -1;
  }
}

// Waits until the child has reported `steps` steps in total since its start, not since the last
// call. It gives false if the child ends first. There is no time limit.
base::Result<bool> ChildProcess::AwaitProgress(int steps) {
  if (progress_fd_ < 0) return base::Fail("child progress: no child");
  while (seen_ < steps) {
    char buffer[64];
    const ssize_t n = ::read(progress_fd_, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(host::SysError("read child progress", "", errno));
    }
    if (n == 0) return false;
    // One read may bring several steps. If the child has reported three, AwaitProgress(2) leaves
    // seen_ at 3, and a later AwaitProgress(3) returns at once without reading.
    seen_ += static_cast<int>(n);
  }
  return true;
}

// Halts the child and returns only once it has stopped. kill merely sends the signal, so WUNTRACED
// is used to have waitpid report the stop as well as an end.
base::Status ChildProcess::Stop() {
  if (pid_ <= 0) return base::Fail("stop child: no child");
  if (::kill(pid_, SIGSTOP) != 0) return base::Fail(host::SysError("stop child", "", errno));
  int status = 0;
  for (;;) {
    if (::waitpid(pid_, &status, WUNTRACED) < 0) {
      if (errno == EINTR) continue;
      return base::Fail(host::SysError("wait", "", errno));
    }
    if (WIFSTOPPED(status)) return base::Ok();
    // The child ended before it could be stopped; it is reaped now.
    pid_ = -1;
    return base::Fail("stop child: child ended");
  }
}

// Lets a stopped child run on; it doesn't wait for it to do so.
base::Status ChildProcess::Continue() {
  if (pid_ <= 0) return base::Fail("continue child: no child");
  if (::kill(pid_, SIGCONT) != 0) return base::Fail(host::SysError("continue child", "", errno));
  return base::Ok();
}

// Ends the child by SIGKILL and reaps it. Wait reports an end by a signal as a failure, so that
// failure is the expected outcome here, and an exit code means that the child had finished on its
// own before.
base::Status ChildProcess::Kill() {
  if (pid_ <= 0) return base::Fail("kill child: no child");
  if (::kill(pid_, SIGKILL) != 0) return base::Fail(host::SysError("kill child", "", errno));
  auto ended = Wait();
  if (ended) return base::Fail("kill child: child exited before the signal");
  return base::Ok();
}

// Reaps the child and gives its exit code. Afterwards the object holds no child, whatever the
// outcome, so a second call fails instead of waiting on a pid that may belong to another process
// by then.
base::Result<int> ChildProcess::Wait() {
  if (pid_ <= 0) return base::Fail("wait child: no child");
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return base::Fail(host::SysError("wait", "", errno));
  }
  pid_ = -1;
  if (progress_fd_ >= 0) {
    ::close(progress_fd_);
    progress_fd_ = -1;
  }
  if (WIFSIGNALED(status)) {
    return base::Fail(fmt::format("child ended by signal {}", WTERMSIG(status)));
  }
  if (!WIFEXITED(status)) return base::Fail("child did not exit normally");
  return WEXITSTATUS(status);
}

// Sets the mask for the whole process and returns the previous one, which the caller needs to
// restore it.
unsigned SetFileCreationMask(unsigned mask) { return ::umask(static_cast<mode_t>(mask)); }

// Makes writes past `bytes` fail with EFBIG in this process and in those it starts. The hard limit
// is lowered too, so an unprivileged process can't raise it again.
base::Status LimitFileSize(int64_t bytes) {
  // Without this the kernel ends the process with SIGXFSZ instead of failing the write.
  if (::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) return base::Fail(host::SysError("signal", "", errno));
  struct rlimit limit {};
  limit.rlim_cur = static_cast<rlim_t>(bytes);
  limit.rlim_max = static_cast<rlim_t>(bytes);
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
    return base::Fail(host::SysError("setrlimit", "", errno));
  }
  return base::Ok();
}

// Same start, with standard error sent to /dev/null.
base::Result<int64_t> StartInCallerGroup(const std::string& program,
                                         const std::vector<std::string>& args) {
  return StartInCallerGroup(program, args, "");
}

// Starts a program with this process's environment and returns its pid without waiting. No spawn
// attributes are given, so it stays in the caller's process group and session and gets signals
// sent to that group. The caller must reap it, for example with AwaitExit.
base::Result<int64_t> StartInCallerGroup(const std::string& program,
                                         const std::vector<std::string>& args,
                                         const std::string& stderr_path) {
  posix_spawn_file_actions_t actions;
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) {
    return base::Fail(host::SysError("posix_spawn_file_actions_init", "", rc));
  }
  // Standard input and output go to /dev/null. Standard error goes there too unless a path is
  // given, in which case that file is created or emptied with mode 0600.
  for (int fd : {0, 1, 2}) {
    if (fd == 2 && !stderr_path.empty()) {
      ::posix_spawn_file_actions_addopen(&actions, fd, stderr_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
      continue;
    }
    ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself instead of setting errno, as do its helper
  // functions.
  if (rc != 0) return base::Fail(host::SysError("posix_spawn", program, rc));
  return int64_t{pid};
}

// Waits without a time limit for a child of this process and reaps it, so it can succeed only once
// per pid. An end by a signal is an error, not a code.
base::Result<int> AwaitExit(int64_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(static_cast<pid_t>(pid), &status, 0) >= 0) break;
    if (errno != EINTR) return base::Fail(host::SysError("waitpid", std::to_string(pid), errno));
  }
  if (!WIFEXITED(status)) return base::Fail(fmt::format("process {} ended by a signal", pid));
  return WEXITSTATUS(status);
}

// Tells whether a process has ended, judged by its /proc entry. A zombie (Z) counts as gone even
// though its parent hasn't reaped it yet, and so does a line that can't be read as expected.
bool ProcessGone(int64_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return true;
  // The state follows the command name, which is in parentheses and may itself hold some.
  const size_t close = line.rfind(')');
  // The state letter comes two places after the last parenthesis. In "42 (sh) Z 1" that
  // parenthesis is at index 6 and the state at 8.
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' ||
         line[close + 2] == 'X';
}

// Binds to port 0, so that the kernel picks a free port, reads the number back and closes the
// socket. The port isn't held afterwards; ClosedLoopbackPort is the one that keeps its port.
base::Result<int> FreeLoopbackTCPPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail("cannot open a socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  if (port <= 0) return base::Fail("cannot find a free loopback port");
  return port;
}

namespace {

// The port a bound socket got.
base::Result<int> BoundPort(int fd) {
  // sockaddr_storage has room for either family; ss_family then says which structure to read the
  // port from. The port arrives in network byte order.
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return base::Fail(host::SysError("getsockname", "loopback port", errno));
  }
  const uint16_t port = address.ss_family == AF_INET6
                            ? reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port
                            : reinterpret_cast<const sockaddr_in*>(&address)->sin_port;
  return static_cast<int>(ntohs(port));
}

}  // namespace

// Neither socket below sets SO_REUSEADDR or SO_REUSEPORT: a socket that set either would let
// another program that sets it too bind the same port while this one is not listening.
base::Result<ClosedLoopbackPort> ClosedLoopbackPort::TCP() {
  // One socket for both families: bound to every address of both, the port is the test's on
  // 127.0.0.1 and on ::1 alike. A host without IPv6 has no ::1 to hold.
  host::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.valid()) {
    // With IPV6_V6ONLY off, a socket bound to the IPv6 wildcard address also covers IPv4. It has
    // to be set before bind.
    const int both = 0;
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &both, sizeof(both)) != 0 ||
        ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0) {
      fd = host::UniqueFd();
    }
  }
  if (!fd.valid()) {
    fd = host::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return base::Fail(host::SysError("socket for", "closed port", errno));
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&loopback), sizeof(loopback)) != 0) {
      return base::Fail(host::SysError("bind", "closed port", errno));
    }
  }
  auto port = BoundPort(fd.get());
  if (!port) return base::Fail(port.error());
  // The socket is bound but does not listen, so connections are refused while the port stays
  // taken. It is held for as long as the returned object lives.
  return ClosedLoopbackPort(fd.Take(), *port);
}

base::Result<ClosedLoopbackPort> ClosedLoopbackPort::UDP() {
  host::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::Fail(host::SysError("socket for", "closed port", errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here and the kernel chooses one. It must be known before the connect
  // below, which needs the socket's own address as its peer.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return base::Fail(host::SysError("bind", "closed port", errno));
  }
  auto port = BoundPort(fd.get());
  if (!port) return base::Fail(port.error());
  // A connected datagram socket receives only from its peer. Its peer is itself, the one socket
  // that can send from this address and port, and it never sends: a datagram from anyone else
  // finds no socket at the port, so the host refuses it as at a closed port.
  address.sin_port = htons(static_cast<uint16_t>(*port));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return base::Fail(host::SysError("connect", "closed port", errno));
  }
  return ClosedLoopbackPort(fd.Take(), *port);
}

// The other object keeps neither the socket nor the port, so the port is released once, by the new
// owner.
ClosedLoopbackPort::ClosedLoopbackPort(ClosedLoopbackPort&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(std::exchange(other.port_, 0)) {}

// Releases the port held so far before taking over the other's.
ClosedLoopbackPort& ClosedLoopbackPort::operator=(ClosedLoopbackPort&& other) noexcept {
  if (this != &other) {
    Reset();
    fd_ = std::exchange(other.fd_, -1);
    port_ = std::exchange(other.port_, 0);
  }
  return *this;
}

ClosedLoopbackPort::~ClosedLoopbackPort() { Reset(); }

void ClosedLoopbackPort::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Gives the IPv4 form, which holds for each way in which the port was bound above.
std::string ClosedLoopbackPort::Address() const { return "127.0.0.1:" + std::to_string(port_); }

// Creates a datagram socket at `path` for a program under test to send to. The path must not exist
// yet, as bind refuses one that does. The object removes it again when it goes.
base::Result<DatagramReceiver> DatagramReceiver::Bind(std::string path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path has to leave room for a closing null: sun_path has 108 bytes on Linux, so 107 is the
  // longest path accepted. The structure starts zeroed, which supplies that null after the copy.
  if (path.empty() || path.size() >= sizeof(address.sun_path)) {
    return base::Fail(base::Errorf("datagram socket {}: path too long", path));
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  host::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::Fail(host::SysError("socket for", path, errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return base::Fail(host::SysError("bind", path, errno));
  }
  // Any account may report: the program under test may have dropped its privileges.
  ::chmod(path.c_str(), 0666);
  return DatagramReceiver(fd.Take(), std::move(path));
}

// With fd_ at -1 the other object's Reset returns early and removes no file.
DatagramReceiver::DatagramReceiver(DatagramReceiver&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

DatagramReceiver& DatagramReceiver::operator=(DatagramReceiver&& other) noexcept {
  if (this != &other) {
    Reset();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

DatagramReceiver::~DatagramReceiver() { Reset(); }

// Closes the socket and removes its file. The check at the top makes a second call, or one on a
// moved-from object, do nothing.
void DatagramReceiver::Reset() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(path_.c_str());
  fd_ = -1;
}

// Gives the next datagram, or an empty optional if none arrives within `timeout_ms`. An empty
// datagram is a present but empty string, so the two can be told apart. If a signal interrupts the
// wait, the full time starts anew.
base::Result<std::optional<std::string>> DatagramReceiver::Receive(int timeout_ms) {
  pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
  int ready;
  do {
    ready = ::poll(&p, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return base::Fail(host::SysError("poll", path_, errno));
  if (ready == 0) return std::optional<std::string>();
  // Room for 262144 bytes. A datagram is taken whole by one recv, which drops whatever doesn't
  // fit, so the buffer has to be large enough from the start. It is cut to the received length
  // below.
  std::string buffer(256 * 1024, '\0');
  const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
  if (n < 0) return base::Fail(host::SysError("receive from", path_, errno));
  buffer.resize(static_cast<size_t>(n));
  return std::optional<std::string>(std::move(buffer));
}

// Takes what is queued now, without waiting, in order of arrival. An error ends the collection
// just as an empty queue does.
std::vector<std::string> DatagramReceiver::Drain() {
  std::vector<std::string> out;
  while (true) {
    auto next = Receive(0);
    if (!next || !*next) return out;
    out.push_back(std::move(**next));
  }
}

// Tells whether the bytes are well-formed UTF-8 without control characters other than tab and
// newline, and without noncharacters. Each round reads a lead byte, gathers the bytes it calls for
// and then checks the character. Empty input passes.
bool SystemLogText(std::string_view bytes) {
  // Decoded here on its own rather than with the program's decoder, so that a test holds what the
  // program writes against the journal's rule and not against the program's own idea of it.
  size_t at = 0;
  while (at < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[at]);
    char32_t c = 0;
    size_t length = 0;
    char32_t least = 0;  // below it the form is overlong
    if (lead < 0x80) {
      c = lead;
      length = 1;
    } else if ((lead & 0xE0) == 0xC0) {
      // The mask keeps the payload bits of the lead byte, and `least` is the smallest character
      // that needs this many bytes. For C3 A9 the lead gives 3.
      c = lead & 0x1F;
      length = 2;
      least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      c = lead & 0x0F;
      length = 3;
      least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      c = lead & 0x07;
      length = 4;
      least = 0x10000;
    } else {
      return false;  // a continuation byte without its lead, or no UTF-8 lead at all
    }
    // The text ends in the middle of a character. This also keeps the loop below inside the bytes.
    if (bytes.size() - at < length) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[at + k]);
      if ((next & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: for C3 A9, (3 << 6) | 0x29 is 0xE9.
      c = (c << 6) | (next & 0x3F);
    }
    // Rejects overlong forms, such as C0 80, which decodes to 0 although two bytes must give at
    // least 0x80. It also rejects values past the end of Unicode and the surrogate range, which
    // has no place in UTF-8.
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    if ((c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F)) return false;
    // The last two positions of each plane are noncharacters. The mask finds them whatever the
    // plane: 0x1FFFE & 0xFFFE is 0xFFFE, and so is 0x1FFFF & 0xFFFE.
    if ((c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE) return false;
    at += length;
  }
  return true;
}

// Listens on a loopback port chosen by the kernel. The kernel completes connections by itself, up
// to the backlog, but nothing here ever sends an answer, so a client is connected and then waits.
base::Result<std::unique_ptr<SilentTCPListener>> SilentTCPListener::Start(bool ipv6) {
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Fail("cannot open a socket");
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (ipv6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_loopback;
    len = sizeof(sockaddr_in6);
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(sockaddr_in);
  }
  // getsockname overwrites the requested address with the real one, including the chosen port, so
  // it has to follow bind.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return base::Fail("cannot listen on loopback");
  }
  const uint16_t port = ipv6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                             : reinterpret_cast<sockaddr_in*>(&addr)->sin_port;
  return std::unique_ptr<SilentTCPListener>(new SilentTCPListener(fd, ntohs(port)));
}

// Accepts and closes each connection waiting now and returns the total since the start. The
// listening socket is non-blocking, so the loop ends when the queue is empty. Calling this ends
// the silence for those clients: their connections close.
size_t SilentTCPListener::Connections() {
  for (int conn; (conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
    ::close(conn);
    ++connections_;
  }
  return connections_;
}

SilentTCPListener::~SilentTCPListener() { ::close(fd_); }

namespace {

// How often the waits below look again at what they wait for.
constexpr auto kLookAgain = std::chrono::milliseconds(2);

// Looks at `ready` until it gives true or an error, or `limit` has passed.
base::Result<bool> AwaitCondition(base::Duration limit,
                                  const std::function<base::Result<bool>()>& ready) {
  const auto until = std::chrono::steady_clock::now() + limit.Chrono();
  for (;;) {
    auto now = ready();
    // An error comes back as it is, at once. The condition is looked at before the time, so even a
    // limit of zero gives it one chance.
    if (!now || *now) return now;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(kLookAgain);
  }
}

}  // namespace

namespace {

// Writes the whole text, going on after a short write or an interruption. `what` only names the
// target in the failure message.
base::Status WriteAll(int fd, std::string_view text, std::string_view what) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(host::SysError("write", what, errno));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

}  // namespace

// Opens a pseudo-terminal pair: the test holds the keyboard side, and the program under test uses
// the console side. O_NOCTTY on both keeps the terminal from becoming the test process's own
// controlling terminal.
base::Result<std::unique_ptr<PseudoTerminal>> PseudoTerminal::Open() {
  host::UniqueFd keyboard(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!keyboard.valid()) return base::Fail(host::SysError("posix_openpt", "", errno));
  // The console side can't be opened until it has been granted and unlocked, so this comes before
  // the open below.
  if (::grantpt(keyboard.get()) != 0 || ::unlockpt(keyboard.get()) != 0) {
    return base::Fail(host::SysError("unlockpt", "", errno));
  }
  char name[128];
  // ptsname_r returns the error number, so that value is reported and not errno.
  if (const int err = ::ptsname_r(keyboard.get(), name, sizeof name); err != 0) {
    return base::Fail(host::SysError("ptsname", "", err));
  }
  host::UniqueFd console(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!console.valid()) return base::Fail(host::SysError("open", name, errno));
  // The screen side is read without waiting.
  if (::fcntl(keyboard.get(), F_SETFL, O_NONBLOCK) != 0) {
    return base::Fail(host::SysError("fcntl", name, errno));
  }
  return std::unique_ptr<PseudoTerminal>(new PseudoTerminal(keyboard.Take(), console.Take()));
}

PseudoTerminal::PseudoTerminal(int keyboard, int console)
    : keyboard_(keyboard), console_fd_(console), console_(host::DescriptorInput(console)) {}

// The console input object was built on console_fd_, so it goes before that descriptor is closed.
PseudoTerminal::~PseudoTerminal() {
  console_.reset();
  ::close(console_fd_);
  ::close(keyboard_);
}

// Text written to the keyboard side reaches the console as if typed, so the terminal's line
// editing and echo apply to it.
base::Status PseudoTerminal::Type(std::string_view text) {
  return WriteAll(keyboard_, text, "pseudo-terminal");
}

// Reads the console's current mode. Echo is off, for example, while a program asks for a password.
base::Result<bool> PseudoTerminal::Echoing() const {
  termios mode{};
  if (::tcgetattr(console_fd_, &mode) != 0) {
    return base::Fail(host::SysError("tcgetattr", "pseudo-terminal", errno));
  }
  return (mode.c_lflag & ECHO) != 0;
}

// Polls the mode until echo is as wanted; false means that the limit passed. A test can wait this
// way for a prompt to switch echo off before it types a secret.
base::Result<bool> PseudoTerminal::AwaitEcho(bool on, base::Duration limit) const {
  return AwaitCondition(limit, [&]() -> base::Result<bool> {
    auto echoing = Echoing();
    if (!echoing) return echoing;
    return *echoing == on;
  });
}

// Takes what the terminal has shown since the last read and returns without waiting. The text is
// consumed: a second call gives only what came after.
base::Result<std::string> PseudoTerminal::Screen() {
  std::string shown;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(keyboard_, buffer, sizeof buffer);
    if (n > 0) {
      shown.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN means that nothing is waiting, and EIO that no process has the console side open any
    // more. Both simply end the text.
    if (n < 0 && errno != EAGAIN && errno != EIO) {
      return base::Fail(host::SysError("read", "pseudo-terminal", errno));
    }
    return shown;
  }
}

// Reads the screen until `text` appears and returns everything read up to then, or an empty
// optional after `limit`. What was read is consumed even if the text doesn't come.
base::Result<std::optional<std::string>> PseudoTerminal::AwaitScreen(std::string_view text,
                                                                     base::Duration limit) {
  std::string shown;
  auto found = AwaitCondition(limit, [&]() -> base::Result<bool> {
    auto more = Screen();
    if (!more) return base::Fail(more.error());
    // Pieces are joined before the search, so text that arrives split over two reads is still
    // found.
    shown += *more;
    return shown.find(text) != std::string::npos;
  });
  if (!found) return base::Fail(found.error());
  if (!*found) return std::optional<std::string>();
  return std::optional<std::string>(std::move(shown));
}

base::Result<std::string> PseudoTerminal::ConsolePath() const {
  char name[128];
  if (const int err = ::ptsname_r(keyboard_, name, sizeof name); err != 0) {
    return base::Fail(host::SysError("ptsname", "", err));
  }
  return std::string(name);
}

// Starts a program in a new session with `terminal` as its controlling terminal but with pipes as
// standard input and output. The program therefore reaches the terminal only by opening it, while
// the test talks to it through WriteLine and ReadLine. It has an empty environment, and standard
// error stays the caller's.
base::Result<std::unique_ptr<TerminalSession>> TerminalSession::Start(
    const PseudoTerminal& terminal, const std::string& program,
    const std::vector<std::string>& args, std::optional<uint32_t> login_uid) {
  auto console = terminal.ConsolePath();
  if (!console) return base::Fail(console.error());
  // Everything the child uses is made before the fork; after it the child only makes system calls.
  const std::string login = login_uid ? std::to_string(*login_uid) : "";
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  char* const no_environment[] = {nullptr};
  int in_fds[2], out_fds[2];
  if (::pipe2(in_fds, O_CLOEXEC) != 0) return base::Fail(host::SysError("pipe", "", errno));
  host::UniqueFd in_read(in_fds[0]), in_write(in_fds[1]);
  if (::pipe2(out_fds, O_CLOEXEC) != 0) return base::Fail(host::SysError("pipe", "", errno));
  host::UniqueFd out_read(out_fds[0]), out_write(out_fds[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return base::Fail(host::SysError("fork", "", errno));
  if (pid == 0) {
    // The login uid is set while the child still has the caller's rights and before the program
    // starts, so the program runs with it from its first instruction. Exit code 126 stands for a
    // failed set-up step, 127 for a program that couldn't be executed; both come out of Wait.
    if (!login.empty()) {
      const int fd = ::open("/proc/self/loginuid", O_WRONLY | O_CLOEXEC);
      if (fd < 0 || ::write(fd, login.data(), login.size()) != static_cast<ssize_t>(login.size())) {
        ::_exit(126);
      }
      ::close(fd);
    }
    // Only a session leader without a controlling terminal can acquire one, so setsid has to come
    // before TIOCSCTTY.
    if (::setsid() < 0) ::_exit(126);
    const int tty = ::open(console->c_str(), O_RDWR);
    if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) ::_exit(126);
    // The copies on 0 and 1 stay open across execve. Everything from 3 up is closed next,
    // including `tty`; the session keeps its controlling terminal all the same.
    if (::dup2(in_read.get(), STDIN_FILENO) < 0 || ::dup2(out_write.get(), STDOUT_FILENO) < 0) {
      ::_exit(126);
    }
    ::syscall(SYS_close_range, 3, ~0u, 0);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), no_environment);
    ::_exit(127);
  }
  return std::unique_ptr<TerminalSession>(
      new TerminalSession(pid, in_write.Take(), out_read.Take()));
}

// Kills and reaps a program that Wait hasn't collected yet, so that no process outlives the
// session object.
TerminalSession::~TerminalSession() {
  if (!reaped_) {
    (void)Kill();
    (void)Wait();
  }
  ::close(input_);
  ::close(output_);
}

base::Status TerminalSession::WriteLine(std::string_view line) {
  return WriteAll(input_, std::string(line) + "\n", "session input");
}

// Returns the next line without its line end. Bytes beyond it stay in buffer_ for later calls, and
// so does an unfinished line when time runs out or the output ends.
base::Result<std::string> TerminalSession::ReadLine(base::Duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit.Chrono();
  for (;;) {
    // If the buffer holds "a\nbc", `end` is 1: the line is "a", two bytes are erased and "bc"
    // stays.
    if (const size_t end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // The remaining time is cut to whole milliseconds, so less than one counts as none. Lines
    // already in the buffer are returned before this test, even with a limit of zero.
    if (left.count() <= 0) return base::Fail("no line in time");
    pollfd p{.fd = output_, .events = POLLIN, .revents = 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char chunk[4096];
    const ssize_t got = ::read(output_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return base::Fail("the program's output ended");
    buffer_.append(chunk, static_cast<size_t>(got));
  }
}

// Sends SIGKILL without waiting for the end. Once reaped, the pid may belong to another process,
// so nothing is sent then.
base::Status TerminalSession::Kill() {
  if (reaped_) return base::Ok();
  if (::kill(static_cast<pid_t>(pid_), SIGKILL) != 0) {
    return base::Fail(host::SysError("kill", std::to_string(pid_), errno));
  }
  return base::Ok();
}

base::Result<int> TerminalSession::Wait() {
  if (reaped_) return base::Fail("already waited for");
  auto code = AwaitExit(pid_);
  // Set even if AwaitExit reports an error, because an end by a signal has reaped the process too.
  // It must not be waited for or signalled again.
  reaped_ = true;
  return code;
}

// Sends the signal that a request word stands for. Signal 0 serves as "unknown", since kill with 0
// would only probe the process and report success.
base::Status SendRequest(int64_t pid, std::string_view request) {
  const int signal = request == "interrupt"   ? SIGINT
                     : request == "terminate" ? SIGTERM
                     : request == "stop"      ? SIGSTOP
                     : request == "continue"  ? SIGCONT
                                              : 0;
  if (signal == 0) return base::Fail(base::Errorf("unknown request {}", request));
  if (::kill(static_cast<pid_t>(pid), signal) != 0) {
    return base::Fail(host::SysError("kill", std::to_string(pid), errno));
  }
  return base::Ok();
}

// Waits until the process's main thread is blocked in poll or ppoll, judged by the call number
// that begins its /proc syscall entry. While it runs, the entry holds a word instead of a number,
// so reading a number fails and the wait goes on. A process that is gone looks the same and ends
// in false at the limit.
base::Result<bool> AwaitWaitingForInput(int64_t pid, base::Duration limit) {
  const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  return AwaitCondition(limit, [&]() -> base::Result<bool> {
    std::ifstream in(path);
    long number = -1;
    if (!(in >> number)) return false;
    return number == SYS_poll || number == SYS_ppoll;
  });
}

// Lays out a small imitation of /proc under `dir`, which must exist: one folder "self" and one per
// pid, each with status, loginuid, sessionid and an exe link. The first failure stops the work and
// leaves what was already made.
base::Status MakeProcessTable(std::string_view dir, const FakeProcess& self,
                              const std::vector<std::pair<uint32_t, FakeProcess>>& others) {
  auto lay = [&](const std::string& name, const FakeProcess& p) -> base::Status {
    const std::string entry = std::string(dir) + "/" + name;
    if (base::Status s = MakeDirectory(entry); !s) return s;
    // {0} repeats one argument, so the uid fills all four Uid columns and the Gid columns as well:
    // 1000 gives "Uid:" followed by 1000 four times. Name and Pid are the same in each entry; the
    // folder's name tells the processes apart.
    const std::string status = fmt::format(
        "Name:\tprocess\nPid:\t1\nUid:\t{0}\t{0}\t{0}\t{0}\nGid:\t{0}\t{0}\t{0}\t{0}\n", p.uid);
    if (base::Status s = WriteFile(entry + "/status", status); !s) return s;
    // A process without a login uid gets the kernel's "not set" value, the same one that LoginUid
    // reads as nullopt.
    const uint32_t login = p.login_uid.value_or(4294967295u);
    if (base::Status s = WriteFile(entry + "/loginuid", std::to_string(login)); !s) return s;
    if (base::Status s = WriteFile(entry + "/sessionid", std::to_string(p.session)); !s) return s;
    return MakeSymlink(p.image, entry + "/exe");
  };
  if (base::Status s = lay("self", self); !s) return s;
  for (const auto& [pid, p] : others) {
    if (base::Status s = lay(std::to_string(pid), p); !s) return s;
  }
  return base::Ok();
}

}  // namespace corvane::platform::testing
