// The bucket layout of the data directory: listing across buckets, the one-way organisation of a
// flat directory, its reverse before a downgrade, and the single-instance lock that keeps a
// second service or a restore off a directory in use.
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/directory.h"
#include "safeio/buckets.h"
#include "safeio/patterns.h"
#include "safeio/store.h"

namespace corvane::safeio {
namespace {

// Entries a store directory may hold; one more is read to detect an over-full directory.
constexpr size_t kMaxEntries = 10000;

constexpr std::string_view kInstallerLog = "update-install.log";
constexpr std::string_view kPreviousInstallerLog = "update-install-previous.log";
constexpr std::string_view kServiceLock = "service.lock";

base::Result<std::vector<platform::DirEntry>> ListBounded(const platform::PinnedDirectory& dir) {
  auto entries = platform::ListDirectory(dir, kMaxEntries + 1);
  if (!entries) return base::Fail(entries.error());
  if (entries->size() > kMaxEntries) return base::Fail("state entry limit exceeded");
  return entries;
}

// The files an installer may still hold open while the service starts.
bool InstallerFile(std::string_view name) {
  return name == kInstallerLog || FullMatch(installerFilePattern(), name);
}

size_t BucketIndex(std::string_view bucket) {
  return static_cast<size_t>(std::find(stateBuckets.begin(), stateBuckets.end(), bucket) -
                             stateBuckets.begin());
}

}  // namespace

bool migrationFileBusy(const base::Error& err) { return err.Is(platform::kErrBusy); }

base::Status lockFile(platform::File& file) { return file.TryLockExclusive(); }

base::Result<platform::File> Store::Lock() {
  auto file = [&]() -> base::Result<platform::File> {
    Held held = Hold();
    if (auto ok = check(held, kServiceLock); !ok) return base::Fail(ok.error());
    auto opened = openPersistent(held, kServiceLock, {.read = true, .write = true});
    if (!opened) return base::Fail(opened.error());
    if (auto ok = lockFile(*opened); !ok) {
      (void)opened->Close();
      return base::Fail(ok.error());
    }
    locked_ = true;
    return opened;
  }();
  if (!file) return file;
  // A file that cannot be removed now is tried again at the next start; it must not keep the
  // service from starting.
  (void)RemoveStaleTemporaries();
  return file;
}

base::Result<std::vector<std::string>> Store::Names() {
  std::lock_guard lock(mu_);
  auto entries = ListBounded(root_);
  if (!entries) return base::Fail(entries.error());
  std::vector<std::string> names;
  for (platform::DirEntry& entry : *entries) {
    if (entry.kind != platform::FileKind::kRegular) continue;
    if (&storeFor(entry.name) != this) {
      return base::Fail(base::Errorf("unexpected legacy state file {}", entry.name));
    }
    names.push_back(std::move(entry.name));
  }
  for (size_t i = 0; i < children_.size(); ++i) {
    // Lock order: this store's mu_ (held) before the sub-store's, which Names takes.
    auto child_names = children_[i]->Names();
    if (!child_names) return base::Fail(child_names.error());
    for (std::string& name : *child_names) {
      if (stateBucket(name) != stateBuckets[i]) continue;
      if (legacy_.contains(name)) {
        return base::Fail(base::Errorf("duplicate state file {}", name));
      }
      names.push_back(std::move(name));
    }
  }
  if (names.size() > kMaxEntries) return base::Fail("state entry limit exceeded");
  return names;
}

base::Status Store::OrganizeState() {
  if (!repair_state_ || output_) return base::Fail("only private service state can be organized");
  // Runs before the store is shared; the lock only keeps a misuse from corrupting the layout.
  std::lock_guard lock(mu_);
  if (!children_.empty()) return base::Ok();

  // Sub-stores opened so far close when this vector goes out of scope on a failure.
  std::vector<std::unique_ptr<Store>> children;
  for (std::string_view bucket : stateBuckets) {
    auto child = openBucket(bucket);
    if (!child) return base::Fail(base::Wrapf(child.error(), "open {} storage", bucket));
    children.push_back(std::move(*child));
  }
  auto entries = ListBounded(root_);
  if (!entries) return base::Fail(entries.error());

  // First pass: nothing moves until every bucket file is known to be movable.
  bool archive = false;
  for (const platform::DirEntry& entry : *entries) {
    const std::string_view bucket = stateBucket(entry.name);
    if (bucket.empty()) continue;
    if (auto ok = checkLocked(entry.name); !ok) {
      return base::Fail(base::Wrapf(ok.error(), "migrate {}", entry.name));
    }
    Store& child = *children[BucketIndex(bucket)];
    auto there = platform::LookupAt(child.root_, entry.name);
    if (!there) {
      if (there.error().Is(platform::kErrNotExist)) continue;
      return base::Fail(there.error());
    }
    if (entry.name == kInstallerLog) {
      // The root's installer log is the newer one; the bucket's copy becomes the archive.
      Held held = child.Hold();
      if (auto ok = child.check(held, kInstallerLog); !ok) return ok;
      if (auto ok = child.check(held, kPreviousInstallerLog); !ok) return ok;
      if (auto ok = checkLocked(kPreviousInstallerLog); !ok) return ok;
      archive = true;
      continue;
    }
    return base::Fail(
        base::Errorf("migration conflict for {}; both copies must be reviewed", entry.name));
  }

  if (archive) {
    Store& logs = *children[BucketIndex("logs")];
    if (auto ok = platform::RemoveAt(root_, kPreviousInstallerLog);
        !ok && !ok.error().Is(platform::kErrNotExist)) {
      return ok;
    }
    if (auto ok = platform::RenameAt(logs.root_, kInstallerLog, logs.root_, kPreviousInstallerLog,
                                     platform::RenameMode::kReplace);
        !ok) {
      return ok;
    }
  }

  // Second pass. Moves never replace: a file that appeared in a bucket since the first pass is a
  // conflict, not something to overwrite.
  std::set<std::string, std::less<>> legacy;
  for (const platform::DirEntry& entry : *entries) {
    const std::string_view bucket = stateBucket(entry.name);
    if (bucket.empty()) continue;
    if (archive && entry.name == kPreviousInstallerLog) continue;
    Store& child = *children[BucketIndex(bucket)];
    auto ok = platform::RenameAt(root_, entry.name, child.root_, entry.name,
                                 platform::RenameMode::kNoReplace);
    if (ok) continue;
    if (InstallerFile(entry.name) && migrationFileBusy(ok.error())) {
      legacy.insert(entry.name);
      continue;
    }
    return base::Fail(base::Wrapf(ok.error(), "migrate {}", entry.name));
  }

  children_ = std::move(children);
  legacy_ = std::move(legacy);
  if (locked_) {
    // As in Lock: best effort. Lock order: this store's mu_ (held) before each sub-store's.
    for (const auto& child : children_) (void)child->RemoveStaleTemporaries();
  }
  return base::Ok();
}

base::Status RestoreFlatState(std::string_view path) {
  auto opened = OpenState(path);
  if (!opened) return base::Fail(opened.error());
  Store& store = **opened;
  // Declared after the store, so the lock is released before the store closes.
  auto lock = store.Lock();
  if (!lock) {
    return base::Fail(base::Error::Wrapping(
        "stop the agent service before restoring the legacy storage layout", lock.error()));
  }

  struct Move {
    Store* bucket;
    std::string name;
  };
  std::vector<std::unique_ptr<Store>> buckets;
  std::vector<Move> moves;
  for (std::string_view bucket : stateBuckets) {
    auto facts = platform::LookupAt(store.root_, bucket);
    if (!facts) {
      if (facts.error().Is(platform::kErrNotExist)) continue;
      return base::Fail(facts.error());
    }
    auto sub = store.openBucket(bucket);
    if (!sub) return base::Fail(sub.error());
    Store& from = **sub;
    buckets.push_back(std::move(*sub));
    auto entries = ListBounded(from.root_);
    if (!entries) return base::Fail(entries.error());
    for (platform::DirEntry& entry : *entries) {
      if (stateBucket(entry.name) != bucket) continue;
      {
        Store::Held held = from.Hold();
        if (auto ok = from.check(held, entry.name); !ok) return ok;
      }
      auto there = platform::LookupAt(store.root_, entry.name);
      if (there) {
        return base::Fail(base::Errorf(
            "legacy storage conflict for {}; both copies must be reviewed", entry.name));
      }
      if (!there.error().Is(platform::kErrNotExist)) return base::Fail(there.error());
      moves.push_back(Move{&from, std::move(entry.name)});
    }
  }

  for (const Move& move : moves) {
    auto ok = platform::RenameAt(move.bucket->root_, move.name, store.root_, move.name,
                                 platform::RenameMode::kNoReplace);
    if (ok) continue;
    if (InstallerFile(move.name) && migrationFileBusy(ok.error())) continue;
    return base::Fail(base::Wrapf(ok.error(), "restore {}", move.name));
  }
  return base::Ok();
}

}  // namespace corvane::safeio
