#include "safeio/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "base/format.h"
#include "base/secret_buffer.h"
#include "base/strings.h"
#include "platform/access_list.h"
#include "platform/directory_watch.h"
#include "platform/host_path.h"
#include "platform/identity.h"
#include "platform/output_access.h"
#include "platform/random.h"
#include "platform/state_directory.h"
#include "safeio/buckets.h"
#include "safeio/directories.h"
#include "safeio/name_classes.h"
#include "safeio/patterns.h"

namespace corvane::safeio {
namespace {

constexpr size_t kCopyChunk = 64 * 1024;
// Entries one removal of stale temporaries looks at (a store holds at most 10000).
constexpr size_t kMaxStaleListing = 10001;

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// Several failures as one error: their texts on separate lines; the first keeps its identity.
base::Status JoinErrors(const std::vector<base::Error>& errors) {
  if (errors.empty()) return base::Ok();
  std::string text;
  for (const base::Error& e : errors) {
    if (!text.empty()) text += '\n';
    text += e.message();
  }
  return base::Fail(base::Error::Wrapping(std::move(text), errors.front()));
}

}  // namespace

// Every replacement's temporary name from just before its file is created until it has left the
// directory, in every store of this process. Removing stale temporaries skips them: two stores
// on one directory (two deployments into one output folder) never take each other's file.
class InFlight {
 public:
  explicit InFlight(std::string name) : name_(std::move(name)) {
    std::lock_guard lock(Mutex());
    Names().insert(name_);
  }
  InFlight(InFlight&& other) noexcept
      : name_(std::move(other.name_)), owned_(std::exchange(other.owned_, false)) {}
  InFlight& operator=(InFlight&&) = delete;
  ~InFlight() {
    if (!owned_) return;
    std::lock_guard lock(Mutex());
    Names().erase(name_);
  }

  const std::string& name() const { return name_; }

  static bool Contains(std::string_view name) {
    std::lock_guard lock(Mutex());
    return Names().contains(name);
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex mu;
    return mu;
  }
  static std::set<std::string, std::less<>>& Names() {
    static std::set<std::string, std::less<>> names;
    return names;
  }

  std::string name_;
  bool owned_ = true;
};

// A temporary name of a replacement: "txn-" and 32 lower-case hex digits.
bool TemporaryName(std::string_view name) {
  if (name.size() != 36 || !name.starts_with("txn-")) return false;
  return std::all_of(name.begin() + 4, name.end(), base::IsLowerHexDigit);
}

// The temporary file of one atomic replacement. Its name leaves the directory on every exit
// unless Commit has renamed it over the target, so a failed write never leaves a "txn-" file.
class Store::Replacement {
 public:
  Replacement(const platform::PinnedDirectory& dir, InFlight name, platform::File file)
      : dir_(&dir), name_(std::move(name)), file_(std::move(file)) {}
  Replacement(Replacement&& other) noexcept
      : dir_(other.dir_),
        name_(std::move(other.name_)),
        file_(std::move(other.file_)),
        pending_(std::exchange(other.pending_, false)) {}
  Replacement& operator=(Replacement&&) = delete;
  ~Replacement() {
    if (!pending_) return;
    (void)file_.Close();
    (void)platform::RemoveAt(*dir_, name_.name());
  }

  const std::string& name() const { return name_.name(); }
  platform::File& file() { return file_; }

  // Flushes the data to stable storage and closes the file; the file is closed in any case.
  base::Status Finish() {
    auto synced = file_.Sync();
    auto closed = file_.Close();
    if (!synced) return synced;
    return closed;
  }

  // Renames the finished file over `target`, replacing it in one directory operation, and
  // flushes the directory.
  base::Status Commit(std::string_view target) {
    auto ok =
        platform::RenameAt(*dir_, name_.name(), *dir_, target, platform::RenameMode::kReplace);
    if (ok) pending_ = false;
    return ok;
  }

