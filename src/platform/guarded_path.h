// Folders of paths that an operator names anywhere on the machine (monitored certificate files,
// keystores and CRLs, the files and folders of workflow steps), reached so that an account other
// than the agent's cannot use the agent's rights through them.
//
// Such a path may pass through folders and links that another account controls: a folder it owns
// or may write, a link it made in a folder it may write. The agent has every right on the
// machine, so following the path as the system would lets that account lead the agent to a file
// it could not read or change itself: a link to a root-only folder, or a folder renamed and
// replaced by a link while the agent works. A guarded walk therefore opens the path from "/" one
// element at a time and never lets the system follow a link: each link met is read and followed
// here (at most 40 in all), and every folder reached stays open. On the way it records the
// accounts that control what the walk passed through:
//   - the owner of each folder passed, and whoever may write it through its permission bits or
//     its access list (access_list.h Writers): a named account; a group, as every account the
//     host may give it (at a login, through newgrp or pam_group: see platform/linux/accounts.h);
//     "other", as every account. A group whose holders cannot be listed is judged able to do
//     nothing;
//   - in a folder with the sticky bit (such as /tmp), where writers cannot rename what they do
//     not own: the owner of each entry taken and, for an entry that is not a folder (a file, a
//     link), the folder's writers too, since any of them may have moved or linked it there
//     whoever owns it.
// Root, which may do anything itself, and the agent's own account never count; members of
// root's group count as members of any group do, since on this host that group gives no right.
// Each is recorded with the place where it took control: the folder or link, spelled as the path
// was named up to there (for what a link's target leads to, the named element that was the link).
//
// When no account is recorded, everything works as on any path. Otherwise each act is taken only
// when every recorded account could take it itself: search every folder the walk passed, and
// read the file read, list the folder listed, or write the folder an entry is created in or
// removed from (in a folder with the sticky bit it must also own that entry or the folder). An
// account may always do what it likes with what it owns; every account may do only what every
// class of the access list but the owner's allows. An account is judged with the groups every
// login surely gives it; a group it may or may not hold counts for it nowhere, and where holding
// it would refuse the act, against it. Any other act fails with an error of identity
// kErrUnsafePath that reads or changes nothing and says who and where:
//   "<op> <path>: refused: <who> controls <where>, and could not do this itself"
// with an UnsafePathDetail payload. Every act names one bare entry of a folder the walk holds
// open and is an operation of directory.h on it, so the check and the act see the same folder
// whatever is renamed meanwhile, and a file read is checked as the very file opened.
//
// Each act on an entry has a check beside it for a dry run (CheckRead, CheckCreate, CheckPlace,
// CheckRemove, CheckMakeGuardedFolders, CheckMakeGuardedPath): the very rule of the act, judged
// on the folder as it is now, reading no data and changing nothing. A check refuses where its act
// would, with the act's error and text, so a dry run says what the run would say; what others
// change meanwhile may still make the act's answer differ.
//
// A GuardedFolder is move-only; its operations keep no state of their own and may be called from
// several threads at once. The functions below may be called from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/directory.h"
#include "platform/file.h"

namespace corvane::platform {

class GuardedFolder;
namespace host {
int GuardedFolderFd(const GuardedFolder& folder);
}  // namespace host

// The act would let an account reach, through a folder or link it controls, a file or folder it
// could not use itself.
inline const base::Error kErrUnsafePath =
    base::Error::Sentinel("path is controlled by another account");

// Where a refusal of identity kErrUnsafePath took place, carried by the error as its payload
// (err.As<UnsafePathDetail>()), for messages that tell an administrator what to fix.
struct UnsafePathDetail {
  // The folder or link where another account took control, spelled as the path was named up to
  // there (not where links led).
  std::string where;
  // The account that could not take the act itself: "account NAME", or "account UID" where the
  // number has no name; "every account" for a folder every account may write; "group NAME"
  // where the members of a writing group cannot be listed.
  std::string who;
};

// "<who> controls <where>" for a refusal that carries an UnsafePathDetail, else empty.
std::string DescribeUnsafePath(const base::Error& err);

class GuardedFolder {
 public:
  struct Impl;

  GuardedFolder();
  explicit GuardedFolder(std::unique_ptr<Impl> impl);
  ~GuardedFolder();
  GuardedFolder(GuardedFolder&&) noexcept;
  GuardedFolder& operator=(GuardedFolder&&) noexcept;
  GuardedFolder(const GuardedFolder&) = delete;
  GuardedFolder& operator=(const GuardedFolder&) = delete;

  // The cleaned path the folder was named by (links in it are not resolved), for messages.
  const std::string& path() const;
  // path() joined with a bare entry name.
  std::string FilePath(std::string_view name) const;
  // True when some account other than the agent's controls the walk to this folder.
  bool Controlled() const;

  // kErrUnsafePath unless every account that controls the walk could search and write this
  // folder itself: a program started in it (RunOptions::working_folder of process.h) may create
  // and change entries there.
  base::Status CheckWorkIn() const;

  // What the bare entry `name` is, not following a link; kErrNotExist when it is missing.
  base::Result<FileFacts> Lookup(std::string_view name) const;

