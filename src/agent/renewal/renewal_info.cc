/*
 * Decides whether, and through which account, a certificate authority may be asked for ACME
 * renewal information, and turns the engine's results into logs, events, schedules and operator
 * replies. The automatic refresh and the operator check both pass through ariAccount before they
 * call the engine's RefreshRenewalInfo, and both use noteWindowChange to record a moved window.
 * The operator check also takes `work` without waiting and afterwards wakes the agent under `mu`.
 * Status rows read the current record through the engine and do not refresh it.
 */
#include "agent/renewal/renewal_info.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "agent/core/agent.h"
#include "agent/renewal/renewal_plan.h"
#include "base/strings.h"
#include "config/accessors.h"
#include "config/challenge.h"
#include "config/identifiers.h"

namespace corvane::agent {
namespace {

namespace json = base::json;
using acmeengine::RenewalInfo;

// The payload of acme.check-ari.
struct CheckPayload {
  std::string id;
  // The table is built on the first call and shared afterwards. The payload is read strictly
  // against it, so a key other than `id` is refused as invalid.
  static const json::Table<CheckPayload>& JsonTable() {
    static const json::Table<CheckPayload> table{json::Field("id", &CheckPayload::id)};
    return table;
  }
};

// Leaves `ok` and `data` at their defaults, so a refusal carries only a code and a message.
ipc::Response bad(std::string_view code, std::string message) {
  ipc::Response r;
  r.code = code;
  r.message = std::move(message);
  return r;
}

// Either source is enough: if the configured issuer and the issuer in the stored state differ, the
// certificate still counts as private when one of them is the private CA.
bool isPrivateCA(const config::Certificate& certificate, const acmeengine::State& state) {
  return config::IssuerKind(certificate) == acmeengine::kIssuerPrivateCA ||
         state.Issuer == acmeengine::kIssuerPrivateCA;
}

// Unlike ariAccount this does not ask whether renewal information applies, which lets
// renewalInfoUnavailable name a missing HTTPS account as a reason of its own.
bool httpsAccountFor(const config::Config& config, const config::Certificate& certificate) {
  for (const auto& a : config.accounts) {
    if (a.id == certificate.account_id && config::HTTPS(a.directory)) return true;
  }
  return false;
}

// The summary of a successful operator check.
std::string checkSummary(std::string_view name, const RenewalInfo& info,
                         const acmeengine::State& state, base::Time now) {
  // Two of the three summaries end with this sentence; the urgent one leaves it out because the
  // renewal comes first.
  const std::string next = " Next check " + ariTime(info.NextCheckAt) + ".";
  const std::optional<base::Time> at = acmeengine::RenewalAt(info, state);
  // Urgency counts only once the chosen instant is reached, equality included. At 10:00 an urgent
  // record with its instant at 09:00 gives this text, while one at 11:00 falls through to the
  // planned date below.
  if (at && info.Urgent && !(now < *at)) {
    return "The certificate authority asked for early renewal of " + std::string(name) +
           " (window " + acmeengine::DescribeWindow(info) +
           "); it is renewed on the next pass, outside the allowed renewal windows if necessary.";
  }
  if (at) {
    return "The certificate authority suggests renewing " + std::string(name) + " between " +
           acmeengine::DescribeWindow(info) + "; renewal is planned for " + ariTime(*at) + "." +
           next;
  }
  // Without a renewal instant from the record, the state's own NextRenewal is the plan.
  return "The certificate authority of " + std::string(name) +
         " does not offer ACME renewal information; it renews on the lifetime schedule, planned "
         "for " +
         ariTime(state.NextRenewal) + "." + next;
}

}  // namespace

// These keys are the names clients of acme.check-ari read, so renaming one changes the reply. Only
// `ari` is registered as optional.
const json::Table<RenewalInfoCheck>& RenewalInfoCheck::JsonTable() {
  static const json::Table<RenewalInfoCheck> table{
      json::Field("summary", &RenewalInfoCheck::Summary),
      json::Field("certificate_id", &RenewalInfoCheck::CertificateID),
      json::Field("renewal_basis", &RenewalInfoCheck::RenewalBasis),
      json::Field("next_renewal", &RenewalInfoCheck::NextRenewal),
      json::Optional("ari", &RenewalInfoCheck::ARI),
  };
  return table;
}

std::optional<config::Account> ariAccount(const config::Config& config,
                                          const config::Certificate& certificate,
                                          const acmeengine::State& state) {
  if (!acmeengine::ARIApplies(certificate, state)) return std::nullopt;
  for (const auto& a : config.accounts) {
    // An account with the right ID but a plain HTTP directory does not end the search. The match
    // is returned by value, so it does not depend on the lifetime of `config`.
    if (a.id == certificate.account_id && config::HTTPS(a.directory)) return a;
  }
  return std::nullopt;
}

Due ariCheckDue(const std::optional<RenewalInfo>& record, base::Time now,
                const config::Config& config, const config::Certificate& certificate,
                const acmeengine::State& state) {
  if (!certificate.enabled || !ariAccount(config, certificate, state)) return {};
  // The comparison is strict: a next check at 16:00 is returned as 16:00 when it is 10:00, but at
  // 16:00 or later the answer is `now`, so an overdue check is not reported as an instant in the
  // past.
  if (record && now < record->NextCheckAt) return {record->NextCheckAt, true};
  return {now, true};
}

std::string ariTime(base::Time at) {
  const base::Time::Civil c = at.UTC();
  // Seconds are dropped, not rounded.
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d} UTC", c.year, c.month, c.day, c.hour,
                     c.minute);
}

