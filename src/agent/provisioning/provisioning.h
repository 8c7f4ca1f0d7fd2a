// Platform provisioning as the service's Provisioning seam: the private CA offer with its probe,
// the root trust of the offered CAs, the issuer adapter and the accepted CA moves, the appliance
// run context of each workflow run, the organization ACME accounts with their sync, the DNS-01
// delegations of approved assignments, the "private_ca", "platform_acme_accounts" and
// "remote_credentials" status blocks, and the reset of what the platform connection provided
// (the offer and account caches, the sealing key).
//
// Threading: as the seam (core/seams.h).
#pragma once

#include <memory>

#include "agent/core/seams.h"

namespace corvane::agent {

std::unique_ptr<Provisioning> newProvisioning();

}  // namespace corvane::agent
