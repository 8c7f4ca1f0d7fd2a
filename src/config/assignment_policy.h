// The consent to apply dashboard-assigned workflows without a local approval.
#pragma once

#include <optional>
#include <string_view>

namespace corvane::config {

struct DashboardAssignmentPolicy;

// True when the policy exists, auto_apply is on, and it was given for this organization (id
// compared ignoring letter case) at this platform origin (API base compared byte for byte);
// empty ids and bases never match.
bool AutoApplies(const std::optional<DashboardAssignmentPolicy>& policy,
                 std::string_view organization_id, std::string_view api_base);

}  // namespace corvane::config
