// The pure parts of the local scan (scan.cc) and of the AD CS template scan
// (adcs_templates.cc): the time a file monitor is given, the row of a store selection that could
// not be read, and the choice of templates. Safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/core/records.h"
#include "base/time.h"
#include "cloud/monitoring.h"
#include "config/config.h"

namespace corvane::agent {

inline constexpr std::string_view kErrScanAuthenticationText =
    "platform authentication failed; scan stopped";

// 300 s for a monitor whose path is a pattern ("*" or "?"), else 30 s.
base::Duration fileMonitorLimit(const config::FileMonitor& monitor);

// The error row of a store selection whose read failed: location and name joined by "/", the
// error's text, observed at `now`; kind "template" for a template selection, else "store".
Observation storeFailureRow(const config::Store& selection, std::string_view error, base::Time now);

// The names of the templates that are not paused and not blank once trimmed, as the platform
// sent them, in list order.
std::vector<std::string> activeAdcsTemplateNames(const std::vector<cloud::AdcsTemplate>& templates);

}  // namespace corvane::agent