std::string renewalInfoUnavailable(std::string_view name, const config::Config& config,
                                   const config::Certificate& certificate,
                                   const acmeengine::State& state) {
  const std::string n(name);
  // The first reason that fits wins, so a private CA certificate that has not been issued yet is
  // still explained by its issuer and not by the missing certificate.
  if (isPrivateCA(certificate, state)) {
    return n +
           " is issued by a Corvane Private CA, which has no ACME renewal information; it renews "
           "between one half and two thirds of its validity";
  }
  // This is the configuration error's own text; unlike the other answers it does not name the
  // certificate.
  if (config::ChallengeUnsupported(certificate)) return config::kErrChallengeUnsupported.message();
  // Both conditions matter: an issued phase without Facts falls through to the "no issued
  // certificate yet" answer.
  if (state.Phase == acmeengine::kPhaseIssued && state.Facts) {
    if (!httpsAccountFor(config, certificate)) {
      return "the ACME account of " + n + " is not configured with an HTTPS directory";
    }
    // This covers an issued certificate that has an HTTPS account and for which renewal
    // information is still not available.
    return n + " has no ACME renewal information to check";
  }
  return n +
         " has no issued certificate yet; the certificate authority's renewal window is checked "
         "once it is issued";
}

// `out` starts with the caller's state, and every early return leaves it there, so the caller can
// go on with `out.state` whether or not a check took place.
RefreshedRenewalInfo Agent::refreshRenewalInfo(const base::Context& ctx,
                                               const config::Config& config,
                                               const config::Certificate& certificate,
                                               const acmeengine::State& state) {
  RefreshedRenewalInfo out{state, std::nullopt, false};
  if (!certificate.enabled) return out;
  std::optional<config::Account> account = ariAccount(config, certificate, state);
  if (!account) return out;
  out.info = neighbours.issuance->CurrentRenewalInfo(state);
  // Set even when the read found no record, because an empty `info` is then a known answer and the
  // caller need not read again.
  out.info_read = true;
  if (!acmeengine::RenewalInfoCheckDue(out.info, clock->Now())) return out;

  // `false` marks an automatic check; checkRenewalInfoNow passes `true` for the operator's.
  RenewalInfoRefresh r = neighbours.issuance->RefreshRenewalInfo(ctx, false, certificate, *account);
  if (!r.status) {
    // A busy engine is an ordinary delay and is logged at debug level, while other errors are
    // warnings. In both cases the state and the record read above are returned.
    if (r.status.error().Is(acmeengine::ErrEngineBusy)) {
      Log.Debug("Renewal information check deferred: the certificate engine is busy",
                {{"certificate", certificate.id}});
    } else {
      Log.Warn("Renewal information could not be checked; the current schedule stays in force",
               {{"certificate", certificate.id}, {"error", r.status.error()}});
    }
    return out;
  }
  // A result whose state has an empty or different ID is not taken over, which keeps the values
  // from before the request.
  if (r.result.State.ID == certificate.id) {
    out.state = r.result.State;
    out.info = r.result.Info;
  }
  if (r.result.Checked && r.result.Info) {
    // noteWindowChange has to stay the first operand because it records the event. If LastError
    // were tested first, an empty error would skip the call and a moved window would leave no
    // trace.
    if (!noteWindowChange("on this pass", certificate, r.result) &&
        !r.result.Info->LastError.empty()) {
      Log.Info("Renewal information check failed; retrying later",
               {{"certificate", certificate.id},
                {"error", r.result.Info->LastError},
                {"next_check_at", r.result.Info->NextCheckAt}});
    }
  }
  return out;
}

