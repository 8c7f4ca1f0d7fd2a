// Decoded copies of the engine's per-certificate files, so that reading a certificate whose files
// have not changed opens no file: `status` and the renewal pass read every configured
// certificate's state on each call.
//
// A copy is trusted only while its file is known unchanged. The engine's own writes drop the copy.
// A file replaced, edited, re-owned or removed behind the engine's back is noticed and read again,
// through the store's checks like any read, in one of two ways:
// - a change watch on the files' directory and on each kept file (platform/directory_watch.h),
//   drained before every look-up (once per LookupPass within one): no look at the file at all
//   while nothing changed. A copy is
//   kept only if no change was noticed between the look-up and the end of its read, and the file
//   still has the version it was read at once its own watch is in place;
// - where no watch can be had (or its notices were lost, until a new one is set up), the file's
//   version (identity and change times) looked up on every use. Such a copy is kept only once its
//   file's last change is kRecentChange old: file times are coarse, so a file changed in place
//   within the same tick as a read could otherwise keep the version the copy was read at.
// Only files that decode are kept.
//
// Threading: safe from any thread. Reading and decoding run outside the lock, and so does copying
// a kept value; the watch is drained and changed under the lock, which look-ups within a pass
// whose watch needs no drain share.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/error.h"
#include "platform/directory_watch.h"
#include "platform/file.h"
#include "safeio/store.h"

namespace corvane::acmeengine {

// How old a file's last change must be, by the wall clock, before its copy is kept without a
// watch.
inline constexpr int64_t kRecentChange = 2'000'000'000;  // ns

namespace decoded_files_internal {
// Orders the starts of look-up passes and the drains of change watches, across every cache.
inline std::atomic<uint64_t> ticks{0};
// The tick at which the pass open on this thread began; 0 when none is open.
inline thread_local uint64_t pass_start = 0;
}  // namespace decoded_files_internal

// The look-ups made for one answer over many files (every certificate of one `status` call),
// on the constructing thread while it lives. A cache whose change watch was drained since the
// pass began does not drain it again for the pass's look-ups: a change that returned before
// the pass began is seen by every look-up in it, as by a look-up made alone; one made during the
// pass may show in it or only after it. Reads of files not kept still check for changes as
// always. Passes nest (the outer one holds).
class LookupPass {
 public:
  LookupPass() : outer_(decoded_files_internal::pass_start) {
    if (outer_ == 0) decoded_files_internal::pass_start = ++decoded_files_internal::ticks;
  }
  ~LookupPass() { decoded_files_internal::pass_start = outer_; }
  LookupPass(const LookupPass&) = delete;
  LookupPass& operator=(const LookupPass&) = delete;

 private:
  const uint64_t outer_;
};

template <typename T>
class DecodedFiles {
 public:
  using Decode = std::function<base::Result<T>(const std::string& data)>;
  // The wall clock in nanoseconds since 1970, as the file times count.
  using WallClock = std::function<int64_t()>;

  // `watch` false: only the version look-ups (for tests of that way).
  explicit DecodedFiles(WallClock wall = &systemNanoseconds, bool watch = true)
      : wall_(std::move(wall)), watch_wanted_(watch) {}

  // The decoded content of `name`: the kept copy while the file is unchanged, else the file read
  // (at most `max` bytes) and decoded. The store's errors come unchanged (a missing file matches
  // safeio::kErrNotExist), and so do `decode`'s.
  base::Result<T> Get(safeio::Store& files, const std::string& name, int64_t max,
                      const Decode& decode) const {
    base::Result<std::shared_ptr<const T>> shared = Share(files, name, max, decode);
    if (!shared) return base::Fail(std::move(shared.error()));
    return **shared;
  }

