// The operating system's cryptographic random source: key material, nonces and unguessable
// temporary names. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace corvane::platform {

// Fills `out` with bytes from the system's cryptographic random source. It waits until the
// source is seeded at boot and never falls back to a weaker source; a failure is an error.
base::Status RandomBytes(std::span<uint8_t> out);

}  // namespace corvane::platform
