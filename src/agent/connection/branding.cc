// The organization's branding: fetched every 15 minutes by the main loop and on the operator's
// `branding.refresh`, kept with a status word for the status view and the desktop app. Branding
// never fails its caller; a failure becomes the status word and a shorter retry.
//
// Threading: both entry points hold `work` (tried, never waited for) for the whole refresh, so a
// periodic and a manual refresh never overlap. `mu` is held only to read the gates and to store
// the result, never across the fetch.
#include "agent/connection/branding.h"

#include <chrono>
#include <mutex>
#include <string>

#include "agent/connection/credential_custody.h"
#include "agent/core/agent.h"
#include "agent/core/answers.h"
#include "base/json/bind.h"
#include "cloud/branding.h"
#include "cloud/errors.h"

namespace corvane::agent {
namespace {

// Limits the fetch, which runs while the entry points hold `work`.
constexpr base::Duration kFetchLimit = std::chrono::seconds(10);
constexpr base::Duration kRefreshInterval = std::chrono::minutes(15);
// Replaces the 15 minutes after a failed fetch, and also while the credential is suspended.
constexpr base::Duration kFailureInterval = std::chrono::minutes(5);
// Kept apart from the `next` time: even when `next` is cleared to make branding due, a periodic
// refresh waits for this gate.
constexpr base::Duration kRetryGate = std::chrono::seconds(60);
constexpr base::Duration kManualGate = std::chrono::seconds(5);

constexpr std::string_view kRoute = "agents/branding";
constexpr std::string_view kBusyText =
    "The agent is busy. Try refreshing the platform theme again shortly.";

// The payload of branding.refresh: nothing may be in it.
struct EmptyPayload {
  static const base::json::Table<EmptyPayload>& JsonTable() {
    static const base::json::Table<EmptyPayload> table{};
    return table;
  }
};

// The status word of a failed fetch.
std::string failureStatus(const cloud::HTTPError* answer) {
  // Null means the error carried no HTTP answer; it gets the same word as a code without its own
  // case, such as 500.
  if (answer == nullptr) return "unavailable";
  switch (answer->Status) {
    case 401:
      return "unauthorized";
    case 403:
      return "not-eligible";
    case 404:
      return "not-supported";
    case 428:
      return "approval-required";
    case 429:
      return "rate-limited";
    default:
      return "unavailable";
  }
}

// Whole seconds, rounded up.
int64_t ceilSeconds(base::Duration d) {
  const int64_t ns = d.Nanoseconds();
  // 2.5 s gives 2 + 1 = 3, exactly 3 s stays 3, and zero stays 0, which leaves retry_after_seconds
  // out of the answer.
  return ns / 1'000'000'000 + (ns % 1'000'000'000 > 0 ? 1 : 0);
}

}  // namespace

base::json::Value brandingStatus(const BrandingStatus& branding, bool override_branding,
                                 bool credential_present) {
  base::json::Object out;
  // Without a credential a theme still in the record is hidden from the view; the record itself is
  // not changed.
  if (credential_present && branding.effective) {
    out.Set("effective", base::json::ToValue(*branding.effective));
  } else {
    out.Set("effective", base::json::Value::Null());
  }
  out.Set("status",
          base::json::Value::String(credential_present ? branding.status : "disconnected"));
  out.Set("checked_at", base::json::Value::String(branding.checked_at.Format()));
  out.Set("override", base::json::Value::Bool(override_branding));
  return base::json::Value::MakeObject(std::move(out));
}

// When `work` is taken this turn is skipped without touching a timer, so a later call simply tries
// again.
void Agent::maybeBranding(const base::Context& ctx) {
  std::unique_lock held(work, std::try_to_lock);
  if (!held.owns_lock()) return;
  (void)refreshBranding(ctx, false, Config());
}

