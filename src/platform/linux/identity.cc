/*
 * Answers questions about accounts in terms of SID strings, with the host's user and group
 * database behind them. Numeric ids are turned into SIDs before they are compared or returned, and
 * a SID coming in is parsed back to an id before a name lookup. Two functions judge who holds
 * group 0: one explains the doubt in words, the other gives a plain yes or no, and both treat an
 * unreadable membership as grounds for doubt.
 */
#include "platform/identity.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/build_settings.h"
#include "platform/linux/accounts.h"
#include "platform/linux/host.h"

namespace corvane::platform {

base::Result<std::string> currentSID() { return host::UserSID(::geteuid()); }

std::string_view FileAdministratorsSID() { return kSystemSID; }

AdministratorsGroupDoubt DoubtAboutAdministratorsGroup(std::string_view current) {
  // Enough accounts for an administrator to see who they are; the rest are counted.
  constexpr size_t kNamed = 8;
  const host::GroupHolders holders = host::HoldersOfGroup(0);
  if (!holders.listed()) {
    return {AdministratorsGroupDoubt::Kind::kUnlisted, holders.unlisted};
  }
  std::vector<std::string> others;
  size_t more = 0;
  for (const host::GroupHolder& holder : holders.holders) {
    if (trustedPrincipal(host::UserSID(holder.uid), current)) continue;
    // The limit applies after trusted holders are skipped: with ten others, eight are named and
    // the text ends in " and 2 more".
    if (others.size() == kNamed) {
      ++more;
      continue;
    }
    const std::string name =
        holder.name.empty() ? AccountDisplayName(host::UserSID(holder.uid)) : holder.name;
    others.push_back(fmt::format("{} ({})", name, fmt::join(holder.ways, "; ")));
  }
  if (others.empty()) return {};
  std::string text = fmt::format("{}", fmt::join(others, ", "));
  if (more > 0) text += fmt::format(" and {} more", more);
  return {AdministratorsGroupDoubt::Kind::kOtherAccounts, std::move(text)};
}

bool AdministratorsGroupTrusted(std::string_view current) {
  // Only uids are compared here, so the ways each account holds the group are not asked for.
  const host::GroupHolders holders = host::HoldersOfGroup(0, /*ways=*/false);
  if (!holders.listed()) return false;
  // An empty list counts as trusted, while a membership that cannot be read was refused above.
  return std::all_of(holders.holders.begin(), holders.holders.end(), [&](const auto& holder) {
    return trustedPrincipal(host::UserSID(holder.uid), current);
  });
}

std::string agentServiceSID() {
  const std::optional<uid_t> uid = host::UserIdByName(std::string(build::kAgentServiceAccount));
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
    // A user wins over a group of the same name; the group is tried only when no user matches. One
    // unknown name fails the whole call, so no partial list is returned.
    if (std::optional<uid_t> uid = host::UserIdByName(name)) {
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
  // Root is a user but lies outside the range below, so it is not a service account.
  if (!p || p->kind != host::Principal::kUser) return false;
  // The host's system accounts run its services; "nobody" is what anonymous access runs as.
  return (p->id >= 1 && p->id <= host::kLastSystemUid) || p->id == host::kNobodyUid;
}

std::string AccountName(std::string_view sid) {
  const std::optional<host::Principal> p = host::ParsePrincipal(sid);
  std::optional<std::string> name;
  if (p && p->kind == host::Principal::kUser) {
    name = host::LookUpAccount<passwd>(
        [&](passwd* r, char* b, size_t n, passwd** out) {
          return ::getpwuid_r(p->id, r, b, n, out);
        },
        [](const passwd& r) { return std::string(r.pw_name != nullptr ? r.pw_name : ""); });
  } else if (p && p->kind == host::Principal::kGroup) {
    name = host::LookUpAccount<group>(
        [&](group* r, char* b, size_t n, group** out) { return ::getgrgid_r(p->id, r, b, n, out); },
        [](const group& r) { return std::string(r.gr_name != nullptr ? r.gr_name : ""); });
  }
  // An account without an entry and a SID that maps to no user or group, such as "S-1-1-0", both
  // end as an empty name.
  return name.value_or("");
}

}  // namespace corvane::platform
