// The appliance credentials that workflows name, as the secret command checks them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"

namespace corvane::agent {

// The kind ("username-password" or "api-token") of the appliance credential `name` in workflow
// `workflow_id`: the first "remote.deploy" step, in step order, whose `credential` input is an
// object with that `name` and a valid `kind`. Nothing when either id is not a valid identifier,
// the workflow is missing or no step qualifies. Pure.
std::optional<std::string> remoteCredentialKind(std::string_view workflow_id, std::string_view name,
                                                const config::Config& config);

}  // namespace corvane::agent
