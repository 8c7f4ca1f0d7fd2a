/*
 * Answers queries about services from files in a directory: a short word in one file gives the
 * state, a JSON document in another gives the facts. Both public queries refuse a name that is not
 * bare, then settle which directory to read, the one pinned at construction or one pinned afresh
 * for this call, and pass it to their In counterpart, which opens the file relative to that hold.
 * Errors carry the service name.
 */
#include "platform/service_registry.h"

#include "base/json/bind.h"
#include "base/strings.h"
#include "platform/directory.h"
#include "platform/file.h"

namespace corvane::platform {
namespace {

// A state file holds one short word; anything longer is not a state file.
constexpr int64_t kMaxStateFile = 64;
constexpr int64_t kMaxFactsFile = 64 * 1024;

struct FactsRecord {
  uint32_t pid = 0;
  std::string binary_path;
  std::string start_name;
  std::string restart;
  uint32_t restart_sec = 0;

  static const base::json::Table<FactsRecord>& JsonTable() {
    static const base::json::Table<FactsRecord> table{
        base::json::Field("pid", &FactsRecord::pid),
        base::json::Field("binary_path", &FactsRecord::binary_path),
        base::json::Field("start_name", &FactsRecord::start_name),
        base::json::Field("restart", &FactsRecord::restart),
        base::json::Field("restart_sec", &FactsRecord::restart_sec),
    };
    return table;
  }
};

}  // namespace

// directory_ is declared before pinned_, so it is initialised first and takes the path before
// `directory` is moved from. Swapping the members would read a moved-from object.
FileServiceRegistry::FileServiceRegistry(PinnedDirectory directory)
    : directory_(directory.path()),
      pinned_(std::make_shared<const PinnedDirectory>(std::move(directory))) {}

base::Result<ServiceState> FileServiceRegistry::QueryState(std::string_view name) const {
  if (!BareName(name)) return base::Fail(base::Errorf("service {}: invalid service name", name));
  if (pinned_) return QueryStateIn(*pinned_, name);
  auto dir = pinDirectories(directory_);
  if (!dir) return base::Fail(base::Wrapf(dir.error(), "service {}", name));
  return QueryStateIn(*dir, name);
}

base::Result<ServiceState> FileServiceRegistry::QueryStateIn(const PinnedDirectory& dir,
                                                             std::string_view name) const {
  auto file = OpenFileAt(dir, name, {.read = true});
  if (!file) {
    // Only a missing file in a directory that could be pinned means absent; a directory that
    // cannot be pinned has already failed in QueryState.
    if (file.error().Is(kErrNotExist)) return ServiceState::kAbsent;
    return base::Fail(base::Wrapf(file.error(), "service {}", name));
  }
  auto data = file->ReadUpTo(kMaxStateFile + 1);
  if (!data) return base::Fail(base::Wrapf(data.error(), "service {}", name));
  const std::string_view state = base::TrimSpace(*data);
  if (state == "stopped") return ServiceState::kStopped;
  if (state == "running") return ServiceState::kActive;
  return base::Fail(base::Errorf("service {}: unknown state", name));
}

base::Result<ServiceFacts> FileServiceRegistry::QueryService(std::string_view name) const {
  if (!BareName(name)) return base::Fail(base::Errorf("service {}: invalid service name", name));
  if (pinned_) return QueryServiceIn(*pinned_, name);
  auto dir = pinDirectories(directory_);
  if (!dir) return base::Fail(base::Wrapf(dir.error(), "service {}", name));
  return QueryServiceIn(*dir, name);
}

base::Result<ServiceFacts> FileServiceRegistry::QueryServiceIn(const PinnedDirectory& dir,
                                                               std::string_view name) const {
  auto file = OpenFileAt(dir, std::string(name) + ".json", {.read = true});
  if (!file) return base::Fail(base::Wrapf(file.error(), "service {}", name));
  auto data = file->ReadUpTo(kMaxFactsFile + 1);
  if (!data) return base::Fail(base::Wrapf(data.error(), "service {}", name));
  // The read asked for one byte more than the limit, so a document of exactly 65536 bytes passes,
  // while a size of 65537 shows the file is larger without reading the rest.
  if (static_cast<int64_t>(data->size()) > kMaxFactsFile) {
    return base::Fail(base::Errorf("service {}: facts too large", name));
  }
  FactsRecord record;
  if (auto ok = base::json::Strict(*data, record, kMaxFactsFile); !ok) {
    return base::Fail(base::Wrapf(ok.error(), "service {}", name));
  }
  // Widening to int64_t before multiplying keeps the nanoseconds in range: 60 becomes
  // 60'000'000'000, and the largest uint32_t, 4294967295, gives about 4.29e18, below the int64_t
  // limit of about 9.22e18.
  return ServiceFacts{.pid = record.pid,
                      .binary_path = std::move(record.binary_path),
                      .start_name = std::move(record.start_name),
                      .restart = std::move(record.restart),
                      .restart_delay = base::Duration(int64_t{record.restart_sec} * 1'000'000'000)};
}

}  // namespace corvane::platform
