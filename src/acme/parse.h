// Reading ACME answers: resource documents, problem documents and the headers that carry
// protocol facts (Replay-Nonce, Location, Link, Retry-After). Used by the client; separate so
// that hostile answers can be tested without a server. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "acme/types.h"
#include "base/error.h"
#include "base/time.h"
#include "platform/http_client.h"

namespace corvane::acme::internal {

// Longest Retry-After honoured; a longer one is cut to this.
inline constexpr base::Duration kMaxRetryAfter{30LL * 24 * 3'600'000'000'000};

// The delay a Retry-After value asks for as of `now`: delta-seconds or an HTTP date; zero when
// absent, unreadable or in the past.
base::Duration ParseRetryAfter(std::string_view text, base::Time now);

// True for a Replay-Nonce value the client may send back: 1 to 256 base64url characters.
bool ValidNonce(std::string_view nonce);

// The URL a Location or Link target names: an absolute https URL as given, a path ("/x")
// resolved against the origin of `base_url`; empty for anything else.
std::string ResolveURL(std::string_view target, std::string_view base_url);

// Targets of every Link header of `headers` with the relation `rel`, resolved against
// `base_url`, in order.
std::vector<std::string> LinkTargets(const platform::HttpHeaders& headers, std::string_view rel,
                                     std::string_view base_url);

// The problem document of a refused answer (status >= 300). `now` reads a Retry-After date.
Problem ProblemFromAnswer(const platform::HttpResponse& answer, std::string_view method,
                          std::string_view url, base::Time now);
// The error a refused answer fails its step with: the problem as payload (as the CA sent it), and
// the text, in which the URL, the type and the detail are shown only as visible text, the type and
// the detail cut.
base::Error AnswerError(Problem problem);

base::Result<Directory> ParseDirectory(std::string_view body);
base::Result<Account> ParseAccount(std::string_view body);
base::Result<Order> ParseOrder(std::string_view body);
base::Result<Authorization> ParseAuthorization(std::string_view body);
base::Result<Challenge> ParseChallenge(std::string_view body);
base::Result<RenewalInfo> ParseRenewalInfo(std::string_view body);

}  // namespace corvane::acme::internal
