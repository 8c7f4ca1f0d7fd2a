// The periodic turn of dashboard renewal requests (decide what the polls brought, reconcile once
// per run) and the reports of their outcomes to the platform, with their own back-off.
#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "agent/core/agent.h"
#include "agent/renewal/renewal_requests.h"
#include "cloud/assignments_api.h"
#include "cloud/errors.h"
#include "redact/text.h"

namespace corvane::agent {
namespace {

// An outcome not reported this long after it was reached is given up.
constexpr base::Duration kRenewalReportGiveUp = std::chrono::hours(24);
// Bounds one report, so a stalled answer delays the entries after it by a limited time.
constexpr base::Duration kRenewalReportTimeout = std::chrono::seconds(30);
constexpr base::Duration kRenewalReportFirstDelay = std::chrono::minutes(1);
constexpr base::Duration kRenewalReportMaxDelay = std::chrono::minutes(30);

}  // namespace

// Four failed attempts give three doublings, so 8 minutes. Six give five doublings, 32 minutes,
// cut to 30. The clamp keeps the shift at 5 for a count such as 1000, where an unbounded one would
// overflow, and turns a count below 1 into the one-minute delay.
base::Duration renewalReportDelay(int attempts) {
  const int doublings = std::clamp(attempts - 1, 0, 5);
  return std::min(kRenewalReportFirstDelay * (int64_t{1} << doublings), kRenewalReportMaxDelay);
}

void Agent::maybeRenewalRequests(const base::Context& ctx) {
  std::vector<assignments::RenewalRequest> pending;
  bool reconciled = false;
  bool unreported = false;
  {
    std::lock_guard lock(mu);
    loadRenewalRequestsLocked();
    // Taking the whole list leaves an empty one behind, so a request is handled once per poll that
    // brought it.
    std::swap(pending, renewals.pending);
    // Returns the old value while setting the flag, so the first turn of a run reconciles and
    // later ones do not.
    reconciled = std::exchange(renewals.reconciled, true);
    const auto& handled = renewals.record.Handled;
    unreported = std::any_of(handled.begin(), handled.end(),
                             [](const renewalRequestRecord& e) { return !e.Reported; });
  }
  if (pending.empty() && reconciled && !unreported) return;

  const config::Config config = Config();
  // Entries left from the last run are settled before new requests are decided, and the flush
  // below can send both in this turn.
  if (!reconciled) reconcileRenewalRequests();
  for (const assignments::RenewalRequest& request : pending) {
    handleRenewalRequest(request.id, request.certificate_id, config);
  }
  flushRenewalReports(ctx, config);
}

void Agent::flushRenewalReports(const base::Context& ctx, const config::Config& config) {
  if (config.api_base.empty() || credentialSuspended()) return;

  std::vector<renewalRequestRecord> due;
  {
    std::lock_guard lock(mu);
    loadRenewalRequestsLocked();
    const base::Time now = clock->Now();
    std::vector<renewalRequestRecord> given_up;
    for (const renewalRequestRecord& entry : renewals.record.Handled) {
      if (entry.Reported) continue;
      // Counted from the time the state was reached, not from the first attempt; at exactly 24
      // hours a report is still tried. Giving up sets Reported but leaves State and At alone.
      if (now.Sub(entry.At) > kRenewalReportGiveUp) {
        given_up.push_back(entry);
        given_up.back().Reported = true;
        continue;
      }
      const auto retry = renewals.retryAt.find(entry.ID);
      // No retry time means that no failed attempt is outstanding, so the entry is due at once.
      if (retry == renewals.retryAt.end() || retry->second <= now) due.push_back(entry);
    }
    if (!given_up.empty()) {
      if (base::Status s = saveRenewalRequestsLocked(std::move(given_up)); !s) {
        Log.Error("Renewal request state could not be saved", {{"error", s.error()}});
      }
    }
  }
  if (due.empty() || !Secrets) return;

  // Wiped when it goes out of scope, whichever way the flush ends.
  base::Result<base::SecretBuffer> key = Secrets->Get("cloud:" + config.api_base);
  if (!key || key->empty()) return;

  for (const renewalRequestRecord& entry : due) {
    if (ctx.Done()) return;
    // ReportedAt is the time of sending, while entry.At is when the state was reached. These are
    // copies, as mu is not held during the call.
    cloud::RenewalRequestStatus status{
        .State = entry.State,
        .ReasonCode = entry.ReasonCode,
        .Reason = redact::Text(entry.Reason),
        .CertificateID = entry.CertificateID,
        .JobID = entry.JobID,
        .FingerprintSHA256 = entry.FingerprintSHA256,
        .ReportedAt = clock->Now(),
    };
    base::Status sent;
    {
      auto [call, cancel] = base::WithTimeout(ctx, kRenewalReportTimeout);
      sent = cloud::ReportRenewalRequest(Cloud, call, config.api_base, *key, entry.ID,
                                         std::move(status));
      cancel();
    }

    std::lock_guard lock(mu);
    // Some errors are final answers, such as 404 and 409, and end the reporting just as a success
    // does.
    if (sent || cloud::RenewalRequestStatusTerminal(sent.error())) {
      renewals.attempts.erase(entry.ID);
      renewals.retryAt.erase(entry.ID);
      // The job may have ended during the call. If accepted was sent and the entry is now
      // succeeded, marking it reported would lose the outcome, so the state must still match.
      std::optional<renewalRequestRecord> stored = renewalRequestLocked(entry.ID);
      if (stored && stored->State == entry.State && !stored->Reported) {
        stored->Reported = true;
        if (base::Status s = saveRenewalRequestsLocked({*stored}); !s) {
          Log.Error("Renewal request state could not be saved",
                    {{"request", entry.ID}, {"error", s.error()}});
        }
      }
      continue;
    }
    // A missing count starts at 0, so the first failure gives 1 and a wait of one minute.
    const int attempts = ++renewals.attempts[entry.ID];
    const base::Duration delay = renewalReportDelay(attempts);
    renewals.retryAt[entry.ID] = clock->Now().Add(delay);
    Log.Warn("Renewal request status could not be reported; it is retried",
             {{"request", entry.ID},
              {"state", entry.State},
              {"retry_in", delay.String()},
              {"error", sent.error()}});
  }
}

}  // namespace corvane::agent
