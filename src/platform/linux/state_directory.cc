#include "platform/state_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/access_list.h"
#include "platform/host_path.h"
#include "platform/identity.h"
#include "platform/linux/host.h"
#include "platform/linux/posix_acl.h"

namespace corvane::platform {
namespace {

constexpr int kPinFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

base::Error InvalidStateDirectory() { return base::Error("invalid state directory"); }

// Gives a directory the agent has just created its complete list. mkdirat may have copied a
// default ACL from the parent; the directory inherits nothing, so it is removed.
base::Status ProtectNewDirectory(int fd, const std::string& path, std::string_view current,
                                 std::span<const std::string> readers) {
  auto st = host::FstatFd(fd, path);
  if (!st) return base::Fail(st.error());
  if (auto ok = host::StripDefaultList(fd, path); !ok) return ok;
  return host::WriteList(host::AclTarget{.fd = fd, .path_only = true, .path = path}, *st,
                         DirectoryTemplate(current, readers));
}

// An existing private directory made when the Administrators group itself had full control of
// the agent's directories: that grant, and only that, is taken away, like any other wrong list
// the start-up check repairs. Whether the directory is now free of untrusted writers.
base::Result<bool> RepairAdministratorsGrant(int fd, const std::string& path, const struct stat& st,
                                             const AccessList& list, std::string_view current) {
  if (FileAdministratorsSID() == kAdministratorsSID) return false;
  AccessList kept = list;
  std::erase_if(kept.entries, [](const AccessEntry& e) {
    return e.type == AceType::kAllow && e.principal == kAdministratorsSID;
  });
  if (kept.entries.size() == list.entries.size() || UntrustedWriter(kept, current)) return false;
  // The grant let the group's accounts change what the directory holds: that is the agent's own
  // only while the group holds no one but the administrators.
  if (auto ok = NoAdministratorsGroupWriter(list, path, current); !ok) return base::Fail(ok.error());
  if (auto ok = host::WriteList(host::AclTarget{.fd = fd, .path_only = true, .path = path}, st,
                                kept);
      !ok) {
    return base::Fail(ok.error());
  }
  return true;
}

}  // namespace

base::Result<PinnedDirectory> prepareWindowsDirectory(const PinnedDirectory& parent,
                                                      std::string_view name,
                                                      std::span<const std::string> readers,
                                                      bool output) {
  auto current = currentSID();
  if (!current) return base::Fail(current.error());
  const std::string path = parent.FilePath(name);
  if (!parent.valid()) return base::Fail(base::Errorf("create {}: parent is not pinned", path));
  if (!BareName(name)) return base::Fail(base::Errorf("create {}: invalid file name", path));
  const int parent_fd = host::DirFd(parent);
  const std::string n(name);

  bool created = true;
  if (::mkdirat(parent_fd, n.c_str(), 0700) != 0) {
    if (errno != EEXIST) return base::Fail(host::SysError("create directory", path, errno));
    created = false;  // an existing directory keeps the list it has
  }
  auto fail_created = [&](base::Error e) -> base::Result<PinnedDirectory> {
    if (created) ::unlinkat(parent_fd, n.c_str(), AT_REMOVEDIR);
    return base::Fail(std::move(e));
  };

  host::UniqueFd fd(::openat(parent_fd, n.c_str(), kPinFlags));
  if (!fd.valid()) {
    if (errno == ENOTDIR || errno == ELOOP) return base::Fail(InvalidStateDirectory());
    return fail_created(host::SysError("open", path, errno));
  }
  if (created) {
    if (auto ok = ProtectNewDirectory(fd.get(), path, *current, readers); !ok) {
      return fail_created(ok.error());
    }
  }

  auto st = host::FstatFd(fd.get(), path);
  if (!st) return base::Fail(st.error());
  if (!S_ISDIR(st->st_mode)) return base::Fail(InvalidStateDirectory());
  const FileFacts facts = host::FactsOf(*st);
  if (auto ok = output && !created ? trustedOutputDirectoryOwner(facts, *current)
                                   : trustedOwner(facts, *current);
      !ok) {
    return base::Fail(ok.error());
  }

  // Whoever may write into the directory can add, replace or remove the agent's files in it,
  // whatever its owner. A private directory admits no untrusted writer at all; an output
  // directory is held to the rule of every pinned component (the sticky bit protects entries
  // the agent owns).
  auto list = host::ReadList(host::AclTarget{.fd = fd.get(), .path_only = true, .path = path}, *st);
  if (!list) return base::Fail(list.error());
  base::Status writers = output && (st->st_mode & S_ISVTX) != 0
                             ? base::Ok()
                             : NoUntrustedWriter(*list, path, *current, output);
  if (!writers && !output) {
    auto repaired = RepairAdministratorsGrant(fd.get(), path, *st, *list, *current);
    if (!repaired) return base::Fail(repaired.error());
    if (*repaired) writers = base::Ok();
  }
  if (!writers) return base::Fail(writers.error());

  return host::MakePinned(host::DirNodeOf(parent), std::move(fd), path);
}

base::Result<PinnedDirectory> prepareWindowsDirectory(std::string_view path,
                                                      std::span<const std::string> readers,
                                                      bool output) {
  const std::string clean = CleanPath(path);
  if (!IsAbsolutePath(clean)) {
    return base::Fail(base::Errorf("create {}: path is not absolute", path));
  }
  if (clean == "/") return base::Fail(InvalidStateDirectory());
  const size_t slash = clean.rfind('/');
  auto parent = pinDirectories(slash == 0 ? "/" : clean.substr(0, slash));
  if (!parent) return base::Fail(parent.error());
  // The child holds its own reference to the parent chain.
  return prepareWindowsDirectory(*parent, std::string_view(clean).substr(slash + 1), readers,
                                 output);
}

base::Result<PinnedDirectory> privateDirectory(const PinnedDirectory& parent, std::string_view name,
                                               std::span<const std::string> readers) {
  return prepareWindowsDirectory(parent, name, readers, false);
}

base::Result<PinnedDirectory> privateDirectory(std::string_view path,
                                               std::span<const std::string> readers) {
  return prepareWindowsDirectory(path, readers, false);
}

base::Result<PinnedDirectory> privateStateDirectory(const PinnedDirectory& parent,
                                                    std::string_view name) {
  return prepareWindowsDirectory(parent, name, {}, false);
}

base::Result<PinnedDirectory> privateStateDirectory(std::string_view path) {
  return prepareWindowsDirectory(path, {}, false);
}

base::Result<PinnedDirectory> outputDirectory(const PinnedDirectory& parent, std::string_view name,
                                              std::span<const std::string> readers) {
  return prepareWindowsDirectory(parent, name, readers, true);
}

base::Result<PinnedDirectory> outputDirectory(std::string_view path,
                                              std::span<const std::string> readers) {
  return prepareWindowsDirectory(path, readers, true);
}

}  // namespace corvane::platform
