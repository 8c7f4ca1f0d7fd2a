// Counts every heap allocation of the benchmark program that links heap_counter.cc (which
// replaces the global operator new and delete), for counters of the most heap alive at once.
// Thread-safe: the counts are atomics.
#pragma once

#include <cstddef>

namespace corvane::bench {

// Bytes allocated and not yet freed.
size_t HeapLive();
// The most bytes alive at once since the last ResetHeapPeak.
size_t HeapPeak();
// Starts a new peak from what is alive now; returns that amount.
size_t ResetHeapPeak();
// Allocations made since the program started.
size_t HeapAllocations();

}  // namespace corvane::bench
