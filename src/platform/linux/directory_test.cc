/*
 * Exercises pinning of directory chains and the file operations made through a pin, against real
 * files in a temporary tree. PinTest checks which paths are accepted, judging the links, owners,
 * modes and ACLs along the chain, and that a pin stays with its directory after a rename.
 * FileOpsTest pins the temporary directory once per test and passes that pin to open, rename,
 * remove, lookup, list and lock calls. Results are then compared with what plain path-based calls
 * see. Changing ownership to other accounts needs root privilege, so the tests expect to run as
 * root.
 */
#include "platform/directory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/access_list.h"
#include "platform/identity.h"
#include "platform/linux/acl_test_util.h"
#include "platform/test_support.h"

namespace corvane::platform {
namespace {

using testing::TempDir;

class PinTest : public ::testing::Test {
 protected:
  // "a" has to exist before "a/b". The tests alter "a" and pin "a/b", so a refusal shows that a
  // parent is judged as well as the last component.
  void SetUp() override {
    ASSERT_TRUE(testing::MakeDirectory(tmp_.Join("a")).has_value());
    ASSERT_TRUE(testing::MakeDirectory(tmp_.Join("a/b")).has_value());
  }
  TempDir tmp_;
};

TEST_F(PinTest, PinsRealDirectoriesUnderStickyTmp) {
  // The fixture lives below /tmp, which anyone may write into: its sticky bit keeps others from
  // renaming or removing the root-owned fixture directory, so the chain is accepted.
  auto pin = pinDirectories(tmp_.Join("a//b/"));
  // The doubled and trailing slashes in "a//b/" vanish from the stored path, so FilePath can join
  // a name with one slash. The root is the special case below: "/" plus "etc" must give "/etc",
  // not "//etc".
  ASSERT_TRUE(pin.has_value()) << pin.error().message();
  EXPECT_EQ(pin->path(), tmp_.Join("a/b"));
  EXPECT_EQ(pin->FilePath("x"), tmp_.Join("a/b/x"));
  EXPECT_EQ(pin->Stat()->kind, FileKind::kDirectory);
  EXPECT_EQ(pin->Stat()->owner, "S-1-5-18");

  auto root = pinDirectories("/");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->FilePath("etc"), "/etc");
}

// A link is refused both as the last component and in the middle of the path, even though "link/b"
// would resolve to the real directory "a/b". A regular file is refused in both positions with the
// same message.
TEST_F(PinTest, RefusesLinksAndFilesOnThePath) {
  ASSERT_TRUE(testing::MakeSymlink(tmp_.Join("a"), tmp_.Join("link")).has_value());
  ASSERT_TRUE(testing::WriteFile(tmp_.Join("a/file"), "x").has_value());
  for (const std::string& path :
       {tmp_.Join("link"), tmp_.Join("link/b"), tmp_.Join("a/file"), tmp_.Join("a/file/c")}) {
    auto pin = pinDirectories(path);
    ASSERT_FALSE(pin.has_value()) << path;
    EXPECT_EQ(pin.error().message(), "state path must contain only real directories") << path;
  }
  // A component that does not exist keeps its own identity, kErrNotExist, so callers can tell an
  // absent directory from a refused one. A relative path fails outright.
  auto missing = pinDirectories(tmp_.Join("a/missing/c"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(kErrNotExist));
  EXPECT_FALSE(pinDirectories("relative/path").has_value());
}

// Each row gives "a" an owner, group and mode, then pins "a/b" beneath it. The sticky bit makes
// 01777 acceptable only with a root owner: a directory's owner may rename entries despite that
// bit, so the same mode under a foreign owner is refused. Group membership matters only where the
// group can write, which is why 0755 passes with a member while 0775 does not.
TEST_F(PinTest, RefusesComponentsOthersCanChange) {
  struct Case {
    const char* name;
    unsigned mode;
    std::string_view owner;
    std::string_view group;
    bool ok;
    // Root's group also holds an ordinary account: it stands for no administrators then.
    bool root_group_member = false;
  } cases[] = {
      {"world-writable", 0777, "S-1-5-18", "S-1-5-32-544", false},
      {"sticky world-writable", 01777, "S-1-5-18", "S-1-5-32-544", true},
      {"group-writable, root's group of root alone", 0775, "S-1-5-18", "S-1-5-32-544", true},
      {"group-writable, root's group with a member", 0775, "S-1-5-18", "S-1-5-32-544", false, true},
      {"readable, root's group with a member", 0755, "S-1-5-18", "S-1-5-32-544", true, true},
      {"group-writable, other group", 0775, "S-1-5-18", testing::kNogroupSID, false},
      {"foreign owner", 0755, testing::kNobodySID, "S-1-5-32-544", false},
      {"sticky, foreign owner", 01777, testing::kNobodySID, "S-1-5-32-544", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = tmp_.Join("a");
    ASSERT_TRUE(testing::ChangeOwner(dir, c.owner, c.group).has_value());
    ASSERT_TRUE(testing::ChangeMode(dir, c.mode).has_value());
    // The group's holders are set for one row at a time. The object lives in the loop body, so it
    // is destroyed before the next row sets up its own.
    std::vector<std::string> holders = {"S-1-5-18"};
    if (c.root_group_member) holders.emplace_back(testing::kNobodySID);
    testing::GroupHolders root_group("S-1-5-32-544", holders);
    auto pin = pinDirectories(tmp_.Join("a/b"));
    EXPECT_EQ(pin.has_value(), c.ok);
    // EXPECT_EQ does not stop the test, so the result is tested again before error() is read from
    // it.
    if (!c.ok && !pin.has_value()) {
      EXPECT_TRUE(pin.error().Is(kErrUntrustedOwner));
      // The identity is shared with the other refusals. The text must also match the one built for
      // this directory, which shows that the group's extra member was the reason.
      if (c.root_group_member) {
        EXPECT_EQ(pin.error().message(), AdministratorsGroupWriter(dir, kSystemSID).message());
      }
    }
  }
  // A write grant in the ACL counts like the mode bits.
  ASSERT_TRUE(testing::ChangeOwner(tmp_.Join("a"), "S-1-5-18", "S-1-5-32-544").has_value());
  // The last row left "a" with a foreign owner and mode 01777. Owner and mode are both reset to an
  // accepted state, so the ACL entry is the only possible cause of the refusal below.
  ASSERT_TRUE(testing::ChangeMode(tmp_.Join("a"), 0755).has_value());
  // The mask limits named users: rwx under m::rwx leaves user 65534 able to write, while the
  // owning group has only r-x.
  ASSERT_TRUE(host::SetAclText(tmp_.Join("a"), "u::rwx,u:65534:rwx,g::r-x,m::rwx,o::r-x"));
  auto pin = pinDirectories(tmp_.Join("a/b"));
  ASSERT_FALSE(pin.has_value());
  EXPECT_TRUE(pin.error().Is(kErrUntrustedOwner));
  // A read grant does not.
  ASSERT_TRUE(host::SetAclText(tmp_.Join("a"), "u::rwx,u:65534:r-x,g::r-x,m::r-x,o::r-x"));
  EXPECT_TRUE(pinDirectories(tmp_.Join("a/b")).has_value());
}

// The pin must refer to the directory itself, not look its path up again. After the rename, "a/b"
// names a different, empty directory, and the new file has to land in "a/moved".
TEST_F(PinTest, OperationsFollowThePinnedDirectoryNotThePath) {
  auto pin = pinDirectories(tmp_.Join("a/b"));
  ASSERT_TRUE(pin.has_value());
  // Move the pinned directory away and put a decoy at its old path.
  ASSERT_EQ(std::rename(tmp_.Join("a/b").c_str(), tmp_.Join("a/moved").c_str()), 0);
  ASSERT_TRUE(testing::MakeDirectory(tmp_.Join("a/b")).has_value());

  auto file = OpenFileAt(*pin, "data", {.read = false, .write = true, .create = true});
  ASSERT_TRUE(file.has_value()) << file.error().message();
  ASSERT_TRUE(file->Write("hello").has_value());
  ASSERT_TRUE(file->Close().has_value());
  // The 5 bytes of "hello" are found in the moved directory, and the decoy has no "data" entry.
  EXPECT_EQ(host::StatOf(tmp_.Join("a/moved/data")).st_size, 5);
  EXPECT_NE(::access(tmp_.Join("a/b/data").c_str(), F_OK), 0);
}

// A child holds what it needs by itself, so releasing the parent, even twice, leaves it usable.
// "f" is created through the child here and serves below as the regular file that PinChild must
// refuse.
TEST_F(PinTest, ChildrenKeepTheChainAfterTheParentIsReleased) {
  auto parent = pinDirectories(tmp_.Join("a"));
  ASSERT_TRUE(parent.has_value());
  auto child = PinChild(*parent, "b");
  ASSERT_TRUE(child.has_value());
  parent->Release();
  parent->Release();
  EXPECT_FALSE(parent->valid());
  EXPECT_TRUE(OpenFileAt(*child, "f", {.write = true, .create = true}).has_value());
  EXPECT_FALSE(PinChild(*child, "..").has_value());
  EXPECT_FALSE(PinChild(*child, "f").has_value());
}

class FileOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pin = pinDirectories(tmp_.path());
    ASSERT_TRUE(pin.has_value()) << pin.error().message();
    // The pin is moved into the fixture, which then holds the directory for the whole test.
    dir_ = std::move(*pin);
  }
  TempDir tmp_;
  PinnedDirectory dir_;
};

TEST_F(FileOpsTest, CreateReadRenameRemove) {
  auto created = OpenFileAt(dir_, "txn-1", {.write = true, .create = true, .exclusive = true});
  ASSERT_TRUE(created.has_value()) << created.error().message();
  // A created file is readable and writable by its owner alone.
  EXPECT_EQ(host::StatOf(tmp_.Join("txn-1")).st_mode & 0777, 0600u);
  ASSERT_TRUE(created->Write("0123456789").has_value());
  ASSERT_TRUE(created->Sync().has_value());
  ASSERT_TRUE(created->Close().has_value());
  // Closing an already closed file succeeds, so cleanup code may close again after an explicit
  // Close.
  EXPECT_TRUE(created->Close().has_value());

  auto again = OpenFileAt(dir_, "txn-1", {.write = true, .create = true, .exclusive = true});
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(kErrExist));

