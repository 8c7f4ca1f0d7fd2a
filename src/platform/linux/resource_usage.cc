#include "platform/resource_usage.h"

#include <malloc.h>
#include <sys/resource.h>

namespace corvane::platform {

int64_t WaitedChildrenPeakKiB() {
  rusage usage{};
  if (::getrusage(RUSAGE_CHILDREN, &usage) != 0) return 0;
  return usage.ru_maxrss;
}

void ReleaseFreedMemory() {
  // glibc keeps freed memory in its arenas; malloc_trim hands the free pages of all of them back.
  (void)malloc_trim(0);
}

}  // namespace corvane::platform
