// The periodic task schedule: the schedule block, rescheduling after a configuration change, and
// `schedule.run`.
#include "agent/commands/schedule.h"

#include <chrono>
#include <string>
#include <utility>

#include "agent/core/agent.h"
#include "agent/core/answers.h"
#include "agent/jobs/jobs.h"
#include "agent/renewal/renewal_plan.h"
#include "base/json/bind.h"
#include "config/accessors.h"
#include "schedule/window.h"

namespace corvane::agent {
namespace {

namespace json = base::json;

// The spread of the next endpoint check after its interval changed.
constexpr base::Duration kRescheduleSpread = std::chrono::minutes(1);

json::Value count(size_t n) { return json::Value::Int(static_cast<int64_t>(n)); }

// Sets `key` to the time when it is set (not the zero time) and `shown`.
void setTime(json::Object& block, std::string key, base::Time at, bool shown = true) {
  // A time that is unset or not to be shown leaves its key out; the block never carries an empty
  // or zero time.
  if (shown && !at.IsZero()) block.Set(std::move(key), json::Value::String(at.Format()));
}

// Whole minutes; a remainder is dropped, so 90 seconds give 1.
int64_t minutes(base::Duration d) { return d.Seconds() / 60; }

}  // namespace

// The caller holds `mu`, because the due times and counts are read from the live state. Managed,
// renewal and purge settings come through the config accessors, so the block shows the values in
// effect: a managed interval configured as -5 appears as 60 minutes.
json::Value Agent::scheduleStatusLocked(const config::Config& config) {
  json::Object scan;
  scan.Set("interval_hours", json::Value::Int(config.scan_interval_hours));
  scan.Set("monitors", count(config.monitors.size()));
  scan.Set("files", count(config.file_monitors.size()));
  scan.Set("stores", count(config.stores.size()));
  scan.Set("crls", count(config.crl_monitors.size()));
  setTime(scan, "next", state.next_scan);
  setTime(scan, "last", state.last_scan);

  json::Object managed;
  managed.Set("enabled", json::Value::Bool(config.managed_checks));
  managed.Set("interval_minutes", json::Value::Int(minutes(config::ManagedCheckInterval(config))));
  managed.Set("known_endpoints", count(state.managed_endpoints.size()));
  // Turning the checks off hides the next time even if one is still set in the state; the last
  // time stays visible. The purge below does the same.
  setTime(managed, "next", state.next_managed_scan, config.managed_checks);
  setTime(managed, "last", state.last_managed_scan);

  json::Object renewal;
  renewal.Set("interval_minutes", json::Value::Int(minutes(config::RenewalCheckInterval(config))));
  renewal.Set("certificates", count(config.certificates.size()));
  renewal.Set("windows", count(config.renewal_windows.size()));
  setTime(renewal, "next", state.next_renewal_check);
  setTime(renewal, "last", state.last_renewal_check);

  const config::StorePurgeSettings purge_settings = config::StorePurgeSettingsEffective(config);
  json::Object purge;
  purge.Set("enabled", json::Value::Bool(purge_settings.enabled));
  purge.Set("interval_hours", json::Value::Int(purge_settings.interval_hours));
  purge.Set("retain_days", json::Value::Int(purge_settings.retain_days));
  purge.Set("retain_generations", json::Value::Int(purge_settings.retain_generations));
  // Counts the recorded predecessors without applying the retention settings, so some may not be
  // removable yet.
  purge.Set("pending", count(state.store_predecessors.size()));
  purge.Set("supported", json::Value::Bool(true));
  setTime(purge, "next", state.next_store_purge, purge_settings.enabled);
  setTime(purge, "last", state.last_store_purge);

  json::Object block;
  block.Set("local_scan", json::Value::MakeObject(std::move(scan)));
  block.Set("managed_checks", json::Value::MakeObject(std::move(managed)));
  block.Set("renewal_checks", json::Value::MakeObject(std::move(renewal)));
  block.Set("store_purge", json::Value::MakeObject(std::move(purge)));
  block.Set("post_install_recheck", json::Value::Bool(config::PostInstallRecheckEnabled(config)));
  return json::Value::MakeObject(std::move(block));
}

// The caller holds `mu`. The three parts are compared separately and note in `changed` whether a
// time moved, so that one state write and one wake serve them all.
void Agent::rescheduleLocked(const config::Config& previous, const config::Config& next) {
  const base::Time now = clock->Now();
  bool changed = false;

  if (config::ManagedCheckInterval(previous) != config::ManagedCheckInterval(next) ||
      previous.managed_checks != next.managed_checks) {
    // Turned off, the check comes within a minute: the pass then records that nothing is leased.
    const base::Duration interval =
        next.managed_checks ? config::ManagedCheckInterval(next) : base::Duration();
    // With a new interval of 30 minutes at 09:00 the check lands between 09:30 and 09:31; turned
    // off, between 09:00 and 09:01. If no point in the window can be computed, its start is used.
    const base::Time start = now.Add(interval);
    state.next_managed_scan =
        schedule::Window(hostName, start, start.Add(kRescheduleSpread)).value_or(start);
    changed = true;
  }

  // Compares the JSON text, so a different order of the same entries also counts as a change.
  const auto same = [](const auto& a, const auto& b) {
    return json::Marshal(a) == json::Marshal(b);
  };
  if (config::RenewalCheckInterval(previous) != config::RenewalCheckInterval(next) ||
      !same(previous.certificates, next.certificates) ||
      !same(previous.deployments, next.deployments) ||
      !same(previous.renewal_windows, next.renewal_windows)) {
    // The call stands on the left of `||` on purpose: the other way round, a managed change above
    // would short-circuit it and the renewal check would not be brought forward.
    changed = renewalCheckSoonLocked(now) || changed;
  }

  // Compares effective values, so adding a block that spells out the defaults moves nothing.
  // Turning the purge off also makes it due now, though the status block then hides that time.
  if (config::StorePurgeEnabled(previous) != config::StorePurgeEnabled(next) ||
      config::StorePurgeInterval(previous) != config::StorePurgeInterval(next)) {
    state.next_store_purge = now;
    changed = true;
  }

  if (!changed) return;
  // The configuration change stands either way; the new times are written with the next state
  // write that succeeds.
  if (base::Status saved = persistLocked(); !saved) {
    Log.Warn(kRescheduleNotSavedText, {{"error", saved.error().message()}});
  }
  // Also after a failed write, since the times in memory have already moved.
  wake();
}

// A scan becomes a job and is answered with that job. The other tasks only get their due time set
// to now, which the woken pass acts on, and are answered with the schedule block. This method
// locks `mu` itself, so the caller must not hold it.
ipc::Response Agent::runScheduledTask(std::string_view task) {
  if (task == kTaskScan) {
    // The queue makes its own readiness and setup checks, and each of its refusals is reported as
    // `invalid`.
    base::Result<Job> job = enqueue(kCommandScan, "");
    if (!job) return bad("invalid", job.error().message());
    // Also for a scan that was already waiting: each request leaves its own trace.
    eventForJob("job-queued", job->id, job->id, jobDescription(*job) + " queued");
    return good(*job);
  }

  std::lock_guard lock(mu);
  if (base::Status ready = persistenceReadyLocked(); !ready) {
    return bad("storage", ready.error().message());
  }
  // Checked before the task name, so an agent that is not set up gets this answer even for an
  // unknown task.
  if (!credentialStateLocked(cfg.api_base).present) {
    return bad("invalid", errSetupRequired.message());
  }
  const base::Time now = clock->Now();
  // Points to the one due time the task stands for, so that a single write below serves all three
  // tasks.
  base::Time State::*due = nullptr;
  if (task == kTaskPurge) {
    if (!config::StorePurgeEnabled(cfg)) return bad("invalid", std::string(kPurgeDisabledText));
    due = &State::next_store_purge;
  } else if (task == kTaskManaged) {
    if (!cfg.managed_checks) return bad("invalid", std::string(kManagedDisabledText));
    due = &State::next_managed_scan;
  } else if (task == kTaskRenewal) {
    due = &State::next_renewal_check;
  } else {
    return bad("invalid", std::string(kUnknownTaskText));
  }
  // All three times are named because the member to change is known only at run time. If the write
  // fails, they return to their old values.
  if (base::Status saved =
          changeStateLocked<&State::next_managed_scan, &State::next_renewal_check,
                            &State::next_store_purge>([&](State& live) { live.*due = now; });
      !saved) {
    return bad("storage", saved.error().message());
  }
  wake();
  // Built after the change, so the task's `next` is already the current time.
  return good(scheduleStatusLocked(cfg));
}

}  // namespace corvane::agent
