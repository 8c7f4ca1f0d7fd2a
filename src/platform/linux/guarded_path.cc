// GuardedFolder on the held folders of directory.h: each element is opened with O_NOFOLLOW
// relative to the folder before it, a link is read with readlinkat and its target walked here, and
// the accounts that control the walk are judged by the system's own access rules (owner, named
// users, groups under the ACL mask, other), read from the very inodes the walk holds. Every act
// on an entry is an operation of directory.h on the folder the walk holds.
#include "platform/guarded_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/access_list.h"
#include "platform/host_path.h"
#include "platform/identity.h"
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

// Whoever other than the agent controls part of a walk: an account, judged with all of its
// groups; every account, for a folder any account may write; or a group that writes a folder
// and whose members cannot be listed, which is judged able to do nothing.
struct PathController {
  enum class Kind { kAccount, kEveryAccount, kUnlistedGroup };
  Kind kind = Kind::kAccount;
  uint32_t id = 0;             // the account's uid or the group's gid
  host::AccountGroups groups;  // an account's

  // Where it took control: the path as named up to the folder or link it controls.
  std::string where;

  bool Same(const PathController& other) const { return kind == other.kind && id == other.id; }
};

// Root may do anything itself, and the agent's own account is the one whose rights are guarded.
bool AgentUser(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// Adds `c` unless it is there already: each keeps the place where it was first met.
void AddController(std::vector<PathController>& to, PathController c) {
  for (const PathController& have : to) {
    if (have.Same(c)) return;
  }
  to.push_back(std::move(c));
}

void AddAccount(std::vector<PathController>& to, uid_t uid, const std::string& where) {
  if (AgentUser(uid)) return;
  for (const PathController& have : to) {
    if (have.kind == PathController::Kind::kAccount && have.id == uid) return;
  }
  to.push_back({PathController::Kind::kAccount, uid, host::GroupsOfAccount(uid), where});
}

// A principal that may write a folder (access_list.h Writers), as the accounts it stands for: a
// group is the accounts in it, "other" every account.
void AddWriter(std::vector<PathController>& to, const std::string& sid, const std::string& where) {
  const std::optional<host::Principal> p = host::ParsePrincipal(sid);
  if (p && p->kind == host::Principal::kUser) return AddAccount(to, p->id, where);
  if (!p || p->kind == host::Principal::kEveryone) {
    return AddController(to, {PathController::Kind::kEveryAccount, 0, {}, where});
  }
  const host::GroupHolders holders = host::HoldersOfGroup(p->id, /*ways=*/false);
  if (!holders.listed()) {
    return AddController(to, {PathController::Kind::kUnlistedGroup, p->id, {}, where});
  }
  for (const host::GroupHolder& holder : holders.holders) AddAccount(to, holder.uid, where);
}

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

// Whether every account but the object's owner (who may give itself any permission) has `want`:
// every class of the access list one may fall in grants it.
bool EveryAccountPermits(const host::PosixAcl& acl, const struct stat& st, uint8_t want) {
  auto has = [want](unsigned perms) { return (perms & want) == want; };
  const unsigned mode = static_cast<unsigned>(st.st_mode);
  if (!has(mode & 7u)) return false;
  if (!acl.extended) return has((mode >> 3) & 7u);
  if (!has(acl.group_obj & acl.mask)) return false;
  for (const auto& [uid, perms] : acl.users) {
    if (!AgentUser(uid) && uid != st.st_uid && !has(perms & acl.mask)) return false;
  }
  for (const auto& [gid, perms] : acl.groups) {
    if (!has(perms & acl.mask)) return false;
  }
  return true;
}

// Whether `who` has every permission of `want` on the object `fd` refers to (an O_PATH descriptor
// when `path_only`), whose stat is `st`: the system's access check for an account that is not
// privileged. An owner counts as having every permission, since it may give itself any.
base::Result<bool> ControllerPermits(const PathController& who, int fd, bool path_only,
                                     const struct stat& st, uint8_t want, std::string_view path) {
  if (who.kind == PathController::Kind::kUnlistedGroup) return false;
  const bool account = who.kind == PathController::Kind::kAccount;
  if (account && who.id == st.st_uid) return true;
  auto acl = host::ReadPosixAcl({.fd = fd, .path_only = path_only, .path = path});
  if (!acl) return base::Fail(acl.error());
  if (!account) return EveryAccountPermits(*acl, st, want);
  auto has = [want](unsigned perms) { return (perms & want) == want; };
  const unsigned mode = static_cast<unsigned>(st.st_mode);
  if (acl->extended) {
    for (const auto& [uid, perms] : acl->users) {
      if (uid == who.id) return has(perms & acl->mask);
    }
  }
  // The group entries the account's groups match decide, as the system decides: any that grants,
  // else none; the other class only where none matches. A group it surely holds counts as held.
  // One it may hold or not grants nothing on its own, and where it would refuse, the other class
  // grants nothing either: either way the account might not have done this itself.
  bool matched = false, unsure_refuses = false;
  auto consider = [&](gid_t gid, unsigned perms) {
    if (who.groups.Surely(gid)) {
      matched = true;
      return has(perms);
    }
    if (who.groups.Maybe(gid) && !has(perms)) unsure_refuses = true;
    return false;
  };
  if (!acl->extended) {
    if (consider(st.st_gid, (mode >> 3) & 7u)) return true;
  } else {
    if (consider(st.st_gid, acl->group_obj & acl->mask)) return true;
    for (const auto& [gid, perms] : acl->groups) {
      if (consider(gid, perms & acl->mask)) return true;
    }
  }
  if (matched) return false;
  return has(mode & 7u) && !unsure_refuses;
}

std::string WhoOf(const PathController& c) {
  switch (c.kind) {
    case PathController::Kind::kAccount: {
      const std::string name = AccountName(host::UserSID(c.id));
      return "account " + (name.empty() ? std::to_string(c.id) : name);
    }
    case PathController::Kind::kEveryAccount:
      return "every account";
    case PathController::Kind::kUnlistedGroup: {
      const std::string name = AccountName(host::GroupSID(c.id));
      return "group " + (name.empty() ? std::to_string(c.id) : name);
    }
  }
  return "another account";
}

// The refusal of `op` on `path` because `c` could not take the act itself.
base::Error UnsafeAct(std::string_view op, std::string_view path, const PathController& c) {
  UnsafePathDetail detail{.where = c.where, .who = WhoOf(c)};
  std::string message = fmt::format("{} {}: refused: {} controls {}, and could not do this itself",
                                    op, path, detail.who, detail.where);
  return base::Error::WithPayload(std::move(message), std::move(detail))
      .WithIdentity(kErrUnsafePath);
}

// What a walk does with a missing element of the path it was given.
enum class MissingFolders { kFail, kMake, kJudge };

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
  // Who may write the folder reached when it has the sticky bit: they cannot move or replace
  // what they do not own, so they do not control the folders in it, but anything else in it
  // (a file, a link) any of them may have moved or linked there, whoever owns it.
  std::vector<PathController> entry_writers;

  // The folder reached, for the operations of directory.h.
  PinnedDirectory Held() const { return host::PinnedView(node); }

  // The owner of the folder just entered (met at `where`), and those who may write it: they may
  // rename, replace and add whatever is in it. With the sticky bit the writers are kept for the
  // entries taken from it instead (AddEntryControllers).
  base::Status AddFolderControllers(const std::string& where) {
    AddAccount(controllers, st.st_uid, where);
    entry_writers.clear();
    // Without a group or other write bit only the owner writes: with an access list the group
    // bits are its mask, which bounds every entry but the owner's.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return base::Ok();
    auto list = host::ReadList({.fd = node->fd.get(), .path_only = true, .path = node->path}, st);
    if (!list) return base::Fail(list.error());
    std::vector<std::string> writers = Writers(*list);
    // Every account stands for each account and group that may write as well: what every account
    // may do, each may.
    if (std::find(writers.begin(), writers.end(), kEveryoneSID) != writers.end()) {
      writers = {std::string(kEveryoneSID)};
    }
    const bool sticky = (st.st_mode & S_ISVTX) != 0;
    for (const std::string& writer : writers) {
      AddWriter(sticky ? entry_writers : controllers, writer, where);
    }
    return base::Ok();
  }

  // Adds to `to` those who control the entry `entry` of the folder reached, met at `where`: in a
  // folder with the sticky bit, its owner, and unless it is a folder, the folder's writers.
  void AddEntryControllers(std::vector<PathController>& to, const struct stat& entry,
                           const std::string& where) const {
    if ((st.st_mode & S_ISVTX) == 0) return;
    AddAccount(to, entry.st_uid, where);
    if (S_ISDIR(entry.st_mode)) return;
    for (PathController c : entry_writers) {
      c.where = where;
      AddController(to, std::move(c));
    }
  }

  base::Status RememberPassed() {
    for (const PassedFolder& p : passed) {
      if (p.st.st_dev == st.st_dev && p.st.st_ino == st.st_ino) return base::Ok();
    }
    if (passed.size() >= kMaxGuardedFolders) {
      return base::Fail(base::Errorf("open {}: refused: the path passes more than {} folders", path,
                                     kMaxGuardedFolders));
    }
    passed.push_back({node, st});
    return base::Ok();
  }

  // Every controller can search every folder passed and, with include_reached, the folder
  // reached.
  base::Status CheckReach(std::string_view op, std::string_view act_path,
                          bool include_reached = true) const {
    for (const PathController& c : controllers) {
      for (const PassedFolder& p : passed) {
        auto ok = ControllerPermits(c, p.node->fd.get(), true, p.st, kMaySearch, p.node->path);
        if (!ok) return base::Fail(ok.error());
        if (!*ok) return base::Fail(UnsafeAct(op, act_path, c));
      }
      if (!include_reached) continue;
      auto ok = ControllerPermits(c, node->fd.get(), true, st, kMaySearch, node->path);
      if (!ok) return base::Fail(ok.error());
      if (!*ok) return base::Fail(UnsafeAct(op, act_path, c));
    }
    return base::Ok();
  }

  // Every controller holds `want` on the folder reached; where it has the sticky bit and the act
  // changes `entry`, it must also own the entry or the folder.
  base::Status CheckAct(uint8_t want, const struct stat* entry, std::string_view op,
                        std::string_view act_path) const {
    for (const PathController& c : controllers) {
      auto ok = ControllerPermits(c, node->fd.get(), true, st, want | kMaySearch, node->path);
      if (!ok) return base::Fail(ok.error());
      if (!*ok) return base::Fail(UnsafeAct(op, act_path, c));
      if ((st.st_mode & S_ISVTX) == 0 || entry == nullptr) continue;
      const bool owns =
          c.kind == PathController::Kind::kAccount && (c.id == entry->st_uid || c.id == st.st_uid);
      if (!owns) return base::Fail(UnsafeAct(op, act_path, c));
    }
    return base::Ok();
  }

  // Gives a folder the walk created exactly `mode`: nothing of the parent's default ACL.
  base::Status FinishCreatedFolder(int fd, const std::string& folder, unsigned mode) const {
    if (auto s = host::StripDefaultList(fd, folder); !s) return s;
    if (auto s = host::StripAccessList({.fd = fd, .path_only = true, .path = folder}); !s) {
      return s;
    }
    if (::chmod(host::ProcFdPath(fd).c_str(), static_cast<mode_t>(mode & 07777u)) != 0) {
      return base::Fail(host::SysError("chmod", folder, errno));
    }
    return base::Ok();
  }

  // Walks `queue` from the folder reached so far, which the path names as `named` (the elements
  // of the path itself extend it; those of a link's target are met where the link was). A
  // missing element of the path itself fails the walk (kFail), becomes a folder with permission
  // bits `mode` (kMake), or is judged as kMake would judge making it, the walk then stopping
  // there with `*stopped` set and nothing made (kJudge). `entries_follow` says the caller will
  // work inside the last folder, which the controllers must then be able to search.
  base::Status Walk(std::deque<WalkElement> queue, std::string named, MissingFolders missing,
                    unsigned mode, bool entries_follow, bool* stopped = nullptr) {
    int links = 0;
    while (!queue.empty()) {
      const WalkElement element = std::move(queue.front());
      queue.pop_front();
      if (element.name == ".") continue;
      if (element.name == "..") {
        // The folder above, as the walk found it: the parent of a folder reached without links.
        // (A named path is clean, so ".." comes from a link's target.)
        if (node->parent) {
          node = node->parent;
          auto parent_st = host::FstatFd(node->fd.get(), node->path);
          if (!parent_st) return base::Fail(parent_st.error());
          st = *parent_st;
          // Its owner and writers were counted on the way down; what its sticky bit leaves to
          // its entries is taken up again.
          if (auto ok = AddFolderControllers(named); !ok) return ok;
        }
        continue;
      }
      if (!element.from_link) named = JoinResolved(named, element.name);
      const std::string resolved = JoinResolved(node->path, element.name);
      if (auto ok = RememberPassed(); !ok) return ok;
      host::UniqueFd fd(
          ::openat(node->fd.get(), element.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      bool created = false;
      if (!fd.valid()) {
        const int err = errno;
        if (err != ENOENT || missing == MissingFolders::kFail || element.from_link) {
          return base::Fail(host::SysError("open", resolved, err));
        }
        if (auto ok = CheckReach("mkdir", path); !ok) return ok;
        if (auto ok = CheckAct(kMayWrite, nullptr, "mkdir", path); !ok) return ok;
        // A folder made here is the agent's own, which no other account may write: where one
        // controls the walk, nothing can be made inside it, so it is made only as the last.
        if (!controllers.empty() && (entries_follow || !queue.empty())) {
          return base::Fail(UnsafeAct("mkdir", path, controllers.front()));
        }
        // Past here every folder would be one made now: the agent's own, with no one else
        // writing it (the judged walks' callers make folders only the owner may write), so the
        // walk would add no account and nothing further can be refused.
        if (missing == MissingFolders::kJudge) {
          if (stopped != nullptr) *stopped = true;
          return base::Ok();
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
      AddEntryControllers(controllers, *entry, named);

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
          if (auto ok = AddFolderControllers(named); !ok) return ok;
        }
        QueueElements(queue, target, true);
        continue;
      }
      if (!S_ISDIR(entry->st_mode)) return base::Fail(host::SysError("open", resolved, ENOTDIR));
      auto next = std::make_shared<host::DirNode>();
      next->fd = std::move(fd);
      next->parent = node;
      // The folder the walk ends in is named as the caller named it, in the messages of the acts
      // on its entries too.
      next->path = queue.empty() ? path : resolved;
      node = std::move(next);
      st = *entry;
      if (auto ok = AddFolderControllers(named); !ok) return ok;
    }
    if (node->path != path) {
      // Ended on a folder met before (a link to "." or ".."): the same folder, named as the
      // caller named it.
      host::UniqueFd same(::openat(node->fd.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!same.valid()) return base::Fail(host::SysError("open", path, errno));
      auto renamed = std::make_shared<host::DirNode>();
      renamed->fd = std::move(same);
      renamed->parent = node->parent;
      renamed->path = path;
      node = std::move(renamed);
    }
    return CheckReach("open", path, entries_follow);
  }

  base::Status CheckName(std::string_view op, std::string_view name) const {
    if (!BareName(name)) {
      return base::Fail(base::Errorf("{} {}: invalid file name", op, JoinResolved(path, name)));
    }
    return host::CheckSysText(op, "name", name);
  }

  // The status of the entry `name`; nothing when it is missing.
  base::Result<std::optional<struct stat>> EntryStat(const PinnedDirectory& held,
                                                     std::string_view name) const {
    auto entry = host::StatAt(held, name);
    if (entry) return std::optional<struct stat>(*entry);
    if (entry.error().Is(kErrNotExist)) return std::optional<struct stat>();
    return base::Fail(entry.error());
  }

  // `name` is still the file `made`.
  base::Status CheckMade(const PinnedDirectory& held, std::string_view name,
                         const FileVersion& made, std::string_view op) const {
    auto entry = EntryStat(held, name);
    if (!entry) return base::Fail(entry.error());
    if (!*entry || static_cast<uint64_t>((*entry)->st_dev) != made.device ||
        static_cast<uint64_t>((*entry)->st_ino) != made.file) {
      return base::Fail(
          base::Errorf("{} {}: replaced since the agent made it", op, JoinResolved(path, name))
              .WithIdentity(kErrFileChanged));
    }
    return base::Ok();
  }

  // The rules of the acts on entries, each shared by the act and its check so that a dry run
  // refuses exactly what the act refuses, in the act's words. Each takes a name CheckName passed.

  // Reading the entry `name`: its O_PATH handle and status, the entry itself so that what is
  // judged is what would be read. A regular file is refused unless every controller, and in a
  // folder with the sticky bit whoever may have put it there, could read it.
  struct JudgedEntry {
    host::UniqueFd fd;
    struct stat st;
  };
  base::Result<JudgedEntry> JudgeRead(std::string_view name) const {
    const std::string full = JoinResolved(path, name);
    auto entry = host::OpenEntryPath(Held(), name);
    if (!entry) return base::Fail(entry.error());
    auto st = host::FstatFd(entry->get(), full);
    if (!st) return base::Fail(st.error());
    if (S_ISREG(st->st_mode)) {
      std::vector<PathController> judged = controllers;
      AddEntryControllers(judged, *st, full);
      for (const PathController& c : judged) {
        auto ok = ControllerPermits(c, entry->get(), true, *st, kMayRead, full);
        if (!ok) return base::Fail(ok.error());
        if (!*ok) return base::Fail(UnsafeAct("open", full, c));
      }
    }
    return JudgedEntry{std::move(*entry), *st};
  }

  // Creating an entry, the act named `act_path`.
  base::Status JudgeCreate(std::string_view act_path) const {
    return CheckAct(kMayWrite, nullptr, "create", act_path);
  }

  // Putting a file at `to` needs what creating one does, and in a folder with the sticky bit the
  // entry it replaces must be the controllers' own.
  base::Status JudgePlace(const PinnedDirectory& held, std::string_view to) const {
    auto to_st = EntryStat(held, to);
    if (!to_st) return base::Fail(to_st.error());
    const struct stat* replaced = to_st->has_value() ? &**to_st : nullptr;
    return CheckAct(kMayWrite, replaced, "rename", JoinResolved(path, to));
  }

  // Removing the entry `name`, which must be there.
  base::Status JudgeRemove(const PinnedDirectory& held, std::string_view name) const {
    const std::string full = JoinResolved(path, name);
    auto entry = EntryStat(held, name);
    if (!entry) return base::Fail(entry.error());
    if (!*entry) return base::Fail(host::SysError("remove", full, ENOENT));
    return CheckAct(kMayWrite, &**entry, "remove", full);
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
  return LookupAt(impl_->Held(), name);
}

base::Result<GuardedFolder::Opened> GuardedFolder::OpenForReading(std::string_view name) const {
  if (auto ok = impl_->CheckName("open", name); !ok) return base::Fail(ok.error());
  RunActHook("open", impl_->path);
  // The entry itself first, so that nothing but a regular file is ever opened for its data (an
  // open has effects on a device), and what is judged is what is read.
  auto entry = impl_->JudgeRead(name);
  if (!entry) return base::Fail(entry.error());
  Opened out;
  out.facts = host::FactsOf(entry->st);
  out.permissions = static_cast<unsigned>(entry->st.st_mode) & 0777u;
  if (!S_ISREG(entry->st.st_mode)) return out;
  auto file = host::ReopenForReading(entry->fd.get(), FilePath(name));
  if (!file) return base::Fail(file.error());
  out.file = std::move(*file);
  return out;
}

base::Result<FileFacts> GuardedFolder::CheckRead(std::string_view name) const {
  if (auto ok = impl_->CheckName("open", name); !ok) return base::Fail(ok.error());
  auto entry = impl_->JudgeRead(name);
  if (!entry) return base::Fail(entry.error());
  return host::FactsOf(entry->st);
}

base::Result<GuardedFolder> GuardedFolder::Child(std::string_view name) const {
  if (auto ok = impl_->CheckName("open", name); !ok) return base::Fail(ok.error());
  auto child = std::make_unique<Impl>(*impl_);
  child->path = FilePath(name);
  std::deque<WalkElement> queue{{std::string(name), false}};
  if (auto ok = child->Walk(std::move(queue), impl_->path, MissingFolders::kFail, 0, true); !ok) {
    return base::Fail(ok.error());
  }
  return GuardedFolder(std::move(child));
}

base::Result<std::vector<std::string>> GuardedFolder::List(size_t max_entries) const {
  RunActHook("list", impl_->path);
  if (auto ok = impl_->CheckAct(kMayRead, nullptr, "list", impl_->path); !ok) {
    return base::Fail(ok.error());
  }
  auto entries = ListDirectory(impl_->Held(), max_entries);
  if (!entries) return base::Fail(entries.error());
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (DirEntry& entry : *entries) names.push_back(std::move(entry.name));
  return names;
}

base::Result<GuardedFolder::Created> GuardedFolder::CreateExclusive(
    std::string_view name, unsigned mode, std::string_view place_at) const {
  if (auto ok = impl_->CheckName("create", name); !ok) return base::Fail(ok.error());
  if (!place_at.empty()) {
    if (auto ok = impl_->CheckName("create", place_at); !ok) return base::Fail(ok.error());
  }
  RunActHook("create", impl_->path);
  const std::string full = FilePath(name);
  if (auto ok = impl_->JudgeCreate(place_at.empty() ? full : FilePath(place_at)); !ok) {
    return base::Fail(ok.error());
  }
  const PinnedDirectory held = impl_->Held();
  // Born owner-only: under a default ACL the mode's group bits become the mask, so no entry
  // inherited from the folder grants anything before it is removed below.
  auto file = OpenFileAt(
      held, name, OpenOptions{.read = false, .write = true, .create = true, .exclusive = true});
  if (!file) return base::Fail(file.error());
  auto fail = [&](base::Error err) -> base::Result<Created> {
    (void)RemoveAt(held, name);
    return base::Fail(std::move(err));
  };
  const int fd = host::FileFd(*file);
  if (auto s = host::StripAccessList({.fd = fd, .path_only = false, .path = full}); !s) {
    return fail(s.error());
  }
  auto st = host::FstatFd(fd, full);
  if (!st) return fail(st.error());
  // A folder with the set-group-id bit hands its group to new files; the file keeps the group
  // the agent's own files get.
  if (st->st_gid != ::getegid() && ::fchown(fd, static_cast<uid_t>(-1), ::getegid()) != 0) {
    return fail(host::SysError("chown", full, errno));
  }
  if (::fchmod(fd, static_cast<mode_t>(mode & 0777u)) != 0) {
    return fail(host::SysError("chmod", full, errno));
  }
  return Created{.file = std::move(*file), .made = host::FactsOf(*st).version};
}

base::Status GuardedFolder::CheckCreate(std::string_view name) const {
  if (auto ok = impl_->CheckName("create", name); !ok) return ok;
  return impl_->JudgeCreate(FilePath(name));
}

base::Status GuardedFolder::Place(std::string_view name, const FileVersion& made,
                                  std::string_view to, bool replace) const {
  if (auto ok = impl_->CheckName("rename", name); !ok) return ok;
  if (auto ok = impl_->CheckName("rename", to); !ok) return ok;
  RunActHook("rename", impl_->path);
  const PinnedDirectory held = impl_->Held();
  if (auto ok = impl_->CheckMade(held, name, made, "rename"); !ok) return ok;
  if (auto ok = impl_->JudgePlace(held, to); !ok) return ok;
  return RenameAt(held, name, held, to, replace ? RenameMode::kReplace : RenameMode::kNoReplace);
}

base::Status GuardedFolder::CheckPlace(std::string_view to) const {
  if (auto ok = impl_->CheckName("rename", to); !ok) return ok;
  return impl_->JudgePlace(impl_->Held(), to);
}

base::Status GuardedFolder::Discard(std::string_view name, const FileVersion& made) const {
  if (auto ok = impl_->CheckName("remove", name); !ok) return ok;
  RunActHook("remove", impl_->path);
  const PinnedDirectory held = impl_->Held();
  if (auto ok = impl_->CheckMade(held, name, made, "remove"); !ok) return ok;
  return RemoveAt(held, name);
}

base::Status GuardedFolder::Remove(std::string_view name) const {
  if (auto ok = impl_->CheckName("remove", name); !ok) return ok;
  RunActHook("remove", impl_->path);
  const PinnedDirectory held = impl_->Held();
  if (auto ok = impl_->JudgeRemove(held, name); !ok) return ok;
  return RemoveAt(held, name);
}

base::Status GuardedFolder::CheckRemove(std::string_view name) const {
  if (auto ok = impl_->CheckName("remove", name); !ok) return ok;
  return impl_->JudgeRemove(impl_->Held(), name);
}

namespace {

// The walk of OpenGuardedFolder and its kin. With MissingFolders::kJudge, `*stopped` tells a walk
// that stopped at a missing element it judged could be made.
base::Result<GuardedFolder> WalkFrom(std::string_view path, MissingFolders missing, unsigned mode,
                                     bool entries_follow, bool* stopped = nullptr) {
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
  if (auto ok = impl->AddFolderControllers("/"); !ok) return base::Fail(ok.error());
  std::deque<WalkElement> queue;
  QueueElements(queue, impl->path, false);
  if (auto ok = impl->Walk(std::move(queue), "/", missing, mode, entries_follow, stopped); !ok) {
    return base::Fail(ok.error());
  }
  return GuardedFolder(std::move(impl));
}

}  // namespace

base::Result<GuardedFolder> OpenGuardedFolder(std::string_view path) {
  return WalkFrom(path, MissingFolders::kFail, 0, true);
}

base::Result<GuardedFolder> OpenWorkingFolder(std::string_view path) {
  auto folder = OpenGuardedFolder(path);
  if (!folder) return folder;
  if (auto ok = folder->CheckWorkIn(); !ok) return base::Fail(ok.error());
  return folder;
}

base::Result<GuardedFolder> MakeGuardedFolders(std::string_view path, unsigned mode) {
  return WalkFrom(path, MissingFolders::kMake, mode, true);
}

base::Status MakeGuardedPath(std::string_view path, unsigned mode) {
  auto made = WalkFrom(path, MissingFolders::kMake, mode, false);
  if (!made) return base::Fail(made.error());
  return base::Ok();
}

base::Result<std::optional<GuardedFolder>> CheckMakeGuardedFolders(std::string_view path) {
  bool stopped = false;
  auto folder = WalkFrom(path, MissingFolders::kJudge, 0, true, &stopped);
  if (!folder) return base::Fail(folder.error());
  if (stopped) return std::optional<GuardedFolder>();
  return std::optional<GuardedFolder>(std::move(*folder));
}

base::Status CheckMakeGuardedPath(std::string_view path) {
  auto judged = WalkFrom(path, MissingFolders::kJudge, 0, false);
  if (!judged) return base::Fail(judged.error());
  return base::Ok();
}

void SetGuardedActHookForTesting(
    std::function<void(std::string_view act, std::string_view folder)> hook) {
  std::lock_guard lock(act_hook_mu);
  ActHook() = std::move(hook);
}

}  // namespace corvane::platform
