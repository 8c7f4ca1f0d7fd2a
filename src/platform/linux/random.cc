#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

#include "platform/linux/host.h"

namespace corvane::platform {

base::Status RandomBytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // Without flags getrandom(2) reads the kernel's CSPRNG and blocks only until it is seeded.
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(host::SysError("getrandom", "", errno));
    }
    done += static_cast<size_t>(n);
  }
  return base::Ok();
}

}  // namespace corvane::platform
