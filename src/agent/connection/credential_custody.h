// The reporting owner of a platform connection, shared by registration, unregistration and the
// reporting that binds its state to an owner, and the test every platform caller applies to see
// whether the platform refused the key. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/secret_buffer.h"
#include "config/config.h"

namespace corvane::agent {

// The secret reference of the platform API key for `api_base`: "cloud:" + api_base.
std::string cloudCredentialRef(std::string_view api_base);

// keyDigest of: the HTTPS origin of the configuration's api_base (api_base as written when it has
// no valid origin), a zero byte, policy_organization_id, a zero byte, keyDigest of `key`.
std::string reportingOwner(const base::SecretBuffer& key, const config::Config& config);

// The platform refused the key: the error chain holds a platform answer 401 or 403. `status` is 0
// when `rejected` is false.
struct AuthRejection {
  int64_t status = 0;
  bool rejected = false;
};
AuthRejection authRejection(const base::Error& err);

}  // namespace corvane::agent
