#include "platform/identity.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>

#include "base/build_settings.h"
#include "platform/linux/accounts.h"
#include "platform/linux/host.h"

namespace corvane::platform {
namespace {

// Calls a reentrant account look-up (getpwnam_r and its kin), growing the buffer while the
// database asks for more room, and hands the record to `extract` while its strings (which live
// in the buffer) are valid. Nothing when the account does not exist or cannot be read.
template <class Record, class Lookup, class Extract>
auto LookUp(Lookup lookup, Extract extract) -> std::optional<decltype(extract(Record{}))> {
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

std::optional<uid_t> UserByName(const std::string& name) {
  return LookUp<passwd>([&](passwd* r, char* b, size_t n,
                            passwd** out) { return ::getpwnam_r(name.c_str(), r, b, n, out); },
                        [](const passwd& r) { return r.pw_uid; });
}

std::mutex listed_members_mu;
std::map<gid_t, std::vector<uid_t>>& ListedMembersForTesting() {
  static std::map<gid_t, std::vector<uid_t>> members;
  return members;
}

// The uids the test seam lists in `gid`, and whether it lists that group at all.
std::optional<std::vector<uid_t>> SeamMembers(gid_t gid) {
  std::lock_guard lock(listed_members_mu);
  const auto& members = ListedMembersForTesting();
  auto it = members.find(gid);
  if (it == members.end()) return std::nullopt;
  return it->second;
}

// The gids the test seam lists `uid` in.
std::vector<gid_t> SeamGroups(uid_t uid) {
  std::lock_guard lock(listed_members_mu);
  std::vector<gid_t> groups;
  for (const auto& [gid, uids] : ListedMembersForTesting()) {
    if (std::find(uids.begin(), uids.end(), uid) != uids.end()) groups.push_back(gid);
  }
  return groups;
}

void AddOnce(std::vector<uint32_t>& ids, uint32_t id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

// The accounts whose primary group is `gid`, by reading the whole user database; nothing when it
// cannot be read to its end. Its enumeration is one cursor for the whole process, so one walk
// through it at a time.
std::optional<std::vector<uid_t>> PrimaryMembers(gid_t gid) {
  static std::mutex enumeration_mu;
  std::lock_guard lock(enumeration_mu);
  std::vector<uid_t> uids;
  std::vector<char> buffer(16 * 1024);
  ::setpwent();
  bool complete = false;
  for (;;) {
    passwd record{};
    passwd* found = nullptr;
    const int rc = ::getpwent_r(&record, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      // The same entry comes again with the larger buffer.
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (rc == ENOENT) complete = true;
    if (rc != 0 || found == nullptr) break;
    if (found->pw_gid == gid) AddOnce(uids, found->pw_uid);
  }
  ::endpwent();
  if (!complete) return std::nullopt;
  return uids;
}

}  // namespace

std::optional<gid_t> host::GroupIdByName(const std::string& name) {
  return LookUp<group>([&](group* r, char* b, size_t n,
                           group** out) { return ::getgrnam_r(name.c_str(), r, b, n, out); },
                       [](const group& r) { return r.gr_gid; });
}

std::vector<gid_t> host::GroupsOfUser(uid_t uid) {
  struct Account {
    std::string name;
    gid_t gid;
  };
  const std::optional<Account> account = LookUp<passwd>(
      [&](passwd* r, char* b, size_t n, passwd** out) { return ::getpwuid_r(uid, r, b, n, out); },
      [](const passwd& r) {
        return Account{r.pw_name, r.pw_gid};
      });
  if (!account) return SeamGroups(uid);
  std::vector<gid_t> groups(32);
  for (;;) {
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(account->name.c_str(), account->gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<size_t>(count));
      break;
    }
    // Too small: `count` now holds the number needed.
    if (count <= static_cast<int>(groups.size()) || count > 65536) {
      groups = {account->gid};
      break;
    }
    groups.resize(static_cast<size_t>(count));
  }
  for (gid_t gid : SeamGroups(uid)) AddOnce(groups, gid);
  return groups;
}

std::optional<std::vector<uid_t>> host::MembersOfGroup(gid_t gid) {
  std::optional<std::vector<uid_t>> seam = SeamMembers(gid);
  const std::optional<std::vector<std::string>> listed = LookUp<group>(
      [&](group* r, char* b, size_t n, group** out) { return ::getgrgid_r(gid, r, b, n, out); },
      [](const group& r) {
        std::vector<std::string> names;
        for (char** m = r.gr_mem; m != nullptr && *m != nullptr; ++m) names.emplace_back(*m);
        return names;
      });
  if (!listed) return seam;
  std::vector<uid_t> uids = seam.value_or(std::vector<uid_t>{});
  // A listed name without an account is no one who could log in with the group.
  for (const std::string& name : *listed) {
    if (std::optional<uid_t> uid = UserByName(name)) AddOnce(uids, *uid);
  }
  std::optional<std::vector<uid_t>> primary = PrimaryMembers(gid);
  if (!primary) return std::nullopt;
  for (uid_t uid : *primary) AddOnce(uids, uid);
  return uids;
}

void host::SetListedGroupMembersForTesting(std::map<gid_t, std::vector<uid_t>> members) {
  std::lock_guard lock(listed_members_mu);
  ListedMembersForTesting() = std::move(members);
}

base::Result<std::string> currentSID() { return host::UserSID(::geteuid()); }

std::string_view FileAdministratorsSID() { return kSystemSID; }

bool AdministratorsGroupTrusted(std::string_view current) {
  const std::optional<std::vector<uid_t>> members = host::MembersOfGroup(0);
  if (!members) return false;
  return std::all_of(members->begin(), members->end(),
                     [&](uid_t uid) { return trustedPrincipal(host::UserSID(uid), current); });
}

std::string agentServiceSID() {
  const std::optional<uid_t> uid = UserByName(std::string(build::kAgentServiceAccount));
  // An account that maps onto root or no account at all is no separate service account.
  if (!uid || *uid == 0) return "";
  return host::UserSID(*uid);
}

base::Result<std::vector<std::string>> resolveReaders(std::span<const std::string> principals) {
  std::vector<std::string> sids;
  sids.reserve(principals.size());
  for (const std::string& name : principals) {
    if (name.empty() || name.find('\0') != std::string::npos) {
      return base::Fail("certificate reader account not found");
    }
    if (std::optional<uid_t> uid = UserByName(name)) {
      sids.push_back(host::UserSID(*uid));
    } else if (std::optional<gid_t> gid = host::GroupIdByName(name)) {
      sids.push_back(host::GroupSID(*gid));
    } else {
      return base::Fail("certificate reader account not found");
    }
  }
  return sids;
}

bool ServiceAccountSID(std::string_view sid) {
  if (sid.starts_with(kServiceSIDPrefix)) return true;
  const std::optional<host::Principal> p = host::ParsePrincipal(sid);
  if (!p || p->kind != host::Principal::kUser) return false;
  // The host's system accounts run its services; "nobody" is what anonymous access runs as.
  return (p->id >= 1 && p->id <= host::kLastSystemUid) || p->id == host::kNobodyUid;
}

std::string AccountName(std::string_view sid) {
  const std::optional<host::Principal> p = host::ParsePrincipal(sid);
  std::optional<std::string> name;
  if (p && p->kind == host::Principal::kUser) {
    name = LookUp<passwd>(
        [&](passwd* r, char* b, size_t n, passwd** out) {
          return ::getpwuid_r(p->id, r, b, n, out);
        },
        [](const passwd& r) { return std::string(r.pw_name != nullptr ? r.pw_name : ""); });
  } else if (p && p->kind == host::Principal::kGroup) {
    name = LookUp<group>(
        [&](group* r, char* b, size_t n, group** out) { return ::getgrgid_r(p->id, r, b, n, out); },
        [](const group& r) { return std::string(r.gr_name != nullptr ? r.gr_name : ""); });
  }
  return name.value_or("");
}

}  // namespace corvane::platform
