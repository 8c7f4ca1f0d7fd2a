#include "platform/output_access.h"

#include <sys/stat.h>

#include <set>

#include "platform/identity.h"
#include "platform/linux/host.h"
#include "platform/linux/posix_acl.h"

namespace corvane::platform {
namespace {

base::Error LinkedOutputFile() { return base::Error("linked output files are not permitted"); }

// A file whose list is read or set: an entry of a pinned directory (held by an O_PATH
// descriptor) or the open replacement file.
struct Target {
  host::UniqueFd owned;  // set for a directory entry
  int fd = -1;
  bool path_only = false;
  struct stat st {};
  std::string path;

  host::AclTarget acl() const {
    return host::AclTarget{.fd = fd, .path_only = path_only, .path = path};
  }
};

base::Result<Target> EntryTarget(const PinnedDirectory& dir, std::string_view name) {
  Target t;
  t.path = dir.FilePath(name);
  auto fd = host::OpenEntryPath(dir, name);
  if (!fd) return base::Fail(fd.error());
  t.owned = std::move(*fd);
  auto st = host::FstatFd(t.owned.get(), t.path);
  if (!st) return base::Fail(st.error());
  t.st = *st;
  t.fd = t.owned.get();
  t.path_only = true;
  return t;
}

base::Result<Target> FileTarget(File& file) {
  Target t;
  t.path = file.path();
  if (!file.is_open()) return base::Fail(base::Errorf("output file {} is closed", t.path));
  auto st = host::FstatFd(host::FileFd(file), t.path);
  if (!st) return base::Fail(st.error());
  t.st = *st;
  t.fd = host::FileFd(file);
  return t;
}

bool SingleRegularFile(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

AccessEntry ReaderGrant(const std::string& reader) {
  return AccessEntry{.principal = reader, .type = AceType::kAllow, .mask = kFileReadAndExecute};
}

base::Status SharedOutput(Target& t, std::span<const std::string> readers) {
  // The list may have just been replaced; its mode bits are read afresh.
  auto st = host::FstatFd(t.fd, t.path);
  if (!st) return base::Fail(st.error());
  t.st = *st;
  if (!SingleRegularFile(t.st)) return base::Fail(LinkedOutputFile());
  if (readers.empty()) return base::Ok();
  auto list = host::ReadList(t.acl(), t.st);
  if (!list) return base::Fail(list.error());
  for (const std::string& reader : readers) list->entries.push_back(ReaderGrant(reader));
  return host::WriteList(t.acl(), t.st, *list);
}

base::Status ProtectedOutput(const Target& t, std::string_view current,
                             std::span<const std::string> readers) {
  if (!SingleRegularFile(t.st)) return base::Fail(LinkedOutputFile());
  return host::WriteList(t.acl(), t.st, ProtectedFileTemplate(current, readers));
}

base::Status ProtectedKeeping(const Target& t, std::string_view current,
                              std::span<const std::string> readers, const AccessList& existing) {
  if (!SingleRegularFile(t.st)) return base::Fail(LinkedOutputFile());
  // Keys are compared in the form this host stores, so an entry that the template already gives
  // is recognised whatever mask bits it was written with.
  AccessList list = host::Normalize(ProtectedFileTemplate(current, readers), false);
  std::set<std::string> keys;
  for (const AccessEntry& e : list.entries) keys.insert(aceKey(e));
  std::vector<AccessEntry> kept;
  for (const AccessEntry& e : existing.entries) {
    if (e.inherited || keys.contains(aceKey(e))) continue;
    if (e.type != AceType::kAllow && e.type != AceType::kDeny) continue;
    keys.insert(aceKey(e));
    kept.push_back(AccessEntry{.principal = e.principal, .type = e.type, .mask = e.mask});
  }
  list.entries.insert(list.entries.end(), kept.begin(), kept.end());
  list.is_protected = true;
  return host::WriteList(t.acl(), t.st, list);
}

// The list a new output file gets when there is no trusted file to derive it from: a key file
// the protected template; any other file what it inherits in `dir` plus the reader grants.
base::Status NewOutputFile(const PinnedDirectory& dir, Target& replacement,
                           std::string_view current, std::span<const std::string> readers,
                           bool key_file) {
  if (key_file) return ProtectedOutput(replacement, current, readers);
  if (!SingleRegularFile(replacement.st)) return base::Fail(LinkedOutputFile());
  auto inherited = host::InheritedFileList(host::DirFd(dir), dir.path(), replacement.st);
  if (!inherited) return base::Fail(inherited.error());
  if (*inherited) {
    if (auto ok = host::WriteList(replacement.acl(), replacement.st, **inherited); !ok) return ok;
  }
  return SharedOutput(replacement, readers);
}

}  // namespace

base::Status prepareSharedOutputFile(const PinnedDirectory& dir, std::string_view name,
                                     std::span<const std::string> readers) {
  auto t = EntryTarget(dir, name);
  if (!t) return base::Fail(t.error());
  return SharedOutput(*t, readers);
}

base::Status protectedOutputFile(const PinnedDirectory& dir, std::string_view name,
                                 std::string_view current, std::span<const std::string> readers) {
  auto t = EntryTarget(dir, name);
  if (!t) return base::Fail(t.error());
  return ProtectedOutput(*t, current, readers);
}

base::Status protectedOutputFileKeeping(const PinnedDirectory& dir, std::string_view name,
                                        std::string_view current,
                                        std::span<const std::string> readers,
                                        const AccessList& existing) {
  auto t = EntryTarget(dir, name);
  if (!t) return base::Fail(t.error());
  return ProtectedKeeping(*t, current, readers, existing);
}

base::Status prepareOutputReplacement(const PinnedDirectory& dir, std::string_view existing,
                                      File& replacement, std::span<const std::string> readers,
                                      bool key_file) {
  auto current = currentSID();
  if (!current) return base::Fail(current.error());
  auto repl = FileTarget(replacement);
  if (!repl) return base::Fail(repl.error());

  auto old = EntryTarget(dir, existing);
  if (!old) {
    if (!old.error().Is(kErrNotExist)) return base::Fail(old.error());
    return NewOutputFile(dir, *repl, *current, readers, key_file);
  }
  if (!SingleRegularFile(old->st)) return base::Fail(LinkedOutputFile());

  // The list of a file owned by an untrusted account is not the administrator's and is not
  // carried over.
  if (!trustedOutputOwner(host::UserSID(old->st.st_uid), *current)) {
    return NewOutputFile(dir, *repl, *current, readers, key_file);
  }
  auto list = host::ReadList(old->acl(), old->st);
  if (!list) return base::Fail(list.error());
  if (key_file) {
    // The grants of the owning group and of every account are the file's mode bits, which a
    // permissive creation mask leaves as readily as an administrator sets them: a key file never
    // carries them over. Grants to named accounts and groups are an administrator's and stay.
    const std::string owning_group = host::GroupSID(old->st.st_gid);
    std::erase_if(list->entries, [&](const AccessEntry& e) {
      return e.principal == kEveryoneSID || e.principal == owning_group;
    });
  }
  if (key_file && !list->is_protected) {
    return ProtectedKeeping(*repl, *current, readers, *list);
  }
  if (auto ok = host::WriteList(repl->acl(), repl->st, *list); !ok) return ok;
  return SharedOutput(*repl, readers);
}

}  // namespace corvane::platform
