// Internal to the Linux platform layer: the standard input facility on any descriptor, for the
// tests' pseudo-terminals.
#pragma once

#include <memory>

#include "platform/console.h"

namespace corvane::platform::host {

// An input reading descriptor `fd`, which it does not own: the caller keeps it open for the
// object's life.
std::unique_ptr<StandardInput> DescriptorInput(int fd);

}  // namespace corvane::platform::host
