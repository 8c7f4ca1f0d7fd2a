// Directories the agent keeps its files in: created with the directory access list when missing,
// checked (kind, owner, who may write) when present, and returned pinned, so that every later
// operation runs inside the directory that was checked.
//
// Each operation comes in two forms: relative to a pinned parent, and with an absolute path,
// which pins the parent chain first (directory.h). Stateless; safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/directory.h"

namespace corvane::platform {

// Creates the sub-directory `name` of `parent` with the directory template (access_list.h) when
// it is missing; an existing directory keeps the list it has. Then the entry must be a real
// directory ("invalid state directory" for a file or a link) and its owner trusted:
// trustedOutputOwner for an output directory that already existed, trustedPrincipal otherwise
// (kErrUntrustedOwner). A private directory (output false) must also not let an untrusted
// account write into it (kErrUntrustedOwner). Returns the directory pinned below `parent`.
base::Result<PinnedDirectory> prepareWindowsDirectory(const PinnedDirectory& parent,
                                                      std::string_view name,
                                                      std::span<const std::string> readers,
                                                      bool output);
base::Result<PinnedDirectory> prepareWindowsDirectory(std::string_view path,
                                                      std::span<const std::string> readers,
                                                      bool output);

// prepareWindowsDirectory(..., readers, false).
base::Result<PinnedDirectory> privateDirectory(const PinnedDirectory& parent, std::string_view name,
                                               std::span<const std::string> readers);
base::Result<PinnedDirectory> privateDirectory(std::string_view path,
                                               std::span<const std::string> readers);

// prepareWindowsDirectory(..., no readers, false): the agent data directory and its buckets.
base::Result<PinnedDirectory> privateStateDirectory(const PinnedDirectory& parent,
                                                    std::string_view name);
base::Result<PinnedDirectory> privateStateDirectory(std::string_view path);

// prepareWindowsDirectory(..., readers, true): a shared output directory.
base::Result<PinnedDirectory> outputDirectory(const PinnedDirectory& parent, std::string_view name,
                                              std::span<const std::string> readers);
base::Result<PinnedDirectory> outputDirectory(std::string_view path,
                                              std::span<const std::string> readers);

}  // namespace corvane::platform
