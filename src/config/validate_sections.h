// The sections of Validate(Config&) that live in files of their own, in the order it runs them
// after the document-wide settings, accounts, delegations, plans, workflows and agent-wide
// settings. Each stops at its first broken rule and normalises in place as Validate does.
#pragma once

#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace corvane::config {

// Certificates, with their references to accounts, delegations, plans and workflows.
base::Status validateCertificates(Config& config);

// TLS endpoint monitors.
base::Status validateMonitors(const Config& config);

// Certificate file monitors.
base::Status validateFileMonitors(Config& config);

// Store selections for discovery.
base::Status validateStores(const Config& config);

}  // namespace corvane::config
