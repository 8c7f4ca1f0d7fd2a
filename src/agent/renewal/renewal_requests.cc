/*
 * Answers dashboard renewal requests and keeps a bounded record of the answers, so that a repeated
 * request does not renew twice. Incoming requests are queued as pending and the agent is woken;
 * handling one then looks up its ID, refuses it or queues a forced renewal job, and stores the
 * outcome. The record is read from its file on first use and lives in memory afterwards, guarded
 * by the agent's mutex: methods ending in Locked expect the caller to hold it, while
 * handleRenewalRequest takes it itself.
 */
#include "agent/renewal/renewal_requests.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "agent/core/agent.h"
#include "agent/jobs/jobs.h"
#include "base/strings.h"
#include "safeio/store.h"

namespace corvane::agent {

namespace json = base::json;

// The table is a function-local static, built once on first use. Its names are the stored file
// format, so renaming one makes existing records unreadable under the strict decoder.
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
  // Starts from zero so that the check below judges the value read from the data and not a default
  // of the struct.
  record.Schema = 0;
  if (base::Status s = json::Strict(data, record, kMaxRenewalRequestsBytes); !s) {
    return base::Fail(s.error());
  }
  if (record.Schema != kRenewalRequestsSchema) {
    return base::Fail("unsupported renewal request record schema");
  }
  return record;
}

// Merges changed entries into the list and keeps it ordered from oldest to latest change. With a
// and b stored, a changed B replaces b and the result is a, b; a changed A gives b, a. IDs match
// regardless of ASCII case and changed ones are stored in lower case.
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
  // Entries are dropped from the front, so those changed longest ago go first. A full list that
  // gains one new ID loses exactly one entry.
  if (next.size() > kMaxHandledRenewalRequests) {
    next.erase(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(
                                                next.size() - kMaxHandledRenewalRequests));
  }
  return next;
}

}  // namespace corvane::agent

