// Decoded copies of the engine's per-certificate files, so that reading a certificate whose files
// have not changed opens no file: `status` and the renewal pass read every configured
// certificate's state on each call.
//
// A copy is trusted only while its file has the version (identity and change times) it had when
// it was read. The engine's own writes drop the copy; a file replaced, edited, re-owned or
// removed behind the engine's back has another version (or none) and is read again, through the
// store's checks like any read. Only files that decode are kept, and only once their last change
// is kRecentChange old: file times are coarse, so a file changed in place within the same tick
// as a read could otherwise keep the version the copy was read at.
//
// Threading: safe from any thread. Reading and decoding run outside the lock; a copy decoded from
// a file that was replaced meanwhile carries the old version and is never served for the new one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "platform/file.h"
#include "safeio/store.h"

namespace corvane::acmeengine {

// How old a file's last change must be, by the wall clock, before its copy is kept.
inline constexpr int64_t kRecentChange = 2'000'000'000;  // ns

template <typename T>
class DecodedFiles {
 public:
  using Decode = std::function<base::Result<T>(const std::string& data)>;
  // The wall clock in nanoseconds since 1970, as the file times count.
  using WallClock = std::function<int64_t()>;

  explicit DecodedFiles(WallClock wall = &systemNanoseconds) : wall_(std::move(wall)) {}

  // The decoded content of `name`: the kept copy while the file is unchanged, else the file read
  // (at most `max` bytes) and decoded. The store's errors come unchanged (a missing file matches
  // safeio::kErrNotExist), and so do `decode`'s.
  base::Result<T> Get(safeio::Store& files, const std::string& name, int64_t max,
                      const Decode& decode) const {
    base::Result<platform::FileVersion> now = files.Version(name);
    if (now) {
      std::lock_guard lock(mu_);
      auto it = entries_.find(name);
      if (it != entries_.end() && it->second.version == *now) return it->second.value;
    } else if (now.error().Is(safeio::kErrNotExist)) {
      Forget(name);
      return base::Fail(std::move(now.error()));
    }
    // Any other look-up failure is left to the read, which gives the precise refusal.
    reads_.fetch_add(1, std::memory_order_relaxed);
    base::Result<safeio::Store::VersionedData> read = files.ReadVersioned(name, max);
    if (!read) {
      Forget(name);
      return base::Fail(std::move(read.error()));
    }
    base::Result<T> decoded = decode(read->data);
    std::lock_guard lock(mu_);
    if (!decoded) {
      entries_.erase(name);
      return decoded;
    }
    const int64_t settled = wall_() - kRecentChange;
    if (read->version.changed_ns < settled && read->version.modified_ns < settled) {
      entries_.insert_or_assign(name, Entry{read->version, *decoded});
    } else {
      entries_.erase(name);
    }
    return decoded;
  }

  // Drops the copy of `name`; called after every write or removal of the file by the engine.
  void Forget(std::string_view name) const {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(name); it != entries_.end()) entries_.erase(it);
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
    T value;
  };

  mutable std::mutex mu_;
  mutable std::map<std::string, Entry, std::less<>> entries_;  // guarded by mu_
  mutable std::atomic<uint64_t> reads_{0};
  const WallClock wall_;
};

}  // namespace corvane::acmeengine
