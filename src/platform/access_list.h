// Access lists and trusted owners of everything the agent keeps on disk: who may own a directory
// or file the agent uses, which access list the agent's private files carry, how a list changed
// behind the agent's back is detected and repaired.
//
// Access lists are held in the Windows model: entries of (principal SID string, allow or deny,
// access mask), with the mask bits of Windows file rights. On Linux a list is the file's mode
// bits plus its POSIX access ACL: the owner entry names the owner's SID, the owning-group entry
// the group's SID, "other" is Everyone, named entries their account; a named entry without any
// effective permission (it blocks what group or other would give) reads as a deny entry. Read
// gives FILE_GENERIC_READ, write FILE_GENERIC_WRITE, execute FILE_GENERIC_EXECUTE; read and write
// on a file (read, write and execute on a directory) is full control, FILE_ALL_ACCESS. Lists are
// never inherited on Linux: every list the agent sets is complete and protected, directories the
// agent creates carry no default ACL, and the execute permission is never set on a regular file.
//
// All operations keep no state and may be called from any thread; callers serialise the check of
// a file with the operation on it (the store's lock).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/directory.h"
#include "platform/file.h"

namespace corvane::platform {

inline const base::Error kErrFileACL = base::Error::Sentinel("state file permissions changed");
inline const base::Error kErrUntrustedOwner =
    base::Error::Sentinel("untrusted directory or file owner");

// Access mask bits (Windows file rights).
inline constexpr uint32_t kFileAllAccess = 0x001F01FF;
inline constexpr uint32_t kFileGenericRead = 0x00120089;
inline constexpr uint32_t kFileGenericWrite = 0x00120116;
inline constexpr uint32_t kFileGenericExecute = 0x001200A0;
inline constexpr uint32_t kFileReadAndExecute = kFileGenericRead | kFileGenericExecute;
inline constexpr uint32_t kGenericRead = 0x80000000;
inline constexpr uint32_t kGenericWrite = 0x40000000;
inline constexpr uint32_t kGenericExecute = 0x20000000;
inline constexpr uint32_t kGenericAll = 0x10000000;
// Bits a reader's allow entry may never hold.
inline constexpr uint32_t kNotReaderRights = 0x5fedff56;

enum class AceType : uint8_t { kAllow = 0, kDeny = 1 };

struct AccessEntry {
  std::string principal;  // SID string
  AceType type = AceType::kAllow;
  uint32_t mask = 0;
  // The entry came from the parent directory (never on Linux).
  bool inherited = false;
  // On a directory: the entry also passes to files and sub-directories created inside it, on
  // hosts whose lists inherit. Linux ignores it (the agent sets every list explicitly).
  bool inheritable = false;

