// Platform provisioning as the service's Provisioning seam: the private CA offer with its probe,
// the root trust of the offered CAs, the issuer adapter and the accepted CA moves, the appliance
// run context of each workflow run, the
// "private_ca" and "remote_credentials" status blocks, and the reset of what the platform
// connection provided (the offer cache, the sealing key). The organization ACME accounts are not
// built yet: their operations do nothing here, as the stand-in's do.
//
// Threading: as the seam (core/seams.h).
#pragma once

#include <memory>

#include "agent/core/seams.h"

namespace corvane::agent {

std::unique_ptr<Provisioning> newProvisioning();

}  // namespace corvane::agent
