// Renewal planning and decisions: when the work pass must next evaluate renewals (the earliest
// instant any configured certificate has work due, bounded by a host-spread safety net), and the
// decision the evaluation records per certificate in the state's `renewal_checks`.
//
// The functions here are pure: they take everything by value or reference and read no clock, so
// they may run on any thread. The operations of the Agent that plan and record renewal checks
// (renewal_plan.cc) are declared with the Agent.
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

}  // namespace corvane::agent
