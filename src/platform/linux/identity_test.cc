/*
 * Checks the id-to-SID mapping, the service account rule, reader and name lookups, and the reading
 * of group membership. Much of it runs against the real user and group database and expects
 * Debian's base accounts, and the effective user must be root. Group membership can also be
 * replaced per group for a test; the replacement outlasts the calls that use it, so it has to be
 * taken back afterwards.
 */
#include "platform/identity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/linux/accounts.h"
#include "platform/linux/host.h"
#include "platform/test_support.h"

namespace corvane::platform {
namespace {

TEST(SidTest, UidAndGidMapping) {
  EXPECT_EQ(host::UserSID(0), "S-1-5-18");
  EXPECT_EQ(host::GroupSID(0), "S-1-5-32-544");
  EXPECT_EQ(host::UserSID(1000), "S-1-22-1-1000");
  EXPECT_EQ(host::GroupSID(65534), "S-1-22-2-65534");
}

// 4294967294 is the largest id accepted. Above it, 4294967295 fits in 32 bits but is reserved and
// 4294967296 does not fit, so they fail for different reasons. "S-1-22-1-0" is accepted as root
// although UserSID writes another string for it.
TEST(SidTest, ParsePrincipal) {
  struct Case {
    std::string_view sid;
    bool ok;
    host::Principal::Kind kind;
    uint32_t id;
  } cases[] = {
      {"S-1-5-18", true, host::Principal::kUser, 0},
      {"S-1-5-32-544", true, host::Principal::kGroup, 0},
      {"S-1-1-0", true, host::Principal::kEveryone, 0},
      {"S-1-22-1-1000", true, host::Principal::kUser, 1000},
      {"S-1-22-1-0", true, host::Principal::kUser, 0},
      {"S-1-22-2-4", true, host::Principal::kGroup, 4},
      {"S-1-22-1-4294967294", true, host::Principal::kUser, 4294967294u},
      {"S-1-22-1-4294967295", false, {}, 0},  // "no account"
      {"S-1-22-1-4294967296", false, {}, 0},
      {"S-1-22-1-01", false, {}, 0},
      {"S-1-22-1-", false, {}, 0},
      {"S-1-22-1-1x", false, {}, 0},
      {"S-1-22-3-1", false, {}, 0},
      {"S-1-5-80-1-2-3-4-5", false, {}, 0},
      {"", false, {}, 0},
  };
  for (const Case& c : cases) {
    auto p = host::ParsePrincipal(c.sid);
    ASSERT_EQ(p.has_value(), c.ok) << c.sid;
    if (!c.ok) continue;
    EXPECT_EQ(p->kind, c.kind) << c.sid;
    EXPECT_EQ(p->id, c.id) << c.sid;
  }
}

TEST(IdentityTest, ServiceAccountSID) {
  // The range is tested at both edges: 1 and 999 are in, 1000 is out, and 65533 shows that
  // nobody's id is accepted alone, not as the end of a range.
  const std::pair<std::string_view, bool> cases[] = {
      {"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", true},
      {"S-1-22-1-1", true},
      {"S-1-22-1-100", true},
      {"S-1-22-1-999", true},
      {"S-1-22-1-65534", true},  // nobody: anonymous access
      {"S-1-22-1-1000", false},
      {"S-1-22-1-65533", false},
      {"S-1-5-18", false},       // the system account is decided on its own
      {"S-1-22-2-100", false},   // a group, not an account
      {"S-1-22-1-0100", false},  // not a SID this host writes
      {"S-1-5-21-1-2-3-1001", false},
      {"", false},
  };
  for (const auto& [sid, want] : cases) EXPECT_EQ(ServiceAccountSID(sid), want) << sid;
}

TEST(IdentityTest, CurrentSIDFollowsEffectiveUser) {
  EXPECT_EQ(currentSID().value(), "S-1-5-18");
  // The body runs under another user, so it hands its verdict back as a code, 0 for a match, which
  // is asserted out here.
  auto code = testing::RunAs(testing::kNobodySID, testing::kNogroupSID,
                             [] { return currentSID().value_or("") == "S-1-22-1-65534" ? 0 : 1; });
  ASSERT_TRUE(code.has_value()) << code.error().message();
  EXPECT_EQ(*code, 0);
}

TEST(IdentityTest, ResolveReaders) {
  // Debian's base accounts: the user "nobody", the group "adm" (no user of that name).
  std::vector<std::string> names = {"root", "nobody", "adm"};
  // Results keep the order of the names, and "adm" comes out as a group SID because no user has
  // that name.
  auto sids = resolveReaders(names);
  ASSERT_TRUE(sids.has_value()) << sids.error().message();
  EXPECT_EQ(*sids, (std::vector<std::string>{"S-1-5-18", "S-1-22-1-65534", "S-1-22-2-4"}));

  EXPECT_TRUE(resolveReaders(std::vector<std::string>{}).value().empty());
  for (std::vector<std::string> bad :
       {std::vector<std::string>{"root", "no-such-account-x"}, std::vector<std::string>{""}}) {
    auto r = resolveReaders(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "certificate reader account not found");
  }
}

bool HoldsId(const std::vector<uint32_t>& ids, uint32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

TEST(AccountsTest, TheHostsGroupsAreReadWhole) {
  // Debian's "nobody" has "nogroup" as its primary group, and no group lists root.
  const std::optional<gid_t> nogroup_gid = host::GroupIdByName("nogroup");
  ASSERT_TRUE(nogroup_gid.has_value());
  const host::GroupHolders nogroup = host::HoldersOfGroup(*nogroup_gid);
  ASSERT_TRUE(nogroup.listed()) << nogroup.unlisted;
  EXPECT_TRUE(HoldsId(nogroup.uids(), host::kNobodyUid));
  EXPECT_FALSE(HoldsId(nogroup.uids(), 0));
  const host::GroupHolders root = host::HoldersOfGroup(0);
  ASSERT_TRUE(root.listed()) << root.unlisted;
  EXPECT_TRUE(HoldsId(root.uids(), 0));
  // A group the host has no entry for: who holds it is unknown.
  EXPECT_FALSE(host::HoldersOfGroup(4242424).listed());
  // The same fact read from the account's side: Surely needs proof of membership, while Maybe is
  // false only when membership is ruled out. A group without an entry allows neither, so there the
  // answers are false and true.
  const host::AccountGroups groups = host::GroupsOfAccount(host::kNobodyUid);
  EXPECT_TRUE(groups.Surely(*nogroup_gid));
  // Root's group holds nobody only on a host that lists it there.
  EXPECT_EQ(groups.Maybe(0), HoldsId(root.uids(), host::kNobodyUid));
  EXPECT_FALSE(groups.Surely(4242424));
  EXPECT_TRUE(groups.Maybe(4242424));
}

// Builds a membership from uids alone, without names or ways. With no uids it stands for a group
// that nobody holds, which is different from one whose holders are unknown.
host::GroupHolders Holding(std::vector<uid_t> uids) {
  host::GroupHolders holders;
  for (uid_t uid : uids) holders.holders.push_back({uid, "", {}});
  return holders;
}

TEST(AccountsTest, TheSeamSetsAGroupsWholeMembership) {
  const std::optional<gid_t> nogroup_gid = host::GroupIdByName("nogroup");
  const std::optional<gid_t> staff_gid = host::GroupIdByName("staff");
  ASSERT_TRUE(nogroup_gid && staff_gid);
  host::GroupHolders unlisted;
  unlisted.unlisted = "a test says so";
  host::SetGroupHoldersForTesting(*staff_gid, Holding({host::kNobodyUid}));
  // This contradicts the real database, where nobody has nogroup as its primary group, and so
  // proves that the replacement sets the whole membership instead of adding to it.
  host::SetGroupHoldersForTesting(*nogroup_gid, Holding({}));
  host::SetGroupHoldersForTesting(4242424, Holding({4242}));
  host::SetGroupHoldersForTesting(4242425, unlisted);
  EXPECT_EQ(host::HoldersOfGroup(*staff_gid).uids(), std::vector<uid_t>{host::kNobodyUid});
  EXPECT_EQ(host::HoldersOfGroup(*nogroup_gid).uids(), std::vector<uid_t>{});
  EXPECT_EQ(host::HoldersOfGroup(4242424).uids(), std::vector<uid_t>{4242});
  EXPECT_EQ(host::HoldersOfGroup(4242425).unlisted, "a test says so");
  host::AccountGroups groups = host::GroupsOfAccount(host::kNobodyUid);
  EXPECT_TRUE(groups.Surely(*staff_gid));
  EXPECT_FALSE(groups.Maybe(*nogroup_gid));
  // Unlisted holders: it may hold the group, and surely it does not.
  EXPECT_TRUE(groups.Maybe(4242425));
  EXPECT_FALSE(groups.Surely(4242425));
  // An empty optional takes each replacement back. The checks after the loop see the host's own
  // membership again, with staff and nogroup the other way round.
  for (gid_t gid : {*staff_gid, *nogroup_gid, gid_t{4242424}, gid_t{4242425}}) {
    host::SetGroupHoldersForTesting(gid, std::nullopt);
  }
  groups = host::GroupsOfAccount(host::kNobodyUid);
  EXPECT_FALSE(groups.Maybe(*staff_gid));
  EXPECT_TRUE(groups.Surely(*nogroup_gid));
}

TEST(IdentityTest, AccountName) {
  EXPECT_EQ(AccountName("S-1-5-18"), "root");
  // Gid 0 is looked up among the groups, not the users; both entries happen to be called root.
  EXPECT_EQ(AccountName("S-1-5-32-544"), "root");
  EXPECT_EQ(AccountName("S-1-22-1-65534"), "nobody");
  EXPECT_EQ(AccountName("S-1-22-1-54321"), "");
  EXPECT_EQ(AccountName("S-1-5-80-1"), "");
}

}  // namespace
}  // namespace corvane::platform
