// Whether a program the agent is about to run (a path from the configuration, such as the Java
// keytool) could have been planted or replaced by a non-administrator. The agent runs programs
// with the rights of its service, so a program that an ordinary account can change is that
// account's way to those rights.
//
// Stateless; safe to call from any thread. The check reads the file system as it is at the time
// of the call; it holds because no account it refuses can change what it accepted.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::safeio {

// Callers compare by identity and word their own message around it.
inline const base::Error ErrUntrustedProgram = base::Error::Sentinel(
    "the program is in a location or has an owner that a non-administrator could control; "
    "install it under Program Files (or /usr) and point the configuration there");

// Accepts `path` only when it is absolute ("program path must be absolute"), leads (through any
// links) to a regular file ("program path is not a regular file"), lies outside the user-profiles
// root, and no account outside the trusted output owners (identity.h) owns or may write to the
// file, any directory above it, any link followed on the way or any directory holding such a
// link. Others may write a directory with the sticky bit above the program (they cannot rename
// the folder in it), but not the one that holds the program or a link: they may have hard-linked
// or linked whatever that entry is. Refusals of location, owner or rights give
// ErrUntrustedProgram; failures to resolve the path or read owners are returned unchanged. Every
// failure means the program must not run.
//
// `path` is resolved as the host resolves it when it runs the program (a link's target before a
// following ".."). On success returns the resolved path, free of links, "." and "..": the caller
// runs that path, so a link changed after the check cannot choose another program.
base::Result<std::string> TrustedProgram(std::string_view path);

// The text of a refusal by TrustedProgram (`cause`) other than ErrUntrustedProgram, for a program
// known to the operator as `name`: "<name> is unavailable"; where `path` does not exist and the
// host has a package that installs the program (`package` not empty), "<name> is unavailable:
// <path> does not exist; install the package <package>".
std::string UnavailableProgram(std::string_view name, std::string_view path,
                               const base::Error& cause, std::string_view package);

// The folder that holds the profiles of interactive users, cleaned.
std::string userProfilesRoot();

// True when `path` lies inside `root` or equals it, judged lexically on cleaned paths; false for
// paths that cannot be related (one absolute and one not).
bool underDirectory(std::string_view path, std::string_view root);

}  // namespace corvane::safeio
