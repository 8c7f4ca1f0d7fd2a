// The seam's implementation, shared by the files of this folder: the update driver
// (update_driver.cc) and the platform's update requests (update_requests.cc).
//
// Threading: the request state is guarded by the agent's `mu`; the manager and channel are set
// at construction and only used afterwards (the channel only under the agent's `work`).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/core/seams.h"
#include "agent/updates/update_requests.h"
#include "agent/updates/updates.h"
#include "config/config.h"

namespace corvane::agent {

class agentUpdates final : public Updates {
 public:
  // Precondition: `parts` holds a channel or a manager (newUpdates checks it).
  explicit agentUpdates(UpdatesParts parts);

  // --- The update driver ------------------------------------------------------------------------
  base::Status Cleanup() override;
  void maybeUpdate(Agent& agent, const base::Context& ctx) override;
  void runUpdate(Agent& agent, const base::Context& ctx, bool install) override;
  ipc::Response queueUpdate(Agent& agent, bool install) override;
  ipc::Response enableAutoInstall(Agent& agent) override;
  bool autoInstallBuild() const override { return autoInstall_; }
  // One check, or installation when `install`, for the periodic check, a queued run or a
  // platform request (`request_id`). The caller holds `work`, not `mu`.
  updateAttempt runUpdateWork(Agent& agent, const base::Context& ctx, bool install,
                              std::string_view request_id);

  // --- Platform update requests -----------------------------------------------------------------
  bool noteUpdateRequestLocked(Agent& agent,
                               const std::optional<cloud::UpdateRequest>& request) override;
  void maybeUpdateRequest(Agent& agent, const base::Context& ctx) override;
  void reconcileUpdateRequests(Agent& agent, const base::Context& ctx,
                               const config::Config& config);
  void handleUpdateRequest(Agent& agent, const base::Context& ctx, std::string_view id,
                           std::string_view target_version, const config::Config& config);
  void updateRequestStep(Agent& agent, const base::Context& ctx, std::string_view state,
                         std::string_view code, std::string_view reason,
                         const config::Config& config, updateRequestRecord& record);
  void reportUpdateRequest(Agent& agent, const base::Context& ctx, std::string_view code,
                           std::string_view reason, const config::Config& config,
                           const updateRequestRecord& record);
  // The record file, with `mu` held.
  void loadUpdateRequestsLocked(Agent& agent);
  std::optional<updateRequestRecord> handledUpdateRequestLocked(Agent& agent, std::string_view id);
  base::Status saveUpdateRequestLocked(Agent& agent, updateRequestRecord record);

  // Guarded by the agent's `mu`.
  updateRequestState requests;

 private:
  std::unique_ptr<updater::Manager> manager_;
  std::unique_ptr<updateChannel> channel_;
  bool autoInstall_ = true;
};

}  // namespace corvane::agent
