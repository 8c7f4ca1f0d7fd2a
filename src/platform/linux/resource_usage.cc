#include "platform/resource_usage.h"

#include <sys/resource.h>

namespace corvane::platform {

int64_t WaitedChildrenPeakKiB() {
  rusage usage{};
  if (::getrusage(RUSAGE_CHILDREN, &usage) != 0) return 0;
  return usage.ru_maxrss;
}

}  // namespace corvane::platform
