// Self-update as the service's Updates seam. The update driver decides when to check for a
// verified release and when to install it, runs the update manager through a small channel
// (updateChannel), keeps the update status in the persisted service state, answers the three
// local update commands and, on a start, turns a recorded installation into its outcome. The
// platform's update requests are decided here too, under the local policy, with one record per
// request in "update-requests.json" and a report of every state to the platform.
//
// Ownership: the Agent owns the seam (Neighbours); the seam owns its update manager and channel.
// Threading: as the seam (core/seams.h). Update runs and request decisions run on the main
// loop's thread holding the agent's `work`; the command entry points run on command threads and
// take `mu` (enableAutoInstall tries `work` first). The channel is never called with `mu` held.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/core/seams.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "updater/manager.h"

namespace corvane::safeio {
class Store;
}

namespace corvane::agent {

// What one installation attempt of a channel gave: the check's result, the installer's process
// ID and whether an installation was started; a channel that decides against a request it was
// given says so with State "refused" or "failed", a reason code and a text.
struct updateOutcome {
  updater::Result Result;
  int64_t PID = 0;
  bool Started = false;
  std::string State{};
  std::string ReasonCode{};
  std::string Reason{};
};

// An outcome with the channel's error; the outcome is meaningful also on failure (the result of
// the check that ran before the failure).
struct updateAttempt {
  updateOutcome outcome{};
  base::Status status = base::Ok();
};

// The way the driver reaches an updater. Called under the agent's `work`, never with `mu` held.
class updateChannel {
 public:
  virtual ~updateChannel() = default;
  virtual base::Result<updater::Result> Check(const base::Context& ctx) = 0;
  virtual updateAttempt Install(const base::Context& ctx, std::string_view request_id) = 0;
};

// The Windows channel: the update manager's Check and Install (the request ID is not used). It
// never refuses on its own: an installation is started or the manager's error is given.
class windowsUpdates final : public updateChannel {
 public:
  // `manager` is borrowed and must outlive the channel.
  explicit windowsUpdates(updater::Manager& manager) : manager_(manager) {}
  base::Result<updater::Result> Check(const base::Context& ctx) override;
  updateAttempt Install(const base::Context& ctx, std::string_view request_id) override;

 private:
  updater::Manager& manager_;
};

// What the seam is built from; tests replace parts.
struct UpdatesParts {
  // The update manager: its Cleanup removes obsolete installers. May be null (nothing to clean)
  // when `channel` is given.
  std::unique_ptr<updater::Manager> manager;
  // Absent: windowsUpdates over `manager`. One of the two is required.
  std::unique_ptr<updateChannel> channel;
  // Whether this build installs updates by itself. The service behaves as the Windows agent,
  // which does; a build for another platform would decide it here.
  bool auto_install_build = true;
};

// The seam of the service: the update manager of the running version over the data directory,
// on the agent's clock. `files` and `clock` are borrowed and outlive the seam.
std::unique_ptr<Updates> newUpdates(std::string_view running_version, safeio::Store& files,
                                    base::Clock& clock);
// Fails when `parts` has neither a channel nor a manager to build one over.
base::Result<std::unique_ptr<Updates>> newUpdates(UpdatesParts parts);

// The update interval without an updates block in the configuration, in hours.
inline constexpr int64_t kDefaultCheckIntervalHours = 24;

}  // namespace corvane::agent
