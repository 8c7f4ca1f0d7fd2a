// The one file layer through which the service reads and writes its persistent state, and
// through which the local deployment writes certificate files into shared output directories.
//
// A Store is a handle on exactly one directory, pinned at open: the agent data directory
// (OpenState), one of its state buckets (made by OrganizeState), or a shared output directory
// (OpenWithReaders). Every file is addressed by a bare name (ValidName) and resolved relative to
// the pinned directory, never by a full path; links are refused anywhere on the path; each file's
// owner, links and access list are checked before it is touched, and recoverable state files
// whose list was changed are repaired; every read is bounded; every write replaces the target
// atomically through a temporary "txn-" file that never outlives the call, unless the process is
// killed during it; such stale temporaries are removed when the service next opens the
// directory (RemoveStaleTemporaries).
//
// Ownership and threading: the service opens the data-directory store once, organises it before
// anyone else sees it, and then shares it (by reference) with every task for its lifetime; the
// bucket sub-stores are children owned by it. Named-file operations (FilePath, Read, Write,
// WriteFrom, Remove) are safe from any thread: each runs on the store that owns the name
// (storeFor) under that store's lock only, so different buckets work in parallel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/directory.h"
#include "platform/file.h"

namespace corvane::platform {
class DirectoryWatch;
}  // namespace corvane::platform

namespace corvane::safeio {

// The not-found condition of Read (and of openExisting): the platform's own sentinel, matched
// with err.Is(safeio::kErrNotExist).
inline const base::Error& kErrNotExist = platform::kErrNotExist;

// The stream WriteFrom copies from. Used by one thread at a time.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to buffer.size() bytes into `buffer`; 0 at the end of the stream.
  virtual base::Result<size_t> Read(std::span<char> buffer) = 0;
};

class Store {
 public:
  // Proof that the caller holds one store's lock, for the few callers that run several file steps
  // as one (the activity journal checks, opens and appends under the logs store's lock). Taken
  // with Hold(); released when it goes out of scope. Not transferable between threads.
  class Held {
   public:
    Held(Held&&) noexcept = default;
    Held& operator=(Held&&) = delete;

   private:
    friend class Store;
    explicit Held(Store& store) : store_(&store), lock_(store.mu_) {}

    const Store* store_;
    std::unique_lock<std::shared_mutex> lock_;
  };

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // Closes the store (see Close).
  ~Store();

  // Closes every bucket sub-store, then the directory and its pins. Only the first call does
  // anything; later calls succeed. Operations on a closed store fail.
  base::Status Close();

  // The directory's path as given at open; for a bucket, the cleaned join of the parent's path
  // and the bucket.
  const std::string& Path() const { return path_; }

  // Cleaned full path of the file `name` in the directory of the store that owns it; empty for
  // an invalid name (a shared output directory also takes ValidOutputName's names). For messages and for programs that take a path.
  std::string FilePath(std::string_view name) const;

  // The whole file, at most `max` bytes: "state file exceeds size limit" for a longer file. A
  // missing file gives an error matching kErrNotExist.
  base::Result<std::string> Read(std::string_view name, int64_t max);

  // As Read, with the version of the file the bytes were read from.
  struct VersionedData {
    std::string data;
    platform::FileVersion version;
  };
  base::Result<VersionedData> ReadVersioned(std::string_view name, int64_t max);

  // The version of the file `name` as it is now, looked up without opening it and without the
  // checks of Read: for telling whether a file read before (ReadVersioned) is still the same. A
  // missing file gives an error matching kErrNotExist.
  base::Result<platform::FileVersion> Version(std::string_view name);

  // A change watch (platform/directory_watch.h) on the directory of the store that owns `name`.
  base::Result<std::unique_ptr<platform::DirectoryWatch>> Watch(std::string_view name);