// The result is a wait only for a manual call before its gate. Otherwise it is zero, after a
// failed fetch too, and the outcome is read from `branding`.
base::Duration Agent::refreshBranding(const base::Context& ctx, bool manual,
                                      const config::Config& config) {
  const base::Time now = clock->Now();
  {
    std::lock_guard lock(mu);
    if (manual) {
      // A manual refresh looks at its own gate alone: 2 s after a fetch with the usual 5 s gate it
      // returns 3 s. A periodic one needs both `retry` and `next` to have passed.
      if (now.Before(brandingTimers.manualNext)) return brandingTimers.manualNext.Sub(now);
    } else if (now.Before(brandingTimers.retry) || now.Before(brandingTimers.next)) {
      return base::Duration();
    }
  }
  // Takes `mu` itself, so it must be called with `mu` free. The word is set after the reset so
  // that it stands.
  const auto disconnected = [&] {
    std::lock_guard lock(mu);
    resetBrandingLocked();
    branding.status = "disconnected";
  };
  if (!credentialPresent(config.api_base)) {
    disconnected();
    return base::Duration();
  }
  // A suspended key is not sent. Only `next` moves here, so the manual gate stays as it was.
  if (credentialSuspended()) {
    std::lock_guard lock(mu);
    branding.effective.reset();
    branding.status = "unauthorized";
    brandingTimers.next = now.Add(kFailureInterval);
    return base::Duration();
  }
  base::Result<base::SecretBuffer> key = Secrets->Get(cloudCredentialRef(config.api_base));
  // Even after the presence check the key may be missing, unreadable or empty; that counts as
  // disconnected too.
  if (!key || key->empty() || config.api_base.empty()) {
    disconnected();
    return base::Duration();
  }
  // `struct` names the type, because cloud::Branding is also the function called below.
  base::Result<struct cloud::Branding> fetched = [&] {
    auto [limited, cancel] = base::WithTimeout(ctx, kFetchLimit);
    base::Result<struct cloud::Branding> answer =
        cloud::Branding(Cloud, limited, config.api_base, *key);
    cancel();
    return answer;
  }();
  // The key has no use after the fetch, so it is wiped before the wait for `mu`.
  key->Clear();

  {
    std::lock_guard lock(mu);
    // The clock is read again so that the gates count from the end of the fetch; a slow one could
    // otherwise use up the whole manual gate.
    const base::Time now2 = clock->Now();
    brandingTimers.next = now2.Add(kRefreshInterval);
    brandingTimers.retry = now2.Add(kRetryGate);
    brandingTimers.manualNext = now2.Add(kManualGate);
    branding.checked_at = now2;
    if (fetched) {
      branding.effective = std::move(*fetched);
      branding.status = "current";
    } else {
      // A failure drops the earlier theme instead of showing it as if it were still current.
      branding.effective.reset();
      brandingTimers.next = now2.Add(kFailureInterval);
      const cloud::HTTPError* answer = fetched.error().As<cloud::HTTPError>();
      branding.status = failureStatus(answer);
      if (answer != nullptr) {
        // Retry-After can only lengthen a gate: 120 s moves both, while 30 s moves the manual one
        // and leaves `retry` at 60 s.
        if (answer->RetryAfter > kRetryGate) brandingTimers.retry = now2.Add(answer->RetryAfter);
        if (answer->RetryAfter > kManualGate) {
          brandingTimers.manualNext = now2.Add(answer->RetryAfter);
        }
      }
    }
  }
  return base::Duration();
}

ipc::Response Agent::refreshBrandingNow(const base::Context& ctx, const ipc::Request& request) {
  const std::string_view raw = request.payload.view();
  // No payload and a bare null pass without decoding. The check comes before the lock, so a bad
  // payload is "invalid" even while the agent is busy.
  if (!raw.empty() && raw != "null") {
    EmptyPayload empty;
    if (base::Status decoded = payload(raw, empty); !decoded) {
      return bad("invalid", decoded.error().message());
    }
  }
  std::unique_lock held(work, std::try_to_lock);
  if (!held.owns_lock()) return bad("busy", std::string(kBusyText));
  // One copy serves the refresh and the answer, so both speak of the same api_base and override.
  const config::Config config = Config();
  const base::Duration wait = refreshBranding(ctx, true, config);

  base::json::Object data;
  {
    // refreshBranding takes and releases `mu` itself, so it is locked anew here. The answer is
    // good even when the fetch failed; the status word tells.
    std::lock_guard lock(mu);
    const bool present = credentialStateLocked(config.api_base).present;
    data.Set("branding", brandingStatus(branding, config.tenant_branding_override, present));
  }
  if (const int64_t seconds = ceilSeconds(wait); seconds > 0) {
    data.Set("retry_after_seconds", base::json::Value::Int(seconds));
  }
  return good(base::json::Value::MakeObject(std::move(data)));
}

}  // namespace corvane::agent
