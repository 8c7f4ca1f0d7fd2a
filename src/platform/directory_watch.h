// Change notices for the entries of one pinned directory, for caches that must notice a file
// changed behind their owner's back without looking at every file on every use.
//
// A watch reports the names of entries created, removed, renamed, written or whose owner or access
// list changed in the directory, and, for files watched one by one (WatchFile), changes made
// through any other name of the file (a second hard link) or by anyone holding it open. Notices
// are queued by the system as part of the change itself: once a change has returned, the next
// Take reports it. When notices were lost (the queue overflowed) Take says so with `lost`; once
// the watch can no longer report (its queue failed, the file system was unmounted) every Take
// does. The caller then trusts nothing it kept and looks at the files again. The watch holds the
// directory open: removing it ends nothing (no entry can be made in a removed directory).
//
// Threading: one thread at a time (the caller's lock); Take never waits.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/directory.h"

namespace corvane::platform {

class DirectoryWatch {
 public:
  struct Changes {
    // Notices were lost or the watch ended: any entry may have changed.
    bool lost = false;
    // Names changed since the previous Take, in the order noticed, possibly repeated.
    std::vector<std::string> names;
  };

  virtual ~DirectoryWatch() = default;

  // The changes since the previous Take.
  virtual Changes Take() = 0;

  // Also notices changes to the file now named `name` made through any other name or open
  // handle, reported under `name`, until UnwatchFile(name). False when the file cannot be watched
  // (missing, or the system's limit of watches reached); the directory's own notices go on.
  virtual bool WatchFile(std::string_view name) = 0;
  virtual void UnwatchFile(std::string_view name) = 0;
};

// A watch on the entries of `dir`. Fails where the system offers no change notices or its limits
// are reached; callers then look at the files themselves.
base::Result<std::unique_ptr<DirectoryWatch>> WatchDirectory(const PinnedDirectory& dir);

}  // namespace corvane::platform
