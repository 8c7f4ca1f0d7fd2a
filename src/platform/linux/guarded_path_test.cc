#include "platform/guarded_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "platform/glob.h"
#include "platform/linux/acl_test_util.h"
#include "platform/regular_file.h"
#include "platform/test_support.h"

namespace corvane::platform {
namespace {

using testing::kNobodySID;
using testing::kNogroupSID;

// A tree with folders of the agent (root), of an ordinary account (nobody, standing for "alice")
// and shared ones, each holding files the account may or may not read.
class GuardedPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Dir("root", 0700);
    File("root/secret.pem", "root secret", 0600);
    File("root/shared.pem", "root shared", 0644);
    Dir("root/sub", 0755);

    Dir("alice", 0755, kNobodySID, kNogroupSID);
    File("alice/own.pem", "alice own", 0600, kNobodySID);
    File("alice/readable.pem", "root readable", 0644);
    File("alice/rootonly.pem", "root only", 0600);
    File("alice/aclread.pem", "granted by acl", 0600);
    ASSERT_TRUE(
        host::SetAclText(t_.Join("alice/aclread.pem"), "u::rw-,u:65534:r--,g::---,m::r--,o::---"));
    File("alice/masked.pem", "masked", 0600);
    ASSERT_TRUE(
        host::SetAclText(t_.Join("alice/masked.pem"), "u::rw-,u:65534:r--,g::---,m::---,o::---"));
    Link("../root", "alice/evil", kNobodySID);
    Link(t_.Join("root"), "alice/evilabs", kNobodySID);
    Link(t_.Join("alice/rootonly.pem"), "alice/filelink", kNobodySID);
    Dir("alice/pub", 01777);
    File("alice/pub/rootfile", "r", 0644);
    File("alice/pub/alicefile", "a", 0644, kNobodySID);

    // A sticky folder anyone may write: the account renamed its own folder and left a link.
    Dir("drop", 01777);
    Link(t_.Join("root"), "drop/alice", kNobodySID);
    Dir("drop/rootdir", 0755);
    File("drop/rootdir/ok.pem", "root in drop", 0644);

    Dir("groupw", 0775, "", kNogroupSID);
    File("groupw/secret.pem", "group secret", 0600);
    File("groupw/shared.pem", "group shared", 0640, "", kNogroupSID);
    Dir("world", 0777);
    File("world/secret.pem", "world secret", 0600);
    File("world/shared.pem", "world shared", 0644);
    Dir("aclw", 0755);
    ASSERT_TRUE(host::SetAclText(t_.Join("aclw"), "u::rwx,u:65534:rwx,g::r-x,m::rwx,o::r-x"));
    File("aclw/secret.pem", "acl secret", 0600);

    Link(t_.Join("root"), "rootlink");
  }

  void Dir(const std::string& rel, unsigned mode, std::string_view owner = "",
           std::string_view group = "") {
    ASSERT_TRUE(testing::MakeDirectory(t_.Join(rel)).has_value()) << rel;
    Own(rel, owner, group);
    ASSERT_TRUE(testing::ChangeMode(t_.Join(rel), mode).has_value()) << rel;
  }
  void File(const std::string& rel, std::string_view content, unsigned mode,
            std::string_view owner = "", std::string_view group = "") {
    ASSERT_TRUE(testing::WriteFile(t_.Join(rel), content).has_value()) << rel;
    Own(rel, owner, group);
    ASSERT_TRUE(testing::ChangeMode(t_.Join(rel), mode).has_value()) << rel;
  }
  void Link(const std::string& target, const std::string& rel, std::string_view owner = "") {
    ASSERT_TRUE(testing::MakeSymlink(target, t_.Join(rel)).has_value()) << rel;
    Own(rel, owner, "");
  }
  void Own(const std::string& rel, std::string_view owner, std::string_view group) {
    if (owner.empty() && group.empty()) return;
    ASSERT_TRUE(
        testing::ChangeOwner(t_.Join(rel), owner.empty() ? "S-1-5-18" : owner, group).has_value())
        << rel;
  }
  bool Exists(const std::string& rel) {
    struct stat st {};
    return ::lstat(t_.Join(rel).c_str(), &st) == 0;
  }

