// Platform provisioning as the service's Provisioning seam: the appliance run context of each
// workflow run, the "remote_credentials" status block, and the reset of what the platform
// connection provided (the sealing key). The private CA offer, its probe and rotations, and the
// organization ACME accounts are not built yet: their operations do nothing here, as the
// stand-in's do.
//
// Threading: as the seam (core/seams.h).
#pragma once

#include <memory>

#include "agent/core/seams.h"

namespace corvane::agent {

std::unique_ptr<Provisioning> newProvisioning();

}  // namespace corvane::agent
