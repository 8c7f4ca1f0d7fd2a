// Internal to the Linux platform layer: account database look-ups shared by its files.
#pragma once

#include <sys/types.h>

#include <map>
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

// The accounts in the group `gid`: those its entry in the group database lists as members and
// those whose primary group it is, each once, in no set order. Nothing when the group database
// has no such group or either database cannot be read to its end: its members are then unknown.
std::optional<std::vector<uid_t>> MembersOfGroup(gid_t gid);

// Test seam: until called again with an empty map, the group database answers as if the entry of
// each gid in `members` also listed those uids as members (GroupsOfUser and MembersOfGroup both
// see them; a gid the database lacks is then a group with those members). Tests use it to give an
// account a group without editing the host's group file; production code never sets it.
void SetListedGroupMembersForTesting(std::map<gid_t, std::vector<uid_t>> members);

}  // namespace corvane::platform::host
