// The process's own standard input and output as byte streams, for a mode of the executable that
// speaks a framed protocol with its parent (the PKCS#12 decoder). Unbuffered: every call is one
// system call, so nothing is held back in a buffer the process could exit with.
//
// Safe to call from any thread, though interleaving calls from several threads interleaves bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace corvane::platform {

// Reads up to buffer.size() bytes from standard input; 0 at the end of the input.
base::Result<size_t> ReadStandardInput(std::span<uint8_t> buffer);
// Writes up to bytes.size() bytes to standard output; the number written (possibly fewer).
base::Result<size_t> WriteStandardOutput(std::span<const uint8_t> bytes);

// Makes the process exit at once with `exit_code`, without any clean-up, unless disarmed within
// `seconds`. One watchdog per process; arming again replaces it. For a process that must not
// outlive a time budget whatever its code is stuck in.
void ArmExitWatchdog(unsigned seconds, int exit_code);
void DisarmExitWatchdog();

}  // namespace corvane::platform
