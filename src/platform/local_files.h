// Work on files by full path with the rights of the account that runs the program (the client
// writing a file its user named). These paths are not pinned: each call resolves the path once,
// never follows a link in the last component, and the data of a file is only ever read through the
// descriptor that was checked. The service, which has every right, works on paths an operator
// names through guarded_path.h instead.
//
// Stateless; safe to call from any thread. Errors wrap the system's error ("<op> <path>: ..."),
// with identity kErrNotExist / kErrExist where they apply (file.h).
#pragma once

#include <string_view>

#include "base/error.h"
#include "platform/file.h"

namespace corvane::platform {

// Opens `path` for reading without following a final link and without blocking on a pipe; the
// answer's kind is that of the opened file itself, and `permissions` its nine permission bits.
struct OpenedSource {
  File file;
  FileKind kind = FileKind::kOther;
  unsigned permissions = 0;
};
base::Result<OpenedSource> OpenSourceNoFollow(std::string_view path);

// Creates the new file `path` exclusively (kErrExist when the name is taken), for writing, with
// permission bits `mode`, never through a link.
base::Result<File> CreateExclusive(std::string_view path, unsigned mode);

// Sets the permission bits of an open file.
base::Status SetPermissions(File& file, unsigned mode);

// Moves `from` to `to` (same file system) in one step and flushes the folder. With replace an
// existing `to` is replaced atomically; without, a taken name gives kErrExist.
base::Status RenamePath(std::string_view from, std::string_view to, bool replace);

// Removes the non-directory entry `path` (a link itself, never its target).
base::Status RemovePath(std::string_view path);

}  // namespace corvane::platform