 private:
  const platform::PinnedDirectory* dir_;
  InFlight name_;
  platform::File file_;
  bool pending_ = true;
};

Store::Store(platform::PinnedDirectory root, std::string path, platform::PinnedDirectory parent_pin,
             std::vector<std::string> readers, bool repair_state, bool output)
    : root_(std::move(root)),
      path_(std::move(path)),
      parent_pin_(std::move(parent_pin)),
      readers_(std::move(readers)),
      repair_state_(repair_state),
      output_(output) {}

Store::~Store() { (void)Close(); }

base::Result<std::unique_ptr<Store>> openStore(std::string_view path,
                                               std::span<const std::string> principals, bool state,
                                               bool output) {
  auto readers = platform::resolveReaders(principals);
  if (!readers) return base::Fail(readers.error());
  if (!platform::IsAbsolutePath(path)) return base::Fail("state directory must be absolute");
  // Refused by path first so that a link reads as a link; the pinned chain below is what binds:
  // it is opened component by component without following links, and the directory is then
  // prepared and opened relative to it, so a link swapped in later cannot redirect anything.
  if (auto ok = rejectLinks(path); !ok) return base::Fail(ok.error());
  const std::string clean = platform::CleanPath(path);
  const size_t slash = clean.rfind('/');
  if (clean == "/" || slash == std::string::npos) return base::Fail("invalid state directory");
  auto parent = platform::pinDirectories(slash == 0 ? "/" : clean.substr(0, slash));
  if (!parent) return base::Fail(parent.error());
  const std::string_view name = std::string_view(clean).substr(slash + 1);
  // The prepared directory comes back pinned below the parent and was checked through that pin.
  auto root = output ? platform::outputDirectory(*parent, name, *readers)
                     : platform::privateStateDirectory(*parent, name);
  if (!root) return base::Fail(root.error());
  return std::unique_ptr<Store>(new Store(std::move(*root), std::string(path), std::move(*parent),
                                          std::move(*readers), state, output));
}

base::Result<std::unique_ptr<Store>> OpenState(std::string_view path) {
  return openStore(path, {}, true, false);
}

base::Result<std::unique_ptr<Store>> OpenWithReaders(std::string_view path,
                                                     std::span<const std::string> principals) {
  return openStore(path, principals, false, true);
}

base::Result<std::unique_ptr<Store>> Store::openBucket(std::string_view bucket) {
  // Relative to this store's pinned directory, so the bucket is certainly the one inside it.
  auto dir = platform::privateStateDirectory(root_, bucket);
  if (!dir) return base::Fail(dir.error());
  return std::unique_ptr<Store>(new Store(std::move(*dir),
                                          platform::CleanPath(JoinPath(path_, bucket)),
                                          platform::PinnedDirectory(), {}, true, false));
}

base::Status Store::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return base::Ok();
  closed_ = true;
  std::vector<base::Error> errors;
  for (auto& child : children_) {
    if (auto ok = child->Close(); !ok) errors.push_back(ok.error());
  }
  // The directory's own handle is the deepest pin; the parent chain goes after it.
  root_.Release();
  parent_pin_.Release();
  return JoinErrors(errors);
}

bool Store::validName(std::string_view name) const {
  return output_ ? ValidOutputName(name) : ValidName(name);
}

std::string Store::FilePath(std::string_view name) const {
  if (!validName(name)) return "";
  return platform::CleanPath(JoinPath(ownerOf(name).path_, name));
}

const Store& Store::ownerOf(std::string_view name) const {
  if (children_.empty() || legacy_.contains(name)) return *this;
  const std::string_view bucket = stateBucket(name);
  if (bucket.empty()) return *this;
  const auto it = std::find(stateBuckets.begin(), stateBuckets.end(), bucket);
  return *children_[static_cast<size_t>(it - stateBuckets.begin())];
}

Store& Store::storeFor(std::string_view name) { return const_cast<Store&>(ownerOf(name)); }

Store::Held Store::Hold() { return Held(*this); }

