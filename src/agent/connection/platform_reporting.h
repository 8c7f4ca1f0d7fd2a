// The service's Reporting seam: the platform connection of this folder (outbox, credential state,
// reporting runs, ignored-certificate policy) behind the interface the core calls.
#pragma once

#include <memory>

#include "agent/core/seams.h"

namespace corvane::agent {

// The Reporting of the service. The service installs it in Open's neighbours; tests that want the
// inert seam pass a stub of their own.
std::unique_ptr<Reporting> newPlatformReporting();

}  // namespace corvane::agent