  // As Get, without a copy: the kept copy itself, which never changes (a change of the file
  // makes a new one).
  base::Result<std::shared_ptr<const T>> Share(safeio::Store& files, const std::string& name,
                                               int64_t max, const Decode& decode) const {
    std::shared_ptr<const T> kept;
    bool watched = false;
    uint64_t notices = 0;
    std::optional<platform::FileVersion> unwatched_version;
    const uint64_t pass = decoded_files_internal::pass_start;
    if (pass != 0) {
      // Kept through the watch, drained since the pass began: nothing more to look at (the name
      // of a copy kept through the watch is one the watched store owns). Many callers at once
      // share the lock for this, the common case within a pass.
      std::shared_lock lock(mu_);
      auto it = entries_.find(name);
      if (it != entries_.end() && it->second.watched && watch_ && drained_at_ > pass) {
        kept = it->second.value;
      }
    }
    if (!kept) {
      std::lock_guard lock(mu_);
      auto it = entries_.find(name);
      if (it != entries_.end() && it->second.watched && watch_ && pass != 0 && drained_at_ > pass) {
        kept = it->second.value;
      } else {
        watched = watchLocked(files, name, pass);
        notices = notices_;
        it = entries_.find(name);  // the drain may have dropped it
        if (it != entries_.end()) {
          if (watched && it->second.watched) {
            kept = it->second.value;
          } else {
            unwatched_version = it->second.version;
          }
        }
      }
    }
    if (kept) return kept;

    if (unwatched_version) {
      base::Result<platform::FileVersion> now = files.Version(name);
      if (now && *now == *unwatched_version) {
        std::lock_guard lock(mu_);
        auto it = entries_.find(name);
        if (it != entries_.end() && it->second.version == *now) kept = it->second.value;
      } else if (!now && now.error().Is(safeio::kErrNotExist)) {
        Forget(name);
        return base::Fail(std::move(now.error()));
      }
      // Any other look-up failure is left to the read, which gives the precise refusal.
      if (kept) return kept;
    }

    reads_.fetch_add(1, std::memory_order_relaxed);
    base::Result<safeio::Store::VersionedData> read = files.ReadVersioned(name, max);
    if (!read) {
      Forget(name);
      return base::Fail(std::move(read.error()));
    }
    base::Result<T> decoded = decode(read->data);
    std::lock_guard lock(mu_);
    dropLocked(name);
    if (!decoded) return base::Fail(std::move(decoded.error()));
    auto value = std::make_shared<const T>(std::move(*decoded));
    if (watched) {
      // A change noticed since the look-up may be this file's: not kept this time.
      if (!watchLocked(files, name) || notices_ != notices) return value;
      if (watch_->WatchFile(name)) {
        // The file's own watch is in place: a change through another name from now on is
        // noticed; one made since the read shows in the version or in the directory's notices.
        base::Result<platform::FileVersion> now = files.Version(name);
        if (now && *now == read->version && watchLocked(files, name) && notices_ == notices) {
          entries_.insert_or_assign(name, Entry{read->version, value, true});
          return value;
        }
        if (watch_) watch_->UnwatchFile(name);
        return value;
      }
      // No watch for the file itself (the system's limit): kept as without a watch.
    }
    const int64_t settled = wall_() - kRecentChange;
    if (read->version.changed_ns < settled && read->version.modified_ns < settled) {
      entries_.insert_or_assign(name, Entry{read->version, value, false});
    }
    return value;
  }

  // Drops the copy of `name`; called after every write or removal of the file by the engine.
  void Forget(std::string_view name) const {
    std::lock_guard lock(mu_);
    dropLocked(name);
  }

  // How many times a file was opened and read (a kept copy not used), since the start.
  uint64_t Reads() const { return reads_.load(std::memory_order_relaxed); }

 private:
  static int64_t systemNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  struct Entry {
    platform::FileVersion version;
    std::shared_ptr<const T> value;
    bool watched = false;  // trusted through the watch, else through its version
  };

  void dropLocked(std::string_view name) const {
    auto it = entries_.find(name);
    if (it == entries_.end()) return;
    if (it->second.watched && watch_) watch_->UnwatchFile(name);
    entries_.erase(it);
  }

  // Sets up the watch on the directory of the store that owns `name` when there is none, then
  // applies every change noticed since the last call, unless the watch was drained after tick
  // `pass` of a look-up pass; true while the watch can be trusted. Names owned by another store
  // than the first one seen go without a watch.
  bool watchLocked(safeio::Store& files, std::string_view name, uint64_t pass = 0) const {
    if (!watch_wanted_) return false;
    const safeio::Store& owner = files.storeFor(name);
    if (watched_store_ == nullptr) watched_store_ = &owner;
    if (watched_store_ != &owner) return false;
    if (!watch_) {
      if (watch_failed_) return false;
      auto made = files.Watch(name);
      if (!made) {
        watch_failed_ = true;
        return false;
      }
      watch_ = std::move(*made);
      // Copies kept before the watch were never covered by it.
      for (auto it = entries_.begin(); it != entries_.end();) {
        it = it->second.watched ? entries_.erase(it) : std::next(it);
      }
      ++notices_;
    } else if (pass != 0 && drained_at_ > pass) {
      return true;
    }
    // Ticked before the read: a drain that counts for a pass read every notice queued before it.
    drained_at_ = ++decoded_files_internal::ticks;
    platform::DirectoryWatch::Changes changes = watch_->Take();
    if (changes.lost) {
      // Anything may have changed: nothing kept through the watch is trusted, and the next look-up
      // starts a new watch.
      for (auto it = entries_.begin(); it != entries_.end();) {
        it = it->second.watched ? entries_.erase(it) : std::next(it);
      }
      watch_.reset();
      ++notices_;
      return false;
    }
    for (const std::string& changed : changes.names) {
      auto it = entries_.find(changed);
      if (it == entries_.end()) continue;
      if (it->second.watched) watch_->UnwatchFile(changed);
      entries_.erase(it);
    }
    notices_ += changes.names.size();
    return true;
  }

  mutable std::shared_mutex mu_;
  // By name, hashed: `status` looks up every certificate's files on each call.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  mutable std::unordered_map<std::string, Entry, NameHash, std::equal_to<>>
      entries_;  // guarded by mu_
  // The watch and what it covers; guarded by mu_.
  mutable const safeio::Store* watched_store_ = nullptr;
  mutable std::unique_ptr<platform::DirectoryWatch> watch_;
  mutable bool watch_failed_ = false;
  // Changes noticed (or watches started) so far: a read that saw it move keeps no copy.
  mutable uint64_t notices_ = 0;
  // The tick of the last drain of the watch.
  mutable uint64_t drained_at_ = 0;
  mutable std::atomic<uint64_t> reads_{0};
  const WallClock wall_;
  const bool watch_wanted_;
};

}  // namespace corvane::acmeengine
