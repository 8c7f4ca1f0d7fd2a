/*
 * Translates between lists of allow and deny entries and POSIX ACLs, and reads, writes and removes
 * those ACLs on open descriptors. Reading goes through ListFromAcl, which folds the ACL mask into
 * the entries; writing goes through AclFromList, which gathers entries per account and builds a
 * fresh ACL. File systems without ACL support are served from the mode bits where these can
 * express the list. The caller passes the object's stat, because an ACL does not name its owner or
 * owning group, so that stat must be current.
 */
#include "platform/linux/posix_acl.h"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <type_traits>

#include "platform/identity.h"
#include "platform/linux/host.h"

namespace corvane::platform::host {
namespace {

constexpr uint8_t kR = 4, kW = 2, kX = 1;

// Lets unique_ptr release what libacl allocates, which must go back through acl_free.
struct AclFree {
  void operator()(void* p) const { acl_free(p); }
};
using AclPtr = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;

bool Unsupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

// An entry whose permission set cannot be fetched counts as granting nothing.
uint8_t PermsOf(acl_entry_t entry) {
  acl_permset_t set;
  if (acl_get_permset(entry, &set) != 0) return 0;
  uint8_t perms = 0;
  if (acl_get_perm(set, ACL_READ) == 1) perms |= kR;
  if (acl_get_perm(set, ACL_WRITE) == 1) perms |= kW;
  if (acl_get_perm(set, ACL_EXECUTE) == 1) perms |= kX;
  return perms;
}

std::optional<uint32_t> QualifierOf(acl_entry_t entry) {
  void* q = acl_get_qualifier(entry);
  if (q == nullptr) return std::nullopt;
  // acl_get_qualifier hands out an allocated copy, so the id is taken before the copy is freed.
  const uint32_t id = *static_cast<uint32_t*>(q);
  acl_free(q);
  return id;
}

// Reads an ACL as a list; `owner`/`group` are those of the object the entries apply to.
base::Result<AccessList> ListFromAcl(acl_t acl, uid_t owner, gid_t group, bool is_dir,
                                     std::string_view path) {
  // Starts as rwx, so an ACL without a mask entry limits nothing. The mask needs a pass of its own
  // because it sorts after the named entries it restricts.
  uint8_t mask = kR | kW | kX;
  acl_entry_t entry;
  for (int rc = acl_get_entry(acl, ACL_FIRST_ENTRY, &entry); rc == 1;
       rc = acl_get_entry(acl, ACL_NEXT_ENTRY, &entry)) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) == 0 && tag == ACL_MASK) mask = PermsOf(entry);
  }

  AccessList list;
  // Turns permissions into at most one list entry. A named user with r-- under a mask of -w- has 4
  // & 2 = 0 and becomes a deny entry, while an owner, owning group or other with 0 is left out.
  auto add = [&](std::string principal, uint8_t perms, bool named) {
    if (perms != 0) {
      list.entries.push_back(AccessEntry{.principal = std::move(principal),
                                         .type = AceType::kAllow,
                                         .mask = PermsToMask(perms, is_dir)});
    } else if (named) {
      // A named entry without permissions keeps its account from what group and other give.
      list.entries.push_back(AccessEntry{
          .principal = std::move(principal), .type = AceType::kDeny, .mask = kFileAllAccess});
    }
  };
  int rc = acl_get_entry(acl, ACL_FIRST_ENTRY, &entry);
  for (; rc == 1; rc = acl_get_entry(acl, ACL_NEXT_ENTRY, &entry)) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0) break;
    const uint8_t perms = PermsOf(entry);
    switch (tag) {
      case ACL_USER_OBJ:
        add(UserSID(owner), perms, false);
        break;
      case ACL_GROUP_OBJ:
        // The mask limits the owning group and the named entries, but not the owner or other.
        add(GroupSID(group), perms & mask, false);
        break;
      case ACL_OTHER:
        add(std::string(kEveryoneSID), perms, false);
        break;
      case ACL_USER:
      case ACL_GROUP: {
        const std::optional<uint32_t> id = QualifierOf(entry);
        if (!id) return base::Fail(SysError("read access list", path, errno));
        add(tag == ACL_USER ? UserSID(*id) : GroupSID(*id), perms & mask, true);
        break;
      }
      default:
        break;
    }
  }
  // acl_get_entry returns 0 at the end of the ACL and -1 on an error.
  if (rc < 0) return base::Fail(SysError("read access list", path, errno));
  return list;
}

