// GuardedFolder on O_PATH descriptors: each element is opened with O_NOFOLLOW relative to the
// folder before it, a link is read with readlinkat and its target walked here, and the accounts
// that control the walk are judged by the system's own access rules (owner, named users, groups
// under the ACL mask, other), read from the very inodes the walk holds.
#include "platform/guarded_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/host_path.h"
#include "platform/linux/accounts.h"
#include "platform/linux/host.h"
#include "platform/linux/posix_acl.h"
#include "platform/regular_file.h"

namespace corvane::platform {
namespace {

// The kernel's own limit on links followed while resolving one path (MAXSYMLINKS).
constexpr int kMaxGuardedLinks = 40;
// A link's target is at most PATH_MAX bytes; anything longer is refused rather than cut.
constexpr size_t kMaxGuardedLinkTarget = 4096;
// The folders a walk may pass, each held open until the walk's folder is let go. No path a person
// names comes near; a tree of links another account built to hold the agent's descriptors does.
constexpr size_t kMaxGuardedFolders = 256;
constexpr uint8_t kMayRead = 4, kMayWrite = 2, kMaySearch = 1;

std::mutex act_hook_mu;
std::function<void(std::string_view, std::string_view)>& ActHook() {
  static std::function<void(std::string_view, std::string_view)> hook;
  return hook;
}

void RunActHook(std::string_view act, std::string_view folder) {
  std::function<void(std::string_view, std::string_view)> hook;
  {
    std::lock_guard lock(act_hook_mu);
    hook = ActHook();
  }
  if (hook) hook(act, folder);
}

// An account other than the agent's that controls part of a walk. A user account is named by its
// uid; whoever writes a folder through a group or "other" is no one in particular, and is judged
// as an account that owns nothing and belongs to `groups` only.
struct PathController {
  std::optional<uid_t> uid;
  std::vector<gid_t> groups;
  bool operator==(const PathController&) const = default;
};

bool AgentUser(uid_t uid) { return uid == 0 || uid == ::geteuid(); }
bool AgentGroup(gid_t gid) { return gid == 0 || gid == ::getegid(); }

struct WalkElement {
  std::string name;
  bool from_link = false;  // came from a link's target: never created
};

// Splits `text` at "/" into elements, queued in front of those already there.
void QueueElements(std::deque<WalkElement>& queue, std::string_view text, bool from_link) {
  std::vector<WalkElement> elements;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    if (end > pos) elements.push_back({std::string(text.substr(pos, end - pos)), from_link});
    pos = end + 1;
  }
  queue.insert(queue.begin(), elements.begin(), elements.end());
}

std::string JoinResolved(const std::string& dir, std::string_view name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

bool HasGroup(const std::vector<gid_t>& groups, gid_t gid) {
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

// Whether `who` has every permission of `want` on the object `fd` refers to (an O_PATH descriptor
// when `path_only`), whose stat is `st`: the system's access check for an account that is not
// privileged. An owner counts as having every permission, since it may give itself any.
base::Result<bool> ControllerPermits(const PathController& who, int fd, bool path_only,
                                     const struct stat& st, uint8_t want, std::string_view path) {
  if (who.uid && *who.uid == st.st_uid) return true;
  auto has = [want](unsigned perms) { return (perms & want) == want; };
  const unsigned mode = static_cast<unsigned>(st.st_mode);
  const bool in_group = HasGroup(who.groups, st.st_gid);
  auto acl = host::ReadPosixAcl({.fd = fd, .path_only = path_only, .path = path});
  if (!acl) return base::Fail(acl.error());
  if (!acl->extended) return has(in_group ? (mode >> 3) & 7u : mode & 7u);
  if (who.uid) {
    for (const auto& [uid, perms] : acl->users) {
      if (uid == *who.uid) return has(perms & acl->mask);
    }
  }
  bool matched = false;
  if (in_group) {
    matched = true;
    if (has(acl->group_obj & acl->mask)) return true;
  }
  for (const auto& [gid, perms] : acl->groups) {
    if (!HasGroup(who.groups, gid)) continue;
    matched = true;
    if (has(perms & acl->mask)) return true;
  }
  if (matched) return false;
  return has(mode & 7u);
}

base::Error UnsafeAct(std::string_view op, std::string_view path) {
  return base::Errorf(
             "{} {}: refused: another account controls a folder or link on the path and could "
             "not do this itself",
             op, path)
      .WithIdentity(kErrUnsafePath);
}

// One folder the walk looked a name up in.
struct PassedFolder {
  std::shared_ptr<const host::DirNode> node;
  struct stat st;
};

}  // namespace

struct GuardedFolder::Impl {
  std::string path;  // as named, cleaned
  std::shared_ptr<const host::DirNode> node;
  struct stat st {};
  std::shared_ptr<const host::DirNode> root;
  std::vector<PassedFolder> passed;
  std::vector<PathController> controllers;

  void AddUser(uid_t uid) {
    if (AgentUser(uid)) return;
    for (const PathController& c : controllers) {
      if (c.uid == uid) return;
    }
    controllers.push_back({uid, host::GroupsOfUser(uid)});
  }
  void AddAnyone(std::vector<gid_t> groups) {
    PathController c{std::nullopt, std::move(groups)};
    if (std::find(controllers.begin(), controllers.end(), c) == controllers.end()) {
      controllers.push_back(std::move(c));
    }
  }

  // The owner of the folder just entered, and those who may write it: they may rename, replace
  // and add whatever is in it. With the sticky bit, writers change only what they own, and the
  // owners of the entries taken are added instead.
  base::Status AddFolderControllers() {
    AddUser(st.st_uid);
    const unsigned mode = static_cast<unsigned>(st.st_mode);
    if ((mode & S_ISVTX) != 0 || (mode & (S_IWGRP | S_IWOTH)) == 0) return base::Ok();
    // With an ACL the group bits are its mask, so without them no named entry writes either.
    auto acl = host::ReadPosixAcl({.fd = node->fd.get(), .path_only = true, .path = node->path});
    if (!acl) return base::Fail(acl.error());
    if (!acl->extended) {
      if ((mode & S_IWGRP) != 0 && !AgentGroup(st.st_gid)) AddAnyone({st.st_gid});
    } else {
      for (const auto& [uid, perms] : acl->users) {
        if ((perms & acl->mask & kMayWrite) != 0) AddUser(uid);
      }
      if ((acl->group_obj & acl->mask & kMayWrite) != 0 && !AgentGroup(st.st_gid)) {
        AddAnyone({st.st_gid});
      }
      for (const auto& [gid, perms] : acl->groups) {
        if ((perms & acl->mask & kMayWrite) != 0 && !AgentGroup(gid)) AddAnyone({gid});
      }
    }
    if ((mode & S_IWOTH) != 0) AddAnyone({});
    return base::Ok();
  }

  base::Status RememberPassed(std::string_view path) {
    for (const PassedFolder& p : passed) {
      if (p.st.st_dev == st.st_dev && p.st.st_ino == st.st_ino) return base::Ok();
    }
    if (passed.size() >= kMaxGuardedFolders) {
      return base::Fail(host::SysError("open", path, ENAMETOOLONG));
    }
    passed.push_back({node, st});
    return base::Ok();
  }

  // Every controller can search every folder passed and, with include_reached, the folder
  // reached.
  base::Status CheckReach(std::string_view op, std::string_view path,
                          bool include_reached = true) const {
    if (controllers.empty()) return base::Ok();
    for (const PathController& c : controllers) {
      for (const PassedFolder& p : passed) {
        auto ok = ControllerPermits(c, p.node->fd.get(), true, p.st, kMaySearch, p.node->path);
        if (!ok) return base::Fail(ok.error());
        if (!*ok) return base::Fail(UnsafeAct(op, path));
      }
      if (!include_reached) continue;
      auto ok = ControllerPermits(c, node->fd.get(), true, st, kMaySearch, node->path);
      if (!ok) return base::Fail(ok.error());
      if (!*ok) return base::Fail(UnsafeAct(op, path));
    }
    return base::Ok();
  }

  // Every controller holds `want` on the folder reached; where it has the sticky bit and the act
  // changes `entry`, it must also own the entry or the folder.
  base::Status CheckAct(uint8_t want, const struct stat* entry, std::string_view op,
                        std::string_view path) const {
    for (const PathController& c : controllers) {
      auto ok = ControllerPermits(c, node->fd.get(), true, st, want | kMaySearch, node->path);
      if (!ok) return base::Fail(ok.error());
      if (!*ok) return base::Fail(UnsafeAct(op, path));
      if ((st.st_mode & S_ISVTX) != 0 && entry != nullptr &&
          !(c.uid && (*c.uid == entry->st_uid || *c.uid == st.st_uid))) {
        return base::Fail(UnsafeAct(op, path));
      }
    }
    return base::Ok();
  }

  // Gives a folder the walk created exactly `mode`: nothing of the parent's default ACL.
  base::Status FinishCreatedFolder(int fd, const std::string& path, unsigned mode) const {
    if (auto s = host::StripDefaultList(fd, path); !s) return s;
    if (auto s = host::StripAccessList({.fd = fd, .path_only = true, .path = path}); !s) return s;
    if (::chmod(host::ProcFdPath(fd).c_str(), static_cast<mode_t>(mode & 07777u)) != 0) {
      return base::Fail(host::SysError("chmod", path, errno));
    }
    return base::Ok();
  }

  // Walks `queue` from the folder reached so far. With `create`, a missing element of the path
  // itself becomes a folder with permission bits `mode`; `entries_follow` says the caller will
  // work inside the last folder, which the controllers must then be able to search.
  base::Status Walk(std::deque<WalkElement> queue, bool create, unsigned mode,
                    bool entries_follow) {
    int links = 0;
    while (!queue.empty()) {
      const WalkElement element = std::move(queue.front());
      queue.pop_front();
      if (element.name == ".") continue;
      if (element.name == "..") {
        // The folder above, as the walk found it: the parent of a folder reached without links.
        if (node->parent) {
          node = node->parent;
          auto parent_st = host::FstatFd(node->fd.get(), node->path);
          if (!parent_st) return base::Fail(parent_st.error());
          st = *parent_st;
        }
        continue;
      }
      const std::string resolved = JoinResolved(node->path, element.name);
      if (auto ok = RememberPassed(resolved); !ok) return ok;
      host::UniqueFd fd(
          ::openat(node->fd.get(), element.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      bool created = false;
      if (!fd.valid()) {
        const int err = errno;
        if (err != ENOENT || !create || element.from_link) {
          return base::Fail(host::SysError("open", resolved, err));
        }
        if (auto ok = CheckReach("mkdir", path); !ok) return ok;
        if (auto ok = CheckAct(kMayWrite, nullptr, "mkdir", path); !ok) return ok;
        // A folder made here is the agent's own, which no other account may write: where one
        // controls the walk, nothing can be made inside it, so it is made only as the last.
        if (!controllers.empty() && (entries_follow || !queue.empty())) {
          return base::Fail(UnsafeAct("mkdir", path));
        }
        if (::mkdirat(node->fd.get(), element.name.c_str(), 0700) == 0) {
          created = true;
        } else if (errno != EEXIST) {
          return base::Fail(host::SysError("mkdir", resolved, errno));
        }
        fd = host::UniqueFd(
            ::openat(node->fd.get(), element.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid()) return base::Fail(host::SysError("open", resolved, errno));
      }
      auto entry = host::FstatFd(fd.get(), resolved);
      if (!entry) return base::Fail(entry.error());
      // Only a folder of the agent's own gets its access fixed: what another account put in its
      // place meanwhile stays as it is, and counts as that account's below.
      const bool own_new = created && S_ISDIR(entry->st_mode) && entry->st_uid == ::geteuid();
      if (own_new) {
        if (auto ok = FinishCreatedFolder(fd.get(), resolved, mode); !ok) return ok;
      }
      if ((st.st_mode & S_ISVTX) != 0) AddUser(entry->st_uid);

      if (S_ISLNK(entry->st_mode)) {
        if (++links > kMaxGuardedLinks) return base::Fail(host::SysError("open", resolved, ELOOP));
        std::string target(kMaxGuardedLinkTarget + 1, '\0');
        const ssize_t n = ::readlinkat(fd.get(), "", target.data(), target.size());
        if (n < 0) return base::Fail(host::SysError("read link", resolved, errno));
        if (static_cast<size_t>(n) > kMaxGuardedLinkTarget) {
          return base::Fail(host::SysError("read link", resolved, ENAMETOOLONG));
        }
        target.resize(static_cast<size_t>(n));
        // An empty target leads nowhere, as the system treats it.
        if (target.empty()) return base::Fail(host::SysError("open", resolved, ENOENT));
        if (target.front() == '/') {
          node = root;
          auto root_st = host::FstatFd(node->fd.get(), node->path);
          if (!root_st) return base::Fail(root_st.error());
          st = *root_st;
        }
        QueueElements(queue, target, true);
        continue;
      }
      if (!S_ISDIR(entry->st_mode)) return base::Fail(host::SysError("open", resolved, ENOTDIR));
      auto next = std::make_shared<host::DirNode>();
      next->fd = std::move(fd);
      next->parent = node;
      next->path = resolved;
      node = std::move(next);
      st = *entry;
      if (auto ok = AddFolderControllers(); !ok) return ok;
    }
    return CheckReach("open", path, entries_follow);
  }

  base::Status CheckName(std::string_view op, std::string_view name) const {
    if (!BareName(name)) {
      return base::Fail(base::Errorf("{} {}: invalid file name", op, JoinResolved(path, name)));
    }
    return host::CheckSysText(op, "name", name);
  }

  // `name` is still the file `made`.
  base::Status CheckMade(std::string_view name, const FileVersion& made,
                         std::string_view op) const {
    auto entry = EntryStat(name, op);
    if (!entry) return base::Fail(entry.error());
    if (!*entry || static_cast<uint64_t>((*entry)->st_dev) != made.device ||
        static_cast<uint64_t>((*entry)->st_ino) != made.file) {
      return base::Fail(
          base::Errorf("{} {}: replaced since the agent made it", op, JoinResolved(path, name))
              .WithIdentity(kErrFileChanged));
    }
    return base::Ok();
  }

  base::Result<std::optional<struct stat>> EntryStat(std::string_view name,
                                                     std::string_view op) const {
    const std::string n(name);
    struct stat entry {};
    if (::fstatat(node->fd.get(), n.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0) return entry;
    if (errno == ENOENT) return std::optional<struct stat>();
    return base::Fail(host::SysError(op, JoinResolved(path, name), errno));
  }
};

GuardedFolder::GuardedFolder() = default;
GuardedFolder::GuardedFolder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GuardedFolder::~GuardedFolder() = default;
GuardedFolder::GuardedFolder(GuardedFolder&&) noexcept = default;
GuardedFolder& GuardedFolder::operator=(GuardedFolder&&) noexcept = default;

const std::string& GuardedFolder::path() const { return impl_->path; }

std::string GuardedFolder::FilePath(std::string_view name) const {
  return JoinResolved(impl_->path, name);
}

bool GuardedFolder::Controlled() const { return !impl_->controllers.empty(); }

base::Status GuardedFolder::CheckWorkIn() const {
  RunActHook("chdir", impl_->path);
  if (auto ok = impl_->CheckReach("chdir", impl_->path); !ok) return ok;
  return impl_->CheckAct(kMayWrite, nullptr, "chdir", impl_->path);
}

std::string DescribeUnsafePath(const base::Error& err) {
  const UnsafePathDetail* detail = err.As<UnsafePathDetail>();
  if (detail == nullptr) return {};
  return detail->who + " controls " + detail->where;
}

namespace host {
int GuardedFolderFd(const GuardedFolder& folder) { return folder.impl_->node->fd.get(); }
}  // namespace host

base::Result<FileFacts> GuardedFolder::Lookup(std::string_view name) const {
  if (auto ok = impl_->CheckName("stat", name); !ok) return base::Fail(ok.error());
  RunActHook("stat", impl_->path);
  auto entry = impl_->EntryStat(name, "stat");
  if (!entry) return base::Fail(entry.error());
  if (!*entry) return base::Fail(host::SysError("stat", FilePath(name), ENOENT));
  return host::FactsOf(**entry);
}

base::Result<GuardedFolder::Opened> GuardedFolder::OpenForReading(std::string_view name) const {
  if (auto ok = impl_->CheckName("open", name); !ok) return base::Fail(ok.error());
  RunActHook("open", impl_->path);
  const std::string full = FilePath(name);
  const std::string n(name);
  // The entry itself first, so that nothing but a regular file is ever opened for its data (an
  // open has effects on a device), and what is judged is what is read.
  host::UniqueFd entry(::openat(impl_->node->fd.get(), n.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!entry.valid()) return base::Fail(host::SysError("open", full, errno));
  auto st = host::FstatFd(entry.get(), full);
  if (!st) return base::Fail(st.error());
  Opened out;
  out.facts = host::FactsOf(*st);
  out.permissions = static_cast<unsigned>(st->st_mode) & 0777u;
  if (!S_ISREG(st->st_mode)) return out;
  for (const PathController& c : impl_->controllers) {
    auto ok = ControllerPermits(c, entry.get(), true, *st, kMayRead, full);
    if (!ok) return base::Fail(ok.error());
    if (!*ok) return base::Fail(UnsafeAct("open", full));
  }
  host::UniqueFd data(
      ::open(host::ProcFdPath(entry.get()).c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (!data.valid()) return base::Fail(host::SysError("open", full, errno));
  out.file = host::MakeFile(std::move(data), full);
  return out;
}

base::Result<GuardedFolder> GuardedFolder::Child(std::string_view name) const {
  if (auto ok = impl_->CheckName("open", name); !ok) return base::Fail(ok.error());
  auto child = std::make_unique<Impl>(*impl_);
  child->path = FilePath(name);
  std::deque<WalkElement> queue{{std::string(name), false}};
  if (auto ok = child->Walk(std::move(queue), false, 0, true); !ok) {
    return base::Fail(ok.error());
  }
  return GuardedFolder(std::move(child));
}

base::Result<std::vector<std::string>> GuardedFolder::List(size_t max_entries) const {
  RunActHook("list", impl_->path);
  if (auto ok = impl_->CheckAct(kMayRead, nullptr, "list", impl_->path); !ok) {
    return base::Fail(ok.error());
  }
  host::UniqueFd fd(::openat(impl_->node->fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(host::SysError("open", impl_->path, errno));
  DIR* stream = ::fdopendir(fd.get());
  if (stream == nullptr) return base::Fail(host::SysError("list", impl_->path, errno));
  fd.Take();  // owned by the stream from here on
  std::unique_ptr<DIR, int (*)(DIR*)> closer(stream, ::closedir);
  std::vector<std::string> names;
  while (names.size() < max_entries) {
    errno = 0;
    const dirent* d = ::readdir(stream);
    if (d == nullptr) {
      if (errno != 0) return base::Fail(host::SysError("list", impl_->path, errno));
      break;
    }
    const std::string_view entry_name(d->d_name);
    if (entry_name == "." || entry_name == "..") continue;
    names.emplace_back(entry_name);
  }
  return names;
}

base::Result<GuardedFolder::Created> GuardedFolder::CreateExclusive(std::string_view name,
                                                                    unsigned mode) const {
  if (auto ok = impl_->CheckName("create", name); !ok) return base::Fail(ok.error());
  RunActHook("create", impl_->path);
  const std::string full = FilePath(name);
  if (auto ok = impl_->CheckAct(kMayWrite, nullptr, "create", full); !ok) {
    return base::Fail(ok.error());
  }
  const std::string n(name);
  const int dir = impl_->node->fd.get();
  // Born owner-only: under a default ACL the mode's group bits become the mask, so no entry
  // inherited from the folder grants anything before it is removed below.
  host::UniqueFd fd(
      ::openat(dir, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return base::Fail(host::SysError("create", full, errno));
  auto fail = [&](base::Error err) -> base::Result<Created> {
    ::unlinkat(dir, n.c_str(), 0);
    return base::Fail(std::move(err));
  };
  if (auto s = host::StripAccessList({.fd = fd.get(), .path_only = false, .path = full}); !s) {
    return fail(s.error());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(host::SysError("stat", full, errno));
  // A folder with the set-group-id bit hands its group to new files; the file keeps the group
  // the agent's own files get.
  if (st.st_gid != ::getegid() && ::fchown(fd.get(), static_cast<uid_t>(-1), ::getegid()) != 0) {
    return fail(host::SysError("chown", full, errno));
  }
  if (::fchmod(fd.get(), static_cast<mode_t>(mode & 0777u)) != 0) {
    return fail(host::SysError("chmod", full, errno));
  }
  return Created{.file = host::MakeFile(std::move(fd), full), .made = host::FactsOf(st).version};
}

base::Status GuardedFolder::Place(std::string_view name, const FileVersion& made,
                                  std::string_view to, bool replace) const {
  if (auto ok = impl_->CheckName("rename", name); !ok) return ok;
  if (auto ok = impl_->CheckName("rename", to); !ok) return ok;
  RunActHook("rename", impl_->path);
  const std::string target = FilePath(to);
  if (auto ok = impl_->CheckMade(name, made, "rename"); !ok) return ok;
  // Putting a file at `to` needs what creating one does, and in a folder with the sticky bit the
  // entry it replaces must be the controllers' own.
  auto to_st = impl_->EntryStat(to, "rename");
  if (!to_st) return base::Fail(to_st.error());
  const struct stat* replaced = to_st->has_value() ? &**to_st : nullptr;
  if (auto ok = impl_->CheckAct(kMayWrite, replaced, "rename", target); !ok) return ok;
  const std::string f(name), t(to);
  const int dir = impl_->node->fd.get();
  if (::renameat2(dir, f.c_str(), dir, t.c_str(), replace ? 0u : RENAME_NOREPLACE) != 0) {
    return base::Fail(host::SysError("rename", target, errno));
  }
  host::UniqueFd sync(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (sync.valid()) ::fsync(sync.get());
  return base::Ok();
}

base::Status GuardedFolder::Discard(std::string_view name, const FileVersion& made) const {
  if (auto ok = impl_->CheckName("remove", name); !ok) return ok;
  RunActHook("remove", impl_->path);
  if (auto ok = impl_->CheckMade(name, made, "remove"); !ok) return ok;
  const std::string n(name);
  if (::unlinkat(impl_->node->fd.get(), n.c_str(), 0) != 0) {
    return base::Fail(host::SysError("remove", FilePath(name), errno));
  }
  return base::Ok();
}

base::Status GuardedFolder::Remove(std::string_view name) const {
  if (auto ok = impl_->CheckName("remove", name); !ok) return ok;
  RunActHook("remove", impl_->path);
  const std::string full = FilePath(name);
  auto entry = impl_->EntryStat(name, "remove");
  if (!entry) return base::Fail(entry.error());
  if (!*entry) return base::Fail(host::SysError("remove", full, ENOENT));
  if (auto ok = impl_->CheckAct(kMayWrite, &**entry, "remove", full); !ok) return ok;
  const std::string n(name);
  if (::unlinkat(impl_->node->fd.get(), n.c_str(), 0) != 0) {
    return base::Fail(host::SysError("remove", full, errno));
  }
  return base::Ok();
}

namespace {

base::Result<GuardedFolder> WalkFrom(std::string_view path, bool create, unsigned mode,
                                     bool entries_follow) {
  if (auto ok = host::CheckSysText("open", "path", path); !ok) return base::Fail(ok.error());
  if (!IsAbsolutePath(path)) return base::Fail(base::Errorf("open {}: path is not absolute", path));
  auto impl = std::make_unique<GuardedFolder::Impl>();
  impl->path = CleanPath(path);
  host::UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return base::Fail(host::SysError("open", "/", errno));
  auto st = host::FstatFd(root.get(), "/");
  if (!st) return base::Fail(st.error());
  auto node = std::make_shared<host::DirNode>();
  node->fd = std::move(root);
  node->path = "/";
  impl->node = node;
  impl->root = node;
  impl->st = *st;
  if (auto ok = impl->AddFolderControllers(); !ok) return base::Fail(ok.error());
  std::deque<WalkElement> queue;
  QueueElements(queue, impl->path, false);
  if (auto ok = impl->Walk(std::move(queue), create, mode, entries_follow); !ok) {
    return base::Fail(ok.error());
  }
  return GuardedFolder(std::move(impl));
}

}  // namespace

base::Result<GuardedFolder> OpenGuardedFolder(std::string_view path) {
  return WalkFrom(path, false, 0, true);
}

base::Result<GuardedFolder> MakeGuardedFolders(std::string_view path, unsigned mode) {
  return WalkFrom(path, true, mode, true);
}

base::Status MakeGuardedPath(std::string_view path, unsigned mode) {
  auto made = WalkFrom(path, true, mode, false);
  if (!made) return base::Fail(made.error());
  return base::Ok();
}

void SetGuardedActHookForTesting(
    std::function<void(std::string_view act, std::string_view folder)> hook) {
  std::lock_guard lock(act_hook_mu);
  ActHook() = std::move(hook);
}

}  // namespace corvane::platform
