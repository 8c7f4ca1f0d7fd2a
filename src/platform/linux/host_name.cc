#include "platform/host_name.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace corvane::platform {

base::Result<std::string> HostName() {
  // Host names are at most 64 bytes on Linux (HOST_NAME_MAX); the extra room keeps the result
  // terminated even where a longer name would be cut without one.
  char buffer[256] = {};
  if (gethostname(buffer, sizeof(buffer) - 1) != 0) {
    return base::Fail(std::string("host name: ") + std::strerror(errno));
  }
  std::string name(buffer);
  if (name.empty()) return base::Fail("host name: the system reports none");
  return name;
}

}  // namespace corvane::platform
