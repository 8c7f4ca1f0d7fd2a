#include "platform/state_directory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/access_list.h"
#include "platform/identity.h"
#include "platform/linux/acl_test_util.h"
#include "platform/test_support.h"

namespace corvane::platform {
namespace {

using host::AclText;
using host::SetAclText;
using host::StatOf;

constexpr std::string_view kNobody = testing::kNobodySID;
constexpr std::string_view kNogroup = testing::kNogroupSID;

class StateDirectoryTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
};

TEST_F(StateDirectoryTest, CreatesPrivateDirectoryWithItsOwnList) {
  // The parent hands a default ACL to new entries; the private directory takes none of it.
  ASSERT_TRUE(SetAclText(tmp_.path(), "u::rwx,u:65534:rwx,g::r-x,m::rwx,o::r-x", ACL_TYPE_DEFAULT));
  const std::string path = tmp_.Join("CorvaneAgent");
  auto dir = privateStateDirectory(path);
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  EXPECT_EQ(dir->path(), path);
  EXPECT_EQ(AclText(path), "u::rwx,g::---,o::---");
  EXPECT_EQ(AclText(path, ACL_TYPE_DEFAULT), "");
  EXPECT_EQ(StatOf(path).st_uid, 0u);

  // Files made through the pinned directory land in it.
  auto file = OpenFileAt(*dir, "config.json", {.write = true, .create = true});
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(StatOf(path + "/config.json").st_size, 0);

  // Sub-directories (buckets) are made relative to the pinned parent.
  auto bucket = privateStateDirectory(*dir, "logs");
  ASSERT_TRUE(bucket.has_value()) << bucket.error().message();
  EXPECT_EQ(bucket->path(), path + "/logs");
  EXPECT_EQ(AclText(path + "/logs"), "u::rwx,g::---,o::---");
}

TEST_F(StateDirectoryTest, ReadersAreGrantedReadAndTraverse) {
  const std::vector<std::string> readers = {std::string(kNobody), "S-1-22-2-4"};
  auto dir = privateDirectory(tmp_.Join("keys"), readers);
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  EXPECT_EQ(AclText(tmp_.Join("keys")), "u::rwx,u:65534:r-x,g::---,g:4:r-x,m::r-x,o::---");
}

// Administrators on this host are root alone: group 0 gets no entry.
TEST_F(StateDirectoryTest, ChildOfAnOrdinaryAccountNamesTheSystem) {
  const std::string home = tmp_.Join("home");
  ASSERT_TRUE(testing::MakeDirectory(home).has_value());
  ASSERT_TRUE(testing::ChangeOwner(home, kNobody, kNogroup).has_value());
  auto code = testing::RunAs(kNobody, kNogroup, [&] {
    return privateStateDirectory(home + "/state").has_value() ? 0 : 1;
  });
  ASSERT_TRUE(code.has_value()) << code.error().message();
  ASSERT_EQ(*code, 0);
  EXPECT_EQ(AclText(home + "/state"), "u::rwx,u:0:rwx,g::---,m::rwx,o::---");
}

TEST_F(StateDirectoryTest, ExistingDirectoryKeepsItsList) {
  const std::string path = tmp_.Join("existing");
  ASSERT_TRUE(testing::MakeDirectory(path).has_value());
  ASSERT_TRUE(SetAclText(path, "u::rwx,u:65534:r-x,g::r-x,m::r-x,o::r-x"));
  auto dir = privateStateDirectory(path);
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  EXPECT_EQ(AclText(path), "u::rwx,u:65534:r-x,g::r-x,m::r-x,o::r-x");
}

TEST_F(StateDirectoryTest, RefusesFilesAndLinks) {
  ASSERT_TRUE(testing::WriteFile(tmp_.Join("file"), "x").has_value());
  ASSERT_TRUE(testing::MakeDirectory(tmp_.Join("real")).has_value());
  ASSERT_TRUE(testing::MakeSymlink(tmp_.Join("real"), tmp_.Join("link")).has_value());
  for (std::string_view name : {"file", "link"}) {
    auto dir = privateStateDirectory(tmp_.Join(name));
    ASSERT_FALSE(dir.has_value()) << name;
    EXPECT_EQ(dir.error().message(), "invalid state directory") << name;
  }
  // A link above the directory is caught while pinning the parent chain.
  auto below = privateStateDirectory(tmp_.Join("link/state"));
  ASSERT_FALSE(below.has_value());
  EXPECT_EQ(below.error().message(), "state path must contain only real directories");
  EXPECT_NE(::access(tmp_.Join("real/state").c_str(), F_OK), 0);
}

TEST_F(StateDirectoryTest, RefusesForeignOwnerAndLeavesItUntouched) {
  const std::string path = tmp_.Join("foreign");
  ASSERT_TRUE(testing::MakeDirectory(path).has_value());
  ASSERT_TRUE(testing::ChangeOwner(path, kNobody, kNogroup).has_value());
  const std::string before = AclText(path);
  auto dir = privateStateDirectory(path);
  ASSERT_FALSE(dir.has_value());
  EXPECT_TRUE(dir.error().Is(kErrUntrustedOwner));
  EXPECT_EQ(dir.error().message(), "untrusted directory or file owner");
  EXPECT_EQ(AclText(path), before);
  EXPECT_EQ(StatOf(path).st_uid, 65534u);
}

TEST_F(StateDirectoryTest, RefusesDirectoriesOthersCanWriteInto) {
  struct Case {
    const char* name;
    unsigned mode;
    std::string_view group;
    const char* acl;  // applied after the mode when set
    bool ok;
  } cases[] = {
      {"private", 0700, "S-1-5-32-544", nullptr, true},
      {"readable by all", 0755, "S-1-5-32-544", nullptr, true},
      {"world-writable", 0777, "S-1-5-32-544", nullptr, false},
      {"world-writable and sticky", 01777, "S-1-5-32-544", nullptr, false},
      {"group-writable, administrators", 0770, "S-1-5-32-544", nullptr, true},
      {"group-writable, other group", 0770, kNogroup, nullptr, false},
      {"write grant to another account", 0700, "S-1-5-32-544",
       "u::rwx,u:65534:rwx,g::---,m::rwx,o::---", false},
      {"masked write grant", 0700, "S-1-5-32-544", "u::rwx,u:65534:rwx,g::---,m::r-x,o::---", true},
      {"write grant to another group", 0700, "S-1-5-32-544", "u::rwx,g::---,g:4:-wx,m::rwx,o::---",
       false},
  };
  // The administrators' grant is repaired while root's group holds root alone.
  testing::GroupHolders root_alone("S-1-5-32-544", {"S-1-5-18"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp_.Join("state");
    ASSERT_TRUE(testing::MakeDirectory(path).has_value());
    ASSERT_TRUE(testing::ChangeOwner(path, "S-1-5-18", c.group).has_value());
    ASSERT_TRUE(testing::ChangeMode(path, c.mode).has_value());
    if (c.acl != nullptr) {
      ASSERT_TRUE(SetAclText(path, c.acl));
    }
    auto dir = privateStateDirectory(path);
    EXPECT_EQ(dir.has_value(), c.ok);
    if (!c.ok && !dir.has_value()) {
      EXPECT_TRUE(dir.error().Is(kErrUntrustedOwner));
    }
    ASSERT_EQ(::rmdir(path.c_str()), 0);
  }
}

// Group 0 is a limited administrator on the command channel: a private directory made when it had
// full control loses that grant (and only that one) when it is prepared again. Any other
// untrusted writer still refuses the directory, which is then left as it was.
TEST_F(StateDirectoryTest, AdministratorsGroupGrantOfAnEarlierRuleIsRepaired) {
  struct Case {
    const char* name;
    const char* acl;
    const char* want;  // nullptr: refused and untouched
  } cases[] = {
      {"group 0 writes", "u::rwx,g::rwx,o::---", "u::rwx,g::---,o::---"},
      {"group 0 writes, others read", "u::rwx,g::rwx,o::r-x", "u::rwx,g::---,o::r-x"},
      {"group 0 named and a reader kept", "u::rwx,u:65534:r-x,g::---,g:0:rwx,m::rwx,o::---",
       "u::rwx,u:65534:r-x,g::---,m::r-x,o::---"},
      {"group 0 and everyone write", "u::rwx,g::rwx,o::rwx", nullptr},
      {"group 0 and a stranger write", "u::rwx,u:65534:rwx,g::rwx,m::rwx,o::---", nullptr},
  };
  // Root's group holds root alone here: what it may have written is root's.
  testing::GroupHolders root_alone("S-1-5-32-544", {"S-1-5-18"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp_.Join("state");
    ASSERT_TRUE(testing::MakeDirectory(path).has_value());
    ASSERT_TRUE(testing::ChangeOwner(path, "S-1-5-18", "S-1-5-32-544").has_value());
    ASSERT_TRUE(SetAclText(path, c.acl));
    auto dir = privateStateDirectory(path);
    if (c.want != nullptr) {
      ASSERT_TRUE(dir.has_value()) << dir.error().message();
      EXPECT_EQ(AclText(path), c.want);
    } else {
      ASSERT_FALSE(dir.has_value());
      EXPECT_TRUE(dir.error().Is(kErrUntrustedOwner));
      EXPECT_EQ(AclText(path), c.acl);
    }
    // An output directory that group 0 may write is not the agent's to change.
    if (c.want != nullptr) {
      ASSERT_TRUE(SetAclText(path, c.acl));
      ASSERT_TRUE(outputDirectory(path, {}).has_value());
      EXPECT_EQ(AclText(path), c.acl);
    }
    ASSERT_EQ(::rmdir(path.c_str()), 0);
  }
}

TEST_F(StateDirectoryTest, AdministratorsGroupGrantIsNotAdoptedWhileTheGroupHoldsAnotherAccount) {
  // The grant let the group's other account change what the directory holds: neither the state
  // directory nor an output directory is taken as the agent's, and nothing is changed.
  testing::GroupHolders with_another("S-1-5-32-544", {"S-1-5-18", std::string(kNobody)});
  const std::string path = tmp_.Join("state");
  ASSERT_TRUE(testing::MakeDirectory(path).has_value());
  ASSERT_TRUE(testing::ChangeOwner(path, "S-1-5-18", "S-1-5-32-544").has_value());
  for (const char* acl : {"u::rwx,g::rwx,o::---", "u::rwx,g::---,g:0:rwx,m::rwx,o::---"}) {
    SCOPED_TRACE(acl);
    ASSERT_TRUE(SetAclText(path, acl));
    for (bool output : {false, true}) {
      auto prepared = output ? outputDirectory(path, {}) : privateStateDirectory(path);
      ASSERT_FALSE(prepared.has_value());
      EXPECT_TRUE(prepared.error().Is(kErrUntrustedOwner));
      EXPECT_EQ(prepared.error().message(), AdministratorsGroupWriter(path, kSystemSID).message());
      EXPECT_EQ(AclText(path), acl);
    }
  }
}

TEST_F(StateDirectoryTest, OutputDirectories) {
  const std::vector<std::string> readers = {std::string(kNobody)};
  auto created = outputDirectory(tmp_.Join("certs"), readers);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_EQ(AclText(tmp_.Join("certs")), "u::rwx,u:65534:r-x,g::---,m::r-x,o::---");

  // An existing output directory keeps its list, and may be one others read.
  const std::string shared = tmp_.Join("shared");
  ASSERT_TRUE(testing::MakeDirectory(shared).has_value());
  auto existing = outputDirectory(shared, readers);
  ASSERT_TRUE(existing.has_value()) << existing.error().message();
  EXPECT_EQ(AclText(shared), "u::rwx,g::r-x,o::r-x");

  ASSERT_TRUE(testing::ChangeOwner(shared, kNobody).has_value());
  auto foreign = outputDirectory(shared, readers);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_TRUE(foreign.error().Is(kErrUntrustedOwner));

  ASSERT_TRUE(testing::ChangeOwner(shared, "S-1-5-18").has_value());
  ASSERT_TRUE(testing::ChangeMode(shared, 0777).has_value());
  EXPECT_TRUE(outputDirectory(shared, readers).error().Is(kErrUntrustedOwner));
}

}  // namespace
}  // namespace corvane::platform