namespace corvane::agent {

// Adds only requests whose ID is not yet pending; IDs answered earlier are sorted out later by
// handleRenewalRequest. Any request in the batch wakes the agent, even if all were pending
// already.
void Agent::noteRenewalRequestsLocked(const std::vector<assignments::RenewalRequest>& requests,
                                      const std::vector<std::string>& skipped) {
  for (const std::string& reason : skipped) {
    Log.Warn("A renewal request from the platform was ignored", {{"reason", reason}});
  }
  for (const assignments::RenewalRequest& request : requests) {
    const bool known =
        std::any_of(renewals.pending.begin(), renewals.pending.end(),
                    [&](const assignments::RenewalRequest& p) { return p.id == request.id; });
    if (!known) renewals.pending.push_back(request);
  }
  if (!requests.empty()) (void)wake();
}

void Agent::loadRenewalRequestsLocked() {
  if (renewals.loaded) return;
  // Set before the read, so a failed read is not tried again on each call. The record then stays
  // empty, and the next successful save replaces the file.
  renewals.loaded = true;
  renewals.record = renewalRequestsRecord{};
  base::Result<std::string> data = Files->Read(kRenewalRequestsFile, kMaxRenewalRequestsBytes);
  if (!data) {
    // A file that does not exist yet is the normal first run and needs no warning.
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

// Returns a copy, so a caller's changes count only once they go through saveRenewalRequestsLocked.
std::optional<renewalRequestRecord> Agent::renewalRequestLocked(std::string_view id) {
  loadRenewalRequestsLocked();
  for (const renewalRequestRecord& entry : renewals.record.Handled) {
    if (base::EqualFoldASCII(entry.ID, id)) return entry;
  }
  return std::nullopt;
}

// Writes the merged list first and replaces the one in memory only after the write succeeded, so a
// failure leaves memory as it was. The cause goes to the debug log; the caller gets a general
// message.
base::Status Agent::saveRenewalRequestsLocked(std::vector<renewalRequestRecord> changed) {
  loadRenewalRequestsLocked();
  renewalRequestsRecord next{
      .Schema = kRenewalRequestsSchema,
      .Handled = withChangedRenewalRequests(renewals.record.Handled, std::move(changed)),
  };
  const std::string data = base::json::Marshal(next);
  if (base::Status s = Files->Write(kRenewalRequestsFile, data); !s) {
    Log.Debug("renewal request record write failed", {{"error", s.error()}});
    return base::Fail("the renewal request record could not be saved");
  }
  renewals.record = std::move(next);
  return base::Ok();
}

}  // namespace corvane::agent

namespace corvane::agent {
namespace {

// A dashboard renewal within this span of a succeeded one is refused.
constexpr base::Duration kRemoteRenewalSpacing = std::chrono::hours(1);

}  // namespace

// The comparison is strict: a success 59 minutes old blocks the next request, one exactly an hour
// old does not. Accepted or refused entries do not count.
bool Agent::recentRemoteRenewalLocked(std::string_view certificate_id, base::Time now) {
  loadRenewalRequestsLocked();
  return std::any_of(renewals.record.Handled.begin(), renewals.record.Handled.end(),
                     [&](const renewalRequestRecord& entry) {
                       return entry.CertificateID == certificate_id &&
                              entry.State == kRequestSucceeded &&
                              now.Sub(entry.At) < kRemoteRenewalSpacing;
                     });
}

// Decides one request in three steps: look up the ID and the spacing under the lock, choose an
// outcome without it, then lock again to store the outcome. Call it without holding the mutex.
void Agent::handleRenewalRequest(std::string_view id, std::string_view certificate_id,
                                 const config::Config& config) {
  const base::Time now = clock->Now();
  bool limited = false;
  {
    std::lock_guard lock(mu);
    if (std::optional<renewalRequestRecord> known = renewalRequestLocked(id)) {
      // A repeat never queues a second job; its stored outcome is reported once more.
      if (known->Reported) {
        known->Reported = false;
        if (base::Status s = saveRenewalRequestsLocked({*known}); !s) {
          Log.Error("Renewal request state could not be saved",
                    {{"request", known->ID}, {"error", s.error()}});
        }
      }
      // The key is the stored ID, whose spelling may differ in case from the one passed in.
      renewals.retryAt.erase(known->ID);
      return;
    }
    limited = recentRemoteRenewalLocked(certificate_id, now);
  }

  const std::string cert(certificate_id);
  renewalRequestRecord entry;
  entry.ID = base::ToLowerASCII(id);
  entry.CertificateID = cert;
  entry.ReceivedAt = now;
  auto refuse = [&](std::string_view code, std::string reason) {
    entry.State = kRequestRefused;
    entry.ReasonCode = code;
    entry.Reason = std::move(reason);
  };
  const auto found =
      std::find_if(config.certificates.begin(), config.certificates.end(),
                   [&](const config::Certificate& c) { return c.id == certificate_id; });
  // The order matters: the first test guards the use of found in the second, and enqueue comes
  // last because it has an effect, so a job is queued only when no other reason to refuse applies.
  if (found == config.certificates.end()) {
    refuse("unknown-certificate", "This agent has no certificate " + cert + ".");
  } else if (!found->enabled) {
    refuse("auto-renew-off", "Auto-renew is off for " + cert +
                                 " on this agent; a local administrator can renew it or turn "
                                 "auto-renew on.");
  } else if (limited) {
    refuse("rate-limited", cert + " was renewed at the dashboard's request less than an hour ago.");
  } else if (base::Result<Job> job = enqueue(kCommandForceRenew, cert); !job) {
    refuse("queue-unavailable", "The renewal could not be queued: " + job.error().message());
  } else {
    entry.State = kRequestAccepted;
    entry.JobID = job->id;
  }
  entry.At = now;
  {
    std::lock_guard lock(mu);
    if (base::Status s = saveRenewalRequestsLocked({entry}); !s) {
      Log.Error("Renewal request state could not be saved",
                {{"request", entry.ID}, {"error", s.error()}});
    }
  }
  // Events are sent after the lock is released. Only an accepted request has a job to name; a
  // refusal passes an empty job ID and carries its code and reason in the text.
  if (entry.State == kRequestAccepted) {
    eventForJob("renewal-request-received", entry.ID, entry.JobID,
                "Dashboard renewal request: renewing " + cert + " now");
    return;
  }
  eventForJob("renewal-request-refused", entry.ID, "",
              "Dashboard renewal request for " + cert + " refused (" + entry.ReasonCode +
                  "): " + entry.Reason);
}

}  // namespace corvane::agent
