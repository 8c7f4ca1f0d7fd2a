// Termination requests: the operator's Ctrl-C and a supervisor's request to stop. A program that
// runs until it is told to stop holds these requests back from the start and then waits for one
// on a thread of its choice, so that it can shut down in order instead of dying wherever a thread
// happens to be.
//
// Thread safety: HoldTerminationRequests must be called by the main thread before it starts any
// other thread (threads inherit what it holds back); WaitForTerminationRequest may then be called
// from one thread at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace corvane::platform {

// From now on a termination request no longer ends the program: it waits, pending, until
// WaitForTerminationRequest takes it.
base::Status HoldTerminationRequests();

// Blocks until a termination request arrives and returns what it was: "interrupt" (Ctrl-C) or
// "terminate" (a supervisor's stop). Requires HoldTerminationRequests.
base::Result<std::string> WaitForTerminationRequest();

// A watch for the requests that end a command-line client's run: interrupt (Ctrl-C), a
// supervisor's stop, and the loss of the controlling terminal (a closed terminal window, a
// log-off). While it lives, such a request no longer ends the process: it calls `on_request` once,
// on the watch's own thread, and further requests are swallowed. Destroying the watch stops its
// thread and gives the requests back their usual effect.
//
// Like HoldTerminationRequests, it is started by the main thread before it starts any other thread
// (threads started while it lives inherit what it holds back); one watch at a time.
class TerminationWatch {
 public:
  virtual ~TerminationWatch() = default;
};
base::Result<std::unique_ptr<TerminationWatch>> WatchTerminationRequests(
    std::function<void()> on_request);

}  // namespace corvane::platform