// Collects what the list says about one account. Deny wins whatever the order of the entries:
// allow 6 with deny 2 leaves 4.
struct Slot {
  uint8_t allow = 0;
  uint8_t deny = 0;
  // Tells a named account that was denied everything, which still needs an ACL entry with no
  // permissions, from one whose masks mapped to no permission bit, which gets none.
  bool used = false;
  uint8_t perms() const { return allow & static_cast<uint8_t>(~deny); }
};

// Takes a pointer to the handle because acl_create_entry may move the ACL while growing it and
// then stores the new handle. The chain stops at the first failing call, so errno belongs to that
// call.
base::Status AddEntry(acl_t* acl, acl_tag_t tag, std::optional<uint32_t> id, uint8_t perms,
                      std::string_view path) {
  acl_entry_t entry;
  acl_permset_t set;
  if (acl_create_entry(acl, &entry) != 0 || acl_set_tag_type(entry, tag) != 0 ||
      (id && acl_set_qualifier(entry, &*id) != 0) || acl_get_permset(entry, &set) != 0 ||
      acl_clear_perms(set) != 0 || ((perms & kR) && acl_add_perm(set, ACL_READ) != 0) ||
      ((perms & kW) && acl_add_perm(set, ACL_WRITE) != 0) ||
      ((perms & kX) && acl_add_perm(set, ACL_EXECUTE) != 0) || acl_set_permset(entry, set) != 0) {
    return base::Fail(SysError("build access list", path, errno));
  }
  return base::Ok();
}

// Turns a list into an ACL for an object owned by `owner` and `group`. Allow entries for the same
// account add up; a deny entry takes its rights away from that account.
base::Result<AclPtr> AclFromList(const AccessList& list, uid_t owner, gid_t group, bool is_dir,
                                 std::string_view path) {
  Slot user_obj, group_obj, other;
  std::map<uint32_t, Slot> users, groups;
  for (const AccessEntry& e : list.entries) {
    const std::optional<Principal> p = ParsePrincipal(e.principal);
    if (!p) {
      return base::Fail(base::Errorf("set access list {}: principal {} has no account on this host",
                                     path, e.principal));
    }
    Slot* slot = nullptr;
    switch (p->kind) {
      case Principal::kUser:
        // The owner's own uid goes to the owner entry, since the system checks that entry first
        // and would never reach a named one for the same uid.
        slot = p->id == owner ? &user_obj : &users[p->id];
        break;
      case Principal::kGroup:
        slot = p->id == group ? &group_obj : &groups[p->id];
        break;
      case Principal::kEveryone:
        slot = &other;
        break;
    }
    const uint8_t perms = MaskToPerms(e.mask, is_dir);
    if (e.type == AceType::kAllow) {
      slot->allow |= perms;
    } else {
      slot->deny |= perms;
    }
    if (perms != 0) slot->used = true;
  }

  AclPtr acl(acl_init(static_cast<int>(5 + users.size() + groups.size())));
  if (!acl) return base::Fail(SysError("build access list", path, errno));
  // Ownership leaves the smart pointer while entries are added, as the handle may change. Nothing
  // may return before acl.reset(raw) below, or the ACL would leak.
  acl_t raw = acl.release();
  auto add = [&](acl_tag_t tag, std::optional<uint32_t> id, uint8_t perms) {
    return AddEntry(&raw, tag, id, perms, path);
  };
  base::Status status = add(ACL_USER_OBJ, std::nullopt, user_obj.perms());
  bool named = false;
  for (const auto& [uid, slot] : users) {
    if (!status || !slot.used) continue;
    status = add(ACL_USER, uid, slot.perms());
    named = true;
  }
  // The owner, owning group and other entries are added even when the list does not mention them,
  // because an ACL is valid only with all three.
  if (status) status = add(ACL_GROUP_OBJ, std::nullopt, group_obj.perms());
  for (const auto& [gid, slot] : groups) {
    if (!status || !slot.used) continue;
    status = add(ACL_GROUP, gid, slot.perms());
    named = true;
  }
  if (status) status = add(ACL_OTHER, std::nullopt, other.perms());
  // Named entries require a mask. It is computed as the union of the group entry and all named
  // ones, so it takes nothing away: group 4 and a named user 6 give 6. Without named entries no
  // mask is added, which keeps the ACL expressible as mode bits for the fallback in WriteList.
  if (status && named && acl_calc_mask(&raw) != 0) {
    status = base::Fail(SysError("build access list", path, errno));
  }
  acl.reset(raw);
  if (!status) return base::Fail(status.error());
  if (acl_valid(acl.get()) != 0) return base::Fail(SysError("build access list", path, errno));
  return acl;
}

}  // namespace

