// Termination requests: the operator's Ctrl-C and a supervisor's request to stop. A program that
// runs until it is told to stop holds these requests back from the start and then waits for one
// on a thread of its choice, so that it can shut down in order instead of dying wherever a thread
// happens to be.
//
// Thread safety: HoldTerminationRequests must be called by the main thread before it starts any
// other thread (threads inherit what it holds back); WaitForTerminationRequest may then be called
// from one thread at a time.
#pragma once

#include <string>

#include "base/error.h"

namespace corvane::platform {

// From now on a termination request no longer ends the program: it waits, pending, until
// WaitForTerminationRequest takes it.
base::Status HoldTerminationRequests();

// Blocks until a termination request arrives and returns what it was: "interrupt" (Ctrl-C) or
// "terminate" (a supervisor's stop). Requires HoldTerminationRequests.
base::Result<std::string> WaitForTerminationRequest();

}  // namespace corvane::platform
