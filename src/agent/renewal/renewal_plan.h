// Renewal planning and decisions: when the work pass must next evaluate renewals (the earliest
// instant any configured certificate has work due, bounded by a host-spread safety net), and the
// decision the evaluation records per certificate in the state's `renewal_checks`.
//
// The due-time functions are pure: they take everything by value or reference and read no clock,
// so they may run on any thread. The functions taking an Agent follow its lock discipline: they
// run on the main loop's thread inside the work pass (which holds `work`) and must be called
// without `mu`, except renewalCheckSoonLocked and logWorkflowConfigurationLocked.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "acmeengine/renewal_info.h"
#include "acmeengine/state.h"
#include "agent/core/components.h"
#include "agent/core/records.h"
#include "base/time.h"
#include "config/config.h"
#include "config/time_zone.h"

namespace corvane::agent {

class Agent;

// When something is due; `found` false means not due at all.
struct Due {
  base::Time at;
  bool found = false;
  friend bool operator==(const Due&, const Due&) = default;
};

// What certificateDue and its parts read of one certificate besides the configuration.
struct DueInputs {
  const config::Certificate& certificate;
  const acmeengine::State& state;
  const Delivery* delivery = nullptr;                  // the state's record, or null when none
  const DeploymentDeferral* deferral = nullptr;        // or null
  const std::optional<acmeengine::RenewalInfo>& info;  // current record when ARIApplies
};

// The latest instant of the next renewal check: inside the next renewal-window occurrence of the
// coming week, else after the configured interval (12 h by default), spread by the host name.
base::Time safetyNetRenewalCheck(std::string_view host_name, base::Time now,
                                 const config::Config& config, const config::TimeZone* zone);

// The earlier of the work due time and the renewal-information check time.
Due certificateDue(const DueInputs& in, base::Time now, const config::Config& config,
                   const config::TimeZone* zone);
// When issuance, renewal, retry, revocation or installation work is due.
Due certificateWorkDue(const DueInputs& in, base::Time now, const config::Config& config,
                       const config::TimeZone* zone);
// When installation work is due.
Due deliveryDue(const DueInputs& in, base::Time now, const config::Config& config);

// SHA-256 (lower-case hex) of the compact JSON of the certificate's deployment targets: the one
// target or an empty deployment record, or the list when there are two or more.
std::string deliveryTargetHash(const config::Config& config,
                               const config::Certificate& certificate);

// The deployment window that governs the certificate's installation, or null: its workflow's
// own, else the configuration's for a certificate with a workflow or installation targets.
const config::DeploymentWindow* deploymentWindowFor(const config::Config& config,
                                                    const config::Certificate& certificate);

// `friendly_name` when it has a non-blank character, else the ID.
std::string displayName(const config::Certificate& certificate);

// Decision codes.
inline constexpr std::string_view kDecisionRevoking = "revoking";
inline constexpr std::string_view kDecisionDisabled = "disabled";
inline constexpr std::string_view kDecisionAttention = "attention";
inline constexpr std::string_view kDecisionRetry = "retry";
inline constexpr std::string_view kDecisionNotDue = "not-due";
inline constexpr std::string_view kDecisionUrgent = "ari-urgent";
inline constexpr std::string_view kDecisionWindow = "window";
inline constexpr std::string_view kDecisionDue = "due";
inline constexpr std::string_view kDecisionInitial = "initial";
inline constexpr std::string_view kDecisionResume = "resume";

struct RenewalDecision {
  std::string decision;
  std::string sentence;
};

// The first matching decision for the certificate at `now`, with its operator sentence.
RenewalDecision renewalDecisionWithARI(const std::optional<acmeengine::RenewalInfo>& info,
                                       base::Time now, const config::Config& config,
                                       const config::Certificate& certificate,
                                       const acmeengine::State& state,
                                       const config::TimeZone* zone);

// The zone renewal windows are read in: the Agent's replacement when set, else the host's.
const config::TimeZone* renewalZone(Agent& agent);

// The next renewal check after `now`: the earliest due time of all certificates, bounded by the
// safety net, never earlier than now + 60 s. Takes `mu` briefly; call without it.
base::Time planRenewalCheck(Agent& agent, base::Time now, const config::Config& config);

// After a job: moves a set `next_renewal_check` earlier when the plan is earlier, and persists.
// Never moves it later; leaves an unset check unset. Takes `mu`.
void replanRenewalCheck(Agent& agent, const config::Config& config);

// Brings a set `next_renewal_check` to now + 60 s when that is earlier; true when moved. The
// caller holds `mu` and persists.
bool renewalCheckSoonLocked(Agent& agent, base::Time now);

// Records the decision for the certificate, logs its sentence and persists, unless the same
// decision with the same times was recorded less than an hour ago. Takes `mu`.
void recordRenewalCheckWithARI(Agent& agent, const std::optional<acmeengine::RenewalInfo>& info,
                               base::Time now, const config::Config& config,
                               const config::Certificate& certificate,
                               const acmeengine::State& state);

// Logs the certificates `next` created or changed against `previous`, and forgets the renewal
// checks of certificates no longer configured. The caller holds `mu` and persists.
void logWorkflowConfigurationLocked(Agent& agent, const config::Config& previous,
                                    const config::Config& next);

}  // namespace corvane::agent
