// The DNS-01 delegations a dashboard assignment names, for its approval: checked against the
// delegations already configured, each missing credential asked from the platform for exactly
// this assignment revision, proven against the platform's delegation API and only then stored.
// Every failure says whether it is temporary (the assignment keeps waiting) or final (the
// approval fails); a failed call removes the credentials it stored.
//
// Nothing is kept between calls except the stored secrets. No lock is held across a platform
// request; `mu` is taken only briefly (credential presence, the configured delegations, events).
// Safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/core/seams.h"
#include "assignments/records.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"

namespace corvane::agent {

class Agent;

// The platform delegation API of `config`: its api_base without trailing "/", then "/api/v1".
std::string platformDelegationAPIBase(const config::Config& config);

Provisioning::DelegationsForApproval platformDelegationsForApproval(
    Agent& agent, const base::Context& ctx, const config::Config& config,
    const assignments::Assignment& assignment,
    const std::vector<assignments::DNSDelegationRef>& refs);

// Fetches, proves and stores the credential of `d` for `assignment`.
struct DelegationCredentialFetch {
  bool unavailable = false;
  base::Status status{};
};
DelegationCredentialFetch fetchPlatformDelegationCredential(
    Agent& agent, const base::Context& ctx, const config::Config& config,
    const assignments::Assignment& assignment, const config::Delegation& d);

// Whether a failure of the credential request or its verification is worth retrying later.
bool delegationErrorUnavailable(const base::Context& ctx, const base::Error& err);

void forgetUnsavedDelegationSecrets(Agent& agent, const std::vector<platformDelegation>& added);
void platformDelegationEvent(Agent& agent, std::string_view assignment_id,
                             const platformDelegation& item);

}  // namespace corvane::agent
