/*
 * Decides whether a dashboard assignment applies without local approval; the separate empty checks
 * matter because a blank input would otherwise equal a blank policy field.
 */
#include "config/assignment_policy.h"

#include "base/strings.h"
#include "config/config.h"

namespace corvane::config {

bool AutoApplies(const std::optional<DashboardAssignmentPolicy>& policy,
                 std::string_view organization_id, std::string_view api_base) {
  return policy.has_value() && policy->auto_apply && !organization_id.empty() &&
         base::EqualFoldASCII(organization_id, policy->organization_id) && !api_base.empty() &&
         api_base == policy->api_base;
}

}  // namespace corvane::config
