// Pinned directories: a directory opened component by component from the root, each component
// checked to be a real directory (no link of any kind), with the whole chain held open until it
// is released. Every later operation on the directory's entries resolves one bare name relative to
// the pinned directory itself, so renaming or replacing a path component after pinning cannot
// redirect the agent anywhere else. Nothing here reopens a directory by its full path.
//
// Every component of a pinned chain must also be safe to build on: owned by a trusted output
// owner (identity.h) and not writable by any untrusted account, unless it carries the sticky bit
// (like /tmp), which stops other accounts from renaming or removing the trusted entry below it.
// A component that fails this test gives kErrUntrustedOwner (access_list.h).
//
// A PinnedDirectory is move-only and safe to share read-only between threads; the operations
// below keep no state of their own.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/file.h"

namespace corvane::platform {

class PinnedDirectory {
 public:
  struct Impl;

  PinnedDirectory();
  explicit PinnedDirectory(std::unique_ptr<Impl> impl);
  ~PinnedDirectory();
  PinnedDirectory(PinnedDirectory&&) noexcept;
  PinnedDirectory& operator=(PinnedDirectory&&) noexcept;
  PinnedDirectory(const PinnedDirectory&) = delete;
  PinnedDirectory& operator=(const PinnedDirectory&) = delete;

  // False once released (or for a default-constructed value).
  bool valid() const;
  // The cleaned absolute path the chain was opened under.
  const std::string& path() const;
  // path() joined with a bare entry name, for messages and for callers that report paths.
  std::string FilePath(std::string_view name) const;
  // Facts of the pinned directory itself.
  base::Result<FileFacts> Stat() const;
  // Closes the chain, deepest component first. Children pinned below this directory keep their
  // own hold on the shared components. Releasing twice does nothing.
  void Release();

  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Pins the cleaned absolute `path` and all its ancestors. A link or non-directory anywhere on it
// gives "state path must contain only real directories"; a missing component gives an error with
// identity kErrNotExist; an unsafe component gives kErrUntrustedOwner. A failure holds nothing.
base::Result<PinnedDirectory> pinDirectories(std::string_view path);

// Extends a pinned chain by the sub-directory `name` of `parent` (same checks as pinDirectories).
base::Result<PinnedDirectory> PinChild(const PinnedDirectory& parent, std::string_view name);

// What a bare entry name refers to inside `dir`, without following a link.
base::Result<FileFacts> LookupAt(const PinnedDirectory& dir, std::string_view name);

// What an absolute path refers to, without following a link in its last component. Only for
// walking a path that is about to be pinned (refusing links early); decisions that matter are
// taken on pinned directories.
base::Result<FileFacts> LookupPath(std::string_view path);

struct OpenOptions {
  bool read = true;
  bool write = false;
  bool create = false;     // create the file when missing, with owner read and write only
  bool exclusive = false;  // with create: fail with kErrExist when the name exists
  bool truncate = false;
  bool append = false;
};

// Opens the regular file `name` inside `dir`. A link is never followed, and anything but a
// regular file is refused. A created file carries owner-only permissions until the caller gives
// it its access list (access_list.h).
base::Result<File> OpenFileAt(const PinnedDirectory& dir, std::string_view name,
                              const OpenOptions& options);

enum class RenameMode { kReplace, kNoReplace };

// Moves `from` in `from_dir` to `to` in `to_dir` in one directory operation and flushes the
// directories to stable storage. kReplace replaces an existing target atomically; kNoReplace
// fails with kErrExist instead.
base::Status RenameAt(const PinnedDirectory& from_dir, std::string_view from,
                      const PinnedDirectory& to_dir, std::string_view to,
                      RenameMode mode = RenameMode::kReplace);

// Removes the non-directory entry `name`; a missing name gives an error with identity
// kErrNotExist.
base::Status RemoveAt(const PinnedDirectory& dir, std::string_view name);
// Removes the empty directory `name` (never a link); a missing name gives an error with identity
// kErrNotExist.
base::Status RemoveDirectoryAt(const PinnedDirectory& dir, std::string_view name);

struct DirEntry {
  std::string name;
  FileKind kind = FileKind::kOther;
};

// Lists the entries of `dir` ("." and ".." left out), reading at most `max_entries` of them; the
// caller detects an over-full directory by asking for one more than it allows.
base::Result<std::vector<DirEntry>> ListDirectory(const PinnedDirectory& dir, size_t max_entries);

// True for a bare entry name that cannot leave its directory: not empty, not "." or "..", no
// separator, no NUL.
bool BareName(std::string_view name);

}  // namespace corvane::platform
