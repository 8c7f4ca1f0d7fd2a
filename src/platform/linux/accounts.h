// Internal to the Linux platform layer: account database look-ups shared by its files, and the
// one answer to who holds a group that every access rule takes.
//
// Who holds a group is what the host gives at a login and through the tools that add a group to
// one (account_reading.h reads every source). Each question is answered in its own safe
// direction: "who may hold this group" (who may write or control what the group may) counts
// every possible holder and is unlisted whenever one may be missed; "does this account hold that
// group" (could it have done an act itself) counts only what every login surely gives it.
//
// Look-ups of one account go to the host's databases on every call. The answers about groups
// share one reading of the sources, taken again when any file or folder it read changes, and at
// the latest after a second. All functions are safe to call from any thread.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/account_reading.h"

namespace corvane::platform::host {

// Debian's account ranges: uids 1 to 999 are the system accounts that run services, 65534 is
// "nobody", and people's accounts begin after the system range.
inline constexpr uid_t kLastSystemUid = 999;
inline constexpr uid_t kNobodyUid = 65534;

// Calls a reentrant account look-up (getpwnam_r and its kin), growing the buffer while the
// database asks for more room, and hands the record to `extract` while its strings (which live
// in the buffer) are valid. Nothing when the account does not exist or cannot be read.
template <class Record, class Lookup, class Extract>
auto LookUpAccount(Lookup lookup, Extract extract) -> std::optional<decltype(extract(Record{}))> {
  std::vector<char> buffer(1024);
  for (;;) {
    Record record{};
    Record* found = nullptr;
    const int rc = lookup(&record, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    return extract(*found);
  }
}

// The uid of the user `name`; nothing when the host has no such user or cannot read it.
std::optional<uid_t> UserIdByName(const std::string& name);

// The gid of the group `name`; nothing when the host has no such group or cannot read it.
std::optional<gid_t> GroupIdByName(const std::string& name);

// Every account the host may give the group `gid`, each with how (unless `ways` is false, for a
// caller that needs only who), or why they cannot be listed: a source that is not read whole, a
// group password, no entry with the gid.
GroupHolders HoldersOfGroup(gid_t gid, bool ways = true);

// The groups of one account, in the two directions the access rules need. A copy keeps the
// reading it was answered from.
class AccountGroups {
 public:
  // The account is given `gid` at every login: its primary group, or a login group of the C
  // library's sources, under every name it has. An unknown never counts.
  bool Surely(gid_t gid) const;
  // The account may hold `gid`: surely, as one of the group's listed holders, or because the
  // group's holders cannot be listed.
  bool Maybe(gid_t gid) const;

 private:
  friend AccountGroups GroupsOfAccount(uid_t uid);
  struct Seam {
    gid_t gid;
    bool holds;
    bool listed;
  };
  const Seam* SeamOf(gid_t gid) const;

  uid_t uid_ = 0;
  std::vector<gid_t> sure_;    // ordered
  std::vector<gid_t> listed_;  // ordered
  std::shared_ptr<const AccountReading> reading_;
  std::vector<Seam> seam_;
};

// The groups of the account `uid`.
AccountGroups GroupsOfAccount(uid_t uid);

// Test seam: until called again for the same gid, the host answers `holders` for the group `gid`
// (HoldersOfGroup, and GroupsOfAccount of every account), whatever its sources say; nothing gives
// the sources their say again. Returns what the seam held for the gid before. Tests use it to give
// an account a group, to say who alone holds a group, or that its holders cannot be listed,
// without editing the host's files; production code never sets it.
std::optional<GroupHolders> SetGroupHoldersForTesting(gid_t gid,
                                                      std::optional<GroupHolders> holders);

}  // namespace corvane::platform::host
