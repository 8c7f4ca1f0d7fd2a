// What the host measured of this process's children, for benchmarks that run programs.
//
// Stateless; safe to call from any thread.
#pragma once

#include <cstdint>

namespace corvane::platform {

// The largest peak resident memory, in KiB, of the children this process has waited for so far
// (and of the children they waited for); 0 before any.
int64_t WaitedChildrenPeakKiB();

}  // namespace corvane::platform
