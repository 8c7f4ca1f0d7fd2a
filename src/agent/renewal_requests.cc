/*
 * Keeps the record of renewal requests the agent has handled, stored as one JSON file, and the
 * in-memory list of requests still pending. Incoming requests join the pending list and wake the
 * agent; a lookup by id searches the record, which is read from its file on first use and then
 * served from memory. A save merges changed entries into that record, writes the whole file and
 * only then replaces the copy in memory. The Agent methods share `renewals` and take no lock
 * themselves.
 */
#include "agent/renewal_requests.h"

#include <algorithm>
#include <utility>

#include "agent/agent.h"
#include "base/strings.h"
#include "safeio/store.h"

namespace corvane::agent {

namespace json = base::json;

// The table is built on the first call and lives until the program ends, so the returned reference
// can be kept.
const json::Table<renewalRequestRecord>& renewalRequestRecord::JsonTable() {
  static const json::Table<renewalRequestRecord> table{
      json::Field("id", &renewalRequestRecord::ID),
      json::Field("certificate_id", &renewalRequestRecord::CertificateID),
      json::Field("state", &renewalRequestRecord::State),
      json::Optional("reason_code", &renewalRequestRecord::ReasonCode),
      json::Optional("reason", &renewalRequestRecord::Reason),
      json::Optional("job_id", &renewalRequestRecord::JobID),
      json::Optional("fingerprint_sha256", &renewalRequestRecord::FingerprintSHA256),
      json::Field("received_at", &renewalRequestRecord::ReceivedAt),
      json::Field("at", &renewalRequestRecord::At),
      json::Field("reported", &renewalRequestRecord::Reported),
  };
  return table;
}

const json::Table<renewalRequestsRecord>& renewalRequestsRecord::JsonTable() {
  static const json::Table<renewalRequestsRecord> table{
      json::Field("schema", &renewalRequestsRecord::Schema),
      json::Field("handled", &renewalRequestsRecord::Handled),
  };
  return table;
}

base::Result<renewalRequestsRecord> DecodeRenewalRequests(std::string_view data) {
  renewalRequestsRecord record;
  // Cleared first, so that the schema check below judges what the data said and not a default of
  // the struct.
  record.Schema = 0;
  if (base::Status s = json::Strict(data, record, kMaxRenewalRequestsBytes); !s) {
    return base::Fail(s.error());
  }
  if (record.Schema != kRenewalRequestsSchema) {
    return base::Fail("unsupported renewal request record schema");
  }
  return record;
}

// Returns `handled` without the entries that `changed` replaces, followed by `changed`. Entries
// thus run from the longest unchanged to the newest: [a, b, c] with a changed B becomes [a, c, b].
std::vector<renewalRequestRecord> withChangedRenewalRequests(
    const std::vector<renewalRequestRecord>& handled, std::vector<renewalRequestRecord> changed) {
  for (renewalRequestRecord& entry : changed) entry.ID = base::ToLowerASCII(entry.ID);
  std::vector<renewalRequestRecord> next;
  next.reserve(handled.size() + changed.size());
  for (const renewalRequestRecord& entry : handled) {
    const bool replaced = std::any_of(changed.begin(), changed.end(), [&](const auto& c) {
      return base::EqualFoldASCII(c.ID, entry.ID);
    });
    if (!replaced) next.push_back(entry);
  }
  for (renewalRequestRecord& entry : changed) next.push_back(std::move(entry));
  // The oldest entries are at the front, so they go first: two over the limit drops the first two.
  if (next.size() > kMaxHandledRenewalRequests) {
    next.erase(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(
                                                next.size() - kMaxHandledRenewalRequests));
  }
  return next;
}

}  // namespace corvane::agent

namespace corvane::agent {

void Agent::noteRenewalRequestsLocked(const std::vector<assignments::RenewalRequest>& requests,
                                      const std::vector<std::string>& skipped) {
  for (const std::string& reason : skipped) {
    Log.Warn("A renewal request from the platform was ignored", {{"reason", reason}});
  }
  // A request is compared with those added earlier in this loop too, so an id repeated in one
  // batch is queued once.
  for (const assignments::RenewalRequest& request : requests) {
    const bool known =
        std::any_of(renewals.pending.begin(), renewals.pending.end(),
                    [&](const assignments::RenewalRequest& p) { return p.id == request.id; });
    if (!known) renewals.pending.push_back(request);
  }
  // Wakes the agent even when the requests were all pending already; skipped ones alone do not.
  if (!requests.empty()) (void)wake();
}

void Agent::loadRenewalRequestsLocked() {
  if (renewals.loaded) return;
  // Set before the read, so a failed load is not tried again. The record then stays empty, and the
  // next save writes a file with just its own changes.
  renewals.loaded = true;
  renewals.record = renewalRequestsRecord{};
  base::Result<std::string> data = Files->Read(kRenewalRequestsFile, kMaxRenewalRequestsBytes);
  if (!data) {
    // No file is the normal state before the first save, so it is not logged.
    if (data.error().Is(safeio::kErrNotExist)) return;
    Log.Warn(
        "Renewal request record is unreadable; requests the platform repeats are answered "
        "again",
        {{"error", data.error()}});
    return;
  }
  base::Result<renewalRequestsRecord> decoded = DecodeRenewalRequests(*data);
  if (!decoded) {
    Log.Warn("Renewal request record is invalid; requests the platform repeats are answered again",
             {{"error", decoded.error()}});
    return;
  }
  renewals.record = std::move(*decoded);
}

// Returns a copy, which stays valid when a later save replaces the record.
std::optional<renewalRequestRecord> Agent::renewalRequestLocked(std::string_view id) {
  loadRenewalRequestsLocked();
  for (const renewalRequestRecord& entry : renewals.record.Handled) {
    if (base::EqualFoldASCII(entry.ID, id)) return entry;
  }
  return std::nullopt;
}

base::Status Agent::saveRenewalRequestsLocked(std::vector<renewalRequestRecord> changed) {
  loadRenewalRequestsLocked();
  renewalRequestsRecord next{
      .Schema = kRenewalRequestsSchema,
      .Handled = withChangedRenewalRequests(renewals.record.Handled, std::move(changed)),
  };
  const std::string data = base::json::Marshal(next);
  // The file comes first: if the write fails, memory still holds the previous record and the
  // caller can pass the same changes again.
  if (base::Status s = Files->Write(kRenewalRequestsFile, data); !s) {
    Log.Debug("renewal request record write failed", {{"error", s.error()}});
    return base::Fail("the renewal request record could not be saved");
  }
  renewals.record = std::move(next);
  return base::Ok();
}

}  // namespace corvane::agent
