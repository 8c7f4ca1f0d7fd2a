/*
 * Tells from the text of a path alone, without opening the file, whether it has a keystore
 * extension.
 */
#include "agent/config_apply.h"

#include <string>

#include "base/strings.h"

namespace corvane::agent {

bool protectedFileMonitor(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  // Cutting the folders off first keeps their dots out of the search; without a separator the
  // whole path is the name.
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string extension = base::ToLowerASCII(name.substr(dot));
  return extension == ".pfx" || extension == ".p12" || extension == ".jks";
}

}  // namespace corvane::agent
