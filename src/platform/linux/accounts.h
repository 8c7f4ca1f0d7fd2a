// Internal to the Linux platform layer: account database look-ups shared by its files.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace corvane::platform::host {

// Debian's account ranges: uids 1 to 999 are the system accounts that run services, 65534 is
// "nobody", and people's accounts begin after the system range.
inline constexpr uid_t kLastSystemUid = 999;
inline constexpr uid_t kNobodyUid = 65534;

// The gid of the group `name`; nothing when the host has no such group or cannot read it.
std::optional<gid_t> GroupIdByName(const std::string& name);

// The groups the user `uid` belongs to, its primary group included; none when the host has no
// such user or cannot read its groups.
std::vector<gid_t> GroupsOfUser(uid_t uid);

}  // namespace corvane::platform::host
