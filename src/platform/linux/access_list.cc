/*
 * Reads, writes, checks and repairs access lists on Linux. A name is opened through OpenEntry,
 * while a pinned directory or an open File lends the descriptor it already holds. The stat comes
 * from that same descriptor and goes with it to host::ReadList or host::WriteList, so status and
 * list describe one inode even if the name moves meanwhile. Both forms of privateFile end in
 * checkPrivate and the repairs end in Repair. OwnerDescription stands apart: it takes a plain path
 * and follows links.
 */
#include "platform/access_list.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "platform/identity.h"
#include "platform/linux/host.h"
#include "platform/linux/posix_acl.h"

namespace corvane::platform {
namespace {

base::Error LinkedStateFile() { return base::Error("linked state files are not permitted"); }

// An entry of a pinned directory held by an O_PATH descriptor, with its stat.
struct Entry {
  // Owned here. target() hands out the bare descriptor number, so the Entry has to stay alive for
  // as long as a target made from it is used.
  host::UniqueFd fd;
  struct stat st {};
  std::string path;

  host::AclTarget target() const {
    return host::AclTarget{.fd = fd.get(), .path_only = true, .path = path};
  }
};

// Does not follow a link at the name: callers look at the file type in `st` and decide themselves.
// The status is read from the descriptor and not by name, so a rename between the two steps cannot
// pair one file's status with another's list.
base::Result<Entry> OpenEntry(const PinnedDirectory& dir, std::string_view name) {
  Entry entry;
  entry.path = dir.FilePath(name);
  auto fd = host::OpenEntryPath(dir, name);
  if (!fd) return base::Fail(fd.error());
  entry.fd = std::move(*fd);
  auto st = host::FstatFd(entry.fd.get(), entry.path);
  if (!st) return base::Fail(st.error());
  entry.st = *st;
  return entry;
}

// No second name. A count of 0 is an entry replaced or removed after it was opened (an editor's
// save renames over the name at any moment): no name reaches it, so it is no link, and what was
// opened is still exactly the file the caller checks or reads.
bool SingleName(const struct stat& st) { return st.st_nlink <= 1; }

bool SingleRegularFile(const struct stat& st) { return S_ISREG(st.st_mode) && SingleName(st); }

// Replaces the whole list by RepairTemplate's and merges nothing of the old one. Kind and name
// count, then the owner, then the present writers are judged before the single write at the end,
// so a file refused by these checks keeps the list it had.
base::Status Repair(const host::AclTarget& target, const struct stat& st, bool include_caller) {
  auto current = currentSID();
  if (!current) return base::Fail(current.error());
  if (!SingleRegularFile(st)) return base::Fail(LinkedStateFile());
  if (auto ok = trustedOwner(host::FactsOf(st), *current); !ok) return ok;
  // A repair adopts what the file holds as the agent's own: not when root's group, holding other
  // accounts, may have written it.
  auto list = host::ReadList(target, st);
  if (!list) return base::Fail(list.error());
  if (auto ok = NoAdministratorsGroupWriter(*list, target.path, *current); !ok) return ok;
  return host::WriteList(target, st, RepairTemplate(*current, include_caller));
}

}  // namespace

OwnerInfo OwnerDescription(std::string_view path) {
  const std::string p(path);
  struct stat st {};
  // c_str() ends at the first NUL: "/srv", NUL, "x" would be looked up as "/srv" and describe
  // another entry. Such a path is answered like a missing one.
  if (p.empty() || p.find('\0') != std::string::npos || ::stat(p.c_str(), &st) != 0) {
    return OwnerInfo{};
  }
  const std::string owner = host::UserSID(st.st_uid);
  const std::string current = currentSID().value_or("");
  return OwnerInfo{.owner = AccountDisplayName(owner),
                   .trusted = trustedOutputOwner(owner, current),
                   .exists = true};
}

base::Result<AccessList> ReadAccessList(const PinnedDirectory& dir, std::string_view name) {
  auto entry = OpenEntry(dir, name);
  if (!entry) return base::Fail(entry.error());
  // The descriptor holds the link itself, so going on would ask for the list of the link and not
  // of the file behind it.
  if (S_ISLNK(entry->st.st_mode)) {
    return base::Fail(base::Errorf("read access list {}: entry is a link", entry->path));
  }
  return host::ReadList(entry->target(), entry->st);
}

base::Result<AccessList> ReadAccessList(const PinnedDirectory& dir) {
  if (!dir.valid()) return base::Fail("read access list: directory is not pinned");
  auto st = host::FstatFd(host::DirFd(dir), dir.path());
  if (!st) return base::Fail(st.error());
  return host::ReadList(
      host::AclTarget{.fd = host::DirFd(dir), .path_only = true, .path = dir.path()}, *st);
}

base::Result<AccessList> ReadAccessList(const File& file) {
  if (!file.is_open())
    return base::Fail(base::Errorf("read access list {}: file is closed", file.path()));
  auto st = host::FstatFd(host::FileFd(file), file.path());
  if (!st) return base::Fail(st.error());
  return host::ReadList(host::AclTarget{.fd = host::FileFd(file), .path = file.path()}, *st);
}

base::Status SetAccessList(const PinnedDirectory& dir, std::string_view name,
                           const AccessList& list) {
  auto entry = OpenEntry(dir, name);
  if (!entry) return base::Fail(entry.error());
  if (S_ISLNK(entry->st.st_mode)) {
    return base::Fail(base::Errorf("set access list {}: entry is a link", entry->path));
  }
  return host::WriteList(entry->target(), entry->st, list);
}

base::Status SetAccessList(const PinnedDirectory& dir, const AccessList& list) {
  if (!dir.valid()) return base::Fail("set access list: directory is not pinned");
  auto st = host::FstatFd(host::DirFd(dir), dir.path());
  if (!st) return base::Fail(st.error());
  return host::WriteList(
      host::AclTarget{.fd = host::DirFd(dir), .path_only = true, .path = dir.path()}, *st, list);
}

base::Status SetAccessList(File& file, const AccessList& list) {
  if (!file.is_open()) {
    return base::Fail(base::Errorf("set access list {}: file is closed", file.path()));
  }
  auto st = host::FstatFd(host::FileFd(file), file.path());
  if (!st) return base::Fail(st.error());
  return host::WriteList(host::AclTarget{.fd = host::FileFd(file), .path = file.path()}, *st, list);
}

namespace {

// The checks of privateFile on an entry whose status is `st`.
base::Status checkPrivate(const host::AclTarget& target, const struct stat& st,
                          std::span<const std::string> readers) {
  auto current = currentSID();
  if (!current) return base::Fail(current.error());
  // The list of a link is meaningless and its target is not ours to judge.
  if (!S_ISREG(st.st_mode)) return base::Fail(LinkedStateFile());
  if (auto ok = trustedOwner(host::FactsOf(st), *current); !ok) return ok;

  auto list = host::ReadList(target, st);
  if (!list) return base::Fail(list.error());
  for (const AccessEntry& e : list->entries) {
    if (e.type == AceType::kDeny) continue;
    if (e.type != AceType::kAllow) return base::Fail(kErrFileACL);
    if (trustedPrincipal(e.principal, *current)) continue;
    // A principal that is not trusted passes when its SID is in `readers`, compared as exact text,
    // and its mask satisfies ReaderRights. A listed uid 65534 with r-- passes; with rw- it gives
    // kErrFileACL, as does r-- when it is not listed.
    const bool reader = std::find(readers.begin(), readers.end(), e.principal) != readers.end();
    if (!reader || !ReaderRights(e.mask)) return base::Fail(kErrFileACL);
  }
  // Tested last, so a file with a second name and a wrong list reports kErrFileACL. Repair counts
  // the names first and reports the link for the same file.
  if (!SingleName(st)) return base::Fail(LinkedStateFile());
  return base::Ok();
}

}  // namespace

base::Status privateFile(const PinnedDirectory& dir, std::string_view name,
                         std::span<const std::string> readers) {
  auto entry = OpenEntry(dir, name);
  if (!entry) return base::Fail(entry.error());
  return checkPrivate(entry->target(), entry->st, readers);
}

base::Status privateFile(const File& file, std::span<const std::string> readers) {
  if (!file.is_open()) {
    return base::Fail(base::Errorf("check {}: file is closed", file.path()));
  }
  auto st = host::FstatFd(host::FileFd(file), file.path());
  if (!st) return base::Fail(st.error());
  return checkPrivate(host::AclTarget{.fd = host::FileFd(file), .path = file.path()}, *st, readers);
}

// Judges the list and the kind of entry, not the owner or the name count. The list has to be
// protected, hold nothing but allow entries, and give both the system and the file administrators
// full control. One deny entry fails it, where privateFile skips such entries.
base::Status settingsFileACL(const PinnedDirectory& dir, std::string_view name) {
  auto entry = OpenEntry(dir, name);
  if (!entry) return base::Fail(entry.error());
  if (!S_ISREG(entry->st.st_mode)) return base::Fail(LinkedStateFile());
  auto list = host::ReadList(entry->target(), entry->st);
  if (!list) return base::Fail(list.error());
  if (!list->is_protected) return base::Fail(kErrFileACL);
  bool system = false, administrators = false;
  for (const AccessEntry& e : list->entries) {
    if (e.type != AceType::kAllow) return base::Fail(kErrFileACL);
    if (!FullControl(e.mask)) continue;
    // Two separate tests and no else: where FileAdministratorsSID() is the system itself, the one
    // entry for it has to set both flags.
    if (e.principal == kSystemSID) system = true;
    if (e.principal == FileAdministratorsSID()) administrators = true;
  }
  if (!system || !administrators) return base::Fail(kErrFileACL);
  return base::Ok();
}

base::Status repairFilePermissions(const PinnedDirectory& dir, std::string_view name,
                                   bool includeCaller) {
  auto entry = OpenEntry(dir, name);
  // Failing to reach the entry gets this advice with the cause wrapped inside, so Is(kErrNotExist)
  // still holds for a missing file. Refusals by Repair keep their own text.
  if (!entry) {
    return base::Fail(base::Error::Wrapping(
        "agent cannot repair state file permissions; restore SYSTEM access to its data directory",
        entry.error()));
  }
  return Repair(entry->target(), entry->st, includeCaller);
}

// The caller is included so that an agent not running as root keeps access to its own file;
// without it the owner's bits become ---.
base::Status repairStateFile(const PinnedDirectory& dir, std::string_view name) {
  return repairFilePermissions(dir, name, true);
}

base::Status protectCreatedStateFile(const PinnedDirectory& dir, std::string_view name) {
  return repairStateFile(dir, name);
}

// Works on the file as it was opened. If its name was removed or renamed over, the link count is
// 0, SingleName accepts that, and whatever now has the name is left alone.
base::Status repairStateFile(File& file) {
  if (!file.is_open()) {
    return base::Fail(base::Errorf("repair {}: file is closed", file.path()));
  }
  auto st = host::FstatFd(host::FileFd(file), file.path());
  if (!st) return base::Fail(st.error());
  return Repair(host::AclTarget{.fd = host::FileFd(file), .path = file.path()}, *st, true);
}

base::Status protectCreatedStateFile(File& file) { return repairStateFile(file); }

}  // namespace corvane::platform
