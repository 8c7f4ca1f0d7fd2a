// The process's own standard input and output as byte streams, for a mode of the executable that
// speaks a framed protocol with its parent (the PKCS#12 decoder). Unbuffered: every call is one
// system call, so nothing is held back in a buffer the process could exit with. Also whether
// standard output is the service manager's log journal, for the service's own records.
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

// True when standard output is the service manager's log journal stream: the manager named the
// stream it connected in the environment, and descriptor 1 is still that very stream. Such a
// stream reads a priority prefix ("<4>" for a warning) at the start of each line.
bool StandardOutputIsJournal();

// Makes the process exit at once with `exit_code`, without any clean-up, unless disarmed within
// `seconds`. One watchdog per process; arming again replaces it. For a process that must not
// outlive a time budget whatever its code is stuck in.
void ArmExitWatchdog(unsigned seconds, int exit_code);
void DisarmExitWatchdog();

}  // namespace corvane::platform
