// Internal to the Linux platform layer: account database look-ups shared by its files, and the one
// answer to "which accounts can hold this group" that every access rule takes.
//
// Look-ups go to the host's databases on every call, but for HoldersOfGroup(gid) and
// GroupsOfUser(uid), which take a reading of them again for up to a second while the local files
// (/etc/nsswitch.conf, passwd, group, gshadow) are unchanged. All are safe to call from any
// thread.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The account databases as the host's logins read them, each read to its end.
struct AccountTables {
  struct Group {
    std::string name;
    gid_t gid = 0;
    std::string password;
    std::vector<std::string> members;
  };
  struct GroupShadow {
    std::string name;
    std::string password;
    std::vector<std::string> administrators;
    std::vector<std::string> members;
  };
  struct User {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;  // the primary group
  };
  // Every entry of every source, duplicates included: a login reads them all.
  std::vector<Group> groups;
  std::vector<GroupShadow> shadows;
  std::vector<User> users;
  // False when a database could not be read to its end, or the name service configuration names
  // a source that answers look-ups without listing its entries: who holds a group is then
  // unknown.
  bool complete = true;
};

// Reads the host's group, group shadow and user databases through the name service, as one
// snapshot.
AccountTables ReadAccountTables();

// Whether every source that the name service configuration `conf` (the text of nsswitch.conf)
// names for the user, group, group shadow and login group databases lists its entries when asked:
// the local files and systemd's records. A directory service (ldap, sss, winbind, nis, ...)
// answers for accounts it never lists.
bool SourcesListTheirEntries(std::string_view conf);

// The accounts that can hold the group `gid` by `tables`: a login gives an account the group when
// any entry with that gid lists it or it is the account's primary group, and `newgrp` lets it take
// the group when a group shadow entry of one of those names lists it as a member or as an
// administrator (who may add itself). Each once, in no set order. Nothing when they cannot be
// listed: the tables are incomplete, no entry has the gid, or an entry's group password is set
// (any account that knows it may take the group).
std::optional<std::vector<uid_t>> HoldersOfGroup(const AccountTables& tables, gid_t gid);

// The groups the account `uid` can hold by the same rule: those whose holders include it or cannot
// be listed. Nothing when the tables are incomplete: any group may then be one of them.
std::optional<std::vector<gid_t>> GroupsOfUser(const AccountTables& tables, uid_t uid);

// HoldersOfGroup and GroupsOfUser on the host's tables, as the test seam overrides them.
std::optional<std::vector<uid_t>> HoldersOfGroup(gid_t gid);
std::optional<std::vector<gid_t>> GroupsOfUser(uid_t uid);

// Test seam: until called again for the same gid, the host answers that exactly the accounts
// `holders` hold the group `gid` (HoldersOfGroup and GroupsOfUser both see it), whatever its
// databases say; nothing gives the databases their say again. Returns what the seam held for the
// gid before. Tests use it to give an account a group, or to say who alone holds a group, without
// editing the host's group file; production code never sets it.
std::optional<std::vector<uid_t>> SetGroupHoldersForTesting(
    gid_t gid, std::optional<std::vector<uid_t>> holders);

}  // namespace corvane::platform::host