  // Replaces the file with `data` (which may be empty) atomically: the target is either the old
  // file or the complete new one, even across a crash.
  base::Status Write(std::string_view name, std::string_view data);
  // The same, running `before_replace` while `data` goes from its temporary file to storage,
  // before it replaces the target: when it fails, the target is left as it was and its error
  // returned. It runs under the store's lock and must not use the store.
  base::Status Write(std::string_view name, std::string_view data,
                     const std::function<base::Status()>& before_replace);
  // The same, with the data given as pieces written one after another.
  base::Status Write(std::string_view name, std::span<const std::string_view> pieces,
                     const std::function<base::Status()>& before_replace);

  // As Write, and in a shared output directory the file gets the access list of a key-bearing
  // name whatever its own name: for key material under a name that does not say so (the backup
  // of a key file, a key under a fixed name). Elsewhere the same as Write.
  base::Status WriteKeyFile(std::string_view name, std::string_view data);

  // As Write, copying from `source` without holding its data in memory; the number of bytes
  // stored. "invalid bounded state write" when max <= 0, "state stream exceeds size limit" when
  // the source holds more than max bytes (the target is then left as it was).
  base::Result<int64_t> WriteFrom(std::string_view name, ByteSource& source, int64_t max);

  // Removes the file; a missing file is success.
  base::Status Remove(std::string_view name);

  // The regular files of this store and of its bucket sub-stores, in no fixed order. Fails with
  // "state entry limit exceeded" past 10000 entries, "unexpected legacy state file <name>" for a
  // bucket file found in the root, "duplicate state file <name>" for a file held in the root for
  // this run that also exists in its bucket.
  base::Result<std::vector<std::string>> Names();

  // --- Bucket layout -------------------------------------------------------------------------

  // The store that owns `name`: this store for a name held in the root for this run (legacy) or
  // a root name; else the bucket sub-store of stateBucket(name), once organised.
  Store& storeFor(std::string_view name);
  // The store of the journal's files: the "logs" sub-store once organised, else this store.
  Store& Logs() { return storeFor("agent.0.jsonl"); }

  // Converts a flat data directory into buckets and attaches the bucket sub-stores; on an
  // organised directory it moves nothing and creates any missing bucket. Examines everything
  // before it moves anything: a name present both in the root and in its bucket stops it with
  // "migration conflict for <name>; both copies must be reviewed". Only for the private data
  // directory ("only private service state can be organized"). Must run before the store is
  // shared: storeFor reads the layout without a lock.
  base::Status OrganizeState();

  // Takes the single-instance lock "service.lock" without waiting; the lock lasts while the
  // returned file stays open. Fails at once (an error matching platform::kErrLocked) when
  // another open of the file, in this process or another, holds it. Once held, no other agent
  // process writes here, so the temporaries of killed writers are removed (best effort: a
  // failure leaves them for the next start) here and, by OrganizeState, in the buckets.
  base::Result<platform::File> Lock();

  // Removes the "txn-" temporary files a killed writer left in this store's directory and its
  // bucket directories; how many were removed. Temporaries of replacements running in this
  // process, in any store, are kept. Precondition: the caller holds the data directory's lock
  // (Lock), so no other agent process writes here; the service calls it on a shared output
  // directory right after opening it. The first failure to list or remove is returned after
  // every other file was tried.
  base::Result<size_t> RemoveStaleTemporaries();

  // --- Several steps under one hold of the lock (same-package callers) ------------------------
  // These work on this store's own directory, not on storeFor: call them on the store that owns
  // the name (Logs() for journal files).

  [[nodiscard]] Held Hold();

  // Validates `name` ("invalid storage identifier") and the file it names, if any: a regular file
  // ("state entry must be a regular file") with a single name, a trusted owner and the access
  // list the store requires; a recoverable state file with a changed list is repaired.
  base::Status check(const Held& held, std::string_view name);

  // Opens a long-lived file of this store (a journal day file, "service.lock"), creating it with
  // the private state-file access list when missing. `options.create` and `exclusive` are
  // ignored.
  base::Result<platform::File> openPersistent(const Held& held, std::string_view name,
                                              platform::OpenOptions options);

  // Opens an existing file of this store for reading, after check; a missing file gives an error
  // matching kErrNotExist.
  base::Result<platform::File> openExisting(const Held& held, std::string_view name);

 private:
  class Replacement;

