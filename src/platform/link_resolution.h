// Following the symbolic links of a path the way the host does when it opens the path, while
// recording every directory the resolution depended on. Whoever can change one of those
// directories can change where the path leads, so callers that must trust a path (a program the
// agent runs) judge each of them.
//
// Stateless; safe to call from any thread. The file system may change while a path is resolved;
// the result describes one resolution, and only directories that no untrusted account can change
// keep it true afterwards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::platform {

struct ResolvedPath {
  // The absolute path, free of links, "." and "..", that names the entry `path` leads to.
  std::string path;
  // Every directory a name was looked up in during the resolution (free of links as well), in the
  // order first met and without repeats; "/" always comes first.
  std::vector<std::string> directories;
  // Every symbolic link followed, as the path of the link itself, in the order followed. In a
  // directory with the sticky bit the owner of a link may still replace it, so its owner
  // matters as much as the directory's.
  std::vector<std::string> links;
};

// Resolves the absolute `path` element by element, following each symbolic link met (at most 40
// in all, else "too many levels of symbolic links"). A missing element gives an error with
// identity kErrNotExist; a non-directory in the middle of the path gives "not a directory". The
// entry reached may be of any kind.
base::Result<ResolvedPath> ResolveLinks(std::string_view path);

}  // namespace corvane::platform
