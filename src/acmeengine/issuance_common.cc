/*
 * Decides from a saved state whether an issuance may go on, and supplies the progress, time and
 * record helpers around that decision. heldBack judges phase and failures, notNow judges times.
 * IssueWithOptions asks heldBack first, then compares the policy, then asks notNow, and goes on
 * when both return empty. Nothing here changes the state it is given.
 */
#include "acmeengine/issuance_common.h"

#include <fmt/format.h>

#include "acmeengine/failure.h"
#include "config/time_zone.h"
#include "schedule/renewal_window.h"

namespace corvane::acmeengine {

void sendProgress(const ProgressFunc& progress, std::string_view type, std::string_view message) {
  if (progress) progress(ProgressEvent{std::string(type), std::string(message)});
}

std::string localMinute(base::Time t) {
  const config::TimeZone* zone = schedule::HostZone();
  // The zone's offset is already in the seconds, so the UTC breakdown yields local wall time:
  // 16:05 UTC at +1 h prints as 17:05.
  const base::Time::Civil c =
      base::Time::Unix(zone != nullptr ? zone->LocalSeconds(t) : t.UnixSeconds()).UTC();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} {}", c.year, c.month, c.day, c.hour, c.minute,
                     zone != nullptr ? zone->Abbreviation(t) : "UTC");
}

IssuedRecord issuedRecord(const State& s) {
  return IssuedRecord{.Generation = s.Generation,
                      .KeyRef = s.KeyRef,
                      .CSR = s.CSR,
                      .OrderURL = s.OrderURL,
                      .CertificateFile = s.CertificateFile,
                      .Facts = s.Facts,
                      .NextRenewal = s.NextRenewal,
                      .PrivateCA = s.PrivateCA};
}

std::optional<base::Error> heldBack(const State& s, const IssueOptions& options) {
  if ((s.Phase == kPhaseRevoked && !options.ReplaceRevoked) || s.Phase == kPhaseRevoking) {
    return ErrTerminal;
  }
  if (!options.Manual) {
    if (s.Phase == kPhaseFailed && s.PolicyRejected) return ErrTerminal;
    // Issued and configured states pass whatever their count, so old failures cannot block a
    // renewal.
    if (s.Attempts >= kAttemptLimit && s.Phase != kPhaseIssued && s.Phase != kPhaseConfigured) {
      return ErrAttemptLimit;
    }
  }
  return std::nullopt;
}

std::optional<Outcome> notNow(const State& s, const IssueOptions& options, base::Time now,
                              std::string_view rate_limiter, std::string_view not_due) {
  auto refuse = [&s](base::Error err) { return Outcome{s, base::Fail(std::move(err))}; };
  if (s.Phase == kPhaseIssued) {
    // Success with the state untouched; the caller must stop here too.
    if (!options.Renew && !options.ForceRenew) return Outcome{s, base::Ok()};
    if (!options.ForceRenew && now.Before(s.NextRenewal)) {
      return refuse(
          base::Error("certificate is not due for renewal; use Renew now to renew early"));
    }
  }
  if (now.Before(s.NextAttempt)) {
    // Tested before Manual, so an operator also waits out a rate limit. It relies on the saved
    // error text ending in this marker.
    if (s.Error.ends_with("(rateLimited)")) {
      return refuse(base::Error(fmt::format("{} rate limit was reached; retry after {}",
                                            rate_limiter, localMinute(s.NextAttempt))));
    }
    if (!options.Manual) return refuse(base::Error(std::string(not_due)));
  }
  return std::nullopt;
}

}  // namespace corvane::acmeengine
