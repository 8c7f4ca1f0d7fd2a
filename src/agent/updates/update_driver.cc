// The update driver: the periodic check, the runs queued by the local commands, the auto-install
// choice, and the update status they leave in the service state.
#include "agent/updates/update_driver.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "agent/core/agent.h"
#include "agent/core/answers.h"
#include "redact/text.h"

namespace corvane::agent {
namespace {

// Logged as a warning only: a failed cleanup does not stop the run that follows it.
constexpr std::string_view kCleanupRetried = "Obsolete update installer cleanup will be retried";
// Shared by both refusals in queueUpdate, the early look at the wake and the failed attempt to set
// it.
constexpr std::string_view kAlreadyQueued = "an update request is already queued";

// The configured check interval; 24 hours without an updates block.
base::Duration checkInterval(const config::Config& config) {
  const int64_t hours =
      config.updates ? config.updates->check_interval_hours : kDefaultCheckIntervalHours;
  return std::chrono::hours(hours);
}

}  // namespace

base::Result<updater::Result> windowsUpdates::Check(const base::Context& ctx) {
  return manager_.Check(ctx);
}

// The request id is ignored on this channel. A non-zero process id is what counts as a started
// installer, so a failed start reaches the caller through the status alone. State and Reason are
// not set here.
updateAttempt windowsUpdates::Install(const base::Context& ctx, std::string_view) {
  updater::InstallOutcome done = manager_.Install(ctx);
  updateAttempt attempt;
  attempt.outcome.Result = std::move(done.result);
  attempt.outcome.PID = done.pid;
  attempt.outcome.Started = done.pid != 0;
  attempt.status = std::move(done.status);
  return attempt;
}

agentUpdates::agentUpdates(UpdatesParts parts)
    : manager_(std::move(parts.manager)),
      channel_(std::move(parts.channel)),
      autoInstall_(parts.auto_install_build) {
  // With no channel given, the manager is wrapped as one, so it must not be null here. With a
  // channel given, manager_ may stay null, which Cleanup allows for.
  if (!channel_) channel_ = std::make_unique<windowsUpdates>(*manager_);
}

// Checks the constructor's precondition first, so a caller that supplies neither part gets an
// error instead of a null dereference.
base::Result<std::unique_ptr<Updates>> newUpdates(UpdatesParts parts) {
  if (!parts.channel && !parts.manager) {
    return base::Fail("self-update needs an update channel or an update manager");
  }
  return std::unique_ptr<Updates>(std::make_unique<agentUpdates>(std::move(parts)));
}

std::unique_ptr<Updates> newUpdates(std::string_view running_version, safeio::Store& files,
                                    base::Clock& clock) {
  UpdatesParts parts;
  parts.manager = updater::Manager::New(std::string(running_version), &files);
  // The manager keeps the clock's address, so the clock must outlive the returned object.
  parts.manager->Now = &clock;
  return std::make_unique<agentUpdates>(std::move(parts));
}

base::Status agentUpdates::Cleanup() {
  if (!manager_) return base::Ok();
  return manager_->Cleanup();
}

// Decides under `mu` and runs after releasing it. runUpdate takes `work` and then `mu`, so calling
// it with `mu` still held would reverse the lock order and lock `mu` twice.
void agentUpdates::maybeUpdate(Agent& agent, const base::Context& ctx) {
  bool install = false;
  {
    std::lock_guard lock(agent.mu);
    if (agent.persistence.stateUncertain) return;
    const config::Config& config = agent.configLocked();
    if (!config.updates || !config.updates->enabled) return;
    const UpdateStatus& status = agent.stateLocked().update;
    // A set `checking` mark means a run is already queued or under way. A check is due from the
    // very moment of next_check, not only after it.
    if (status.checking || agent.clock->Now() < status.next_check) return;
    // Both the configuration and the build must allow installation; otherwise the due run only
    // checks.
    install = config.updates->auto_install && autoInstall_;
  }
  runUpdate(agent, ctx, install);
}

void agentUpdates::runUpdate(Agent& agent, const base::Context& ctx, bool install) {
  std::lock_guard work(agent.work);
  (void)runUpdateWork(agent, ctx, install, "");
}

// Works in three steps: mark the status as checking under `mu`, call the channel with `mu` free,
// then take `mu` again to record the result. Both early returns come before the channel is called.
updateAttempt agentUpdates::runUpdateWork(Agent& agent, const base::Context& ctx, bool install,
                                          std::string_view request_id) {
  if (base::Status s = Cleanup(); !s) agent.Log.Warn(kCleanupRetried, {{"error", s.error()}});
  {
    std::lock_guard lock(agent.mu);
    if (agent.persistence.stateUncertain) {
      return {.outcome = {}, .status = base::Fail(std::string(kErrNotReadyText))};
    }
    // The mark must be saved before the channel is called; when that fails, nothing is checked or
    // installed.
    base::Status marked = agent.changeStateLocked<&State::update>([](State& live) {
      live.update.checking = true;
      live.update.error.clear();
    });
    if (!marked) {
      agent.Log.Error("Update state could not be persisted; update check skipped",
                      {{"error", marked.error()}});
      return {.outcome = {}, .status = base::Fail("update state could not be persisted")};
    }
  }

  // From here to the next lock only `work` is held, so commands that need just `mu` are still
  // answered during a long download.
  updateAttempt done;
  if (install) {
    done = channel_->Install(ctx, request_id);
  } else if (base::Result<updater::Result> checked = channel_->Check(ctx)) {
    done.outcome.Result = std::move(*checked);
  } else {
    // The result stays at its defaults after a failed check, so latest_version below keeps its
    // earlier value while update_available becomes false.
    done.status = base::Fail(checked.error());
  }
  const updateOutcome& outcome = done.outcome;
  const updater::Result& result = outcome.Result;
  // Here the channel call itself may have succeeded while the installation was turned down, so
  // this is tested apart from done.status.
  const bool not_installed = outcome.State == "refused" || outcome.State == "failed";

  const base::Time now = agent.clock->Now();
  std::string running;
  {
    std::lock_guard lock(agent.mu);
    // Read after the run, so next_check follows the interval in force now and not the one at the
    // start.
    const base::Duration interval = checkInterval(agent.configLocked());
    // A failed write is the persistence rule's own to handle; the status stands either way.
    (void)agent.changeStateLocked<>([&](State& live) {
      UpdateStatus& u = live.update;
      u.checking = false;
      u.current_version = result.current_version.empty() ? agent.Version : result.current_version;
      u.last_checked = now;
      // Set after failures too, so a failed run waits a full interval: with 6 hours, a run ending
      // at 10:00 makes the next one due at 16:00.
      u.next_check = now.Add(interval);
      if (!result.latest_version.empty()) u.latest_version = result.latest_version;
      u.update_available = result.update_available;
      if (!done.status) {
        // The status is persisted and shown to local callers, so credentials in an error text are
        // masked before it is stored.
        u.error = redact::Text(done.status.error().message());
      } else if (not_installed) {
        u.error = redact::Text(outcome.Reason);
      } else {
        u.error.clear();
      }
      // The offer is withdrawn once its installation starts. The install fields stay in the state
      // so that the next start can tell whether the new version took over.
      if (outcome.Started) {
        u.install_started = now;
        u.install_version = result.latest_version;
        u.installer_pid = outcome.PID;
        u.update_available = false;
      }
    });
    // Copied while `mu` is held, because the log line below runs without it.
    running = agent.stateLocked().update.current_version;
  }

  const std::string& version = result.latest_version;
  // One branch runs per call, and failure comes first. A start without a process id means the
  // update helper does the installing, hence the separate message.
  if (!done.status) {
    agent.event("update-failed", "", done.status.error().message());
  } else if (outcome.Started && outcome.PID != 0) {
    agent.event("update-started", version,
                "Verified agent update started; Windows Installer will restart the service");
  } else if (outcome.Started) {
    agent.event("update-started", version,
                "Verified agent update " + version +
                    " is being installed by the update helper; the service restarts");
  } else if (not_installed) {
    agent.event("update-not-installed", version,
                "The update helper did not install " + version + ": " + outcome.Reason);
  } else if (result.update_available) {
    agent.event("update-available", version, "A newer verified agent version is available");
  } else {
    agent.Log.Debug("Agent update check completed; installed version is current",
                    {{"version", running}});
  }
  return done;
}

// Only marks the status and wakes the main loop, which does the run later. `mu` is held
// throughout, so the mark and the wake change together for others who take it.
ipc::Response agentUpdates::queueUpdate(Agent& agent, bool install) {
  std::lock_guard lock(agent.mu);
  if (agent.persistence.stateUncertain) return bad("storage", std::string(kErrNotReadyText));
  // A repeated request gets the current status and changes nothing: asking for an install while a
  // check is queued leaves it a check.
  if (agent.stateLocked().update.checking) return good(agent.stateLocked().update);
  if (agent.signals.UpdatePending()) return bad("busy", std::string(kAlreadyQueued));
  const UpdateStatus before = agent.stateLocked().update;
  base::Status marked = agent.changeStateLocked<&State::update>([](State& live) {
    live.update.checking = true;
    live.update.error.clear();
  });
  if (!marked) return bad("storage", "update request could not be saved");
  // The choice was not accepted, so the earlier status, including its error text, is put back; a
  // mark left behind would block later periodic checks.
  if (!agent.signals.UpdateWake(install)) {
    (void)agent.changeStateLocked<>([&](State& live) { live.update = before; });
    return bad("busy", std::string(kAlreadyQueued));
  }
  return good(agent.stateLocked().update);
}

ipc::Response agentUpdates::enableAutoInstall(Agent& agent) {
  // Tries the lock without waiting, so the command answers "busy" at once instead of hanging
  // behind a download.
  std::unique_lock work(agent.work, std::try_to_lock);
  if (!work.owns_lock()) {
    return bad("busy", "agent is working; automatic update choice was not changed");
  }
  std::lock_guard lock(agent.mu);
  if (agent.persistence.stateUncertain) return bad("storage", std::string(kErrNotReadyText));
  const config::Config& current = agent.configLocked();
  // Nothing is written when the choice is already on, so the revision does not move.
  if (current.updates && current.updates->auto_install) return good(*current.updates);

  config::Config next = current;
  config::UpdateSettings block{.enabled = true,
                               .auto_install = true,
                               .check_interval_hours = kDefaultCheckIntervalHours};
  // An existing block keeps its own values: periodic checks off with 48 hours stays so, and only
  // auto_install changes. The 24-hour default serves a configuration without a block.
  if (current.updates) {
    block.enabled = current.updates->enabled;
    block.check_interval_hours = current.updates->check_interval_hours;
  }
  next.updates = block;
  next.revision = current.revision + 1;
  if (base::Status saved = agent.replaceConfigLocked(std::move(next)); !saved) {
    // An uncertain save made the next configuration current all the same.
    if (saved.error().Is(errConfigPersistenceUncertain)) {
      return bad("storage", saved.error().message());
    }
    return bad("storage", "automatic update choice could not be saved");
  }
  agent.Log.Info("Automatic installation of verified agent updates enabled by MSI option");
  return good(block);
}

}  // namespace corvane::agent
