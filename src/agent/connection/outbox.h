// The report outbox: how a platform report is encoded, checked and queued, and the limits of the
// persistent queue in `outbox` of the state. Producers (certificate jobs, CRL runs, discovery,
// delivery) queue through queueReportWithEvidence of Agent, or stage one report on their delivery
// record with marshalReportOmitting; the work pass sends the queue with flush of Agent
// (connection/outbox.cc).
//
// The free functions here are pure and take no lock; safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/records.h"
#include "base/error.h"
#include "base/json/value.h"
#include "base/time.h"

namespace corvane::agent {

// The six routes a stored report may be sent on, under the API base's "/api/v1/".
inline constexpr std::string_view kRouteCheckins = "checkins";
inline constexpr std::string_view kRouteCheckinsStart = "checkins/start";
inline constexpr std::string_view kRouteRenewals = "renewals";
inline constexpr std::string_view kRouteRenewalsEnrich = "renewals/enrich";
inline constexpr std::string_view kRouteInternalCerts = "internal-certs";
inline constexpr std::string_view kRouteCrlReport = "crl-monitors/report";
bool sendableRoute(std::string_view route);

// The limits of the queue.
inline constexpr size_t kMaxReportBodyBytes = 1'048'576;
inline constexpr size_t kMaxReportElements = 50'000;
inline constexpr int64_t kMaxReportAttempts = 24;
inline constexpr base::Duration kMaxReportAge = std::chrono::hours(24 * 14);
inline constexpr int kFlushCycles = 20;
inline constexpr base::Duration kFlushPause = std::chrono::milliseconds(500);

// A payload that is no JSON object (an array, a string, null, or no JSON at all).
inline const base::Error errReportNotObject =
    base::Error::Sentinel("report payload must be a JSON object");

// What became of one send: accepted; refused for good (400, 413, 422); not supported (404 on the
// CRL route); the key rejected (401, 403); anything else is retried.
enum class ReportOutcome { kAccepted, kRefused, kUnsupported, kRejected, kRetry };
ReportOutcome classifyReportAnswer(const base::Status& sent, std::string_view route);

// A report as encoded for queueing: route and payload set, every other field empty. `bytes` is
// the length of the encoding, also when `status` is an error (cloud::ErrRequestLimitExceeded for
// an encoding over 1 MiB, errReportNotObject, possibly wrapped, for another shape); the payload is
// then set when the encoding was readable at all.
struct EncodedReport {
  Report report;
  size_t bytes = 0;
  base::Status status;
};
// From the compact JSON text of the payload.
EncodedReport marshalReport(std::string_view route, std::string_view payload_json);
// From a payload value.
EncodedReport marshalReport(std::string_view route, const base::json::Value& payload);

// marshalReport of `payload`, dropping the `optional` members in the order given while the
// encoding is over 1 MiB or no acceptable object. `omitted` lists the dropped names in order; the
// status is the last encoding's (still an error when dropping all of them was not enough).
struct OmittingReport {
  EncodedReport encoded;
  std::vector<std::string> omitted;
};
OmittingReport marshalReportOmitting(std::string_view route,
                                     std::map<std::string, base::json::Value> payload,
                                     const std::vector<std::string>& optional);

// Why a stored report cannot be sent unchanged: "unsupported_route", "request_size_limit",
// "invalid_json", "invalid_shape" or "invalid_persistent_shape"; empty when it can. `bytes` is
// the length of the re-encoded payload (the stored one where it cannot be re-encoded).
struct StoredReportProblem {
  size_t bytes = 0;
  std::string reason;
};
StoredReportProblem storedReportProblem(const Report& report);

}  // namespace corvane::agent