  ASSERT_TRUE(RenameAt(dir_, "txn-1", dir_, "state.json").has_value());
  auto reader = OpenFileAt(dir_, "state.json", {});
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader->Stat()->size, 10);
  // Reads continue from the current offset and may return less than asked: 4 of the 10 bytes
  // first, then the remaining 6 although 100 were requested.
  EXPECT_EQ(reader->ReadUpTo(4).value(), "0123");
  EXPECT_EQ(reader->ReadUpTo(100).value(), "456789");

  ASSERT_TRUE(testing::WriteFile(tmp_.Join("other"), "x").has_value());
  auto no_replace = RenameAt(dir_, "other", dir_, "state.json", RenameMode::kNoReplace);
  ASSERT_FALSE(no_replace.has_value());
  EXPECT_TRUE(no_replace.error().Is(kErrExist));

  // Without create, the file must already exist. Truncation happens at the open, so its size is 0
  // before anything is written.
  auto truncated = OpenFileAt(dir_, "state.json", {.write = true, .truncate = true});
  ASSERT_TRUE(truncated.has_value());
  EXPECT_EQ(truncated->Stat()->size, 0);

  ASSERT_TRUE(RemoveAt(dir_, "state.json").has_value());
  auto gone = RemoveAt(dir_, "state.json");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(kErrNotExist));
  auto missing = OpenFileAt(dir_, "state.json", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(kErrNotExist));
}

