#include "platform/resource_usage.h"

#include <malloc.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace corvane::platform {

int64_t WaitedChildrenPeakKiB() {
  rusage usage{};
  if (::getrusage(RUSAGE_CHILDREN, &usage) != 0) return 0;
  return usage.ru_maxrss;
}

ResidentMemory OwnResidentMemory() {
  ResidentMemory out;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // "VmRSS:\t    1234 kB"
    auto value = [&line] { return std::strtoll(line.c_str() + line.find(':') + 1, nullptr, 10); };
    if (line.starts_with("VmRSS:")) out.current_kib = value();
    if (line.starts_with("VmHWM:")) out.peak_kib = value();
  }
  return out;
}

void ResetPeakResident() {
  // "5" resets the peak resident size (VmHWM) to the current one (proc(5), clear_refs).
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

void ReleaseFreedMemory() {
  // glibc keeps freed memory in its arenas; malloc_trim hands the free pages of all of them back.
  (void)malloc_trim(0);
}

}  // namespace corvane::platform