base::Status Store::validHold(const Held& held) const {
  if (held.store_ != this || !held.lock_.owns_lock()) {
    return base::Fail("state store operation without the store's lock");
  }
  return base::Ok();
}

base::Status Store::check(const Held& held, std::string_view name) {
  if (auto ok = validHold(held); !ok) return ok;
  return checkLocked(name);
}

base::Status Store::checkLocked(std::string_view name) {
  if (!validName(name)) return base::Fail("invalid storage identifier");
  auto facts = platform::LookupAt(root_, name);
  if (!facts) {
    // A missing file passes; the operation decides what absence means.
    if (facts.error().Is(platform::kErrNotExist)) return base::Ok();
    return base::Fail(facts.error());
  }
  if (facts->kind != platform::FileKind::kRegular) {
    return base::Fail("state entry must be a regular file");
  }
  if (output_) return platform::prepareSharedOutputFile(root_, name, {});

  auto ok = platform::privateFile(root_, name, readers_);
  if (ok && repair_state_ && protectedSettingsFile(name)) {
    ok = platform::settingsFileACL(root_, name);
  }
  if (!ok && ok.error().Is(platform::kErrFileACL) && repair_state_ && recoverableStateFile(name)) {
    if (auto repaired = platform::repairStateFile(root_, name); !repaired) return repaired;
    return platform::privateFile(root_, name, {});
  }
  return ok;
}

base::Result<platform::File> Store::openPersistent(const Held& held, std::string_view name,
                                                   platform::OpenOptions options) {
  if (auto ok = check(held, name); !ok) return base::Fail(ok.error());
  platform::OpenOptions create = options;
  create.create = true;
  create.exclusive = true;
  create.truncate = false;
  bool created = true;
  auto file = platform::OpenFileAt(root_, name, create);
  if (!file && file.error().Is(platform::kErrExist)) {
    created = false;
    options.create = false;
    options.exclusive = false;
    file = platform::OpenFileAt(root_, name, options);
  }
  if (!file) return base::Fail(file.error());
  if (created && !output_) {
    if (auto ok = platform::protectCreatedStateFile(*file); !ok) {
      (void)file->Close();
      return base::Fail(ok.error());
    }
  }
  if (auto ok = checkLocked(name); !ok) {
    (void)file->Close();
    return base::Fail(ok.error());
  }
  return file;
}

base::Result<platform::File> Store::openExisting(const Held& held, std::string_view name) {
  if (auto ok = check(held, name); !ok) return base::Fail(ok.error());
  return platform::OpenFileAt(root_, name, {.read = true});
}

base::Result<platform::File> Store::openCheckedLocked(std::string_view name) {
  // The common case checks, and repairs where checkLocked would, what the opened descriptor
  // holds, with no second lookup of the name: the name may be replaced at any moment (an editor
  // saves by renaming over it), and the bytes read must be those of the file checked. Shared
  // outputs, settings files and anything that fails (a missing entry excepted) take the full
  // path-based check, which gives the precise refusal.
  if (!validName(name)) return base::Fail("invalid storage identifier");
  if (!output_ && !(repair_state_ && protectedSettingsFile(name))) {
    auto file = platform::OpenFileAt(root_, name, {.read = true});
    if (!file && file.error().Is(platform::kErrNotExist)) return file;
    if (file) {
      auto ok = platform::privateFile(*file, readers_);
      if (!ok && ok.error().Is(platform::kErrFileACL) && repair_state_ &&
          recoverableStateFile(name) && platform::repairStateFile(*file)) {
        ok = platform::privateFile(*file, {});
      }
      if (ok) return file;
      (void)file->Close();
    }
  }
  if (auto ok = checkLocked(name); !ok) return base::Fail(ok.error());
  return platform::OpenFileAt(root_, name, {.read = true});
}

base::Result<std::string> Store::Read(std::string_view name, int64_t max) {
  Store& owner = storeFor(name);
  if (&owner != this) return owner.Read(name, max);
  std::lock_guard lock(mu_);
  return readLocked(name, max, nullptr);
}

