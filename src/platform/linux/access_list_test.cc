/*
 * Runs the access list functions on real files in a temporary directory. The tests need root,
 * since they change owners and run code as another account. Typically a test sets an ACL as text,
 * calls a function, and compares the reported list or the ACL text found afterwards. In these
 * texts u:: is the owner, u:N: a named uid, g:: and g:N: the groups, m:: the mask and o:: everyone
 * else. In the expected SIDs, uid 0 is S-1-5-18, gid 0 is S-1-5-32-544, uid 1000 is S-1-22-1-1000,
 * gid 4 is S-1-22-2-4 and everyone is S-1-1-0.
 */
#include "platform/access_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/directory.h"
#include "platform/linux/acl_test_util.h"
#include "platform/test_support.h"

namespace corvane::platform {

// Readable failure output.
static void PrintTo(const AccessEntry& e, std::ostream* os) { *os << aceKey(e); }

namespace {

using host::AclText;
using host::SetAclText;
using host::StatOf;

constexpr std::string_view kNobody = testing::kNobodySID;
constexpr std::string_view kNogroup = testing::kNogroupSID;

AccessEntry Allow(std::string_view sid, uint32_t mask) {
  return AccessEntry{.principal = std::string(sid), .type = AceType::kAllow, .mask = mask};
}
// Full mask, because a named entry without rights (---) is read back as a denial of everything and
// not as an allow entry with mask 0.
AccessEntry Deny(std::string_view sid) {
  return AccessEntry{.principal = std::string(sid), .type = AceType::kDeny, .mask = kFileAllAccess};
}

class AccessListTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests use dir_ without asking
  // whether it is pinned.
  void SetUp() override {
    auto pin = pinDirectories(tmp_.path());
    ASSERT_TRUE(pin.has_value()) << pin.error().message();
    dir_ = std::move(*pin);
  }
  // A root-owned file with the given ACL text.
  void MakeFile(const std::string& name, const std::string& acl) {
    ASSERT_TRUE(testing::WriteFile(tmp_.Join(name), "data").has_value());
    ASSERT_TRUE(SetAclText(tmp_.Join(name), acl)) << acl;
  }
  testing::TempDir tmp_;
  PinnedDirectory dir_;
};

// The mask is r--, so g:4 with rw- comes out as read and uid 65534 keeps its r--. The owner is
// outside the mask, and root's rw- counts as full access. u:1000:--- turns into a deny entry,
// while o::--- gives no entry. The order is compared too: owner, named users, owning group, named
// group.
TEST_F(AccessListTest, ReadsModeBitsAndNamedEntries) {
  MakeFile("f", "u::rw-,u:65534:r--,u:1000:---,g::r--,g:4:rw-,m::r--,o::---");
  auto list = ReadAccessList(dir_, "f");
  ASSERT_TRUE(list.has_value()) << list.error().message();
  EXPECT_TRUE(list->is_protected);
  // The mask limits the named entries and the owning group; g:4 keeps only read.
  EXPECT_EQ(list->entries, (std::vector<AccessEntry>{
                               Allow("S-1-5-18", kFileAllAccess),
                               Deny("S-1-22-1-1000"),
                               Allow(kNobody, kFileGenericRead),
                               Allow("S-1-5-32-544", kFileGenericRead),
                               Allow("S-1-22-2-4", kFileGenericRead),
                           }));

  // The form for the pinned directory itself: the expected entries are those of rwxr-xr-x owned by
  // root and group 0.
  auto dir_list = ReadAccessList(dir_);
  ASSERT_TRUE(dir_list.has_value());
  EXPECT_EQ(dir_list->entries, (std::vector<AccessEntry>{Allow("S-1-5-18", kFileAllAccess),
                                                         Allow("S-1-5-32-544", kFileReadAndExecute),
                                                         Allow("S-1-1-0", kFileReadAndExecute)}));
}

// The new mask is the union of the entries it limits: r-- for uid 65534, rw- for group 0 and r--
// for group 4 make m::rw-. The list has no entry for everyone, so the r-- that others had before
// is gone: a write replaces and does not add.
TEST_F(AccessListTest, SetWritesTheListAsAcl) {
  MakeFile("f", "u::rw-,g::r--,o::r--");
  AccessList list{.entries = {Allow("S-1-5-18", kFileAllAccess),
                              Allow("S-1-5-32-544", kFileAllAccess),
                              Allow(kNobody, kFileReadAndExecute), Deny("S-1-22-1-1000"),
                              Allow("S-1-22-2-4", kFileGenericRead)}};
  ASSERT_TRUE(SetAccessList(dir_, "f", list).has_value());
  // Execute is never set on a regular file.
  EXPECT_EQ(AclText(tmp_.Join("f")), "u::rw-,u:1000:---,u:65534:r--,g::rw-,g:4:r--,m::rw-,o::---");

  // One principal that cannot be turned into an ACL entry fails the call, and the file keeps the
  // ACL of the write before.
  auto unknown = SetAccessList(dir_, "f", AccessList{.entries = {Allow("S-1-5-80-1", 1)}});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(AclText(tmp_.Join("f")), "u::rw-,u:1000:---,u:65534:r--,g::rw-,g:4:r--,m::rw-,o::---");

  // The target takes the same list under its own name; the link in between is what is refused.
  ASSERT_TRUE(testing::MakeSymlink(tmp_.Join("f"), tmp_.Join("link")).has_value());
  EXPECT_FALSE(SetAccessList(dir_, "link", list).has_value());
  EXPECT_FALSE(ReadAccessList(dir_, "link").has_value());
}

TEST_F(AccessListTest, CreatedStateFilesGetThePrivateList) {
  // A default ACL on the directory, as an administrator might set, must not reach the file.
  ASSERT_TRUE(SetAclText(tmp_.path(), "u::rwx,u:65534:rwx,g::r-x,m::rwx,o::r-x", ACL_TYPE_DEFAULT));
  // Linux gives a new file entries from its directory's default ACL, so uid 65534 may stand in its
  // list until protectCreatedStateFile replaces it.
  auto file = OpenFileAt(dir_, "txn-1", {.write = true, .create = true, .exclusive = true});
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(protectCreatedStateFile(*file).has_value());
  // Administrators are root alone on this host: group 0 gets nothing.
  EXPECT_EQ(AclText(tmp_.Join("txn-1")), "u::rw-,g::---,o::---");
  EXPECT_EQ(ReadAccessList(*file)->entries,
            (std::vector<AccessEntry>{Allow("S-1-5-18", kFileAllAccess)}));
  EXPECT_TRUE(privateFile(dir_, "txn-1", {}).has_value());
  EXPECT_TRUE(settingsFileACL(dir_, "txn-1").has_value());

  ASSERT_TRUE(testing::WriteFile(tmp_.Join("by-name"), "x").has_value());
  ASSERT_TRUE(protectCreatedStateFile(dir_, "by-name").has_value());
  EXPECT_EQ(AclText(tmp_.Join("by-name")), "u::rw-,g::---,o::---");
}

TEST_F(AccessListTest, WritersOfAFolderAreThoseTheSystemLetsWriteIt) {
  struct Case {
    const char* name;
    unsigned mode;
    const char* acl;  // empty: mode bits only
    // In the order of the list's entries. Mode 0555 has no writer, since even the root owner's
    // entry lacks w. For 0775 the owner comes first, then group 0. In "named" the owning group has
    // r-x and drops out, while uid 65534 and gid 50 stay.
    std::vector<std::string> want;
  } cases[] = {
      {"private", 0755, "", {"S-1-5-18"}},
      {"readonly", 0555, "", {}},
      {"group", 0775, "", {"S-1-5-18", "S-1-5-32-544"}},
      {"everyone", 0757, "", {"S-1-5-18", "S-1-1-0"}},
      {"sticky", 01777, "", {"S-1-5-18", "S-1-5-32-544", "S-1-1-0"}},
      {"named",
       0755,
       "u::rwx,u:65534:rwx,g::r-x,g:50:rwx,m::rwx,o::r-x",
       {"S-1-5-18", std::string(kNobody), "S-1-22-2-50"}},
      // The mask takes write from the named entries and the owning group, not from the owner.
      {"masked", 0755, "u::rwx,u:65534:rwx,g::rwx,m::r-x,o::r-x", {"S-1-5-18"}},
  };
  for (const Case& c : cases) {
    const std::string path = tmp_.Join(c.name);
    ASSERT_TRUE(testing::MakeDirectory(path).has_value()) << c.name;
    ASSERT_TRUE(testing::ChangeMode(path, c.mode).has_value()) << c.name;
    // The ACL goes on after the mode: on a file with a mask, chmod rewrites the mask and could
    // undo the rights the case asks for.
    if (*c.acl != '\0') {
      ASSERT_TRUE(SetAclText(path, c.acl)) << c.name;
    }
    auto list = ReadAccessList(dir_, c.name);
    ASSERT_TRUE(list.has_value()) << c.name << ": " << list.error().message();
    EXPECT_EQ(Writers(*list), c.want) << c.name;
  }
}

TEST_F(AccessListTest, CreatedStateFileOfAnOrdinaryAccount) {
  const std::string home = tmp_.Join("home");
  ASSERT_TRUE(testing::MakeDirectory(home).has_value());
  ASSERT_TRUE(testing::ChangeOwner(home, kNobody, kNogroup).has_value());
  // The callback tells by its number which step failed, 0 meaning that all passed. The directory
  // is pinned inside it, so that pinning, creating and checking happen with the rights of the
  // other account.
  auto code = testing::RunAs(kNobody, kNogroup, [&] {
    auto dir = pinDirectories(home);
    if (!dir) return 1;
    auto file = OpenFileAt(*dir, "state.json", {.write = true, .create = true});
    if (!file) return 2;
    if (!protectCreatedStateFile(*file)) return 3;
    if (!privateFile(*dir, "state.json", {})) return 4;
    return 0;
  });
  ASSERT_TRUE(code.has_value()) << code.error().message();
  ASSERT_EQ(*code, 0);
  // LocalSystem (which stands for administrators too) is named; the running account is the owner.
  EXPECT_EQ(AclText(home + "/state.json"), "u::rw-,u:0:rw-,g::---,m::rw-,o::---");
}

TEST_F(AccessListTest, PrivateFile) {
  const std::vector<std::string> readers = {std::string(kNobody)};
  // In the masked case rw- under m::r-- leaves r--, which a reader may have; with m::rw- the same
  // entry fails. A named --- is a deny entry, which the check skips.
  struct Case {
    const char* name;
    std::string acl;
    bool with_readers;
    const char* error;  // nullptr: passes
  } cases[] = {
      {"owner only", "u::rw-,g::---,o::---", false, nullptr},
      // Group 0 is a limited administrator: an entry for it is a stranger's.
      {"administrators group writes", "u::rw-,g::rw-,o::---", false,
       "state file permissions changed"},
      {"administrators group reads", "u::rw-,g::r--,o::---", false,
       "state file permissions changed"},
      {"named deny passes", "u::rw-,u:1000:---,g::---,m::---,o::---", false, nullptr},
      {"read grant to a stranger", "u::rw-,u:1000:r--,g::---,m::r--,o::---", false,
       "state file permissions changed"},
      {"read grant to a reader", "u::rw-,u:65534:r--,g::---,m::r--,o::---", true, nullptr},
      {"reader grant without readers", "u::rw-,u:65534:r--,g::---,m::r--,o::---", false,
       "state file permissions changed"},
      {"reader may not write", "u::rw-,u:65534:rw-,g::---,m::rw-,o::---", true,
       "state file permissions changed"},
      {"masked write is no write", "u::rw-,u:65534:rw-,g::---,m::r--,o::---", true, nullptr},
      {"everyone reads", "u::rw-,g::---,o::r--", false, "state file permissions changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeFile("f", c.acl);
    auto file = OpenFileAt(dir_, "f", {.read = true});
    ASSERT_TRUE(file.has_value()) << file.error().message();
    // The same r-- entry for uid 65534 passes with the reader list and fails without it, so the
    // list and not the account decides.
    const std::vector<std::string> given = c.with_readers ? readers : std::vector<std::string>{};
    // By name and through an open descriptor: the same answer.
    for (const base::Status& r : {privateFile(dir_, "f", given), privateFile(*file, given)}) {
      if (c.error == nullptr) {
        EXPECT_TRUE(r.has_value()) << r.error().message();
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_TRUE(r.error().Is(kErrFileACL));
      }
    }
  }
}

TEST_F(AccessListTest, PrivateFileRefusesOwnersAndLinks) {
  MakeFile("group", "u::rw-,g::r--,o::---");
  ASSERT_TRUE(testing::ChangeOwner(tmp_.Join("group"), "S-1-5-18", kNogroup).has_value());
  EXPECT_TRUE(privateFile(dir_, "group", {}).error().Is(kErrFileACL));

  // The list is private as it stands, so the owner alone decides, and the answer is
  // kErrUntrustedOwner instead of kErrFileACL.
  MakeFile("foreign", "u::rw-,g::---,o::---");
  ASSERT_TRUE(testing::ChangeOwner(tmp_.Join("foreign"), kNobody).has_value());
  EXPECT_TRUE(privateFile(dir_, "foreign", {}).error().Is(kErrUntrustedOwner));

  // A hard link raises the count on the shared inode to 2, so both names are refused. The list has
  // to be private here because checkPrivate comes to the name count last. The symlink fails
  // earlier, by its kind.
  MakeFile("linked", "u::rw-,g::---,o::---");
  ASSERT_TRUE(testing::MakeHardLink(tmp_.Join("linked"), tmp_.Join("second")).has_value());
  ASSERT_TRUE(testing::MakeSymlink(tmp_.Join("group"), tmp_.Join("symlink")).has_value());
  for (std::string_view name : {"linked", "second", "symlink"}) {
    auto r = privateFile(dir_, name, {});
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().message(), "linked state files are not permitted") << name;
  }
  auto linked = OpenFileAt(dir_, "linked", {.read = true});
  ASSERT_TRUE(linked.has_value());
  EXPECT_EQ(privateFile(*linked, {}).error().message(), "linked state files are not permitted");
  auto foreign = OpenFileAt(dir_, "foreign", {.read = true});
  ASSERT_TRUE(foreign.has_value());
  EXPECT_TRUE(privateFile(*foreign, {}).error().Is(kErrUntrustedOwner));
  EXPECT_TRUE(privateFile(dir_, "missing", {}).error().Is(kErrNotExist));
}

TEST_F(AccessListTest, AnOpenFileIsCheckedAndRepairedAsOpenedWhateverItsNameLeadsToNow) {
  // Everyone may read the opened file; what happens to its name before the check and repair.
  const std::string acl = "u::rw-,g::r--,o::r--";
  struct Case {
    const char* name;
    // Run after the file is opened, so the descriptor keeps the first inode whatever then happens
    // to the name.
    std::function<void()> change;
    const char* error;  // of the repair; nullptr: the opened file is repaired and then passes
  } cases[] = {
      // The replacement, shared with everyone too, is left as it is.
      {"replaced by a rename",
       [&] {
         MakeFile("new", acl);
         std::filesystem::rename(tmp_.Join("new"), tmp_.Join("f"));
       },
       nullptr},
      {"removed", [&] { std::filesystem::remove(tmp_.Join("f")); }, nullptr},
      {"given a second name",
       [&] { ASSERT_TRUE(testing::MakeHardLink(tmp_.Join("f"), tmp_.Join("second"))); },
       "linked state files are not permitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A `second` left by an earlier case would make MakeHardLink fail; removing a name that does
    // not exist is no error.
    std::filesystem::remove(tmp_.Join("second"));
    MakeFile("f", acl);
    auto file = OpenFileAt(dir_, "f", {.read = true});
    ASSERT_TRUE(file.has_value()) << file.error().message();
    c.change();
    base::Status checked = privateFile(*file, {});
    ASSERT_FALSE(checked.has_value());
    // Holds for the file with two names as well: checkPrivate judges the list before the name
    // count, whereas the repair below stops at the count.
    EXPECT_TRUE(checked.error().Is(kErrFileACL)) << checked.error().message();
    base::Status repaired = repairStateFile(*file);
    if (c.error != nullptr) {
      ASSERT_FALSE(repaired.has_value());
      EXPECT_EQ(repaired.error().message(), c.error);
      EXPECT_EQ(AclText(tmp_.Join("f")), acl);
      continue;
    }
    ASSERT_TRUE(repaired.has_value()) << repaired.error().message();
    EXPECT_TRUE(privateFile(*file, {}).has_value());
    // After the rename `f` is the replacement and must still have its own ACL; after the removal
    // there is no `f`. In both cases the repaired file has no name left, which SingleName accepts.
    if (std::filesystem::exists(tmp_.Join("f"))) {
      EXPECT_EQ(AclText(tmp_.Join("f")), acl);
    }
  }
}

TEST_F(AccessListTest, SettingsFileACL) {
  // In "system read only" the owner's r-- is short of full control, and the rw- of group 0 does
  // not make up for it. In the named case uid 0 gets its rights through u:0 although the owner's
  // own bits are ---. The --- for uid 1000 fails here, while privateFile passes such an entry.
  struct Case {
    const char* name;
    std::string acl;
    std::string_view group;
    bool ok;
  } cases[] = {
      // LocalSystem stands for administrators too on this host.
      {"system", "u::rw-,g::---,o::---", "S-1-5-32-544", true},
      {"system read only", "u::r--,g::rw-,o::---", "S-1-5-32-544", false},
      {"system through a named entry", "u::---,u:0:rw-,g::---,m::rw-,o::---", kNogroup, true},
      {"deny entry", "u::rw-,u:1000:---,g::---,m::---,o::---", "S-1-5-32-544", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeFile("config.json", c.acl);
    ASSERT_TRUE(testing::ChangeOwner(tmp_.Join("config.json"), "S-1-5-18", c.group).has_value());
    auto r = settingsFileACL(dir_, "config.json");
    EXPECT_EQ(r.has_value(), c.ok);
    // An unexpected pass has no error to ask for; the expectation above has already reported it.
    if (!c.ok && !r.has_value()) {
      EXPECT_TRUE(r.error().Is(kErrFileACL));
    }
  }
}

TEST_F(AccessListTest, RepairRestoresThePrivateListAndKeepsTheOwner) {
  MakeFile("agent-state.json", "u::rw-,u:65534:rw-,g::r--,m::rw-,o::r--");
  ASSERT_TRUE(
      testing::ChangeOwner(tmp_.Join("agent-state.json"), "S-1-5-18", kNogroup).has_value());
  EXPECT_TRUE(privateFile(dir_, "agent-state.json", {}).error().Is(kErrFileACL));
  ASSERT_TRUE(repairStateFile(dir_, "agent-state.json").has_value());
  EXPECT_TRUE(privateFile(dir_, "agent-state.json", {}).has_value());
  EXPECT_TRUE(settingsFileACL(dir_, "agent-state.json").has_value());
  EXPECT_EQ(AclText(tmp_.Join("agent-state.json")), "u::rw-,g::---,o::---");
  EXPECT_EQ(StatOf(tmp_.Join("agent-state.json")).st_uid, 0u);
  // A repair changes the list and not the ownership; the kept group 65534 gets nothing through
  // g::---.
  EXPECT_EQ(StatOf(tmp_.Join("agent-state.json")).st_gid, 65534u);
}

TEST_F(AccessListTest, RepairAdoptsWhatRootsGroupMayWriteOnlyWhileItHoldsRootAlone) {
  // A state file of the earlier rule: root's group may write it.
  const std::string acl = "u::rw-,g::rw-,o::---";
  struct Case {
    const char* name;
    std::vector<std::string> holders;
    bool repaired;
  } cases[] = {
      {"root alone", {"S-1-5-18"}, true},
      {"root and an ordinary account", {"S-1-5-18", std::string(kNobody)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets who holds group 0 for one turn of the loop, so the same ACL is judged under each case's
    // own holders.
    testing::GroupHolders root_group("S-1-5-32-544", c.holders);
    MakeFile("agent-state.json", acl);
    ASSERT_TRUE(testing::ChangeOwner(tmp_.Join("agent-state.json"), "S-1-5-18", "S-1-5-32-544"));
    auto file = OpenFileAt(dir_, "agent-state.json", {.read = true});
    ASSERT_TRUE(file.has_value()) << file.error().message();
    // The three calls finish before the loop looks at the first result, since the braced list is
    // built whole. Where repair is allowed, the second and third meet a list that is already
    // private and have to succeed again; where it is refused, the ACL compared below has outlived
    // three attempts.
    for (auto r : {repairStateFile(dir_, "agent-state.json"), repairStateFile(*file),
                   repairFilePermissions(dir_, "agent-state.json", false)}) {
      EXPECT_EQ(r.has_value(), c.repaired);
      if (c.repaired) continue;
      EXPECT_TRUE(r.error().Is(kErrUntrustedOwner));
      EXPECT_EQ(r.error().message(),
                AdministratorsGroupWriter(tmp_.Join("agent-state.json"), kSystemSID).message());
      EXPECT_EQ(AclText(tmp_.Join("agent-state.json")), acl);
    }
    EXPECT_EQ(privateFile(dir_, "agent-state.json", {}).has_value(), c.repaired);
  }
}

TEST_F(AccessListTest, RepairWithAndWithoutTheCaller) {
  const std::string home = tmp_.Join("home");
  ASSERT_TRUE(testing::MakeDirectory(home).has_value());
  ASSERT_TRUE(testing::ChangeOwner(home, kNobody, kNogroup).has_value());
  ASSERT_TRUE(testing::WriteFile(home + "/a", "x").has_value());
  ASSERT_TRUE(testing::WriteFile(home + "/b", "x").has_value());
  // The files are handed over because Linux lets an account without privileges change the ACL of
  // its own files only.
  ASSERT_TRUE(testing::ChangeOwner(home + "/a", kNobody, kNogroup).has_value());
  ASSERT_TRUE(testing::ChangeOwner(home + "/b", kNobody, kNogroup).has_value());
  auto code = testing::RunAs(kNobody, kNogroup, [&] {
    auto dir = pinDirectories(home);
    if (!dir) return 1;
    if (!repairFilePermissions(*dir, "a", false)) return 2;
    if (!repairFilePermissions(*dir, "b", true)) return 3;
    return 0;
  });
  ASSERT_TRUE(code.has_value()) << code.error().message();
  ASSERT_EQ(*code, 0);
  // Without the caller, the owner is left with --- and LocalSystem comes in as u:0 with rw-, which
  // the mask has to allow. With the caller, the owner's rw- stands beside it.
  EXPECT_EQ(AclText(home + "/a"), "u::---,u:0:rw-,g::---,m::rw-,o::---");
  EXPECT_EQ(AclText(home + "/b"), "u::rw-,u:0:rw-,g::---,m::rw-,o::---");
  EXPECT_EQ(StatOf(home + "/b").st_uid, 65534u);
}

TEST_F(AccessListTest, RepairRefusesForeignOwnersAndLinksAndChangesNothing) {
  const std::string acl = "u::rw-,g::r--,o::r--";
  MakeFile("foreign", acl);
  ASSERT_TRUE(testing::ChangeOwner(tmp_.Join("foreign"), kNobody).has_value());
  // Root runs this repair and could change the file, yet a file owned by uid 65534 is refused: a
  // repair would adopt content that another account wrote.
  auto r = repairStateFile(dir_, "foreign");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kErrUntrustedOwner));
  EXPECT_EQ(AclText(tmp_.Join("foreign")), acl);
  EXPECT_EQ(StatOf(tmp_.Join("foreign")).st_uid, 65534u);

  MakeFile("linked", acl);
  ASSERT_TRUE(testing::MakeHardLink(tmp_.Join("linked"), tmp_.Join("second")).has_value());
  r = repairStateFile(dir_, "linked");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "linked state files are not permitted");
  EXPECT_EQ(AclText(tmp_.Join("linked")), acl);

  ASSERT_TRUE(testing::MakeDirectory(tmp_.Join("sub")).has_value());
  // Nothing is linked here: a directory gets the same error because it is not a regular file.
  EXPECT_EQ(repairStateFile(dir_, "sub").error().message(), "linked state files are not permitted");

  r = repairStateFile(dir_, "missing");
  ASSERT_FALSE(r.has_value());
  // The message is the advice alone, while the cause stays inside, where Is() still finds
  // kErrNotExist.
  EXPECT_EQ(r.error().message(),
            "agent cannot repair state file permissions; restore SYSTEM access to its data "
            "directory");
  EXPECT_TRUE(r.error().Is(kErrNotExist));
}

TEST_F(AccessListTest, OwnerDescription) {
  EXPECT_FALSE(OwnerDescription(tmp_.Join("missing")).exists);
  OwnerInfo root = OwnerDescription(tmp_.path());
  EXPECT_TRUE(root.exists);
  EXPECT_TRUE(root.trusted);
  EXPECT_EQ(root.owner, "root");

  ASSERT_TRUE(testing::MakeDirectory(tmp_.Join("nobody")).has_value());
  ASSERT_TRUE(testing::ChangeOwner(tmp_.Join("nobody"), kNobody).has_value());
  OwnerInfo nobody = OwnerDescription(tmp_.Join("nobody"));
  EXPECT_EQ(nobody.owner, "nobody");
  EXPECT_FALSE(nobody.trusted);

  ASSERT_TRUE(testing::MakeDirectory(tmp_.Join("unnamed")).has_value());
  ASSERT_TRUE(testing::ChangeOwner(tmp_.Join("unnamed"), "S-1-22-1-54321").has_value());
  OwnerInfo unnamed = OwnerDescription(tmp_.Join("unnamed"));
  EXPECT_TRUE(unnamed.exists);
  // With no account name for the uid the SID is shown instead, so the test counts on uid 54321
  // being unassigned on the host.
  EXPECT_EQ(unnamed.owner, "S-1-22-1-54321");
}

}  // namespace
}  // namespace corvane::platform
