// Directory and path rules that serve the store's callers without a store: the link refusal
// every store path passes, the private directories the agent creates, and the pinning of an
// existing output directory or output file before the local deployment uses it.
//
// Stateless; safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/directory.h"

namespace corvane::safeio {

// Walks `path` (cleaned) and each of its parents up to the root without following links: a
// symbolic link anywhere gives "linked state paths are not permitted", a look-up failure other
// than a missing entry "state parent: <cause>". Missing components pass, so a directory that is
// about to be created passes.
base::Status rejectLinks(std::string_view path);

// Creates the directory `path` with the private access list when missing; refuses a relative
// path ("private directory must be absolute"), links, a non-directory and an untrusted owner.
base::Status EnsurePrivateDirectory(std::string_view path);

// Pins the existing directory `path` and its ancestors for the caller, who keeps the returned
// pin for as long as it works in the directory (releasing it, or dropping it, lets go). Errors:
// "output directory must be absolute", "linked state paths are not permitted", "output directory
// must be an existing real directory".
base::Result<platform::PinnedDirectory> PinExistingDirectory(std::string_view path);

// Checks the existing output file `path` (no second hard link, not a link) and grants read and
// execute on it to `principals` (account names); "certificate reader account not found" when
// one is unknown. The rest of the file's access list stays as it is.
base::Status PrepareSharedOutputFile(std::string_view path,
                                     std::span<const std::string> principals);

}  // namespace corvane::safeio
