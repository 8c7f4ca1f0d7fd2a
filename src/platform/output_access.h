// Access lists of files written into shared output directories (certificates, chains, keys that
// other programs read). The list of a new output file is derived from the file it replaces, from
// whether the name is key-bearing, and from the reader accounts configured for the output, which
// gain read access. Hard-linked files and links are refused before anything changes.
//
// Stateless; callers hold the output store's lock.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/access_list.h"
#include "platform/directory.h"
#include "platform/file.h"

namespace corvane::platform {

// Refuses an existing output file with more than one name, a directory or a link ("linked output
// files are not permitted"). With readers, adds a read-and-execute grant for each reader to the
// file's list, which otherwise stays as it is (its protection included).
base::Status prepareSharedOutputFile(const PinnedDirectory& dir, std::string_view name,
                                     std::span<const std::string> readers);

// Sets the protected file template (access_list.h) on `name`.
base::Status protectedOutputFile(const PinnedDirectory& dir, std::string_view name,
                                 std::string_view current, std::span<const std::string> readers);

// Sets the protected file template plus the explicit (not inherited) allow and deny entries of
// `existing` that the template does not already hold (compared by aceKey).
base::Status protectedOutputFileKeeping(const PinnedDirectory& dir, std::string_view name,
                                        std::string_view current,
                                        std::span<const std::string> readers,
                                        const AccessList& existing);

// Gives `replacement`, an open temporary file in `dir` that will replace the output file
// `existing`, its list before any data is written:
// - no existing file: a key file gets the protected file template; any other file the list a new
//   file inherits in `dir` plus the reader grants;
// - an existing file owned by an account that fails trustedOutputOwner: as if it did not exist;
// - otherwise: a key file whose list is not protected gets protectedOutputFileKeeping; else the
//   existing list is copied (keeping its protection) and the reader grants are added.
// `key_file` says whether the output name is key-bearing (the store decides it from the name).
// On Linux a new file inherits the default ACL of `dir` when the directory has one, and is owner
// only when it has none.
base::Status prepareOutputReplacement(const PinnedDirectory& dir, std::string_view existing,
                                      File& replacement, std::span<const std::string> readers,
                                      bool key_file);

}  // namespace corvane::platform