// One matching bit is enough for a permission, so the mapping widens: 0x4 alone gives write. On a
// regular file execute rights are dropped, and a mask holding nothing else yields 0.
uint8_t MaskToPerms(uint32_t mask, bool is_dir) {
  uint8_t perms = 0;
  if (mask & (0x1 | kGenericRead | kGenericAll)) perms |= kR;
  if (mask & (0x2 | 0x4 | kGenericWrite | kGenericAll)) perms |= kW;
  if (is_dir && (mask & (0x20 | kGenericExecute | kGenericAll))) perms |= kX;
  return perms;
}

uint32_t PermsToMask(uint8_t perms, bool is_dir) {
  // Full access means rw on a file but rwx on a directory, so 6 gives kFileAllAccess for a file
  // and only the read and write masks for a directory.
  const bool full = (perms & kR) && (perms & kW) && (!is_dir || (perms & kX));
  if (full) return kFileAllAccess;
  uint32_t mask = 0;
  if (perms & kR) mask |= kFileGenericRead;
  if (perms & kW) mask |= kFileGenericWrite;
  if (perms & kX) mask |= kFileGenericExecute;
  return mask;
}

AccessList Normalize(const AccessList& list, bool is_dir) {
  AccessList out;
  out.is_protected = list.is_protected;
  for (AccessEntry e : list.entries) {
    const uint8_t perms = MaskToPerms(e.mask, is_dir);
    // AclFromList would ignore such an entry too, so it could not be read back.
    if (perms == 0) continue;
    // kFileAllAccess is the only deny mask ListFromAcl produces.
    e.mask = e.type == AceType::kAllow ? PermsToMask(perms, is_dir) : kFileAllAccess;
    e.inheritable = false;
    out.entries.push_back(std::move(e));
  }
  return out;
}

base::Result<AccessList> ReadList(const AclTarget& target, const struct stat& st) {
  // libacl's descriptor calls fail on an O_PATH descriptor, hence the detour through the /proc
  // path.
  AclPtr acl(target.path_only ? acl_get_file(ProcFdPath(target.fd).c_str(), ACL_TYPE_ACCESS)
                              : acl_get_fd(target.fd));
  if (!acl) {
    // A file system without ACLs has only its mode bits.
    if (!Unsupported(errno)) return base::Fail(SysError("read access list", target.path, errno));
    acl.reset(acl_from_mode(st.st_mode));
    if (!acl) return base::Fail(SysError("read access list", target.path, errno));
  }
  return ListFromAcl(acl.get(), st.st_uid, st.st_gid, S_ISDIR(st.st_mode), target.path);
}

base::Status WriteList(const AclTarget& target, const struct stat& st, const AccessList& list) {
  auto acl = AclFromList(list, st.st_uid, st.st_gid, S_ISDIR(st.st_mode), target.path);
  if (!acl) return base::Fail(acl.error());
  const std::string proc = ProcFdPath(target.fd);
  const int rc = target.path_only ? acl_set_file(proc.c_str(), ACL_TYPE_ACCESS, acl->get())
                                  : acl_set_fd(target.fd, acl->get());
  if (rc == 0) return base::Ok();
  // Saved because acl_equiv_mode may overwrite errno before the error is reported.
  const int err = errno;
  mode_t mode = 0;
  // acl_equiv_mode returns 0 only if plain mode bits say the same. A list with named accounts
  // therefore fails with the original error instead of losing them.
  if (!Unsupported(err) || acl_equiv_mode(acl->get(), &mode) != 0) {
    return base::Fail(SysError("set access list", target.path, err));
  }
  // Without ACL support a list that mode bits can express is set as mode bits.
  mode |= st.st_mode & (S_ISUID | S_ISGID | S_ISVTX);
  // chmod replaces the special bits as well, which is why they were merged in from the stat: a
  // 04755 file given rw-, r-- and --- ends as 04640.
  const int chmod_rc = target.path_only ? ::chmod(proc.c_str(), mode) : ::fchmod(target.fd, mode);
  if (chmod_rc != 0) return base::Fail(SysError("set access list", target.path, errno));
  return base::Ok();
}

