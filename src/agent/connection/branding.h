// The branding block the status view and `branding.refresh` show. The Agent's branding
// operations (maybeBranding, refreshBranding, refreshBrandingNow) are declared in agent.h.
#pragma once

#include "agent/core/components.h"
#include "base/json/value.h"

namespace corvane::agent {

// The branding block: the record with `override`; without a present credential `effective` is
// null and `status` "disconnected".
base::json::Value brandingStatus(const BrandingStatus& branding, bool override_branding,
                                 bool credential_present);

}  // namespace corvane::agent
