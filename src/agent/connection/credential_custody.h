// The reporting owner of a platform connection, shared by registration, unregistration and the
// reporting that binds its state to an owner. Pure; safe from any thread.
#pragma once

#include <string>

#include "base/secret_buffer.h"
#include "config/config.h"

namespace corvane::agent {

// The secret reference of the platform API key for `api_base`: "cloud:" + api_base.
std::string cloudCredentialRef(std::string_view api_base);

// keyDigest of: the HTTPS origin of the configuration's api_base (api_base as written when it has
// no valid origin), a zero byte, policy_organization_id, a zero byte, keyDigest of `key`.
std::string reportingOwner(const base::SecretBuffer& key, const config::Config& config);

}  // namespace corvane::agent
