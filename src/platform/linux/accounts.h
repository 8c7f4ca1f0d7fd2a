// Internal to the Linux platform layer: account database look-ups shared by its files.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace corvane::platform::host {

// The gid of the group `name`; nothing when the host has no such group or cannot read it.
std::optional<gid_t> GroupIdByName(const std::string& name);

}  // namespace corvane::platform::host
