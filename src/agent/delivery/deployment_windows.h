// Deployment windows and deferrals: whether a delivery pass may install now, must wait for the
// next opening of the certificate's deployment window, or overrides the window because the
// certificate in use would expire first; and the deferrals that remember a wait across restarts
// (the Agent's `deploymentDeferrals`, copied to "deployment-deferrals.json").
//
// windowDecision is pure. The deferral operations take `mu` themselves, except those named
// "Locked", whose caller holds it; the file is only written while `mu` is held, so memory and
// file change together. loadDeploymentDeferrals runs once at open, before any pass.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "acmeengine/state.h"
#include "agent/core/components.h"
#include "agent/core/records.h"
#include "base/error.h"
#include "base/json/value.h"
#include "base/time.h"
#include "config/config.h"

namespace corvane::agent {

class Agent;

inline constexpr std::string_view kDeploymentDeferralsFile = "deployment-deferrals.json";
inline constexpr size_t kMaxDeploymentDeferralsBytes = 1 << 20;

// The window is set aside for one pass because the certificate in use expires first.
struct windowOverride {
  base::Time WindowOpensAt;
  base::Time CertificateExpiresAt;
  int64_t MarginHours = 0;

  // The outcome report's "deployment_window_override" object.
  base::json::Value report() const;
  // The text of the "deployment-window-override" activity event.
  std::string eventText() const;
};

// What a pass does about the window: wait until `wait_until` (non-zero), or install now, with an
// override when the window was set aside.
struct WindowDecision {
  base::Time wait_until;
  std::string source;  // "workflow", "agent", or empty when no window applies
  std::optional<windowOverride> override_;
};

// `previous` is the certificate's delivery record, or null when it has none. The first
// installation of a certificate (no record, or one without a thumbprint) is never held back.
WindowDecision windowDecision(const Delivery* previous, base::Time now,
                              const config::Config& config, const config::Certificate& certificate,
                              const acmeengine::State& state);

// Records that the certificate's installation waits until `until`; the event
// "deployment-deferred" only when the stored deferral changed. A failed write leaves memory as it
// was and fails with "the deferred deployment could not be recorded: ...".
base::Status deferDelivery(Agent& agent, base::Time until, std::string_view source,
                           const config::Config& config, const config::Certificate& certificate,
                           const acmeengine::State& state);

// Stores `deferral` for `id` and writes the file; unchanged (false) when an equal one is stored.
// Takes `mu`.
base::Result<bool> recordDeploymentDeferral(Agent& agent, const std::string& id,
                                            DeploymentDeferral deferral);
// Drops the deferral of `id`, if any; a failed write is only logged. Takes `mu`.
void clearDeploymentDeferral(Agent& agent, std::string_view id);
// Drops the deferrals of certificates no longer configured. Caller holds `mu`.
void pruneDeploymentDeferralsLocked(Agent& agent, const config::Config& config);
// Writes the map to the file, or removes the file when the map is empty. Caller holds `mu`.
base::Status saveDeploymentDeferralsLocked(Agent& agent);
// Replaces the map with the file's valid deferrals; a missing, unreadable or invalid file leaves
// it empty.
void loadDeploymentDeferrals(Agent& agent);

}  // namespace corvane::agent