  // Opens the bare entry `name` for reading, not following a link and waiting neither on a pipe
  // nor on a lease another process holds on the file (that open fails at once); the caller checks
  // the kind in `facts` (taken from the opened file). kErrUnsafePath unless every account that
  // controls the walk, or in a folder with the sticky bit may have put the file there, could read
  // the opened file.
  struct Opened {
    File file;
    FileFacts facts;
    unsigned permissions = 0;  // the nine permission bits
  };
  base::Result<Opened> OpenForReading(std::string_view name) const;
  // OpenForReading's judgment of `name` without opening its data: what the entry is, or the
  // error OpenForReading would give.
  base::Result<FileFacts> CheckRead(std::string_view name) const;

  // The sub-folder `name`, continuing the walk (a link is followed as above). kErrNotExist when a
  // name on the way is missing.
  base::Result<GuardedFolder> Child(std::string_view name) const;

  // The names in the folder ("." and ".." left out), at most `max_entries`, in no set order.
  // kErrUnsafePath unless every account that controls the walk could list the folder.
  base::Result<std::vector<std::string>> List(size_t max_entries) const;

  // Creates the regular file `name` exclusively (kErrExist when the name is taken) for writing,
  // with exactly the permission bits `mode`: no entry of the folder's default access list and no
  // group of a set-group-id folder is left on it. kErrUnsafePath unless every account that
  // controls the walk could create an entry here. `made` tells the file apart from whatever
  // takes its name later (Place, Discard). A file made under a passing name to be placed at
  // `place_at` later is created for that name: a refusal names `place_at`, the entry the caller
  // means to create, rather than the passing name.
  struct Created {
    File file;
    FileVersion made;
  };
  base::Result<Created> CreateExclusive(std::string_view name, unsigned mode,
                                        std::string_view place_at = {}) const;
  // CreateExclusive's check for creating `name`, refusing as CreateExclusive(name, ...) or
  // CreateExclusive(passing, mode, name) would; whether the name is taken is not judged.
  base::Status CheckCreate(std::string_view name) const;

  // Moves the file the caller created here as `name` (still the file `made`, else kErrFileChanged
  // of regular_file.h) to `to` in one step and flushes the folder. With replace an existing `to` is
  // replaced atomically; without, a taken name gives kErrExist. kErrUnsafePath unless every
  // account that controls the walk could put a file of its own at `to`.
  base::Status Place(std::string_view name, const FileVersion& made, std::string_view to,
                     bool replace) const;
  // Place's check for putting a file at `to`, replacing what is there now if anything is.
  base::Status CheckPlace(std::string_view to) const;

  // Removes `name` when it is still the file the caller created (`made`), whoever controls the
  // folder: the caller's own file is never one another account could not remove.
  base::Status Discard(std::string_view name, const FileVersion& made) const;

  // Removes the non-directory entry `name` (a link itself, never its target). kErrUnsafePath
  // unless every account that controls the walk could remove it.
  base::Status Remove(std::string_view name) const;
  // Remove's check: kErrNotExist when `name` is missing, else its refusal.
  base::Status CheckRemove(std::string_view name) const;

 private:
  friend int host::GuardedFolderFd(const GuardedFolder&);
  std::unique_ptr<Impl> impl_;
};

// Opens the folder at the absolute `path` by a guarded walk. A missing element gives an error
// of identity kErrNotExist, a file in place of a folder "not a directory", a walk that some
// account controls and cannot search itself kErrUnsafePath, and one that would hold more than
// 256 folders open "open <path>: refused: the path passes more than 256 folders".
base::Result<GuardedFolder> OpenGuardedFolder(std::string_view path);

// OpenGuardedFolder for a folder a program is to start in (RunOptions::working_folder of
// process.h): also kErrUnsafePath unless GuardedFolder::CheckWorkIn passes.
base::Result<GuardedFolder> OpenWorkingFolder(std::string_view path);

// OpenGuardedFolder, creating each missing folder of `path` itself (not of a link's target, as
// the system's mkdir never creates through a link) with exactly the permission bits `mode` and no
// inherited access list, for the caller to create entries in. A folder made here belongs to the
// agent and no other account may write it, so where another account controls the walk no folder
// is made (kErrUnsafePath, before anything is made).
base::Result<GuardedFolder> MakeGuardedFolders(std::string_view path, unsigned mode);

// Makes the folder `path` and its missing parents as MakeGuardedFolders does, for a caller that
// wants the folder to exist and does nothing inside it: where another account controls the walk,
// the last folder may be made (creating it needs what creating a file needs, above), and it need
// not be one the account could search.
base::Status MakeGuardedPath(std::string_view path, unsigned mode);

// The checks of MakeGuardedFolders and MakeGuardedPath, making nothing, for a `mode` that lets
// no account but the owner write (such as 0700 or 0755). The walk goes as the act's would and
// stops at the first element of `path` itself that is missing, judging the mkdir there as the act
// would. CheckMakeGuardedFolders answers the folder when it all exists (as OpenGuardedFolder),
// and nothing when folders would be made: those would be the agent's own, in which every check
// of an act passes. Either fails where the act would fail before making anything, with its error.
base::Result<std::optional<GuardedFolder>> CheckMakeGuardedFolders(std::string_view path);
base::Status CheckMakeGuardedPath(std::string_view path);

// Test seam: runs `hook` at the start of every act of a GuardedFolder, with the act ("stat",
// "open", "list", "create", "rename", "remove") and the folder's path, until called again with
// an empty function. Tests use it to swap a folder or a link between a walk and an act;
// production code never sets it.
void SetGuardedActHookForTesting(
    std::function<void(std::string_view act, std::string_view folder)> hook);

}  // namespace corvane::platform
