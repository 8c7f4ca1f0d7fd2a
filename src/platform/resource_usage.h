// What the host measured of this process's children, for benchmarks that run programs, and the
// return of memory the allocator keeps free after heavy work.
//
// Stateless; safe to call from any thread.
#pragma once

#include <cstdint>

namespace corvane::platform {

// The largest peak resident memory, in KiB, of the children this process has waited for so far
// (and of the children they waited for); 0 before any.
int64_t WaitedChildrenPeakKiB();

// Gives the memory the allocator holds free (in every thread's arena) back to the system. Costs
// a walk over the free lists; call after heavy work, not per request.
void ReleaseFreedMemory();

}  // namespace corvane::platform