// Returns whether an event was recorded, so that callers can fall back to a message of their own.
// `when` is used only in the urgent text, to say which pass renews.
bool Agent::noteWindowChange(std::string_view when, const config::Certificate& certificate,
                             const acmeengine::RenewalInfoResult& result) {
  if (!result.WindowChanged || !result.Info) return false;
  const RenewalInfo& info = *result.Info;
  const std::string name = displayName(certificate);
  if (info.Urgent) {
    eventForJob("renewal-window-urgent", certificate.id, "",
                "The certificate authority asked for early renewal of " + name +
                    " (ACME renewal information, window " + acmeengine::DescribeWindow(info) +
                    "); it is renewed " + std::string(when) +
                    ", outside the allowed renewal windows if necessary.");
    return true;
  }
  // A window whose instant falls in the leaf's last minute gives no renewal instant; the state's
  // own (lifetime) renewal instant is the plan then.
  const base::Time planned =
      acmeengine::RenewalAt(info, result.State).value_or(result.State.NextRenewal);
  eventForJob("renewal-window", certificate.id, "",
              "The certificate authority suggested renewing " + name + " between " +
                  acmeengine::DescribeWindow(info) + "; renewal is planned for " +
                  ariTime(planned) + ".");
  return true;
}

// Refusals come in a fixed order: payload, certificate, stored state, account, and only then the
// lock and the engine. A certificate that cannot be checked is therefore told why even while other
// work is running. `mu` is taken while `work` is held, so code that needs both must keep that
// order.
ipc::Response Agent::checkRenewalInfoNow(const base::Context& ctx, const ipc::Request& request,
                                         const config::Config& config) {
  CheckPayload payload;
  if (base::Status s = json::Strict(request.payload.view(), payload, ipc::MaxMessage); !s) {
    return bad("invalid", s.error().message());
  }
  const config::Certificate* certificate = nullptr;
  for (const auto& c : config.certificates) {
    if (c.id == payload.id) {
      // The pointer refers into `config` and must not outlive this call.
      certificate = &c;
      break;
    }
  }
  if (certificate == nullptr) return bad("not-found", std::string(kCheckNotFound));
  // This load happens before `work` is taken and may be out of date by the time the engine
  // answers, so the reply further down is built from the state in the engine's result.
  base::Result<acmeengine::State> loaded = neighbours.issuance->LoadFull(certificate->id);
  if (!loaded) return bad("storage", std::string(kCheckUnreadable));
  const std::string name = displayName(*certificate);
  std::optional<config::Account> account = ariAccount(config, *certificate, *loaded);
  if (!account) {
    return bad("unsupported", renewalInfoUnavailable(name, config, *certificate, *loaded));
  }

  // An operator's request does not wait for running work but is refused at once. When the lock is
  // obtained, it is released on every return below.
  std::unique_lock held(work, std::try_to_lock);
  if (!held.owns_lock()) return bad("busy", std::string(kCheckWorkBusy));
  RenewalInfoRefresh r = neighbours.issuance->RefreshRenewalInfo(ctx, true, *certificate, *account);
  if (!r.status) {
    const base::Error& err = r.status.error();
    if (err.Is(acmeengine::ErrEngineBusy)) return bad("busy", std::string(kCheckEngineBusy));
    if (err.Is(acmeengine::ErrRenewalInfoNotApplicable)) {
      // An empty ID means that the engine returned no state, and the one loaded earlier must
      // explain the refusal. Otherwise the newer state does: if it is back in the configured
      // phase, the answer is "no issued certificate yet" although the loaded state was issued.
      const acmeengine::State& now_state = r.result.State.ID.empty() ? *loaded : r.result.State;
      return bad("unsupported", renewalInfoUnavailable(name, config, *certificate, now_state));
    }
    if (err.Is(acmeengine::ErrRenewalInfoCheckedRecently)) {
      return bad("busy", "the renewal window of " + name +
                             " was checked less than a minute ago; try again in a minute");
    }
    Log.Warn("Renewal information could not be checked on request",
             {{"certificate", certificate->id}, {"error", err}});
    return bad("renewal-info", "the renewal window of " + name +
                                   " could not be checked; the current schedule stays in force");
  }
  // The call itself succeeded, but there is no checked record to report.
  if (!r.result.Checked || !r.result.Info) {
    return bad(
        "conflict",
        name + " was renewed or reset while the certificate authority was asked; check again");
  }
  const RenewalInfo& info = *r.result.Info;
  const acmeengine::State& state = r.result.State;
  // A refresh can return a good status while the query failed; the failure is then in the record's
  // LastError. The operator gets an error reply, and the same text is recorded as an event.
  if (!info.LastError.empty()) {
    std::string message = "Checking the renewal window of " + name + " failed (" + info.LastError +
                          "); the current schedule stays in force and the next automatic check "
                          "is at " +
                          ariTime(info.NextCheckAt) + ".";
    eventForJob("renewal-info-checked", certificate->id, "", message);
    {
      // wake() is called with `mu` held, and the block releases it before the reply is returned.
      std::lock_guard lock(mu);
      wake();
    }
    return bad("renewal-info", std::move(message));
  }

  RenewalInfoCheck answer;
  answer.Summary = checkSummary(name, info, state, clock->Now());
  answer.CertificateID = certificate->id;
  answer.RenewalBasis = acmeengine::RenewalBasis(state, r.result.Info);
  answer.NextRenewal = state.NextRenewal;
  answer.ARI = info.Status();
  // Each successful check records one event: the window event if the window moved, otherwise this
  // general one.
  if (!noteWindowChange("on the next pass", *certificate, r.result)) {
    eventForJob("renewal-info-checked", certificate->id, "",
                "Renewal window checked on request: " + answer.Summary);
  }
  {
    std::lock_guard lock(mu);
    wake();
  }
  ipc::Response ok;
  ok.ok = true;
  ok.data = json::ToValue(answer);
  return ok;
}

// Adds its keys to an object that the caller has opened and will close. It writes nothing for a
// certificate that is not issued, the basis alone when there is no record, and both keys
// otherwise.
void Agent::writeRenewalColumns(const config::Certificate& certificate,
                                const acmeengine::State& state, json::Writer& row) {
  if (state.Phase != acmeengine::kPhaseIssued) return;
  std::optional<RenewalInfo> info;
  if (acmeengine::ARIApplies(certificate, state)) {
    // The record is read only where renewal information applies; otherwise `info` stays empty and
    // the basis is worked out without it.
    info = neighbours.issuance->CurrentRenewalInfo(state);
  }
  row.Key("renewal_basis");
  row.String(acmeengine::RenewalBasis(state, info));
  if (!info) return;
  row.Key("ari");
  json::Encode(info->Status(), row);
}

}  // namespace corvane::agent
