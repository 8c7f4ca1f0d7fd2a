#include "platform/identity.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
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
  if (!account) return {};
  std::vector<gid_t> groups(32);
  for (;;) {
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(account->name.c_str(), account->gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<size_t>(count));
      return groups;
    }
    // Too small: `count` now holds the number needed.
    if (count <= static_cast<int>(groups.size()) || count > 65536) return {account->gid};
    groups.resize(static_cast<size_t>(count));
  }
}

base::Result<std::string> currentSID() { return host::UserSID(::geteuid()); }

std::string_view FileAdministratorsSID() { return kSystemSID; }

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
