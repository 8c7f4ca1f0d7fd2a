#include "platform/guarded_path.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/glob.h"
#include "platform/linux/accounts.h"
#include "platform/linux/acl_test_util.h"
#include "platform/linux/host.h"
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
    // Readable by "other", not by every account: the owning group, or a named one, may not.
    File("world/nogroup.pem", "not the group", 0604);
    File("world/notnobody.pem", "not nobody", 0644);
    ASSERT_TRUE(host::SetAclText(t_.Join("world/notnobody.pem"),
                                 "u::rw-,u:65534:---,g::r--,m::r--,o::r--"));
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
  // Reading `rel` gives `content`, or without one the refusal `refusal`.
  void ExpectRead(const std::string& rel, const std::optional<std::string>& content,
                  const std::string& refusal) {
    auto read = ReadRegularFile(t_.Join(rel), 1024);
    if (content) {
      ASSERT_TRUE(read.has_value()) << rel << ": " << read.error().message();
      EXPECT_EQ(*read, *content) << rel;
      return;
    }
    ASSERT_FALSE(read.has_value()) << rel;
    EXPECT_TRUE(read.error().Is(kErrUnsafePath)) << rel << ": " << read.error().message();
    EXPECT_EQ(read.error().message(), refusal);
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
      {"world/nogroup.pem", std::nullopt},
      {"world/notnobody.pem", std::nullopt},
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

  // A walk holds each folder it passes: one that would hold hundreds ends first, and says so.
  auto held = OpenGuardedFolder(t_.Join(deep));
  ASSERT_FALSE(held.has_value());
  EXPECT_FALSE(held.error().Is(kErrUnsafePath)) << held.error().message();
  EXPECT_EQ(held.error().message(),
            "open " + t_.Join(deep) + ": refused: the path passes more than 256 folders");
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
        "world/nogroup.pem", "world/notnobody.pem", "world/secret.pem", "world/shared.pem"}) {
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

// The text a refusal gives for `op` on `path`.
std::string Refusal(std::string_view op, const std::string& path, std::string_view who,
                    const std::string& where) {
  return fmt::format("{} {}: refused: {} controls {}, and could not do this itself", op, path, who,
                     where);
}

TEST_F(GuardedPathTest, AFileInAStickyFolderIsJudgedAgainstThoseWhoMayWriteTheFolder) {
  Dir("tmp", 01777);  // as /tmp is
  File("tmp/own.pem", "own in tmp", 0644, kNobodySID);
  File("tmp/ownprivate.pem", "own private in tmp", 0600, kNobodySID);
  File("tmp/rootshared.pem", "root shared in tmp", 0644);
  Dir("tmp/rootdir", 0755);
  File("tmp/rootdir/private.pem", "root private in its folder", 0600);
  // A file the agent delivered into the account's folder, which the account moves into the
  // sticky folder: the system lets it, and still does not let it read the file.
  File("alice/delivered.pem", "delivered", 0600);
  auto moved = testing::RunAs(kNobodySID, kNogroupSID, [&] {
    if (::rename(t_.Join("alice/delivered.pem").c_str(), t_.Join("tmp/moved.pem").c_str()) != 0) {
      return 1;
    }
    const int fd = ::open(t_.Join("tmp/moved.pem").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return fd < 0 && errno == EACCES ? 0 : 2;
  });
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  ASSERT_EQ(*moved, 0);
  // A hard link to a root-only file, as an account makes one where fs.protected_hardlinks is 0.
  ASSERT_EQ(::link(t_.Join("root/secret.pem").c_str(), t_.Join("tmp/hard.pem").c_str()), 0);

  struct Case {
    const char* path;
    std::optional<std::string> content;  // none: refused, every account being able to put it there
  } cases[] = {
      {"tmp/moved.pem", std::nullopt},
      {"tmp/hard.pem", std::nullopt},
      {"tmp/ownprivate.pem", std::nullopt},  // any account may have moved it there
      {"tmp/own.pem", "own in tmp"},
      {"tmp/rootshared.pem", "root shared in tmp"},
      // No one but its owner moves a folder in a sticky folder: what is in it stays the owner's.
      {"tmp/rootdir/private.pem", "root private in its folder"},
  };
  for (const auto& c : cases) {
    ExpectRead(c.path, c.content,
               Refusal("open", t_.Join(c.path), "every account", t_.Join(c.path)));
  }

  // The sticky bit still keeps what the agent makes there from what others own.
  auto tmp = OpenGuardedFolder(t_.Join("tmp"));
  ASSERT_TRUE(tmp.has_value()) << tmp.error().message();
  EXPECT_FALSE(tmp->Controlled());
  EXPECT_TRUE(tmp->Lookup("moved.pem").has_value());
  auto names = tmp->List(100);
  ASSERT_TRUE(names.has_value()) << names.error().message();
  EXPECT_EQ(names->size(), 6u);
}

// Groups held by exactly the accounts given, as the host's group file would list them, for as
// long as it lives.
class HeldGroups {
 public:
  explicit HeldGroups(const std::map<gid_t, std::vector<uid_t>>& holders) {
    for (const auto& [gid, uids] : holders) {
      std::vector<std::string> sids;
      for (uid_t uid : uids) sids.push_back(host::UserSID(uid));
      held_.push_back(std::make_unique<testing::GroupHolders>(host::GroupSID(gid), sids));
    }
  }

 private:
  std::vector<std::unique_ptr<testing::GroupHolders>> held_;
};

TEST_F(GuardedPathTest, AWritingGroupIsJudgedAsTheAccountsInItWithAllTheirGroups) {
  const std::optional<gid_t> users = host::GroupIdByName("users");
  const std::optional<gid_t> staff = host::GroupIdByName("staff");
  ASSERT_TRUE(users && staff);
  // Root's group may write this folder; an account in it links a root-only folder there.
  Dir("rootgroup", 0775);
  // A group may write this one; an account in it and in another group, to which a file's access
  // list denies reading, links the file's folder there.
  Dir("usersw", 0775, "", host::GroupSID(*users));
  Dir("open", 0755);
  File("open/denied.pem", "denied to staff", 0644);
  ASSERT_TRUE(host::SetAclText(t_.Join("open/denied.pem"),
                               fmt::format("u::rw-,g::r--,g:{}:---,m::r--,o::r--", *staff)));
  File("open/plain.pem", "plain", 0644);
  // A group the host's group database does not have: no one knows who is in it.
  Dir("unknown", 0775, "", "S-1-22-2-4242424");
  File("unknown/shared.pem", "shared", 0644);

  // The system lets such accounts make the links, and refuses them what lies behind.
  auto as_root_member =
      testing::RunAs(kNobodySID, kNogroupSID, {.groups = {host::GroupSID(0)}, .before = {}}, [&] {
        if (::symlink(t_.Join("root").c_str(), t_.Join("rootgroup/link").c_str()) != 0) return 1;
        const int fd = ::open(t_.Join("rootgroup/link/secret.pem").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        return fd < 0 && errno == EACCES ? 0 : 2;
      });
  ASSERT_TRUE(as_root_member.has_value()) << as_root_member.error().message();
  ASSERT_EQ(*as_root_member, 0);
  auto as_users_member = testing::RunAs(
      kNobodySID, kNogroupSID,
      {.groups = {host::GroupSID(*users), host::GroupSID(*staff)}, .before = {}}, [&] {
        if (::symlink(t_.Join("open").c_str(), t_.Join("usersw/certs").c_str()) != 0) return 1;
        const int plain = ::open(t_.Join("usersw/certs/plain.pem").c_str(), O_RDONLY | O_CLOEXEC);
        if (plain < 0) return 2;
        ::close(plain);
        const int fd = ::open(t_.Join("usersw/certs/denied.pem").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        return fd < 0 && errno == EACCES ? 0 : 3;
      });
  ASSERT_TRUE(as_users_member.has_value()) << as_users_member.error().message();
  ASSERT_EQ(*as_users_member, 0);

  // The group database lists the account in those groups, as the host's would for such an account.
  const std::map<gid_t, std::vector<uid_t>> in_root_group = {{0, {host::kNobodyUid}}};
  const std::map<gid_t, std::vector<uid_t>> in_users_and_staff = {
      {0, {0}}, {*users, {host::kNobodyUid}}, {*staff, {host::kNobodyUid}}};
  struct Case {
    const char* path;
    std::map<gid_t, std::vector<uid_t>> listed;
    std::optional<std::string> content;  // none: refused
    std::string refusal;
  } cases[] = {
      {"rootgroup/link/secret.pem", in_root_group, std::nullopt,
       Refusal("open", t_.Join("rootgroup/link"), "account nobody", t_.Join("rootgroup"))},
      {"usersw/certs/denied.pem", in_users_and_staff, std::nullopt,
       Refusal("open", t_.Join("usersw/certs/denied.pem"), "account nobody", t_.Join("usersw"))},
      {"usersw/certs/plain.pem", in_users_and_staff, "plain", ""},
      {"unknown/shared.pem",
       {},
       std::nullopt,
       Refusal("open", t_.Join("unknown"), "group 4242424", t_.Join("unknown"))},
  };
  for (const auto& c : cases) {
    HeldGroups listed(c.listed);
    ExpectRead(c.path, c.content, c.refusal);
  }
}

// What an account could do itself is judged by the groups every login surely gives it. A group
// whose holders cannot be listed (a directory service, a group password) may or may not be one of
// them, and lets it read nothing more: here the disk group's certificate stays behind the link the
// account made, on the host as it is and on hosts whose files leave who holds the group unknown.
TEST_F(GuardedPathTest, AGroupAnAccountMayNotHoldLetsItReadNothingMore) {
  const std::optional<gid_t> disk = host::GroupIdByName("disk");
  ASSERT_TRUE(disk.has_value());
  Dir("diskfolder", 0755);
  File("diskfolder/disk.pem", "disk only", 0640, "", host::GroupSID(*disk));
  Link(t_.Join("diskfolder"), "alice/disk", kNobodySID);
  auto text_of = [](const char* path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string group = text_of("/etc/group");
  const std::string gshadow = text_of("/etc/gshadow");
  ASSERT_FALSE(group.empty());
  auto in_group = [&](std::string text) {
    // The account listed on the disk group's line, as a login gives it.
    const std::string line = "disk:x:" + std::to_string(*disk) + ":";
    const size_t at = text.find("\n" + line);
    if (at == std::string::npos) return text + line + "nobody\n";
    const size_t end = text.find('\n', at + 1);
    const bool empty = text[end - 1] == ':';
    return text.insert(end, empty ? "nobody" : ",nobody");
  };
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // written over the host's
    bool read;
  } cases[] = {
      {"the host as it is", {}, false},
      {"a directory service", {{"/etc/nsswitch.conf", "passwd: files\ngroup: files sss\n"}}, false},
      {"a group password", {{"/etc/gshadow", "disk:$6$salt$hash::\n" + gshadow}}, false},
      {"a login gives the account the group", {{"/etc/group", in_group(group)}}, true},
      {"and a directory service adds to it",
       {{"/etc/group", in_group(group)}, {"/etc/nsswitch.conf", "group: files sss\n"}},
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string scratch = t_.Join("scratch" + std::to_string(++n));
    ASSERT_TRUE(testing::MakeDirectory(scratch));
    const auto got = testing::InPrivateHostFiles(scratch, [&]() -> std::string {
      for (const auto& [path, text] : c.files) {
        if (!testing::WriteFile(path, text)) return "cannot write " + path;
      }
      auto read = ReadRegularFile(t_.Join("alice/disk/disk.pem"), 1024);
      if (read) return *read;
      return read.error().Is(kErrUnsafePath) ? "refused" : read.error().message();
    });
    if (!got) GTEST_SKIP() << "the host lets no test process make mounts of its own";
    ASSERT_TRUE(got->has_value()) << got->error().message();
    EXPECT_EQ(**got, c.read ? "disk only" : "refused");
  }
}

TEST_F(GuardedPathTest, ARefusalNamesWhereAndWhoAsThePathWasNamed) {
  // Root's own link to the account's folder: what lies behind it is named by the link.
  Link(t_.Join("alice"), "viaroot");
  struct Case {
    const char* path;     // read
    std::string op_path;  // what the refused act named
    std::string who;
    std::string where;
  } cases[] = {
      {"alice/evil/secret.pem", t_.Join("alice/evil"), "account nobody", t_.Join("alice")},
      {"alice/evilabs/secret.pem", t_.Join("alice/evilabs"), "account nobody", t_.Join("alice")},
      {"viaroot/evil/secret.pem", t_.Join("viaroot/evil"), "account nobody", t_.Join("viaroot")},
      {"drop/alice/secret.pem", t_.Join("drop/alice"), "account nobody", t_.Join("drop/alice")},
      {"alice/rootonly.pem", t_.Join("alice/rootonly.pem"), "account nobody", t_.Join("alice")},
      {"world/secret.pem", t_.Join("world/secret.pem"), "every account", t_.Join("world")},
  };
  for (const auto& c : cases) {
    auto read = ReadRegularFile(t_.Join(c.path), 1024);
    ASSERT_FALSE(read.has_value()) << c.path;
    const base::Error& err = read.error();
    EXPECT_EQ(err.message(), Refusal("open", c.op_path, c.who, c.where));
    const UnsafePathDetail* detail = err.As<UnsafePathDetail>();
    ASSERT_NE(detail, nullptr) << c.path;
    EXPECT_EQ(detail->who, c.who);
    EXPECT_EQ(detail->where, c.where);
    // A caller's context keeps both the identity and the detail.
    const base::Error wrapped =
        base::Error::Wrapping("monitor: " + err.message(), err.Wrap("reading"));
    EXPECT_TRUE(wrapped.Is(kErrUnsafePath));
    EXPECT_EQ(DescribeUnsafePath(wrapped), c.who + " controls " + c.where);
  }
  EXPECT_EQ(DescribeUnsafePath(base::Error("plain")), "");

  // A group that may write the folder: one of its accounts is named.
  auto group = ReadRegularFile(t_.Join("groupw/secret.pem"), 1024);
  ASSERT_FALSE(group.has_value());
  const UnsafePathDetail* detail = group.error().As<UnsafePathDetail>();
  ASSERT_NE(detail, nullptr);
  EXPECT_TRUE(detail->who.starts_with("account ")) << detail->who;
  EXPECT_EQ(detail->where, t_.Join("groupw"));
  EXPECT_EQ(group.error().message(),
            Refusal("open", t_.Join("groupw/secret.pem"), detail->who, t_.Join("groupw")));

  // Acts on a folder the walk holds name it too.
  auto pub = OpenGuardedFolder(t_.Join("alice/pub"));
  ASSERT_TRUE(pub.has_value());
  EXPECT_EQ(pub->Remove("rootfile").error().message(),
            Refusal("remove", t_.Join("alice/pub/rootfile"), "account nobody", t_.Join("alice")));
  auto made = MakeGuardedFolders(t_.Join("alice/newdir"), 0700);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().message(),
            Refusal("mkdir", t_.Join("alice/newdir"), "account nobody", t_.Join("alice")));
}

// A dry run's check refuses exactly where its act refuses, with the act's error and text, and
// changes nothing; where the check passes, so does the act.
TEST_F(GuardedPathTest, EachCheckAnswersAsItsActWithoutActing) {
  // The agent's folder inside the account's: the account may rename it, not write in it.
  Dir("alice/rootsub", 0755);
  auto open = [&](const char* rel) {
    auto folder = OpenGuardedFolder(t_.Join(rel));
    EXPECT_TRUE(folder.has_value()) << rel << ": " << folder.error().message();
    return std::move(*folder);
  };
  const GuardedFolder alice = open("alice");
  const GuardedFolder rootsub = open("alice/rootsub");
  const GuardedFolder pub = open("alice/pub");
  auto status = [](const auto& result) -> base::Status {
    if (!result) return base::Fail(result.error());
    return base::Ok();
  };
  // Places a new file of the agent's at `to`, as a copy does.
  auto place = [](const GuardedFolder& folder, const char* to) -> base::Status {
    auto made = folder.CreateExclusive("part", 0600, to);
    if (!made) return base::Fail(made.error());
    auto placed = folder.Place("part", made->made, to, true);
    if (!placed) (void)folder.Discard("part", made->made);
    return placed;
  };
  struct Case {
    const char* name;
    std::function<base::Status()> check;
    std::function<base::Status()> act;
    std::string error;         // empty: both pass
    const char* watched = "";  // an entry the check must neither make nor take away
  } cases[] = {
      {"read a root-only file in the account's folder",
       [&] { return status(alice.CheckRead("rootonly.pem")); },
       [&] { return status(alice.OpenForReading("rootonly.pem")); },
       Refusal("open", t_.Join("alice/rootonly.pem"), "account nobody", t_.Join("alice"))},
      {"read the account's own file", [&] { return status(alice.CheckRead("own.pem")); },
       [&] { return status(alice.OpenForReading("own.pem")); }, ""},
      // A passing name is created for the entry the caller means, and named as that entry.
      {"create in the agent's folder inside the account's",
       [&] { return rootsub.CheckCreate("key.pem"); },
       [&] { return status(rootsub.CreateExclusive(".part", 0600, "key.pem")); },
       Refusal("create", t_.Join("alice/rootsub/key.pem"), "account nobody", t_.Join("alice")),
       "alice/rootsub/.part"},
      {"create in the account's folder", [&] { return alice.CheckCreate("made.pem"); },
       [&] { return status(alice.CreateExclusive("made.pem", 0600)); }, "", "alice/made.pem"},
      {"replace root's file in a sticky folder", [&] { return pub.CheckPlace("rootfile"); },
       [&] { return place(pub, "rootfile"); },
       Refusal("rename", t_.Join("alice/pub/rootfile"), "account nobody", t_.Join("alice"))},
      {"place at a free name in a sticky folder", [&] { return pub.CheckPlace("placed"); },
       [&] { return place(pub, "placed"); }, "", "alice/pub/placed"},
      {"remove root's file in a sticky folder", [&] { return pub.CheckRemove("rootfile"); },
       [&] { return pub.Remove("rootfile"); },
       Refusal("remove", t_.Join("alice/pub/rootfile"), "account nobody", t_.Join("alice")),
       "alice/pub/rootfile"},
      {"remove the account's file", [&] { return pub.CheckRemove("alicefile"); },
       [&] { return pub.Remove("alicefile"); }, "", "alice/pub/alicefile"},
      {"remove a missing file", [&] { return pub.CheckRemove("none"); },
       [&] { return pub.Remove("none"); },
       "remove " + t_.Join("alice/pub/none") + ": no such file or directory"},
      {"make a folder for files in the account's folder",
       [&] { return status(CheckMakeGuardedFolders(t_.Join("alice/new3"))); },
       [&] { return status(MakeGuardedFolders(t_.Join("alice/new3"), 0700)); },
       Refusal("mkdir", t_.Join("alice/new3"), "account nobody", t_.Join("alice")), "alice/new3"},
      {"make folders in a root folder in the account's folder",
       [&] { return CheckMakeGuardedPath(t_.Join("alice/rootsub/a/b")); },
       [&] { return MakeGuardedPath(t_.Join("alice/rootsub/a/b"), 0700); },
       Refusal("mkdir", t_.Join("alice/rootsub/a/b"), "account nobody", t_.Join("alice")),
       "alice/rootsub/a"},
      {"make a folder through the account's link",
       [&] { return CheckMakeGuardedPath(t_.Join("alice/evil/newdir")); },
       [&] { return MakeGuardedPath(t_.Join("alice/evil/newdir"), 0700); },
       Refusal("mkdir", t_.Join("alice/evil/newdir"), "account nobody", t_.Join("alice")),
       "root/newdir"},
      {"make the last folder in the account's folder",
       [&] { return CheckMakeGuardedPath(t_.Join("alice/new")); },
       [&] { return MakeGuardedPath(t_.Join("alice/new"), 0700); }, "", "alice/new"},
      {"make folders for files in the agent's folder",
       [&] { return status(CheckMakeGuardedFolders(t_.Join("root/made/deeper"))); },
       [&] { return status(MakeGuardedFolders(t_.Join("root/made/deeper"), 0700)); }, "",
       "root/made"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool watch = c.watched[0] != '\0';
    const bool was = watch && Exists(c.watched);
    const base::Status checked = c.check();
    if (watch) {
      EXPECT_EQ(Exists(c.watched), was) << c.watched;
    }
    const base::Status acted = c.act();
    if (c.error.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error().message();
      EXPECT_TRUE(acted.has_value()) << acted.error().message();
      continue;
    }
    ASSERT_FALSE(checked.has_value());
    ASSERT_FALSE(acted.has_value());
    EXPECT_EQ(checked.error().message(), c.error);
    EXPECT_EQ(acted.error().message(), c.error);
    const bool refusal = c.error.find(": refused: ") != std::string::npos;
    EXPECT_EQ(checked.error().Is(kErrUnsafePath), refusal);
    EXPECT_EQ(acted.error().Is(kErrUnsafePath), refusal);
    EXPECT_EQ(checked.error().As<UnsafePathDetail>() != nullptr, refusal);
    if (watch) {
      EXPECT_EQ(Exists(c.watched), was) << c.watched;
    }
  }

  // The folder is answered when it is all there, nothing when the run would make some of it.
  auto whole = CheckMakeGuardedFolders(t_.Join("root/sub"));
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  ASSERT_TRUE(whole->has_value());
  EXPECT_EQ((*whole)->path(), t_.Join("root/sub"));
  auto partly = CheckMakeGuardedFolders(t_.Join("root/sub/x/y"));
  ASSERT_TRUE(partly.has_value()) << partly.error().message();
  EXPECT_FALSE(partly->has_value());
  EXPECT_FALSE(Exists("root/sub/x"));
  // What the check of a read answers about an entry that is not a file.
  auto link = alice.CheckRead("evil");
  ASSERT_TRUE(link.has_value()) << link.error().message();
  EXPECT_EQ(link->kind, FileKind::kSymlink);
}

TEST_F(GuardedPathTest, APatternReportsTheFoldersAnotherAccountKeptItOutOf) {
  Dir("alice/blind", 0711);  // the account may pass it, not list it
  File("alice/blind/key.pem", "k", 0644);
  std::vector<GlobRefusal> refused;
  auto matches = Glob(base::Context::Background(), t_.path() + "/alice/*/*.pem", 100, &refused);
  ASSERT_TRUE(matches.has_value()) << matches.error().message();
  EXPECT_TRUE(matches->empty());
  const std::vector<std::string> want = {
      Refusal("list", t_.Join("alice/blind"), "account nobody", t_.Join("alice")),
      Refusal("open", t_.Join("alice/evil"), "account nobody", t_.Join("alice")),
      Refusal("open", t_.Join("alice/evilabs"), "account nobody", t_.Join("alice")),
  };
  std::vector<std::string> got, folders;
  for (const GlobRefusal& r : refused) {
    EXPECT_TRUE(r.error.Is(kErrUnsafePath)) << r.error.message();
    EXPECT_NE(r.error.As<UnsafePathDetail>(), nullptr) << r.error.message();
    got.push_back(r.error.message());
    folders.push_back(r.folder);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(folders, (std::vector<std::string>{t_.Join("alice/blind"), t_.Join("alice/evil"),
                                               t_.Join("alice/evilabs")}));

  // A literal element through the link is refused the same way; folders that are missing or
  // unreadable for any other reason are left out silently, as before.
  refused.clear();
  ASSERT_TRUE(Glob(base::Context::Background(), t_.path() + "/alice/evil/*.pem", 100, &refused)
                  .has_value());
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].folder, t_.Join("alice/evil"));
  EXPECT_EQ(refused[0].error.message(),
            Refusal("open", t_.Join("alice/evil"), "account nobody", t_.Join("alice")));
  refused.clear();
  for (const char* pattern : {"/missing/*/*.pem", "/alice/filelink/*.pem", "/root/*/*.pem"}) {
    ASSERT_TRUE(Glob(base::Context::Background(), t_.path() + pattern, 100, &refused).has_value());
  }
  EXPECT_TRUE(refused.empty());
}

}  // namespace
}  // namespace corvane::platform