  testing::TempDir t_;
};

TEST_F(GuardedPathTest, ReadsOnlyWhatTheAccountsThatControlThePathCouldRead) {
  struct Case {
    const char* path;
    std::optional<std::string> content;  // none: refused as unsafe
  } cases[] = {
      {"root/secret.pem", "root secret"},
      {"rootlink/secret.pem", "root secret"},  // a link of the agent's own
      {"alice/own.pem", "alice own"},
      {"alice/readable.pem", "root readable"},
      {"alice/aclread.pem", "granted by acl"},
      {"alice/rootonly.pem", std::nullopt},
      {"alice/masked.pem", std::nullopt},  // the ACL mask takes the named entry's read away
      {"alice/evil/secret.pem", std::nullopt},
      {"alice/evil/shared.pem", std::nullopt},  // readable, but not reachable by the account
      {"alice/evilabs/secret.pem", std::nullopt},
      {"drop/alice/secret.pem", std::nullopt},
      {"drop/rootdir/ok.pem", "root in drop"},
      {"groupw/secret.pem", std::nullopt},
      {"groupw/shared.pem", "group shared"},
      {"world/secret.pem", std::nullopt},
      {"world/shared.pem", "world shared"},
      {"aclw/secret.pem", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = ReadRegularFile(t_.Join(c.path), 1024);
    if (c.content) {
      ASSERT_TRUE(read.has_value()) << c.path << ": " << read.error().message();
      EXPECT_EQ(*read, *c.content) << c.path;
      EXPECT_TRUE(ExamineRegularFile(t_.Join(c.path), 1024).has_value()) << c.path;
    } else {
      ASSERT_FALSE(read.has_value()) << c.path;
      EXPECT_TRUE(read.error().Is(kErrUnsafePath)) << c.path << ": " << read.error().message();
    }
  }
  // A link as the last element stays refused, whoever made it.
  EXPECT_TRUE(ReadRegularFile(t_.Join("alice/filelink"), 1024).error().Is(kErrNotRegular));
  // The reach of the file is checked before anything of it is examined.
  EXPECT_TRUE(
      ExamineRegularFile(t_.Join("alice/evil/secret.pem"), 1024).error().Is(kErrUnsafePath));
}

TEST_F(GuardedPathTest, LinksAnAccountMadeToLoseTheWalkEndIt) {
  Link("loop", "alice/loop", kNobodySID);
  Link("../../../../../../../../../../../..", "alice/up", kNobodySID);
  std::string deep = "alice";
  for (int i = 0; i < 300; ++i) {
    deep += "/d";
    ASSERT_TRUE(testing::MakeDirectory(t_.Join(deep)).has_value());
  }

  auto loop = OpenGuardedFolder(t_.Join("alice/loop"));
  ASSERT_FALSE(loop.has_value());
  EXPECT_FALSE(loop.error().Is(kErrUnsafePath)) << loop.error().message();
  EXPECT_FALSE(loop.error().Is(kErrNotExist)) << loop.error().message();

  // Climbing stops at "/", from where the account still reaches only what it could.
  auto up = OpenGuardedFolder(t_.Join("alice/up"));
  ASSERT_TRUE(up.has_value()) << up.error().message();
  EXPECT_TRUE(up->Controlled());
  EXPECT_TRUE(ReadRegularFile(t_.Join("alice/up") + t_.Join("root/secret.pem"), 1024)
                  .error()
                  .Is(kErrUnsafePath));
  EXPECT_EQ(ReadRegularFile(t_.Join("alice/up") + t_.Join("alice/own.pem"), 1024).value_or(""),
            "alice own");

  // A walk holds each folder it passes: one that would hold hundreds ends first.
  auto held = OpenGuardedFolder(t_.Join(deep));
  ASSERT_FALSE(held.has_value());
  EXPECT_FALSE(held.error().Is(kErrUnsafePath)) << held.error().message();
}

TEST_F(GuardedPathTest, AFolderIsListedOnlyWhereItsControllersCouldListIt) {
  auto own = OpenGuardedFolder(t_.Join("alice"));
  ASSERT_TRUE(own.has_value()) << own.error().message();
  EXPECT_TRUE(own->Controlled());
  EXPECT_TRUE(own->List(100).has_value());

  auto linked = OpenGuardedFolder(t_.Join("alice/evil"));
  ASSERT_FALSE(linked.has_value());
  EXPECT_TRUE(linked.error().Is(kErrUnsafePath)) << linked.error().message();

  auto root = OpenGuardedFolder(t_.Join("root"));
  ASSERT_TRUE(root.has_value());
  EXPECT_FALSE(root->Controlled());
  EXPECT_TRUE(root->List(100).has_value());

  // A pattern expands into the account's own folder but not through its link.
  auto matches = Glob(base::Context::Background(), t_.path() + "/*/*.pem", 100);
  ASSERT_TRUE(matches.has_value());
  std::vector<std::string> want;
  for (const char* rel :
       {"aclw/secret.pem", "alice/aclread.pem", "alice/masked.pem", "alice/own.pem",
        "alice/readable.pem", "alice/rootonly.pem", "groupw/secret.pem", "groupw/shared.pem",
        "root/secret.pem", "root/shared.pem", "rootlink/secret.pem", "rootlink/shared.pem",
        "world/secret.pem", "world/shared.pem"}) {
    want.push_back(t_.Join(rel));
  }
  EXPECT_EQ(*matches, want);
  auto through_link = Glob(base::Context::Background(), t_.path() + "/alice/evil/*.pem", 100);
  ASSERT_TRUE(through_link.has_value());
  EXPECT_TRUE(through_link->empty());
}

TEST_F(GuardedPathTest, CreatesFoldersWhereTheControllersCouldAndNeverThroughTheirLinks) {
  // The account's own folder carries a default ACL that would give it the new folders.
  ASSERT_TRUE(host::SetAclText(t_.Join("alice"), "u::rwx,u:65534:rwx,g::r-x,m::rwx,o::r-x",
                               ACL_TYPE_DEFAULT));
  // The account may make a folder in its own, so the agent makes it for a caller that only
  // wants it to exist, as often as asked.
  ASSERT_TRUE(MakeGuardedPath(t_.Join("alice/new"), 0700).has_value());
  ASSERT_TRUE(MakeGuardedPath(t_.Join("alice/new"), 0700).has_value());
  const struct stat st = host::StatOf(t_.Join("alice/new"));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(host::AclText(t_.Join("alice/new")), "u::rwx,g::---,o::---");
  EXPECT_EQ(host::AclText(t_.Join("alice/new"), ACL_TYPE_DEFAULT), "");

  // It could make nothing in a folder of the agent's own: no chain of folders is begun, no
  // folder is made for a file to come, and the folder made above holds nothing of the agent's.
  EXPECT_TRUE(MakeGuardedPath(t_.Join("alice/new2/sub"), 0700).error().Is(kErrUnsafePath));
  EXPECT_TRUE(MakeGuardedFolders(t_.Join("alice/new3"), 0700).error().Is(kErrUnsafePath));
  EXPECT_TRUE(MakeGuardedFolders(t_.Join("alice/new"), 0700).error().Is(kErrUnsafePath));
  EXPECT_FALSE(Exists("alice/new2"));
  EXPECT_FALSE(Exists("alice/new3"));
  EXPECT_TRUE(MakeGuardedFolders(t_.Join("root/made/deeper"), 0700).has_value());

  auto through = MakeGuardedPath(t_.Join("alice/evil/newdir"), 0700);
  ASSERT_FALSE(through.has_value());
  EXPECT_TRUE(through.error().Is(kErrUnsafePath)) << through.error().message();
  EXPECT_FALSE(Exists("root/newdir"));

  // As the system's mkdir, never through a link that leads nowhere.
  Link(t_.Join("nowhere"), "dangling");
  auto dangling = MakeGuardedPath(t_.Join("dangling"), 0700);
  ASSERT_FALSE(dangling.has_value());
  EXPECT_TRUE(dangling.error().Is(kErrNotExist)) << dangling.error().message();
  EXPECT_FALSE(Exists("nowhere"));
  EXPECT_TRUE(MakeGuardedPath(t_.Join("root/sub"), 0700).has_value());
}

TEST_F(GuardedPathTest, ACreatedFileHasExactlyTheModeGiven) {
  ASSERT_TRUE(host::SetAclText(t_.Join("alice"), "u::rwx,u:65534:rwx,g::r-x,m::rwx,o::r-x",
                               ACL_TYPE_DEFAULT));
  ASSERT_TRUE(testing::ChangeMode(t_.Join("alice"), 02755).has_value());
  auto folder = OpenGuardedFolder(t_.Join("alice"));
  ASSERT_TRUE(folder.has_value());
  auto file = folder->CreateExclusive("new.pem", 0640);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  const struct stat st = host::StatOf(t_.Join("alice/new.pem"));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_gid, ::getegid());
  EXPECT_EQ(host::AclText(t_.Join("alice/new.pem")), "u::rw-,g::r--,o::---");
  EXPECT_TRUE(folder->CreateExclusive("new.pem", 0640).error().Is(kErrExist));
}

