// The records of feature memory the Agent holds by value (each guarded by its `mu`), declared
// here so that agent.h needs no feature's header: the feature that owns a record reads and
// writes it; nothing else does. Plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assignments/records.h"
#include "base/json/bind.h"
#include "base/time.h"
#include "cloud/branding.h"

namespace corvane::agent {

// --- Certificate delivery ----------------------------------------------------------------------

// An installation held back until a deployment window opens; owned by certificate delivery.
struct DeploymentDeferral {
  std::string generation;
  std::string target_hash;
  base::Time deferred_until;
  std::string window_source;  // the window that holds it back, as delivery records it
};

// --- Platform reporting ------------------------------------------------------------------------

// The branding the agent shows, as platform reporting keeps it. Guarded by the Agent's `mu`.
struct BrandingStatus {
  std::optional<struct cloud::Branding> effective;  // the platform's record, when one was accepted
  std::string status;
  base::Time checked_at;
};

// --- Dashboard renewal requests (renewal/renewal_requests.h) -----------------------------------

inline constexpr int64_t kRenewalRequestsSchema = 1;

// The states of a handled request.
inline constexpr std::string_view kRequestAccepted = "accepted";
inline constexpr std::string_view kRequestRefused = "refused";
inline constexpr std::string_view kRequestSucceeded = "succeeded";
inline constexpr std::string_view kRequestFailed = "failed";

// One decided request.
struct renewalRequestRecord {
  std::string ID;  // the platform's UUID, lower case; matched ignoring case
  std::string CertificateID;
  std::string State;
  std::string ReasonCode;         // optional
  std::string Reason;             // optional; failure texts redacted
  std::string JobID;              // optional
  std::string FingerprintSHA256;  // optional
  base::Time ReceivedAt;
  base::Time At;
  bool Reported = false;

  static const base::json::Table<renewalRequestRecord>& JsonTable();
  friend bool operator==(const renewalRequestRecord&, const renewalRequestRecord&) = default;
};

// The whole file.
struct renewalRequestsRecord {
  int64_t Schema = kRenewalRequestsSchema;
  std::vector<renewalRequestRecord> Handled;  // oldest change first

  static const base::json::Table<renewalRequestsRecord>& JsonTable();
  friend bool operator==(const renewalRequestsRecord&, const renewalRequestsRecord&) = default;
};

// The agent's memory of dashboard renewal requests (`renewals` of the Agent, guarded by `mu`;
// nothing of it is persisted but `record`).
struct renewalRequestState {
  std::vector<assignments::RenewalRequest> pending;  // not yet decided; unique by exact ID
  renewalRequestsRecord record;                      // the file's content
  bool loaded = false;                               // the file was read (or failed to be)
  bool reconciled = false;                           // the start-up reconciliation ran
  std::map<std::string, base::Time> retryAt;         // by request ID: next report attempt
  std::map<std::string, int> attempts;               // by request ID: failed report attempts
};

}  // namespace corvane::agent
