// What the host measured of this process and its children, for benchmarks, and the return of
// memory the allocator keeps free after heavy work.
//
// Stateless; safe to call from any thread.
#pragma once

#include <cstdint>

namespace corvane::platform {

// The largest peak resident memory, in KiB, of the children this process has waited for so far
// (and of the children they waited for); 0 before any.
int64_t WaitedChildrenPeakKiB();

// This process's resident memory now and its peak, in KiB; 0 where the host does not tell.
struct ResidentMemory {
  int64_t current_kib = 0;
  int64_t peak_kib = 0;  // since the start or the last ResetPeakResident
};
ResidentMemory OwnResidentMemory();

// Starts this process's peak resident memory over from what is resident now, so that the peak of
// one piece of work can be told from the start-up's. Where the host cannot, the peak keeps
// counting from the start.
void ResetPeakResident();

// Gives the memory the allocator holds free (in every thread's arena) back to the system. Costs
// a walk over the free lists; call after heavy work, not per request.
void ReleaseFreedMemory();

}  // namespace corvane::platform