TEST_F(FileOpsTest, NeverFollowsLinksOrLeavesTheDirectory) {
  ASSERT_TRUE(testing::WriteFile(tmp_.Join("target"), "secret").has_value());
  ASSERT_TRUE(testing::MakeSymlink(tmp_.Join("target"), tmp_.Join("link")).has_value());
  ASSERT_TRUE(testing::MakeDirectory(tmp_.Join("sub")).has_value());
  EXPECT_FALSE(OpenFileAt(dir_, "link", {}).has_value());
  EXPECT_FALSE(OpenFileAt(dir_, "sub", {}).has_value());
  // Creation is requested so that a missing file cannot be the reason for failing. "sub" exists,
  // so "sub/x" could be created if names with a slash were accepted.
  for (std::string_view name : {"", ".", "..", "sub/x", "../x"}) {
    EXPECT_FALSE(OpenFileAt(dir_, name, {.write = true, .create = true}).has_value()) << name;
  }
  // Lookups describe the entry itself: a link is reported as a link, not as the file it leads to.
  EXPECT_EQ(LookupAt(dir_, "link")->kind, FileKind::kSymlink);
  EXPECT_EQ(LookupAt(dir_, "sub")->kind, FileKind::kDirectory);
  EXPECT_EQ(LookupPath(tmp_.Join("link"))->kind, FileKind::kSymlink);
  EXPECT_TRUE(LookupPath(tmp_.Join("nothing")).error().Is(kErrNotExist));
}

TEST_F(FileOpsTest, ListDirectoryStopsAtTheLimit) {
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(testing::WriteFile(tmp_.Join("f" + std::to_string(i)), "").has_value());
  }
  ASSERT_TRUE(testing::MakeDirectory(tmp_.Join("d")).has_value());
  auto all = ListDirectory(dir_, 100);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 6u);
  EXPECT_EQ(std::count_if(all->begin(), all->end(),
                          [](const DirEntry& e) { return e.kind == FileKind::kRegular; }),
            5);
  // Reaching the limit is not an error: with 6 entries and a limit of 3, the call succeeds with 3
  // of them.
  EXPECT_EQ(ListDirectory(dir_, 3)->size(), 3u);
}

// Both opens are in one process and still conflict, so the lock belongs to the open file, not to
// the process. Closing the holder releases it, and the handle that was refused can then take it
// without being reopened.
TEST_F(FileOpsTest, ExclusiveLockConflictsWithAnotherOpen) {
  auto held = OpenFileAt(dir_, "service.lock", {.write = true, .create = true});
  ASSERT_TRUE(held.has_value());
  ASSERT_TRUE(held->TryLockExclusive().has_value());

  auto second = OpenFileAt(dir_, "service.lock", {.write = true});
  ASSERT_TRUE(second.has_value());
  auto refused = second->TryLockExclusive();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(kErrLocked));

  ASSERT_TRUE(held->Close().has_value());
  EXPECT_TRUE(second->TryLockExclusive().has_value());
}

}  // namespace
}  // namespace corvane::platform