TEST_F(GuardedPathTest, ChangesInAStickyFolderOnlyWhatTheControllersOwn) {
  auto pub = OpenGuardedFolder(t_.Join("alice/pub"));
  ASSERT_TRUE(pub.has_value()) << pub.error().message();
  EXPECT_TRUE(pub->Remove("rootfile").error().Is(kErrUnsafePath));
  EXPECT_TRUE(Exists("alice/pub/rootfile"));
  EXPECT_TRUE(pub->Remove("alicefile").has_value());
  // A file the agent makes there may take a free name or the account's, not root's; and the
  // agent may always take its own file away again.
  auto made = pub->CreateExclusive("made", 0600);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_TRUE(pub->Place("made", made->made, "rootfile", true).error().Is(kErrUnsafePath));
  EXPECT_TRUE(pub->Place("made", made->made, "placed", false).has_value());
  EXPECT_TRUE(pub->Discard("placed", made->made).has_value());
  EXPECT_FALSE(Exists("alice/pub/placed"));
  // Only while the name is still the agent's file.
  auto second = pub->CreateExclusive("second", 0600);
  ASSERT_TRUE(second.has_value());
  File("alice/pub/other", "o", 0644, kNobodySID);
  ASSERT_EQ(::rename(t_.Join("alice/pub/other").c_str(), t_.Join("alice/pub/second").c_str()), 0);
  EXPECT_TRUE(pub->Discard("second", second->made).error().Is(kErrFileChanged));
  EXPECT_TRUE(pub->Place("second", second->made, "x", false).error().Is(kErrFileChanged));
  EXPECT_TRUE(Exists("alice/pub/second"));

  // The agent's own folder: no one else controls it, everything goes.
  auto root = OpenGuardedFolder(t_.Join("root"));
  ASSERT_TRUE(root.has_value());
  auto made_in_root = root->CreateExclusive("new.pem", 0600);
  ASSERT_TRUE(made_in_root.has_value());
  EXPECT_TRUE(root->Place("new.pem", made_in_root->made, "secret.pem", true).has_value());
  EXPECT_TRUE(root->Remove("secret.pem").has_value());
}

TEST_F(GuardedPathTest, ActsOnTheFolderWalkedWhateverIsRenamedMeanwhile) {
  Dir("alice/site", 0755, kNobodySID, kNogroupSID);
  auto site = OpenGuardedFolder(t_.Join("alice/site"));
  ASSERT_TRUE(site.has_value());
  // Between the walk and the act the account puts a link to the root folder in its place.
  int swaps = 0;
  SetGuardedActHookForTesting([&](std::string_view, std::string_view) {
    if (swaps++ > 0) return;
    ASSERT_EQ(::rename(t_.Join("alice/site").c_str(), t_.Join("alice/site.old").c_str()), 0);
    Link(t_.Join("root"), "alice/site", kNobodySID);
  });
  auto file = site->CreateExclusive("key.pem", 0600);
  SetGuardedActHookForTesting({});
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_TRUE(Exists("alice/site.old/key.pem"));
  EXPECT_FALSE(Exists("root/key.pem"));
  // A walk made now sees the link and refuses it.
  EXPECT_TRUE(OpenGuardedFolder(t_.Join("alice/site")).error().Is(kErrUnsafePath));
}

}  // namespace
}  // namespace corvane::platform