base::Result<Store::VersionedData> Store::ReadVersioned(std::string_view name, int64_t max) {
  Store& owner = storeFor(name);
  if (&owner != this) return owner.ReadVersioned(name, max);
  std::lock_guard lock(mu_);
  VersionedData out;
  auto data = readLocked(name, max, &out.version);
  if (!data) return base::Fail(std::move(data.error()));
  out.data = std::move(*data);
  return out;
}

base::Result<platform::FileVersion> Store::Version(std::string_view name) {
  Store& owner = storeFor(name);
  if (&owner != this) return owner.Version(name);
  if (!validName(name)) return base::Fail("invalid storage identifier");
  std::shared_lock lock(mu_);
  auto facts = platform::LookupAt(root_, name);
  if (!facts) return base::Fail(std::move(facts.error()));
  return facts->version;
}

base::Result<std::unique_ptr<platform::DirectoryWatch>> Store::Watch(std::string_view name) {
  Store& owner = storeFor(name);
  if (&owner != this) return owner.Watch(name);
  std::shared_lock lock(mu_);
  return platform::WatchDirectory(root_);
}

base::Result<std::string> Store::readLocked(std::string_view name, int64_t max,
                                            platform::FileVersion* version) {
  auto file = openCheckedLocked(name);
  if (!file) return base::Fail(file.error());
  if (version != nullptr) {
    // From the open file itself: the version names exactly the bytes read.
    auto facts = file->Stat();
    if (!facts) return base::Fail(std::move(facts.error()));
    *version = facts->version;
  }
  // One byte past the limit tells a file of exactly max bytes from a longer one.
  const int64_t limit = max < std::numeric_limits<int64_t>::max() ? max + 1 : max;
  auto data = file->ReadUpTo(limit);
  (void)file->Close();
  if (!data) return base::Fail(data.error());
  if (static_cast<int64_t>(data->size()) > max) {
    // The bytes may be a protected secret's blob; they go no further.
    base::CleanseString(*data);
    return base::Fail("state file exceeds size limit");
  }
  return data;
}

base::Result<Store::Replacement> Store::beginReplacementLocked(std::string_view target,
                                                               bool key_file) {
  if (auto ok = checkLocked(target); !ok) return base::Fail(ok.error());
  std::array<uint8_t, 16> random{};
  if (auto ok = platform::RandomBytes(random); !ok) return base::Fail(ok.error());
  InFlight name("txn-" + base::Hex(random));
  auto file = platform::OpenFileAt(
      root_, name.name(), {.read = false, .write = true, .create = true, .exclusive = true});
  if (!file) return base::Fail(file.error());
  Replacement tx(root_, std::move(name), std::move(*file));
  // The access list is in place before any data reaches the file.
  if (output_) {
    if (auto ok = platform::prepareOutputReplacement(root_, target, tx.file(), readers_,
                                                     key_file || KeyBearing(target));
        !ok) {
      return base::Fail(ok.error());
    }
  } else {
    if (auto ok = platform::protectCreatedStateFile(tx.file()); !ok) return base::Fail(ok.error());
    if (auto ok = checkLocked(tx.name()); !ok) return base::Fail(ok.error());
  }
  return tx;
}

base::Result<size_t> Store::RemoveStaleTemporaries() {
  std::lock_guard lock(mu_);
  // Bounded like every listing; what lies beyond the bound waits for the next open.
  auto entries = platform::ListDirectory(root_, kMaxStaleListing);
  if (!entries) return base::Fail(entries.error());
  size_t removed = 0;
  base::Status failed = base::Ok();
  for (const platform::DirEntry& entry : *entries) {
    if (entry.kind != platform::FileKind::kRegular || !TemporaryName(entry.name)) continue;
    if (InFlight::Contains(entry.name)) continue;
    auto ok = platform::RemoveAt(root_, entry.name);
    if (ok) {
      ++removed;
    } else if (!ok.error().Is(platform::kErrNotExist) && failed) {
      failed = ok;
    }
  }
  // Lock order: this store's mu_ (held) before each sub-store's.
  for (const auto& child : children_) {
    auto child_removed = child->RemoveStaleTemporaries();
    if (child_removed) {
      removed += *child_removed;
    } else if (failed) {
      failed = base::Fail(child_removed.error());
    }
  }
  if (!failed) return base::Fail(failed.error());
  return removed;
}

