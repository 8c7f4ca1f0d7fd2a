// The legacy generation directory: a plan without outputs receives each issued generation as an
// immutable folder "generation-<id>" of four PEM files below the plan's directory, and the record
// of its last deployment as "deployment.json" in the directory itself. A complete folder keeps
// its content: writing the same generation again adds what is missing and otherwise only
// confirms that the files are what they were.
//
// Stateless; one call runs on its caller's thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "config/config.h"
#include "deploy/result.h"

namespace corvane::deploy {

inline constexpr std::string_view kDeploymentRecord = "deployment.json";
// Existing generation files are read with this bound.
inline constexpr int64_t kMaxGenerationFile = 1048576;

// Writes generation `generation` of `chain` (PEM, leaf first) and `key` (unencrypted PEM) for
// `target`, the key encrypted under `password`. The result comes back with any error, in the
// phase reached ("staging" or "staged"). Errors: "invalid artifact generation" (before any
// directory is touched), the certificate validation's, "invalid certificate chain", "immutable
// generation content changed", the key encryption's and the store's.
std::pair<Result, base::Status> Filesystem(const config::Deployment& target,
                                           std::string_view generation, std::string_view chain,
                                           std::string_view key,
                                           const std::vector<std::string>& domains,
                                           std::span<const uint8_t> password,
                                           base::Clock& clock = base::SystemClock());

}  // namespace corvane::deploy
