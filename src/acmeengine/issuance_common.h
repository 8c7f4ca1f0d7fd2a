// Small pieces shared by the ACME and the private CA issuance paths. Internal to the engine; pure
// functions (sendProgress calls the caller's function), safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "acmeengine/engine.h"
#include "acmeengine/state.h"
#include "base/time.h"

namespace corvane::acmeengine {

// Calls `progress`, when there is one, with one event.
void sendProgress(const ProgressFunc& progress, std::string_view type, std::string_view message);

// "2025-03-04 17:05 CET": the instant in the host's time zone (UTC when it cannot be told).
std::string localMinute(base::Time t);

// The issued generation of `s` as a superseded record of its own.
IssuedRecord issuedRecord(const State& s);

// The refusal of an issuance that the state's phase or failures hold back before its policy is
// compared: a revoked (unless it may be replaced) or revoking certificate, and, outside a run an
// operator asked for, a policy-rejected failure or the attempt limit.
std::optional<base::Error> heldBack(const State& s, const IssueOptions& options);

// After the policy check, what the state's times decide at `now`: nothing to do for an issued
// certificate no renewal was asked for (the state as it is, with success); a renewal that is not
// due; a retry that is not due, naming `rate_limiter` ("the CA") when the last failure was a rate
// limit and otherwise refused with `not_due` unless an operator asked. Empty: the run goes on.
std::optional<Outcome> notNow(const State& s, const IssueOptions& options, base::Time now,
                              std::string_view rate_limiter, std::string_view not_due);

}  // namespace corvane::acmeengine
