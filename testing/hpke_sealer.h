// The sealing side of HPKE (RFC 9180, base mode, DHKEM(X25519, HKDF-SHA256), HKDF-SHA256,
// ChaCha20-Poly1305), for tests only: the agent only ever opens. It seals the way the platform
// does, so that tests and the fake platform can hand the agent sealed credentials.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::testing {

// Seals `plaintext` to `recipient_public` under `info` and `aad`: the encapsulated key followed
// by the ciphertext with its tag. The ephemeral key is `ephemeral_private` when given (for the
// RFC's vectors), else a fresh random one.
base::Result<std::vector<uint8_t>> HpkeSeal(std::span<const uint8_t> recipient_public,
                                            std::string_view info, std::string_view plaintext,
                                            std::span<const uint8_t> aad = {},
                                            std::span<const uint8_t> ephemeral_private = {});

}  // namespace corvane::testing