base::Result<std::optional<AccessList>> InheritedFileList(int dir_fd, std::string_view dir_path,
                                                          const struct stat& file_st) {
  AclPtr acl(acl_get_file(ProcFdPath(dir_fd).c_str(), ACL_TYPE_DEFAULT));
  if (!acl) {
    if (Unsupported(errno)) return std::optional<AccessList>();
    return base::Fail(SysError("read default access list", dir_path, errno));
  }
  // A directory without a default ACL yields an empty ACL rather than an error.
  if (acl_entries(acl.get()) <= 0) return std::optional<AccessList>();
  // The ids are the file's, so the owner entries name the file's owner and not the directory's.
  // Passing false for is_dir makes rw count as full access.
  auto list = ListFromAcl(acl.get(), file_st.st_uid, file_st.st_gid, false, dir_path);
  if (!list) return base::Fail(list.error());
  return std::optional<AccessList>(std::move(*list));
}

base::Status StripDefaultList(int dir_fd, std::string_view dir_path) {
  // Having no default ACL is not an error for acl_delete_def_file.
  if (acl_delete_def_file(ProcFdPath(dir_fd).c_str()) != 0 && !Unsupported(errno)) {
    return base::Fail(SysError("remove default access list", dir_path, errno));
  }
  return base::Ok();
}

base::Status StripAccessList(const AclTarget& target) {
  const std::string proc = ProcFdPath(target.fd);
  const int rc = target.path_only ? ::removexattr(proc.c_str(), "system.posix_acl_access")
                                  : ::fremovexattr(target.fd, "system.posix_acl_access");
  // ENODATA means the target had no access ACL.
  if (rc != 0 && errno != ENODATA && !Unsupported(errno)) {
    return base::Fail(SysError("remove access list", target.path, errno));
  }
  return base::Ok();
}

// Unlike ListFromAcl this keeps the mask apart, so a caller has to apply it: a named user with 6
// under mask 4 effectively has 4.
base::Result<PosixAcl> ReadPosixAcl(const AclTarget& target) {
  PosixAcl out;
  AclPtr acl(target.path_only ? acl_get_file(ProcFdPath(target.fd).c_str(), ACL_TYPE_ACCESS)
                              : acl_get_fd(target.fd));
  if (!acl) {
    // The defaults, with `extended` false, send the caller to the mode bits.
    if (Unsupported(errno)) return out;
    return base::Fail(SysError("read access list", target.path, errno));
  }
  acl_entry_t entry;
  int rc = acl_get_entry(acl.get(), ACL_FIRST_ENTRY, &entry);
  for (; rc == 1; rc = acl_get_entry(acl.get(), ACL_NEXT_ENTRY, &entry)) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0) break;
    // A mask alone already makes the ACL extended, since the mode's group bits then show the mask
    // and not the owning group's permissions.
    if (tag == ACL_MASK) {
      out.extended = true;
      out.mask = PermsOf(entry);
    } else if (tag == ACL_GROUP_OBJ) {
      out.group_obj = PermsOf(entry);
    } else if (tag == ACL_USER || tag == ACL_GROUP) {
      const std::optional<uint32_t> id = QualifierOf(entry);
      if (!id) return base::Fail(SysError("read access list", target.path, errno));
      (tag == ACL_USER ? out.users : out.groups).emplace_back(*id, PermsOf(entry));
      out.extended = true;
    }
  }
  if (rc < 0) return base::Fail(SysError("read access list", target.path, errno));
  return out;
}

}  // namespace corvane::platform::host