  bool operator==(const AccessEntry&) const = default;
};

struct AccessList {
  // No inherited entries flow in from the parent. Always true on Linux.
  bool is_protected = true;
  std::vector<AccessEntry> entries;
};

// Identity of an entry for merging: SID, mask in lower-case hex, type in decimal, joined by "|".
std::string aceKey(const AccessEntry& entry);

// The mask keeps to reader rights: read and execute, nothing else.
bool ReaderRights(uint32_t mask);
// The mask gives full control.
bool FullControl(uint32_t mask);
// The mask lets the grantee change the object (for a directory: add, rename or remove entries).
bool GrantsWrite(uint32_t mask);

// Access-list templates; `current` is the running account's SID string, and "Administrators" is
// FileAdministratorsSID (identity.h). The directory template gives full control to LocalSystem,
// Administrators and current and read-and-execute to each reader, all inheritable; the repair
// template full control to LocalSystem and Administrators (and current when include_caller); the
// protected file template full control to LocalSystem, Administrators and current and
// read-and-execute to each reader. All are protected.
AccessList DirectoryTemplate(std::string_view current, std::span<const std::string> readers);
AccessList RepairTemplate(std::string_view current, bool include_caller);
AccessList ProtectedFileTemplate(std::string_view current, std::span<const std::string> readers);

// The owner in `facts` must satisfy trustedPrincipal; else kErrUntrustedOwner.
base::Status trustedOwner(const FileFacts& facts, std::string_view current);
// The owner in `facts` must satisfy trustedOutputOwner; else kErrUntrustedOwner.
base::Status trustedOutputDirectoryOwner(const FileFacts& facts, std::string_view current);

// The principals (SID strings, each once, in the list's order) whose allow entries in `list` let
// them change the object: for a folder, add, rename, replace and remove its entries. The one test
// of who may write a folder, for the chains of directory.h and the walks of guarded_path.h.
std::vector<std::string> Writers(const AccessList& list);

// True when `list` lets an account write that fails trustedPrincipal (trustedOutputOwner when
// `output_rule`). On Linux an owner check alone does not stop another account from adding or
// replacing entries in a directory, so a private directory with such a list is refused like an
// untrusted owner.
bool UntrustedWriter(const AccessList& list, std::string_view current, bool output_rule = false);

// UntrustedWriter as a refusal of the object at `path`: kErrUntrustedOwner. Where the one writer
// the wider rule refuses is the Administrators group (AdministratorsGroupTrusted), the refusal is
// AdministratorsGroupWriter's.
base::Status NoUntrustedWriter(const AccessList& list, std::string_view path,
                               std::string_view current, bool output_rule = false);

// AdministratorsGroupWriter for `path` when `list` lets the Administrators group write while
// AdministratorsGroupTrusted is false: the check before the agent adopts an object as its own.
base::Status NoAdministratorsGroupWriter(const AccessList& list, std::string_view path,
                                         std::string_view current);

// The refusal (identity kErrUntrustedOwner) of the folder or file at `path` that the
// Administrators group may write while AdministratorsGroupTrusted is false: it names the group,
// the accounts it holds besides the administrators with how the host gives each of them the group
// (or why they cannot be listed), and what an administrator can do. What such a group's accounts
// may have changed is never taken as the agent's own.
base::Error AdministratorsGroupWriter(std::string_view path, std::string_view current);

struct OwnerInfo {
  std::string owner;  // account name, or the SID string when the host cannot name it
  bool trusted = false;
  bool exists = false;
};

// Who owns `path` (followed through links), for texts shown to an administrator. Any failure to
// read the owner gives exists false.
OwnerInfo OwnerDescription(std::string_view path);

// Reads the access list of entry `name` in `dir` (not following a link), or of `dir` itself.
base::Result<AccessList> ReadAccessList(const PinnedDirectory& dir, std::string_view name);
base::Result<AccessList> ReadAccessList(const PinnedDirectory& dir);
base::Result<AccessList> ReadAccessList(const File& file);
// Replaces the access list of entry `name` in `dir` (a link is refused), of `dir` itself or of an
// open file. Every principal must name an account of this host.
base::Status SetAccessList(const PinnedDirectory& dir, std::string_view name,
                           const AccessList& list);
base::Status SetAccessList(const PinnedDirectory& dir, const AccessList& list);
base::Status SetAccessList(File& file, const AccessList& list);

// Verifies a private file: trusted owner; every allow entry for a trusted principal, or for one
// of `readers` with reader rights only (kErrFileACL otherwise; deny entries pass); a single name
// and no link ("linked state files are not permitted").
base::Status privateFile(const PinnedDirectory& dir, std::string_view name,
                         std::span<const std::string> readers);
// The same checks on what an open file's descriptor holds: no second lookup of its name. A file
// replaced or removed since it was opened has no name left and passes as a single one.
base::Status privateFile(const File& file, std::span<const std::string> readers);

// Verifies that a settings file carries a protected list made of allow entries only, with full
// control for LocalSystem and for FileAdministratorsSID; kErrFileACL otherwise.
base::Status settingsFileACL(const PinnedDirectory& dir, std::string_view name);

// Replaces a file's list with the repair template, after refusing a link ("linked state files
// are not permitted"), an untrusted owner (kErrUntrustedOwner, nothing changed) and a list that
// lets the Administrators group write while AdministratorsGroupTrusted is false
// (AdministratorsGroupWriter, nothing changed). The owner is never changed.
base::Status repairFilePermissions(const PinnedDirectory& dir, std::string_view name,
                                   bool includeCaller);
// repairFilePermissions(dir, name, true).
base::Status repairStateFile(const PinnedDirectory& dir, std::string_view name);
// The same on a file the caller holds open: exactly the file opened is repaired, whatever its
// name leads to by now.
base::Status repairStateFile(File& file);
// The list every file the agent creates in a private store gets: repairStateFile.
base::Status protectCreatedStateFile(const PinnedDirectory& dir, std::string_view name);
// The same on a file the caller has just created and still holds open.
base::Status protectCreatedStateFile(File& file);

}  // namespace corvane::platform
