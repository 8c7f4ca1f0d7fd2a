// The errors of platform requests that callers tell apart: the answer status of a refused request
// (HTTPError), the request size limit, and the predicates that classify refusals by endpoint.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace corvane::cloud {

// A request body longer than 1048576 bytes. Compared by identity.
extern const base::Error ErrRequestLimitExceeded;

// An answer whose status is not 2xx. Travels as the payload of a base::Error whose text is
// Error(); find it with err.As<HTTPError>().
struct HTTPError {
  int Status = 0;
  // The answer's Retry-After, read by RetryAfter(); 0 when absent or unusable.
  base::Duration RetryAfter{};
  // The platform's explanation (errorDetail), at most 512 characters. Not part of the text:
  // callers that show it read the field.
  std::string Detail{};

  // "Corvane HTTP %d".
  std::string Error() const;
  // 408, 429 and every status from 500 up: worth another attempt.
  bool Temporary() const;
};

// The error value that carries `e`.
base::Error MakeHTTPError(HTTPError e);

// The status of a refusal that waits for an administrator's approval in the dashboard.
inline constexpr int kApprovalRequiredStatus = 428;

// The platform does not offer organization ACME accounts (404) or does not allow them to this
// agent (403).
struct ACMEAccountsUnavailable {
  int Status = 0;
  std::string Error() const;
};
base::Error MakeACMEAccountsUnavailable(ACMEAccountsUnavailable e);

// Predicates over an error and every error it wraps.
//
// An HTTPError 404, 405 or 501: the platform does not offer the feature.
bool RecheckUnsupported(const base::Error& err);
bool HeartbeatUnsupported(const base::Error& err);
bool AssignmentsUnsupported(const base::Error& err);
// An HTTPError 404, 409 or 422: an assignment report refused for good.
bool ReportRejected(const base::Error& err);
// An HTTPError 404 or 409.
bool RenewalRequestStatusTerminal(const base::Error& err);
bool UpdateRequestStatusTerminal(const base::Error& err);
// An ACMEAccountsUnavailable.
bool ACMEAccountsUnsupported(const base::Error& err);

// How long a Retry-After value asks to wait, as of `now`: a positive number of seconds (at most
// one day, however many digits it has), or an HTTP date after `now` (at most 24 h ahead); 0 for
// anything else.
base::Duration RetryAfter(std::string_view text, base::Time now);

// The platform's explanation in an error answer: the JSON string member "detail" of an object
// body, with control characters turned into spaces, trimmed, and cut to 512 characters. Empty
// when the body holds no such member.
std::string errorDetail(std::string_view body);

}  // namespace corvane::cloud
