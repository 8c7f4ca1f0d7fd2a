#include "safeio/legacy_migration.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "platform/access_list.h"
#include "platform/directory.h"
#include "platform/file.h"
#include "platform/host_path.h"
#include "platform/identity.h"
#include "platform/random.h"
#include "platform/state_directory.h"
#include "safeio/directories.h"
#include "safeio/name_classes.h"

namespace corvane::safeio {
namespace {

namespace json = base::json;
using platform::FileKind;
using platform::PinnedDirectory;

constexpr std::string_view kConfigFile = "config.json";
constexpr std::string_view kStagingInfix = "-migrating-";
constexpr size_t kCopyBuffer = 64 * 1024;

base::Error NotSiblings() {
  return base::Error("migration requires distinct absolute sibling directories");
}

// copyMigrationACL for two directories.
base::Status copyMigrationACL(const PinnedDirectory& source, const PinnedDirectory& destination) {
  auto list = platform::ReadAccessList(source);
  if (!list) return base::Fail(list.error());
  return platform::SetAccessList(destination, *list);
}

// Copies the regular file `name` of `source_dir` to a new file of the same name in `target_dir`,
// with the source's access list. The new file carries the private list from its creation until
// its data is complete.
base::Status copyMigrationFile(const PinnedDirectory& source_dir, const PinnedDirectory& target_dir,
                               std::string_view name, std::string_view current) {
  auto source = platform::OpenFileAt(source_dir, name, {.read = true});
  if (!source) return base::Fail(source.error());
  auto facts = source->Stat();
  if (!facts) return base::Fail(facts.error());
  if (facts->kind != FileKind::kRegular || facts->link_count > 1) {
    return base::Fail("linked migration file rejected");
  }
  if (auto ok = platform::trustedOwner(*facts, current); !ok) return ok;
  // Held to the rule of the tree's folders: what another account may write is not the agent's,
  // whoever owns it.
  auto list = platform::ReadAccessList(*source);
  if (!list) return base::Fail(list.error());
  if (auto ok = platform::NoUntrustedWriter(*list, source->path(), current, true); !ok) return ok;

  auto target = platform::OpenFileAt(
      target_dir, name, {.read = false, .write = true, .create = true, .exclusive = true});
  if (!target) return base::Fail(target.error());
  base::Status status = platform::protectCreatedStateFile(*target);
  std::vector<char> buffer(kCopyBuffer);
  while (status) {
    auto n = source->Read(buffer);
    if (!n) {
      status = base::Fail(n.error());
    } else if (*n == 0) {
      break;
    } else {
      status = target->Write(std::string_view(buffer.data(), *n));
    }
  }
  // The source's list as it stands (protected exactly when the source's is) goes on before the
  // flush, so that data and list reach the disk together; owner and group stay as they are.
  if (status) status = platform::SetAccessList(*target, *list);
  if (status) status = target->Sync();
  base::Status closed = target->Close();
  if (status) status = std::move(closed);
  return status;
}

// One directory of the copy in progress: its entries in name order and how far the copy got.
struct CopyFrame {
  PinnedDirectory source;
  PinnedDirectory target;
  std::vector<std::string> names;
  size_t next = 0;
};

struct CopyCounters {
  // Entries of every directory listed so far. Each of them is copied unless the copy fails
  // first, so the count can be enforced when a directory is listed: the names held in memory
  // never exceed the limit, however the tree is shaped.
  int64_t entries = 0;
  int64_t bytes = 0;
  int64_t max_entries = kMigrationMaxEntries;
};

// Checks the source directory's owner and lists it, counting its entries.
base::Result<CopyFrame> OpenFrame(PinnedDirectory source, PinnedDirectory target,
                                  std::string_view current, CopyCounters& counters) {
  auto facts = source.Stat();
  if (!facts) return base::Fail(facts.error());
  if (auto ok = platform::trustedOwner(*facts, current); !ok) return base::Fail(ok.error());
  // One more than the limit still allows, so that going over is seen.
  const auto room = static_cast<size_t>(counters.max_entries - counters.entries) + 1;
  auto entries = platform::ListDirectory(source, room);
  if (!entries) return base::Fail(entries.error());
  counters.entries += static_cast<int64_t>(entries->size());
  if (counters.entries > counters.max_entries) {
    return base::Fail("migration file count exceeds limit");
  }
  CopyFrame frame;
  frame.source = std::move(source);
  frame.target = std::move(target);
  for (auto& e : *entries) frame.names.push_back(std::move(e.name));
  std::sort(frame.names.begin(), frame.names.end());
  return frame;
}

// Copies the tree below `source` into the existing directory `target`. Directories are walked
// with an explicit stack rather than recursion: the legacy tree decides how deep it goes.
base::Status CopyTree(PinnedDirectory source, PinnedDirectory target, std::string_view current,
                      const MigrationLimits& limits) {
  CopyCounters counters;
  counters.max_entries = limits.entries;
  std::vector<CopyFrame> stack;
  auto top = OpenFrame(std::move(source), std::move(target), current, counters);
  if (!top) return base::Fail(top.error());
  stack.push_back(std::move(*top));

  while (!stack.empty()) {
    CopyFrame& frame = stack.back();
    if (frame.next == frame.names.size()) {
      // A directory's own list goes on once everything inside it has been written.
      if (auto ok = copyMigrationACL(frame.source, frame.target); !ok) return ok;
      stack.pop_back();
      continue;
    }
    const std::string name = frame.names[frame.next++];
    auto facts = platform::LookupAt(frame.source, name);
    if (!facts) return base::Fail(facts.error());
    switch (facts->kind) {
      case FileKind::kSymlink:
        return base::Fail("migration does not follow linked files");
      case FileKind::kDirectory: {
        auto target_dir = platform::privateStateDirectory(frame.target, name);
        if (!target_dir) return base::Fail(target_dir.error());
        // Pinned below the directory being copied: a link put in its place is refused.
        auto source_dir = platform::PinChild(frame.source, name);
        if (!source_dir) return base::Fail(source_dir.error());
        auto child = OpenFrame(std::move(*source_dir), std::move(*target_dir), current, counters);
        if (!child) return base::Fail(child.error());
        stack.push_back(std::move(*child));  // `frame` is not used past this point
        break;
      }
      case FileKind::kRegular: {
        counters.bytes += facts->size;
        if (counters.bytes > kMigrationMaxBytes) {
          return base::Fail("migration data exceeds 8 GiB; administrator migration required");
        }
        if (auto ok = copyMigrationFile(frame.source, frame.target, name, current); !ok) {
          return base::Fail(base::Error::Wrapping(
              fmt::format("migration file {}: {}", name, ok.error().message()), ok.error()));
        }
        // The agent's own files at the top take the list the service would give them itself.
        if (stack.size() == 1 && recoverableStateFile(name)) {
          if (auto ok = platform::repairStateFile(frame.target, name); !ok) return ok;
        }
        break;
      }
      case FileKind::kOther:
        return base::Fail("migration requires regular files");
    }
  }
  return base::Ok();
}

// Replaces the staging copy of "config.json" by the same document with its paths moved from
// `source` to `destination`.
base::Status RewriteConfiguration(const PinnedDirectory& staging, std::string_view source,
                                  std::string_view destination) {
  std::string text;
  {
    auto file = platform::OpenFileAt(staging, kConfigFile, {.read = true});
    if (!file) return base::Fail(file.error());
    auto data = file->ReadUpTo(kMigrationMaxConfig + 1);
    if (!data) return base::Fail(data.error());
    if (static_cast<int64_t>(data->size()) > kMigrationMaxConfig) {
      return base::Fail("migration configuration exceeds limit");
    }
    text = std::move(*data);
  }
  auto value = json::Parse(text);
  if (!value) return base::Fail("migration configuration is invalid JSON");
  rewriteMigrationPaths(*value, source, destination);
  const std::string rewritten = json::Write(*value, {.sort_keys = true});

  auto file = platform::OpenFileAt(
      staging, kConfigFile, {.read = false, .write = true, .create = true, .truncate = true});
  if (!file) return base::Fail(file.error());
  base::Status status = platform::protectCreatedStateFile(*file);
  if (status) status = file->Write(rewritten);
  if (status) status = file->Sync();
  base::Status closed = file->Close();
  if (status) status = std::move(closed);
  return status;
}

base::Result<std::string> StagingName(std::string_view destination_name) {
  std::array<uint8_t, 16> random{};
  if (auto ok = platform::RandomBytes(random); !ok) return base::Fail(ok.error());
  return fmt::format("{}{}{}", destination_name, kStagingInfix, base::Hex(random));
}

}  // namespace

void rewriteMigrationPaths(json::Value& value, std::string_view source,
                           std::string_view destination) {
  switch (value.kind()) {
    case json::Kind::kArray:
      for (json::Value& item : value.items()) rewriteMigrationPaths(item, source, destination);
      return;
    case json::Kind::kObject:
      for (json::Member& m : value.object().members()) {
        rewriteMigrationPaths(m.value, source, destination);
      }
      return;
    case json::Kind::kString:
      break;
    default:
      return;
  }
  std::string& s = value.mutable_text();
  if (s.size() < source.size() || platform::PathKey(std::string_view(s).substr(0, source.size())) !=
                                      platform::PathKey(source)) {
    return;
  }
  if (s.size() == source.size()) {
    s = std::string(destination);
  } else if (s[source.size()] == '/') {
    s = std::string(destination) + s.substr(source.size());
  }
}

base::Status MigrateWindowsState(std::string_view source_path, std::string_view destination_path,
                                 const MigrationLimits& limits) {
  if (!platform::IsAbsolutePath(source_path) || !platform::IsAbsolutePath(destination_path)) {
    return base::Fail(NotSiblings());
  }
  const std::string source = platform::CleanPath(source_path);
  const std::string destination = platform::CleanPath(destination_path);
  const std::string parent_path = platform::PathDirName(source);
  const std::string source_name(platform::PathBaseName(source));
  const std::string destination_name(platform::PathBaseName(destination));
  if (platform::PathKey(parent_path) != platform::PathKey(platform::PathDirName(destination)) ||
      platform::PathKey(source) == platform::PathKey(destination) ||
      !platform::BareName(source_name) || !platform::BareName(destination_name)) {
    return base::Fail(NotSiblings());
  }

  auto source_facts = platform::LookupPath(source);
  if (!source_facts) {
    if (source_facts.error().Is(platform::kErrNotExist)) return base::Ok();  // nothing to migrate
    return base::Fail(source_facts.error());
  }
  if (auto ok = rejectLinks(source); !ok) return ok;
  if (auto ok = rejectLinks(destination); !ok) return ok;

  auto existing = platform::LookupPath(destination);
  if (existing) {
    auto config = platform::LookupPath(platform::JoinPath(destination, kConfigFile));
    if (config && config->kind == FileKind::kRegular) return base::Ok();  // migrated before
    return base::Fail(
        "new agent data directory already exists without configuration; migration will not "
        "overwrite it");
  }
  if (!existing.error().Is(platform::kErrNotExist)) return base::Fail(existing.error());

  auto current = platform::currentSID();
  if (!current) return base::Fail(current.error());
  if (auto ok = platform::trustedOwner(*source_facts, *current); !ok) return ok;

  // Held until the end: neither the parent nor the source can be renamed or replaced meanwhile,
  // and every name below is resolved from these handles.
  auto parent = platform::pinDirectories(parent_path);
  if (!parent) return base::Fail(parent.error());
  auto source_dir = platform::PinChild(*parent, source_name);
  if (!source_dir) return base::Fail(source_dir.error());

  auto staging_name = StagingName(destination_name);
  if (!staging_name) return base::Fail(staging_name.error());
  auto staging = platform::privateStateDirectory(*parent, *staging_name);
  if (!staging) return base::Fail(staging.error());
  auto staging_dir = platform::PinChild(*parent, *staging_name);
  if (!staging_dir) return base::Fail(staging_dir.error());

  if (auto ok = CopyTree(std::move(*source_dir), std::move(*staging), *current, limits); !ok)
    return ok;
  if (auto ok = RewriteConfiguration(*staging_dir, source, destination); !ok) return ok;
  // Must not replace: a directory that appeared meanwhile is never overwritten (a plain rename
  // would replace an empty one).
  return platform::RenameAt(*parent, *staging_name, *parent, destination_name,
                            platform::RenameMode::kNoReplace);
}

base::Status MigrateLegacyDataDirectory(std::string_view data_dir,
                                        const platform::ServiceRegistry& services) {
  if (!platform::IsAbsolutePath(data_dir)) return base::Fail(NotSiblings());
  const std::string destination = platform::CleanPath(data_dir);
  const std::string legacy =
      platform::JoinPath(platform::PathDirName(destination), kLegacyDataDirectoryName);

  auto legacy_facts = platform::LookupPath(legacy);
  if (!legacy_facts) {
    if (legacy_facts.error().Is(platform::kErrNotExist)) return base::Ok();
    return base::Fail(legacy_facts.error());
  }
  // A data directory with a configuration is in use (or migrated before): nothing to take over.
  if (platform::LookupPath(platform::JoinPath(destination, kConfigFile))) return base::Ok();

  auto state = services.QueryState(kLegacyServiceName);
  if (!state) return base::Fail(state.error());
  if (*state == platform::ServiceState::kActive) {
    return base::Fail("stop the CorvaneAgentV2 service before migrating its data");
  }
  return MigrateWindowsState(legacy, destination);
}

}  // namespace corvane::safeio
