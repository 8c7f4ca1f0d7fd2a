#include "agent/renewal_requests.h"

#include <algorithm>
#include <utility>

#include "base/strings.h"

namespace corvane::agent {

namespace json = base::json;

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
  record.Schema = 0;
  if (base::Status s = json::Strict(data, record, kMaxRenewalRequestsBytes); !s) {
    return base::Fail(s.error());
  }
  if (record.Schema != kRenewalRequestsSchema) {
    return base::Fail("unsupported renewal request record schema");
  }
  return record;
}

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
  if (next.size() > kMaxHandledRenewalRequests) {
    next.erase(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(
                                                next.size() - kMaxHandledRenewalRequests));
  }
  return next;
}

}  // namespace corvane::agent
