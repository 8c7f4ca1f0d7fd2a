// The executable's one entry for all of its roles: the isolated PKCS#12 decoder, the help text,
// the local commands that work without the service (version, permissions, storage, run and the
// configuration lock), the approval broker, the client-side flows and, for every other command,
// one operation on the service pipe.
//
// A run keeps no state; it works on the calling thread, and its only other activity is the watch
// of termination requests that cancels the run's context while it waits for the service.
#pragma once

#include <string>
#include <vector>

#include "cmd/corvane/pipe.h"
#include "cmd/corvane/streams.h"

namespace corvane::cli {

// Exit codes of a run.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitUnavailable = 3;

// The whole command line `args` (without the program name) with the three standard streams; the
// process's exit code. What the run writes to `io.out` and `io.err` is shown, never obeyed: every
// byte passes through a VisibleOutput (visible_output.h).
int run(std::vector<std::string> args, const Streams& io);

// The same, reaching the service through `connect` instead of the real pipe.
int runWith(std::vector<std::string> args, const Streams& io, const Connector& connect);

}  // namespace corvane::cli
