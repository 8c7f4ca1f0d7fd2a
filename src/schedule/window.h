// Deterministic instants for spreading work: the same identity and span always give the same
// instant, so a restarted service recomputes its schedule, and different identities (certificates,
// hosts, purposes) fall at different points of the span instead of acting together.
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace corvane::schedule {

// Returned by Window when the span is empty or reversed.
inline const base::Error kErrInvalidRenewalWindow = base::Error::Sentinel("invalid renewal window");
// Returned by Renewal when not-after is not after not-before.
inline const base::Error kErrInvalidCertificateLifetime =
    base::Error::Sentinel("invalid certificate lifetime");

// An instant in [start, end) chosen by the SHA-256 of `identity`. Spans longer than the largest
// duration (about 292 years) are treated as that long, so the result stays inside [start, end).
base::Result<base::Time> Window(std::string_view identity, base::Time start, base::Time end);

// The renewal instant of a certificate: Window over [not_before + life/2, not_before + 2*life/3),
// between one half and two thirds of its validity. A lifetime of 1 or 2 ns gives an empty span
// and kErrInvalidRenewalWindow.
base::Result<base::Time> Renewal(std::string_view identity, base::Time not_before,
                                 base::Time not_after);

// The next attempt after a failure: a jittered instant in [now + d/2, now + d) where d is one
// minute doubled per attempt (attempt clamped to 0..10) and capped at 12 hours; a retry-after
// that falls later than that instant wins. The jitter is seeded by `identity` and `now`, so
// repeated failures of the same operation do not land on the same offset.
base::Time Retry(std::string_view identity, int64_t attempt, base::Time now,
                 base::Duration retry_after);

}  // namespace corvane::schedule
