/*
 * Pins down how access-list entries are turned into keys, how rights masks are classified, and
 * which accounts may own or write the agent's files. The mask checks come first because the writer
 * checks build on them: an entry matters when its mask lets the principal change the object and
 * the trust rule rejects that principal. The trust rule comes in a strict form and a wider one for
 * output, and several expectations depend on whether the host's administrators group is also its
 * file administrators. Tests that involve that group set its holders first, through a scoped
 * helper, so that results do not depend on the accounts of the machine running them.
 */
#include "platform/access_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/identity.h"
#include "platform/test_support.h"

namespace corvane::platform {
namespace {

// Passed as the current account in most checks; kOther is the ordinary account that must be
// rejected unless it is itself the current one.
constexpr std::string_view kUser = "S-1-22-1-1000";
constexpr std::string_view kOther = "S-1-22-1-1001";
// A service account separates the two rules: the strict one rejects it, the output one accepts it.
constexpr std::string_view kServiceSID =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

TEST(AceKeyTest, JoinsSidHexMaskAndType) {
  // The mask is lower-case hexadecimal without a prefix or padding, and the type is its number: 0
  // for allow, 1 for deny.
  EXPECT_EQ(aceKey({.principal = "S-1-5-18", .type = AceType::kAllow, .mask = kFileAllAccess}),
            "S-1-5-18|1f01ff|0");
  EXPECT_EQ(aceKey({.principal = std::string(kUser), .type = AceType::kDeny, .mask = 0x120089}),
            "S-1-22-1-1000|120089|1");
  // An entry that names no type counts as allow, which the shorter entries further down rely on.
  EXPECT_EQ(aceKey({.principal = "S-1-1-0", .mask = 0}), "S-1-1-0|0|0");
}

TEST(MaskTest, ReaderRights) {
  struct Case {
    uint32_t mask;
    bool reader;
  } cases[] = {
      {kFileGenericRead, true},
      {kFileReadAndExecute, true},
      {kGenericRead | kGenericExecute, true},
      {kFileReadAndExecute | 0x2 /* FILE_WRITE_DATA */, false},
      {kFileGenericWrite, false},
      {kFileAllAccess, false},
      {kGenericAll, false},
      {0x40000 /* WRITE_DAC */, false},
  };
  // A single right to change the object disqualifies a mask, even beside read rights:
  // read-and-execute passes, but the same mask with 0x2 added does not.
  for (const Case& c : cases) EXPECT_EQ(ReaderRights(c.mask), c.reader) << std::hex << c.mask;
}

TEST(MaskTest, FullControlAndWrite) {
  EXPECT_TRUE(FullControl(kFileAllAccess));
  EXPECT_TRUE(FullControl(kGenericAll));
  // Read, write and execute together still lack rights such as deleting the object or changing its
  // access list. With the standard Windows values the union is 0x1201bf, against 0x1f01ff for full
  // access.
  EXPECT_FALSE(FullControl(kFileGenericRead | kFileGenericWrite | kFileGenericExecute));
  EXPECT_TRUE(GrantsWrite(kFileGenericWrite));
  EXPECT_TRUE(GrantsWrite(kFileAllAccess));
  EXPECT_TRUE(GrantsWrite(kGenericWrite));
  // The file read and write masks share standard bits such as SYNCHRONIZE, so overlap with the
  // write mask alone must not count as a write grant.
  EXPECT_FALSE(GrantsWrite(kFileReadAndExecute));
  EXPECT_FALSE(GrantsWrite(kGenericRead | kGenericExecute));
}

// Root's group as a host may hold it: root alone, or root and an ordinary account.
const std::vector<std::string> kRootAlone = {"S-1-5-18"};
const std::vector<std::string> kRootAndAnother = {"S-1-5-18", std::string(kOther)};

TEST(TrustTest, Predicates) {
  // Where the host's administrators group is not the file administrators (on Linux, gid 0 is a
  // limited administrator), it is trusted only for what the agent does not create itself, and
  // only while it holds no one else.
  const bool admins_write = FileAdministratorsSID() == kAdministratorsSID;
  for (const auto& holders : {kRootAlone, kRootAndAnother}) {
    testing::GroupHolders group(kAdministratorsSID, holders);
    // Where the group is not the file administrators, the first pass (root alone) expects true and
    // the second (root and kOther) false; elsewhere both expect true.
    const bool group_trusted = admins_write || holders == kRootAlone;
    struct Case {
      std::string_view value, current;
      bool principal, output_owner;
    } cases[] = {
        {"S-1-5-18", kUser, true, true},
        {"S-1-5-32-544", kUser, admins_write, group_trusted},
        {FileAdministratorsSID(), kUser, true, true},
        {kUser, kUser, true, true},
        {kOther, kUser, false, false},
        {"S-1-1-0", "S-1-5-18", false, false},
        {"", "", false, false},
        {kServiceSID, kUser, false, true},
        {kServiceSID, "S-1-5-18", false, true},
    };
    EXPECT_EQ(AdministratorsGroupTrusted(kUser), group_trusted) << holders.size();
    // Matching the current account is not enough by itself: an empty value is rejected even when
    // the current account is empty too. The principal column is the same in both passes, so the
    // strict rule must not depend on who is in the group.
    for (const Case& c : cases) {
      EXPECT_EQ(trustedPrincipal(c.value, c.current), c.principal) << c.value << " / " << c.current;
      EXPECT_EQ(trustedOutputOwner(c.value, c.current), c.output_owner)
          << c.value << " / " << c.current << " / " << holders.size();
    }
  }
}

TEST(TemplateTest, Shapes) {
  const std::vector<std::string> readers = {std::string(kOther)};
  AccessList dir = DirectoryTemplate(kUser, readers);
  // Three fixed entries plus one per reader. The check is an ASSERT because the indexing below
  // would run past the end of a shorter list.
  ASSERT_EQ(dir.entries.size(), 4u);
  EXPECT_TRUE(dir.is_protected);
  EXPECT_EQ(dir.entries[0].principal, "S-1-5-18");
  EXPECT_EQ(dir.entries[1].principal, FileAdministratorsSID());
  EXPECT_EQ(dir.entries[2].principal, kUser);
  EXPECT_EQ(dir.entries[3].mask, kFileReadAndExecute);
  for (const AccessEntry& e : dir.entries) EXPECT_TRUE(e.inheritable);

  // The flag decides whether the user gets an entry: two entries without it, and a third, placed
  // last, with it.
  EXPECT_EQ(RepairTemplate(kUser, false).entries.size(), 2u);
  AccessList repair = RepairTemplate(kUser, true);
  ASSERT_EQ(repair.entries.size(), 3u);
  EXPECT_EQ(repair.entries[2].principal, kUser);
  // Unlike the directory template, repair entries must not pass down to children.
  for (const AccessEntry& e : repair.entries) EXPECT_FALSE(e.inheritable);

  AccessList file = ProtectedFileTemplate(kUser, readers);
  ASSERT_EQ(file.entries.size(), 4u);
  EXPECT_EQ(file.entries[3].principal, kOther);
  EXPECT_EQ(file.entries[3].mask, kFileReadAndExecute);
}

TEST(UntrustedWriterTest, OnlyWriteGrantsToUntrustedCount) {
  auto list = [](std::vector<AccessEntry> entries) {
    return AccessList{.is_protected = true, .entries = std::move(entries)};
  };
  const bool admins_write = FileAdministratorsSID() == kAdministratorsSID;
  const AccessList group = list({{.principal = "S-1-5-32-544", .mask = kFileAllAccess}});
  {
    testing::GroupHolders root_alone(kAdministratorsSID, kRootAlone);
    // The strict rule ignores the holders: even with root alone, the group counts as an untrusted
    // writer wherever it is not the file administrators.
    EXPECT_EQ(UntrustedWriter(group, kUser), !admins_write);
    EXPECT_FALSE(UntrustedWriter(group, kUser, /*output_rule=*/true));
    EXPECT_TRUE(NoUntrustedWriter(group, "/srv/x", kUser, true).has_value());
  }
  // Where the group is the file administrators, it is accepted whatever it holds, so there would
  // be no refusal to examine.
  if (!admins_write) {
    // Root's group holding an ordinary account writes for that account, and the refusal says so.
    testing::GroupHolders another(kAdministratorsSID, kRootAndAnother);
    EXPECT_TRUE(UntrustedWriter(group, kUser, true));
    auto refused = NoUntrustedWriter(group, "/srv/x", kUser, true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().Is(kErrUntrustedOwner));
    // Compared twice: against the shared message builder, so the two cannot drift apart, and
    // against the literal text, so a change in the builder itself is noticed.
    EXPECT_EQ(refused.error().message(), AdministratorsGroupWriter("/srv/x", kUser).message());
    EXPECT_EQ(refused.error().message(),
              "untrusted directory or file owner: group root may write /srv/x and holds accounts "
              "other than root: " +
                  AccountDisplayName(kOther) +
                  " (as a test says); take the group's write access away or those accounts out "
                  "of the group");
    // Another untrusted writer beside it is refused as any untrusted writer is.
    auto plain =
        NoUntrustedWriter(list({{.principal = "S-1-5-32-544", .mask = kFileAllAccess},
                                {.principal = std::string(kOther), .mask = kFileGenericWrite}}),
                          "/srv/x", kUser, true);
    ASSERT_FALSE(plain.has_value());
    // Advice about the group would not cure this list, since kOther also writes through its own
    // entry; the plain message is expected instead.
    EXPECT_EQ(plain.error().message(), "untrusted directory or file owner");
  }
  if (!admins_write) {
    // A group whose accounts cannot be listed may hold anyone, and the refusal says why.
    testing::GroupHolders unlisted(kAdministratorsSID, testing::GroupHolders::kUnlisted);
    // Unknown membership is treated like a group with strangers in it, not like an empty one.
    EXPECT_TRUE(UntrustedWriter(group, kUser, true));
    auto refused = NoUntrustedWriter(group, "/srv/x", kUser, true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "untrusted directory or file owner: group root may write /srv/x and its accounts "
              "cannot be listed: a test says its holders cannot be listed; take the group's "
              "write access away or make its accounts listable");
  }
  // Full access for accepted principals and read access for an untrusted one leave no untrusted
  // writer.
  EXPECT_FALSE(UntrustedWriter(
      list({{.principal = "S-1-5-18", .mask = kFileAllAccess},
            {.principal = std::string(FileAdministratorsSID()), .mask = kFileAllAccess},
            {.principal = std::string(kOther), .mask = kFileGenericRead}}),
      kUser));
  EXPECT_TRUE(UntrustedWriter(list({{.principal = "S-1-1-0", .mask = kFileAllAccess}}), kUser));
  EXPECT_TRUE(UntrustedWriter(list({{.principal = std::string(kOther), .mask = kFileGenericWrite}}),
                              kUser));
  // A deny entry grants nothing, so its full mask must not make kOther a writer.
  EXPECT_FALSE(UntrustedWriter(
      list({{.principal = std::string(kOther), .type = AceType::kDeny, .mask = kFileAllAccess}}),
      kUser));
  // A service account may write under the wider rule only.
  AccessList service = list({{.principal = std::string(kServiceSID), .mask = kFileAllAccess}});
  EXPECT_TRUE(UntrustedWriter(service, kUser));
  EXPECT_FALSE(UntrustedWriter(service, kUser, true));
}

TEST(WritersTest, AllowEntriesThatLetThePrincipalChangeTheObjectEachOnce) {
  const AccessList list{
      .is_protected = true,
      .entries = {{.principal = "S-1-5-18", .mask = kFileAllAccess},
                  {.principal = "S-1-22-2-50", .mask = kFileGenericWrite},
                  {.principal = std::string(kOther), .mask = kFileReadAndExecute},
                  {.principal = "S-1-22-1-7", .type = AceType::kDeny, .mask = kFileAllAccess},
                  {.principal = "S-1-22-1-8", .mask = kGenericWrite},
                  {.principal = "S-1-22-2-50", .mask = kFileAllAccess}}};
  // Order is that of first appearance: S-1-22-2-50 has two entries but stays in second place. The
  // read-only and deny entries drop out, while S-1-5-18 is listed because trust plays no part
  // here.
  EXPECT_EQ(Writers(list), (std::vector<std::string>{"S-1-5-18", "S-1-22-2-50", "S-1-22-1-8"}));
  EXPECT_TRUE(Writers(AccessList{}).empty());
}

TEST(OwnerTest, TrustedOwnerChecks) {
  FileFacts facts{.kind = FileKind::kDirectory, .owner = std::string(kOther)};
  EXPECT_TRUE(trustedOwner(facts, kUser).error().Is(kErrUntrustedOwner));
  EXPECT_EQ(trustedOwner(facts, kUser).error().message(), "untrusted directory or file owner");
  // The same owner passes once it is the current account, so the verdict depends on the pair and
  // not on the owner alone.
  EXPECT_TRUE(trustedOwner(facts, kOther).has_value());
  facts.owner = std::string(kServiceSID);
  EXPECT_FALSE(trustedOwner(facts, kUser).has_value());
  EXPECT_TRUE(trustedOutputDirectoryOwner(facts, kUser).has_value());
}

}  // namespace
}  // namespace corvane::platform
