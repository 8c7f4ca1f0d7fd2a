/*
 * Sends the plain, array, nothrow and sized forms of new and delete through Allocate and Release,
 * which keep the shared counters. Allocate writes the requested size ahead of the pointer it hands
 * out and Release steps back to read it, so a pointer given to Release must have come from
 * Allocate.
 */
#include "heap_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};
std::atomic<size_t> g_allocations{0};

// Each block carries its size in front, so that deletes without one still count right.
constexpr size_t kHeader = alignof(std::max_align_t);

void* Allocate(size_t n) {
  auto* block = static_cast<char*>(std::malloc(n + kHeader));
  if (block == nullptr) throw std::bad_alloc();
  *reinterpret_cast<size_t*>(block) = n;
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  const size_t live = g_live.fetch_add(n, std::memory_order_relaxed) + n;
  size_t peak = g_peak.load(std::memory_order_relaxed);
  // A failed exchange loads the newer peak, so the loop ends once another thread has stored one at
  // least as high as live.
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  // The header is as long as the strictest basic alignment, so the pointer stays aligned as
  // malloc's was.
  return block + kHeader;
}

void Release(void* p) noexcept {
  if (p == nullptr) return;
  char* block = static_cast<char*>(p) - kHeader;
  g_live.fetch_sub(*reinterpret_cast<size_t*>(block), std::memory_order_relaxed);
  std::free(block);
}

}  // namespace

void* operator new(size_t n) { return Allocate(n); }
void* operator new[](size_t n) { return Allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }

namespace corvane::bench {

size_t HeapLive() { return g_live.load(); }
size_t HeapPeak() { return g_peak.load(); }
size_t HeapAllocations() { return g_allocations.load(); }
size_t ResetHeapPeak() {
  const size_t live = g_live.load();
  g_peak.store(live);
  return live;
}

}  // namespace corvane::bench
