/*
 * Keeps the assignment cache and the dismissed list in agent.dashboardAssignments in step with
 * their two files. The loads fill memory at start, and callers later change memory under the lock
 * and call a save. Saving the cache first trims it to the size limit, and saving the dismissals
 * first prunes them against the cached records, so both saves can change memory as well as disk.
 * The cache carries the API base and owner it was fetched for, and assignmentsBoundLocked compares
 * them with the current configuration.
 */
#include "agent/assignments/store.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/core/agent.h"
#include "agent/core/bounded_text.h"
#include "agent/provisioning/private_ca_cache.h"
#include "base/json/bind.h"
#include "redact/text.h"
#include "safeio/store.h"

namespace corvane::agent {

namespace json = base::json;
using json::Field;
using json::Optional;

// These names are the format of the saved file. Strict decoding rejects a file with a key not
// listed here, so taking an entry out makes caches already saved with it load as invalid.
const json::Table<assignmentsCache>& assignmentsCache::JsonTable() {
  static const json::Table<assignmentsCache> table{
      Field("api_base", &assignmentsCache::api_base),
      Field("owner", &assignmentsCache::owner),
      Optional("organization_id", &assignmentsCache::organization_id),
      Field("status", &assignmentsCache::status),
      Optional("detail", &assignmentsCache::detail),
      Optional("etag", &assignmentsCache::etag),
      Optional("checked_at", &assignmentsCache::checked_at),
      Optional("next_poll", &assignmentsCache::next_poll),
      Optional("attempts", &assignmentsCache::attempts),
      Optional("poll_interval_seconds", &assignmentsCache::poll_interval_seconds),
      Optional("capabilities_acknowledged", &assignmentsCache::capabilities_acknowledged),
      Optional("capabilities_failed", &assignmentsCache::capabilities_failed),
      Optional("capabilities_retry_at", &assignmentsCache::capabilities_retry_at),
      Optional("capabilities_attempts", &assignmentsCache::capabilities_attempts),
      Optional("capabilities_error", &assignmentsCache::capabilities_error),
      Optional("listed", &assignmentsCache::listed),
      Optional("records", &assignmentsCache::records),
  };
  return table;
}

namespace {

// The index of the record the trimming drops next: the earliest received among the records that
// are not live (with `with_reports` false, only those without a pending report); the first in
// list order on equal times.
std::optional<size_t> oldestSettled(const std::vector<assignments::AssignmentRecord>& records,
                                    bool with_reports) {
  std::optional<size_t> pick;
  for (size_t i = 0; i < records.size(); i++) {
    const assignments::AssignmentRecord& r = records[i];
    if (r.Live() || (!with_reports && r.pending_report)) continue;
    // The strict comparison keeps the earlier index when two times are equal.
    if (!pick || r.received_at.Before(records[*pick].received_at)) pick = i;
  }
  return pick;
}

// Reads one of the two files: its bytes, or nothing when it is missing or unreadable (the latter
// logged with `unreadable`).
std::optional<std::string> readFile(Agent& agent, std::string_view name, size_t limit,
                                    std::string_view unreadable) {
  base::Result<std::string> data = agent.Files->Read(name, static_cast<int64_t>(limit));
  if (data) return std::move(*data);
  // A missing file is the normal case before the first save, so it is not logged.
  if (!data.error().Is(safeio::kErrNotExist)) {
    agent.Log.Warn(unreadable, {{"error", data.error()}});
  }
  return std::nullopt;
}

}  // namespace

void loadAssignmentsCache(Agent& agent) {
  std::optional<std::string> data =
      readFile(agent, kAssignmentsFile, kMaxAssignmentsCacheBytes,
               "Dashboard assignment cache is unreadable; it will be fetched again");
  if (!data) return;
  // Decoded into a local first, so a file that fails halfway leaves the agent's cache untouched.
  assignmentsCache cache;
  if (!json::Strict(*data, cache, kMaxAssignmentsCacheBytes)) {
    agent.Log.Warn("Dashboard assignment cache is invalid; it will be fetched again");
    return;
  }
  // A saved poll time could lie well in the future; clearing it makes the restored cache due at
  // once.
  cache.next_poll = base::Time();
  agent.dashboardAssignments.cache = std::move(cache);
}

void loadAssignmentsDismissed(Agent& agent) {
  std::optional<std::string> data =
      readFile(agent, kAssignmentsDismissedFile, kMaxAssignmentsDismissedBytes,
               "The list of removed dashboard assignments is unreadable; they are listed again");
  if (!data) return;
  // IDs the cache does not hold are accepted here; saveAssignmentsDismissedLocked prunes them
  // later.
  std::map<std::string, int64_t> dismissed;
  if (!json::Strict(*data, dismissed, kMaxAssignmentsDismissedBytes)) {
    agent.Log.Warn("The list of removed dashboard assignments is invalid; they are listed again");
    return;
  }
  agent.dashboardAssignments.dismissed = std::move(dismissed);
}

base::Result<std::string> fitAssignmentsCacheLocked(Agent& agent) {
  std::vector<assignments::AssignmentRecord>& records = agent.dashboardAssignments.cache.records;
  while (true) {
    // Measured again after every round of dropping. The inner loop only estimates what was freed,
    // and this encoding decides whether the cache fits.
    std::string encoded = json::Marshal(agent.dashboardAssignments.cache);
    if (encoded.size() <= kMaxAssignmentsCacheBytes) return encoded;
    // Dropping a record frees its encoding and a comma, so the records to drop are found without
    // encoding the whole cache again for each of them: a save runs under `mu`.
    const size_t excess = encoded.size() - kMaxAssignmentsCacheBytes;
    size_t freed = 0;
    while (freed < excess) {
      // Searched anew for each drop, because erasing shifts the indices. Records with a pending
      // report are considered only once no other settled record is left.
      std::optional<size_t> drop = oldestSettled(records, false);
      if (!drop) drop = oldestSettled(records, true);
      // Only live records remain. Settled records dropped earlier in this call stay dropped.
      if (!drop) return base::Fail(std::string(kAssignmentsSizeLimit));
      agent.Log.Warn("Dashboard assignment history was trimmed to fit the cache size limit",
                     {{"assignment", records[*drop].assignment.id}});
      // Counted before the erase, while the index still points at the record. With an excess of
      // 12000 and records of about 8200 bytes, one drop is not enough and the second ends the
      // loop.
      freed += json::Marshal(records[*drop]).size() + 1;
      records.erase(records.begin() + static_cast<std::ptrdiff_t>(*drop));
    }
  }
}

base::Status saveAssignmentsCacheLocked(Agent& agent) {
  base::Result<std::string> encoded = fitAssignmentsCacheLocked(agent);
  // Returns before the write, so a cache that cannot be made to fit leaves the previous file in
  // place.
  if (!encoded) return base::Fail(encoded.error());
  return agent.Files->Write(kAssignmentsFile, *encoded);
}

void saveAssignmentsCacheOrWarnLocked(Agent& agent) {
  if (base::Status s = saveAssignmentsCacheLocked(agent); !s) {
    agent.Log.Warn(kAssignmentsSaveFailed, {{"error", s.error()}});
  }
}

base::Status saveAssignmentsDismissedLocked(Agent& agent) {
  AssignmentsMemory& memory = agent.dashboardAssignments;
  // The revision plays no part here: an entry stays as long as some cached record has its ID. The
  // pruning holds in memory even if the write below fails.
  std::erase_if(memory.dismissed, [&](const auto& entry) {
    return std::none_of(
        memory.cache.records.begin(), memory.cache.records.end(),
        [&](const assignments::AssignmentRecord& r) { return r.assignment.id == entry.first; });
  });
  if (memory.dismissed.empty()) return agent.Files->Remove(kAssignmentsDismissedFile);
  return agent.Files->Write(kAssignmentsDismissedFile, json::Marshal(memory.dismissed));
}

// The files have to go along with the memory, or the next start would load the old cache and
// dismissals again.
void resetAssignmentsLocked(Agent& agent) {
  AssignmentsMemory& memory = agent.dashboardAssignments;
  memory.cache = assignmentsCache{};
  memory.dismissed.clear();
  memory.manualNext = base::Time();
  (void)agent.Files->Remove(kAssignmentsFile);
  (void)agent.Files->Remove(kAssignmentsDismissedFile);
}

bool assignmentsBoundLocked(Agent& agent, const config::Config& config) {
  const assignmentsCache& cache = agent.dashboardAssignments.cache;
  // An empty API base marks a cache that belongs to no connection; without the first test it would
  // match a configuration whose API base is empty too. Both tests come before the owner is
  // computed, which needs the API key.
  if (cache.api_base.empty() || cache.api_base != config.api_base) return false;
  base::Result<std::string> owner = privateCAOwnerLocked(agent, config);
  // An owner that cannot be computed means unbound, not an error for the caller.
  return owner && *owner == cache.owner;
}

void assignmentPolicyNoticeLocked(Agent& agent, std::string_view reason) {
  // The whole sentence goes through redaction, including the caller's reason, before it becomes
  // part of the persisted state.
  const std::string message =
      redact::Text("Automatic application of dashboard-assigned workflows was turned off: " +
                   std::string(reason) + "; an administrator must confirm the policy again");
  const Event e = boundedEvent(agent.clock->Now(), "assignment-policy-disabled", "", "", message);
  if (base::Status s =
          agent.changeStateLocked<&State::events>([&](State& live) { live.events.push_back(e); });
      !s) {
    // The function returns nothing, so this record is the caller's only sign that the notice was
    // lost.
    agent.Log.Error("activity persistence failed", {{"error", s.error()}});
  }
}

}  // namespace corvane::agent
