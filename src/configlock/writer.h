// Setting and clearing the configuration lock (configlock.h). Only an elevated administrator may
// do either; any other caller gets ErrNotElevated before anything is touched.
//
// The lock file is written atomically: a temporary file in the same directory is created with
// the lock's access list (full control for LocalSystem and Administrators, nothing for anyone
// else) before any data goes in, and replaces the lock file with one rename. On any failure the
// temporary file is removed and the previous lock file, or its absence, stays exactly as it was.
//
// Stateless; safe to call from any thread. Two concurrent Lock calls leave one of the two
// documents whole.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "configlock/configlock.h"
#include "platform/access_list.h"

namespace corvane::configlock::writer {

inline const base::Error ErrNotElevated = base::Error::Sentinel(
    "the configuration lock can only be changed from an elevated (Run as administrator) prompt");

// Whether the current process may set and clear the lock (an elevated token).
bool Elevated();

// Sets the lock at `path` (the data directory must exist): the reason trimmed of white space,
// locked_at = `now` cut down to the whole second, locked_by = the account the process runs as
// ("an administrator" when the host cannot name it). The document is validated before anything
// is written (its error is returned unchanged); a write failure gives "the configuration lock
// could not be written: <cause>". Setting the lock again replaces the document.
base::Result<File> Lock(std::string_view path, std::string_view reason, base::Time now);

// Clears the lock at `path`: true when a lock file was removed, false when there was none. Any
// other failure gives "the configuration lock could not be removed: <cause>".
base::Result<bool> Unlock(std::string_view path);

// Writes `data` to `path` atomically through a temporary file "." + name + "-" + 16 random hex
// digits + ".tmp" in the same directory, which carries `list` before any data is written and is
// removed on every failure. The directory must exist ("the agent's state folder <dir> does not
// exist; install the agent first") and is pinned (directory.h): a link or a component that an
// untrusted account controls fails the write.
base::Status writeProtected(std::string_view path, std::string_view data,
                            const platform::AccessList& list);

}  // namespace corvane::configlock::writer
