/*
 * Joins host and port, bracketing a host with a colon: "::1" and 443 give "[::1]:443".
 */
#include "remote/driver.h"

#include <fmt/format.h>

namespace corvane::remote {

std::string Target::Address() const {
  if (Host.find(':') != std::string::npos) return fmt::format("[{}]:{}", Host, Port);
  return fmt::format("{}:{}", Host, Port);
}

}  // namespace corvane::remote
