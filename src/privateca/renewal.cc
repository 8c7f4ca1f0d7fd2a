/*
 * Turns a certificate's validity into one renewal instant, either a configured number of days
 * before its end or, without such a number, the instant schedule::Renewal gives for the issuance.
 */
#include "privateca/renewal.h"

#include "schedule/window.h"

namespace corvane::privateca {

base::Result<base::Time> RenewalTime(std::string_view generation, base::Time notBefore,
                                     base::Time notAfter, int64_t renewBeforeDays) {
  if (!notAfter.After(notBefore)) return base::Fail(schedule::kErrInvalidCertificateLifetime);
  if (renewBeforeDays <= 0) return schedule::Renewal(generation, notBefore, notAfter);
  const base::Time at = notAfter.Add(-(base::kHour * 24 * renewBeforeDays));
  // A lead equal to the whole lifetime puts `at` exactly on notBefore, which is not after it, so
  // it gets the one-hour fallback too.
  return at.After(notBefore) ? at : notBefore.Add(base::kHour);
}

}  // namespace corvane::privateca
