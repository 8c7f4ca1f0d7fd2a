/*
 * Computes when the agent should next look at its certificates, and records what a pass found for
 * each of them. planRenewalCheck starts from a safety-net time that depends on no certificate,
 * then moves it earlier to the soonest moment certificateDue reports, which combines renewal,
 * installation, revocation and renewal-information checks. Separately, recordRenewalCheckWithARI
 * turns a certificate's state into a named decision with a sentence, and logs and stores it when
 * it is new or an hour old. The plan and the records live in the agent's state under `mu`; methods
 * ending in Locked expect the caller to hold it.
 */
#include "agent/renewal/renewal_plan.h"

#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include "agent/core/agent.h"
#include "agent/renewal/renewal_info.h"
#include "base/format.h"
#include "base/json/bind.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "config/accessors.h"
#include "config/challenge.h"
#include "config/deployment_window.h"
#include "schedule/renewal_window.h"
#include "schedule/window.h"

namespace corvane::agent {
namespace {

constexpr base::Duration kMinute = std::chrono::minutes(1);
// Serves both as the cap on the safety net's spread and as the age at which an unchanged decision
// is recorded again.
constexpr base::Duration kHour = std::chrono::hours(1);

// Used with `now` to lift a moment already past to the present, and with two conditions to get the
// time when both are met.
base::Time later(base::Time a, base::Time b) { return a > b ? a : b; }

// The renewal instant, or the slot inside the next renewal window when it falls outside them.
Due slotted(const DueInputs& in, base::Time x, const config::Config& config,
            const config::TimeZone* zone) {
  // An urgent renewal ignores the windows. Urgency is judged at the planned instant x, not at the
  // present.
  if (acmeengine::RenewalInfoUrgent(in.state, in.info, x)) return {x, true};
  std::optional<base::Time> slot =
      schedule::RenewalSlot(in.state.Generation, x, config.renewal_windows, zone);
  // Without a slot there is nothing to plan here, and the safety net still brings the next check.
  if (!slot) return {};
  return {*slot, true};
}

}  // namespace

// Null means that no deployment window governs the certificate, and then its installation waits
// for the renewal windows like the renewal itself.
const config::DeploymentWindow* deploymentWindowFor(const config::Config& config,
                                                    const config::Certificate& certificate) {
  return config::EffectiveDeploymentWindow(config, certificate).window;
}

// A name made only of spaces counts as absent, so a sentence does not end up with a blank in place
// of the certificate.
std::string displayName(const config::Certificate& certificate) {
  return base::TrimSpace(certificate.friendly_name).empty() ? certificate.id
                                                            : certificate.friendly_name;
}

// The check that happens even when no certificate asks for one. With renewal windows it falls
// inside the next occurrence, otherwise one interval ahead plus a spread; the host name in the
// identity sets hosts with equal settings apart.
base::Time safetyNetRenewalCheck(std::string_view host_name, base::Time now,
                                 const config::Config& config, const config::TimeZone* zone) {
  if (!config.renewal_windows.empty()) {
    std::optional<schedule::Occurrence> next =
        schedule::NextRenewalWindowAfter(now, config.renewal_windows, zone);
    if (next) {  // weekly windows: the next occurrence is always within the week
      // Built from the occurrence's start and not from `now`, so planning again before the same
      // occurrence uses the same identity.
      const std::string identity =
          std::string(host_name) + "|renewal-check|" + next->start.FormatSeconds();
      base::Result<base::Time> at = schedule::Window(identity, next->start, next->end);
      return at ? *at : next->start;
    }
  }
  // Zero or a negative setting means twelve hours.
  base::Duration interval = config.renewal_check_interval_minutes > 0
                                ? kMinute * config.renewal_check_interval_minutes
                                : base::Duration(std::chrono::hours(12));
  base::Duration spread = base::Duration(interval.Nanoseconds() / 10);
  // A tenth of the interval, at most an hour: 60 minutes give 6, so the check falls 60 to 66
  // minutes ahead; 12 hours would give 72 minutes and are cut to 60.
  spread = std::clamp(spread, base::Duration(std::chrono::seconds(1)), kHour);
  const base::Time start = now.Add(interval);
  const std::string identity = std::string(host_name) + "|renewal-check|" + now.Format();
  base::Result<base::Time> at = schedule::Window(identity, start, start.Add(spread));
  // If no point can be drawn, the start of the range is used, so a check is planned in either
  // case.
  return at ? *at : start;
}

// Tells when an installation needs attention, comparing the delivery record and the deferral with
// the current generation and target hash. A moment already past is returned as `now`.
Due deliveryDue(const DueInputs& in, base::Time now, const config::Config& config) {
  const std::string hash = deliveryTargetHash(config, in.certificate);
  const Delivery* record = in.delivery;
  // A deferral counts only for the present generation and target, and only while no record exists
  // for that pair. Once one exists, the record decides.
  if (in.deferral != nullptr && in.deferral->generation == in.state.Generation &&
      in.deferral->target_hash == hash &&
      (record == nullptr || record->generation != in.state.Generation ||
       record->target_hash != in.deferral->target_hash)) {
    return {later(in.deferral->deferred_until, now), true};
  }
  // No record, or one for an earlier certificate or other targets, means the current certificate
  // is still to be installed.
  if (record == nullptr || record->generation != in.state.Generation ||
      record->target_hash != hash) {
    return {now, true};
  }
  // An unfinished or failed installation waits for its own retry time.
  if (record->phase.empty() || record->phase == "failed") {
    return {later(record->next_attempt, now), true};
  }
  // The installation needs no retry, but its report is still owed, and that is reason enough to
  // run.
  if (record->pending_report) return {now, true};
  return {};
}

// Follows the branches of evaluateRenewals, so that a check is planned for when a pass would act.
// A change to the order or conditions there needs the same change here, or the agent wakes for
// nothing or too late.
Due certificateWorkDue(const DueInputs& in, base::Time now, const config::Config& config,
                       const config::TimeZone* zone) {
  const acmeengine::State& s = in.state;
  // Comes before the `enabled` test, because a disabled certificate's revocation is still carried
  // through.
  if (s.Phase == acmeengine::kPhaseRevoking) return {later(s.NextAttempt, now), true};
  if (!in.certificate.enabled || s.Phase == acmeengine::kPhaseRevoked ||
      acmeengine::HeldForOperator(s)) {
    return {};
  }
  const bool issued = s.Phase == acmeengine::kPhaseIssued;
  // Such a certificate is not renewed, so only the installation of one already issued can be due,
  // and not before NextAttempt.
  if (config::ChallengeUnsupported(in.certificate)) {
    if (!issued) return {};
    Due d = deliveryDue(in, now, config);
    if (!d.found) return {};
    return {later(later(d.at, s.NextAttempt), now), true};
  }
  // Renewal windows hold back renewals, not a first issuance or a resumed one.
  if (!issued) return {later(s.NextAttempt, now), true};

  // Both times must have passed: with a renewal due on day 60 and a retry set for day 61, day 61
  // counts.
  const base::Time base = later(s.NextRenewal, s.NextAttempt);
  Due delivery = deliveryDue(in, now, config);
  // The pass delivers nothing before NextAttempt, so an earlier wake-up would find no work.
  if (delivery.found) delivery.at = later(delivery.at, s.NextAttempt);
  if (deploymentWindowFor(config, in.certificate) == nullptr) {
    // Without a deployment window the earlier of the two is slotted: a renewal 40 days away and an
    // installation retry in 10 minutes give the first allowed slot from 10 minutes on.
    base::Time c = delivery.found && delivery.at < base ? delivery.at : base;
    return slotted(in, later(c, now), config, zone);
  }
  // Under a deployment window only the renewal is moved into a renewal window; the installation
  // keeps its own time and wins when it is earlier or when the renewal has no slot.
  Due candidate = slotted(in, later(base, now), config, zone);
  if (delivery.found && (!candidate.found || delivery.at < candidate.at)) {
    return {later(delivery.at, now), true};
  }
  return candidate;
}

Due certificateDue(const DueInputs& in, base::Time now, const config::Config& config,
                   const config::TimeZone* zone) {
  Due work = certificateWorkDue(in, now, config, zone);
  Due check = ariCheckDue(in.info, now, config, in.certificate, in.state);
  // A renewal-information check may bring the plan forward even when no work is due, as for a
  // certificate whose renewal is weeks away. On a tie the work is returned.
  if (check.found && (!work.found || check.at < work.at)) return check;
  return work;
}

namespace {

// The first matching decision; its sentence only when `with_sentence` (the sentence costs more to
// make than the decision, and most decisions repeat the last one and are not written).
RenewalDecision decide(const std::optional<acmeengine::RenewalInfo>& info, base::Time now,
                       const config::Config& config, const config::Certificate& certificate,
                       const acmeengine::State& state, const config::TimeZone* zone,
                       bool with_sentence) {
  // The sentence arrives as a callable, so its text is not built when only the decision is wanted.
  const auto made = [&](std::string_view decision, const auto& sentence) {
    return RenewalDecision{std::string(decision), with_sentence ? sentence() : std::string()};
  };
  const auto name = [&] { return displayName(certificate); };
  const std::string& phase = state.Phase;
  const bool issued = phase == acmeengine::kPhaseIssued;
  if (phase == acmeengine::kPhaseRevoking) {
    return made(kDecisionRevoking, [&] {
      return "Revocation of " + name() + " is pending confirmation by the certificate authority.";
    });
  }
  if (!certificate.enabled) {
    return made(kDecisionDisabled,
                [&] { return "Automatic renewal of " + name() + " is disabled."; });
  }
  // Tested before the retry time, so a failed certificate waiting for its retry reads as needing
  // attention. This is only the description: evaluateRenewals makes its own choice and may still
  // run the operation.
  if (phase == acmeengine::kPhaseUncertain || phase == acmeengine::kPhaseCreatingOrder ||
      phase == acmeengine::kPhaseFailed || phase == acmeengine::kPhaseRevoked) {
    return made(kDecisionAttention, [&] {
      return "Renewal of " + name() + " requires attention; review the certificate status (phase " +
             phase + ").";
    });
  }
  if (now < state.NextAttempt) {
    return made(kDecisionRetry, [&] {
      return "Renewal of " + name() + " is waiting for the next retry at " +
             ariTime(state.NextAttempt) + ".";
    });
  }
  if (issued && now < state.NextRenewal) {
    return made(kDecisionNotDue, [&] {
      // The suggested window is mentioned only when the information yields a renewal time for this
      // state; otherwise the plain sentence below is used.
      if (info && acmeengine::RenewalAt(info, state)) {
        return "Renewal of " + name() + " is not due until " + ariTime(state.NextRenewal) +
               ", a random time inside the renewal window the certificate authority suggested (" +
               acmeengine::DescribeWindow(*info) + ").";
      }
      return "Renewal of " + name() + " is not due until " + ariTime(state.NextRenewal) + ".";
    });
  }
  // Must precede the window test: an urgent renewal goes ahead outside the windows, and would
  // otherwise be reported as waiting for one.
  if (issued && acmeengine::RenewalInfoUrgent(state, info, now)) {
    return made(kDecisionUrgent, [&] {
      return "Renewal of " + name() +
             " is due now: the certificate authority asked for early renewal (ACME renewal "
             "information); starting the renewal and installation workflow, outside the allowed "
             "renewal windows if necessary.";
    });
  }
  if (issued && !schedule::InRenewalWindow(now, config.renewal_windows, zone)) {
    return made(kDecisionWindow, [&] {
      return "Renewal of " + name() + " is due; waiting for an allowed renewal window.";
    });
  }
  if (issued) {
    return made(kDecisionDue, [&] {
      return "Renewal of " + name() + " is due; starting the renewal and installation workflow.";
    });
  }
  // An empty phase belongs to a certificate for which nothing has been started yet.
  if (phase.empty() || phase == acmeengine::kPhaseConfigured) {
    return made(kDecisionInitial, [&] {
      return "First issuance of " + name() +
             " is due; starting the issuance and installation workflow.";
    });
  }
  // What is left are phases in the middle of an issuance, such as "validating".
  return made(kDecisionResume, [&] {
    return "Resuming the issuance and installation workflow for " + name() + " (phase " + phase +
           ").";
  });
}

}  // namespace

RenewalDecision renewalDecisionWithARI(const std::optional<acmeengine::RenewalInfo>& info,
                                       base::Time now, const config::Config& config,
                                       const config::Certificate& certificate,
                                       const acmeengine::State& state,
                                       const config::TimeZone* zone) {
  return decide(info, now, config, certificate, state, zone, true);
}

// A zone function set in `renewal` takes precedence over the host's zone. Planning and the pass
// both ask here, so they read the windows in the same zone.
const config::TimeZone* Agent::renewalZoneInUse() {
  return renewal.zone ? renewal.zone() : schedule::HostZone();
}

// Takes `mu` itself, so it must be called without it.
base::Time Agent::planRenewalCheck(base::Time now, const config::Config& config) {
  const config::TimeZone* zone = renewalZoneInUse();
  base::Time candidate = safetyNetRenewalCheck(hostName, now, config, zone);
  std::map<std::string, Delivery> deliveries;
  std::map<std::string, DeploymentDeferral> deferrals;
  {
    std::lock_guard lock(mu);
    // Copied so that the loop below can load states without holding `mu`. The pointers in
    // DueInputs refer to these copies, which outlive the loop.
    deliveries = state.deliveries;
    // Pruned before the copy, so that deferrals dropped here do not influence the plan.
    neighbours.delivery->pruneDeploymentDeferralsLocked(*this, config);
    deferrals = deploymentDeferrals;
  }
  for (const auto& certificate : config.certificates) {
    // Inside the loop `state` is this certificate's loaded state and hides the agent's member of
    // the same name.
    base::Result<acmeengine::State> state = neighbours.issuance->LoadFull(certificate.id);
    // An unreadable state does not spoil the plan; the safety net still limits the wait.
    if (!state) continue;
    std::optional<acmeengine::RenewalInfo> info;
    if (acmeengine::ARIApplies(certificate, *state)) {
      info = neighbours.issuance->CurrentRenewalInfo(*state);
    }
    auto it = deliveries.find(certificate.id);
    auto deferral = deferrals.find(certificate.id);
    const DueInputs in{certificate, *state, it == deliveries.end() ? nullptr : &it->second,
                       deferral == deferrals.end() ? nullptr : &deferral->second, info};
    Due due = certificateDue(in, now, config, zone);
    if (due.found && due.at < candidate) candidate = due.at;
  }
  // Work due now comes back as `now`, so without this floor the next check could follow at once,
  // over and over. Something due at 10:00:00 is planned for 10:01:00.
  return later(candidate, now.Add(kMinute));
}

// Only brings the planned check forward. A later plan is dropped, and a zero time, meaning no
// check is planned yet, is left alone.
void Agent::replanRenewalCheck(const config::Config& config) {
  // Computed before the lock below, because planRenewalCheck takes `mu` itself.
  const base::Time plan = planRenewalCheck(clock->Now(), config);
  std::lock_guard lock(mu);
  const base::Time previous = state.next_renewal_check;
  if (previous.IsZero() || !(plan < previous)) return;
  if (!changeStateLocked<&State::next_renewal_check>(
          [&](State& live) { live.next_renewal_check = plan; })) {
    Log.Error("renewal check schedule persistence failed");
  }
}

// Brings the check to a minute from now and tells whether anything changed. At 10:00 a check
// planned for 10:30 moves to 10:01, while one at 10:00:40 stays and gives false. The new time is
// set in memory only, so saving it is up to the caller.
bool Agent::renewalCheckSoonLocked(base::Time now) {
  const base::Time soon = now.Add(kMinute);
  base::Time& next = state.next_renewal_check;
  if (next.IsZero() || !(soon < next)) return false;
  next = soon;
  return true;
}

void Agent::recordRenewalCheckWithARI(const std::optional<acmeengine::RenewalInfo>& info,
                                      base::Time now, const config::Config& config,
                                      const config::Certificate& certificate,
                                      const acmeengine::State& state) {
  const config::TimeZone* zone = renewalZoneInUse();
  // A first look without the sentence, enough to compare with the last record.
  RenewalDecision d = decide(info, now, config, certificate, state, zone, false);
  std::lock_guard lock(mu);
  // A reference, not a copy: after changeStateLocked below it shows which records the state kept.
  const auto& checks = this->state.renewal_checks;
  // With many certificates the state file's budget keeps only the newest records; the others are
  // remembered in memory alone, and count all the same.
  const RenewalCheckRecord* prev = nullptr;
  if (auto it = checks.find(certificate.id); it != checks.end()) {
    prev = &it->second;
  } else if (auto m = renewal.decisions.find(certificate.id); m != renewal.decisions.end()) {
    prev = &m->second;
  }
  // Skipped only if nothing changed and the record is under an hour old: one from 10:00 is
  // repeated at 11:00, not at 10:59. A record dated after `now`, as when the clock was set back,
  // does not suppress a new one.
  if (prev != nullptr && prev->decision == d.decision && prev->next_renewal == state.NextRenewal &&
      prev->next_attempt == state.NextAttempt && !(now < prev->at) && now.Sub(prev->at) < kHour) {
    return;
  }
  d = decide(info, now, config, certificate, state, zone, true);
  const RenewalCheckRecord record{now, d.decision, state.NextRenewal, state.NextAttempt};
  // Copied before the change, since the records dropped by it can be found only by comparison.
  std::map<std::string, RenewalCheckRecord> previous = checks;

  std::vector<base::log::Attr> attrs{
      {"event", "renewal-check"}, {"resource", certificate.id}, {"decision", d.decision}};
  // A zero time means none is set, so it is left out of the log line.
  if (!state.NextRenewal.IsZero()) attrs.emplace_back("next_renewal", state.NextRenewal);
  if (!state.NextAttempt.IsZero()) attrs.emplace_back("next_attempt", state.NextAttempt);
  // Logged before the record is saved, so the decision reaches the log even if saving fails.
  Log.Log(base::log::Level::kInfo, d.sentence, std::move(attrs));

  if (!changeStateLocked<&State::renewal_checks>(
          [&](State& live) { live.renewal_checks[certificate.id] = record; })) {
    Log.Error("renewal check state persistence failed");
    return;
  }
  // The records the state's size budget just left out, this one or older ones, are remembered
  // instead; one the state holds needs no second copy.
  renewal.decisions.erase(certificate.id);
  if (!checks.contains(certificate.id)) renewal.decisions[certificate.id] = record;
  // Fewer records than expected means some were dropped: 100 records and a new certificate should
  // give 101, while an update should leave 100.
  if (checks.size() < previous.size() + (previous.contains(certificate.id) ? 0 : 1)) {
    for (auto& [id, dropped] : previous) {
      // This certificate was dealt with above; its entry in `previous` is the outdated one and
      // must not replace the new record.
      if (id != certificate.id && !checks.contains(id)) {
        renewal.decisions[id] = std::move(dropped);
      }
    }
  }
}

void Agent::logWorkflowConfigurationLocked(const config::Config& previous,
                                           const config::Config& next) {
  // The keys and pointers refer into `previous`, which must stay unchanged while the map is in
  // use.
  std::map<std::string_view, const config::Certificate*> before;
  for (const auto& c : previous.certificates) before.emplace(c.id, &c);
  for (const auto& c : next.certificates) {
    auto it = before.find(c.id);
    if (it == before.end()) {
      // A certificate added again (after a deletion) starts without a remembered decision.
      renewal.decisions.erase(c.id);
      // Certificates are matched by id, so a changed id reads as one removed and another created.
      Log.Info("Certificate workflow created", {{"event", "workflow-created"}, {"resource", c.id}});
    } else if (base::json::Marshal(*it->second) != base::json::Marshal(c)) {
      Log.Info("Certificate workflow settings updated",
               {{"event", "workflow-updated"}, {"resource", c.id}});
    }
  }
  // True for a record whose certificate is no longer configured. Both stores are cleared of these,
  // or a certificate added again later would inherit the old decision.
  const auto removed = [&](const auto& entry) {
    return std::none_of(next.certificates.begin(), next.certificates.end(),
                        [&](const config::Certificate& c) { return c.id == entry.first; });
  };
  std::erase_if(state.renewal_checks, removed);
  std::erase_if(renewal.decisions, removed);
}

}  // namespace corvane::agent
