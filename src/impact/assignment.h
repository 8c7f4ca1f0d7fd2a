// The description of a dashboard assignment for the administrator who approves it: what the
// approval creates (certificate and workflow), the names, issuer, key and renewal, the DNS-01
// delegations kept or provisioned, the template settings, when issuance happens, the deployment
// window, who asked and the dashboard's note. Pure; any thread.
#pragma once

#include <string>
#include <vector>

#include "assignments/records.h"

namespace corvane::impact {

// The lines an administrator approves for `assignment`. `kept_delegations` are the delegation
// domains of the assignment that the configuration already has (compared exactly).
std::vector<std::string> DescribeAssignment(const std::vector<std::string>& kept_delegations,
                                            const assignments::Assignment& assignment);

}  // namespace corvane::impact
