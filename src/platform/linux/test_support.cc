#include "platform/test_support.h"

#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "platform/linux/host.h"

namespace corvane::platform::testing {
namespace {

std::optional<uint32_t> IdOf(std::string_view sid, host::Principal::Kind kind) {
  auto p = host::ParsePrincipal(sid);
  if (!p || p->kind != kind) return std::nullopt;
  return p->id;
}

}  // namespace

TempDir::TempDir() {
  const char* tmp = ::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/corvane-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  ::chmod(pattern.c_str(), 0755);
  path_ = pattern;
}

TempDir::~TempDir() {
  ::nftw(
      path_.c_str(),
      [](const char* p, const struct stat*, int type, struct FTW*) {
        return type == FTW_DP ? ::rmdir(p) : ::unlink(p);
      },
      16, FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::Join(std::string_view name) const { return path_ + "/" + std::string(name); }

base::Status ChangeOwner(std::string_view path, std::string_view owner_sid,
                         std::string_view group_sid) {
  auto uid = IdOf(owner_sid, host::Principal::kUser);
  std::optional<uint32_t> gid;
  if (!group_sid.empty()) gid = IdOf(group_sid, host::Principal::kGroup);
  if (!uid || (!group_sid.empty() && !gid)) return base::Fail("chown: principal is not mapped");
  const std::string p(path);
  if (::lchown(p.c_str(), *uid, gid ? *gid : static_cast<gid_t>(-1)) != 0) {
    return base::Fail(host::SysError("chown", path, errno));
  }
  return base::Ok();
}

base::Status ChangeMode(std::string_view path, unsigned mode) {
  const std::string p(path);
  if (::fchmodat(AT_FDCWD, p.c_str(), mode, 0) != 0) {
    return base::Fail(host::SysError("chmod", path, errno));
  }
  return base::Ok();
}

base::Status MakeDirectory(std::string_view path) {
  const std::string p(path);
  if (::mkdir(p.c_str(), 0755) != 0) return base::Fail(host::SysError("mkdir", path, errno));
  return base::Ok();
}

base::Status WriteFile(std::string_view path, std::string_view content) {
  const std::string p(path);
  host::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid()) return base::Fail(host::SysError("create", path, errno));
  if (::write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    return base::Fail(host::SysError("write", path, errno));
  }
  return base::Ok();
}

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

base::Result<int> RunAs(std::string_view user_sid, std::string_view group_sid,
                        const std::function<int()>& body) {
  auto uid = IdOf(user_sid, host::Principal::kUser);
  auto gid = IdOf(group_sid, host::Principal::kGroup);
  if (!uid || !gid) return base::Fail("run as: principal is not mapped");
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return base::Fail(host::SysError("fork", "", errno));
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(*gid, *gid, *gid) != 0 ||
        ::setresuid(*uid, *uid, *uid) != 0) {
      ::_exit(125);
    }
    const int code = body();
    std::fflush(nullptr);
    ::_exit(code);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Fail(host::SysError("wait", "", errno));
  }
  if (!WIFEXITED(status)) return base::Fail("run as: child did not exit normally");
  if (WEXITSTATUS(status) == 125) return base::Fail("run as: child could not change account");
  return WEXITSTATUS(status);
}

}  // namespace corvane::platform::testing
