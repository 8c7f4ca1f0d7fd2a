// Wiping of buffers that carried a secret (request bodies, answers, archives), with a hook through
// which tests see the zeroed bytes before the memory is released.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "base/secret_buffer.h"

namespace corvane::remote {

// Zeroes `buffer` over its whole capacity, shows the zeroed bytes to the test hook (with `what`
// naming the buffer), and empties it.
void Wipe(base::SecretBuffer& buffer, std::string_view what);

// Tests only: called by every Wipe until reset with an empty function. Not synchronised; set it
// before the code under test runs and reset it after.
using WipeHook = std::function<void(std::string_view what, std::span<const uint8_t> zeroed)>;
void SetWipeHookForTesting(WipeHook hook);

}  // namespace corvane::remote
