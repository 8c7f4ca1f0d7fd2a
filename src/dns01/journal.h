// The journal of DNS-01 challenge values this service published, "dns-pending.json": a compact
// JSON array of {"delegation": {...}, "value": "..."} objects in the "acme" state bucket. An
// entry is written before a value is published and removed once the value is gone from the
// platform, so the journal always covers every value the service may have left behind.
//
// The functions read and replace the whole file; the provider serialises them under its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/bind.h"
#include "config/config.h"
#include "safeio/store.h"

namespace corvane::dns01 {

inline constexpr std::string_view kJournalName = "dns-pending.json";
inline constexpr int64_t kMaxJournalBytes = 1'048'576;
// The provider adds no entry to a journal that holds this many; clean-ups always proceed.
inline constexpr size_t kMaxPendingEntries = 1000;

// One published value and a full copy of the delegation it went to, so that it can be removed
// even after the delegation left the configuration.
struct Pending {
  config::Delegation delegation;
  std::string value;

  static const base::json::Table<Pending>& JsonTable();
};

// The journal's entries in order; a missing file is an empty journal. Errors of the store and of
// the strict decoder are returned unchanged.
base::Result<std::vector<Pending>> loadJournal(safeio::Store& files);

// Replaces the journal atomically; an empty journal is written as "[]".
base::Status saveJournal(safeio::Store& files, const std::vector<Pending>& entries);

// The text that names one delegation on the platform whatever its spelling: the API base with
// lower-case scheme and host, no trailing "." on the host, no port 443, IPv6 in brackets and no
// trailing "/" on the path, then ":" and the lower-case ID. "invalid DNS delegation identity"
// unless the ID is a UUID and the API base an HTTPS URL.
base::Result<std::string> delegationIdentity(const config::Delegation& delegation);

}  // namespace corvane::dns01