  friend base::Result<std::unique_ptr<Store>> openStore(std::string_view path,
                                                        std::span<const std::string> principals,
                                                        bool state, bool output);
  friend base::Status RestoreFlatState(std::string_view path);

  Store(platform::PinnedDirectory root, std::string path, platform::PinnedDirectory parent_pin,
        std::vector<std::string> readers, bool repair_state, bool output);

  const Store& ownerOf(std::string_view name) const;
  // ValidName, or ValidOutputName for a shared output directory.
  bool validName(std::string_view name) const;
  base::Status checkLocked(std::string_view name);
  // Opens `name` for reading once it passed the checks of checkLocked. Caller holds mu_.
  base::Result<platform::File> openCheckedLocked(std::string_view name);
  // Read's work under mu_; also gives the version of the file read when `version` is set.
  base::Result<std::string> readLocked(std::string_view name, int64_t max,
                                       platform::FileVersion* version);
  base::Status validHold(const Held& held) const;
  // `key_file` gives an output file the list of a key-bearing name whatever its name.
  base::Result<Replacement> beginReplacementLocked(std::string_view target, bool key_file = false);
  base::Status write(std::string_view name, std::span<const std::string_view> pieces,
                     const std::function<base::Status()>& before_replace, bool key_file);
  base::Result<std::unique_ptr<Store>> openBucket(std::string_view bucket);

  // The pinned directory; every file operation resolves its name relative to it.
  platform::PinnedDirectory root_;
  const std::string path_;
  // Serialises this store's file operations (not its sub-stores'). Lock order: a store's mu_
  // before the mu_ of its bucket sub-stores (Names, Close, OrganizeState); the journal's lock
  // before the logs store's mu_. Version, a single look-up that changes nothing, shares it, so
  // that the many version checks of concurrent readers do not queue behind each other.
  std::shared_mutex mu_;
  // The pins of the directory's parent chain taken at open; the root's own chain holds the rest.
  platform::PinnedDirectory parent_pin_;
  bool closed_ = false;  // guarded by mu_
  bool locked_ = false;  // this store's Lock succeeded; guarded by mu_
  // SID strings of the accounts that may read files of a shared output directory.
  const std::vector<std::string> readers_;
  // The private agent data directory or one of its buckets: settings files must carry the
  // settings list, recoverable state files are repaired.
  const bool repair_state_;
  // A shared output directory.
  const bool output_;
  // Bucket sub-stores in stateBuckets order; empty until OrganizeState. With legacy_, written
  // once before the store is shared and only read afterwards.
  std::vector<std::unique_ptr<Store>> children_;
  // Names that stay in the root for this run although they belong to a bucket.
  std::set<std::string, std::less<>> legacy_;
};

// The private agent data directory: created with the private access list when missing; its
// owner and every component of its path must be trusted. Errors: "state directory must be
// absolute", "linked state paths are not permitted", "invalid state directory", untrusted owner.
base::Result<std::unique_ptr<Store>> OpenState(std::string_view path);

// A shared output directory whose files also grant read and execute to `principals` (account
// names); "certificate reader account not found" when one is unknown.
base::Result<std::unique_ptr<Store>> OpenWithReaders(std::string_view path,
                                                     std::span<const std::string> principals);

// The common opening of both: `state` makes a private data store, `output` an output store.
base::Result<std::unique_ptr<Store>> openStore(std::string_view path,
                                               std::span<const std::string> principals, bool state,
                                               bool output);

// Moves every bucket file of the data directory at `path` back into the root (before a
// downgrade). Refused with "stop the agent service before restoring the legacy storage layout"
// while a service holds the directory's lock; examines everything before it moves anything
// ("legacy storage conflict for <name>; both copies must be reviewed"). Bucket directories stay.
base::Status RestoreFlatState(std::string_view path);

// True when a move failed because another process holds the file open in a way that forbids it
// (platform::kErrBusy). Linux never reports this, so there every file moves.
bool migrationFileBusy(const base::Error& err);

// The non-waiting exclusive lock on the first byte of `file` that Lock takes.
base::Status lockFile(platform::File& file);

}  // namespace corvane::safeio