base::Status Store::Write(std::string_view name, std::string_view data) {
  return Write(name, data, {});
}

base::Status Store::Write(std::string_view name, std::string_view data,
                          const std::function<base::Status()>& before_replace) {
  return Write(name, std::span<const std::string_view>(&data, 1), before_replace);
}

base::Status Store::Write(std::string_view name, std::span<const std::string_view> pieces,
                          const std::function<base::Status()>& before_replace) {
  return write(name, pieces, before_replace, false);
}

base::Status Store::WriteKeyFile(std::string_view name, std::string_view data) {
  return write(name, std::span<const std::string_view>(&data, 1), {}, true);
}

base::Status Store::write(std::string_view name, std::span<const std::string_view> pieces,
                          const std::function<base::Status()>& before_replace, bool key_file) {
  Store& owner = storeFor(name);
  if (&owner != this) return owner.write(name, pieces, before_replace, key_file);
  std::lock_guard lock(mu_);
  auto tx = beginReplacementLocked(name, key_file);
  if (!tx) return base::Fail(tx.error());
  if (auto ok = tx->file().Write(pieces); !ok) return ok;
  if (before_replace) {
    // The storage writes the data while the caller's step runs.
    tx->file().StartWriteback();
    if (base::Status ok = before_replace(); !ok) return ok;
  }
  if (auto ok = tx->Finish(); !ok) return ok;
  return tx->Commit(name);
}

base::Result<int64_t> Store::WriteFrom(std::string_view name, ByteSource& source, int64_t max) {
  Store& owner = storeFor(name);
  if (&owner != this) return owner.WriteFrom(name, source, max);
  std::lock_guard lock(mu_);
  if (max <= 0) return base::Fail("invalid bounded state write");
  auto tx = beginReplacementLocked(name);
  if (!tx) return base::Fail(tx.error());

  // Copies at most max + 1 bytes: one byte more than allowed proves the stream too long.
  const uint64_t limit = static_cast<uint64_t>(max) + 1;
  uint64_t copied = 0;
  base::Status copy = base::Ok();
  std::vector<char> buffer(kCopyChunk);
  while (copied < limit) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), limit - copied));
    auto n = source.Read(std::span<char>(buffer.data(), want));
    if (!n) {
      copy = base::Fail(n.error());
      break;
    }
    if (*n == 0) break;
    if (*n > want) {
      copy = base::Fail("state stream returned more bytes than asked for");
      break;
    }
    if (auto ok = tx->file().Write(std::string_view(buffer.data(), *n)); !ok) {
      copy = ok;
      break;
    }
    copied += *n;
  }
  auto finished = tx->Finish();
  if (!copy) return base::Fail(copy.error());
  if (copied > static_cast<uint64_t>(max)) return base::Fail("state stream exceeds size limit");
  if (!finished) return base::Fail(finished.error());
  if (auto ok = tx->Commit(name); !ok) return base::Fail(ok.error());
  return static_cast<int64_t>(copied);
}

base::Status Store::Remove(std::string_view name) {
  Store& owner = storeFor(name);
  if (&owner != this) return owner.Remove(name);
  std::lock_guard lock(mu_);
  if (auto ok = checkLocked(name); !ok) return ok;
  auto ok = platform::RemoveAt(root_, name);
  if (!ok && ok.error().Is(platform::kErrNotExist)) return base::Ok();
  return ok;
}

}  // namespace corvane::safeio
