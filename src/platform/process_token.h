// What the current process token allows. On Linux the token is the process's credentials: an
// elevated token is an effective uid of 0.
//
// Stateless; safe to call from any thread. The answer is read from the process on every call, so
// a process that changes its credentials sees the change.
#pragma once

namespace corvane::platform {

// True when the process acts with administrator rights (Windows: an elevated token; Linux:
// effective uid 0).
bool Elevated();

}  // namespace corvane::platform
