/*
 * Exercises the functions that give output files their ACLs, using real files in a temporary
 * directory. Each test sets up a target from ACL text, calls the function under test and compares
 * the list read back with the exact text expected. The replacement tests prepare a second file,
 * txn-0, and do not rename it over the target, so the target can be checked for changes as well.
 * The shared and protected tests act on the target in place. Some cases hand files to another
 * account, so the test process needs the right to change owners.
 */
#include "platform/output_access.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/linux/acl_test_util.h"
#include "platform/test_support.h"

namespace corvane::platform {
namespace {

using host::AclText;
using host::SetAclText;

// These two stand for account and group 65534, so they show up in the expected lists as u:65534
// and g:65534.
constexpr std::string_view kNobody = testing::kNobodySID;
constexpr std::string_view kNogroup = testing::kNogroupSID;

class OutputAccessTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests may use dir_ without
  // checking it.
  void SetUp() override {
    auto pin = pinDirectories(tmp_.path());
    ASSERT_TRUE(pin.has_value()) << pin.error().message();
    dir_ = std::move(*pin);
  }
  // An ASSERT in a helper leaves only the helper. The failure is recorded, but the calling test
  // goes on to its next line.
  void MakeFile(const std::string& name, const std::string& acl) {
    ASSERT_TRUE(testing::WriteFile(tmp_.Join(name), "old").has_value());
    ASSERT_TRUE(SetAclText(tmp_.Join(name), acl)) << acl;
  }
  // The temporary file that will replace an output, as the store creates it.
  File Replacement() {
    // Exclusive creation fails if txn-0 is still there, so a loop has to remove it before its next
    // turn. On failure the test is marked failed and gets an empty File, instead of dereferencing
    // an error.
    auto file = OpenFileAt(dir_, "txn-0", {.write = true, .create = true, .exclusive = true});
    EXPECT_TRUE(file.has_value());
    return file ? std::move(*file) : File();
  }

  // Members are destroyed in reverse order, so the pin on the directory goes before the object
  // that owns the directory.
  testing::TempDir tmp_;
  PinnedDirectory dir_;
  const std::vector<std::string> readers_ = {std::string(kNobody)};
};

// The targets here belong to S-1-5-18, and their u:1000 entries survive; NewOrUntrustedTargets
// shows the same entry dropped when the owner is an ordinary account. In the third case the old
// list has no named entries and no mask. The result has two, u:65534 and g:65534, and a POSIX ACL
// with named entries must have a mask, hence the added m::r--.
TEST_F(OutputAccessTest, ReplacementKeepsExplicitGrantsAndAddsReaders) {
  struct Case {
    const char* name;
    const char* target;
    std::string existing_acl;
    std::string_view existing_group;
    std::string want;
  } cases[] = {
      {"certificate", "cert.pem", "u::rw-,u:1000:r--,g::r--,m::r--,o::r--", "S-1-5-32-544",
       "u::rw-,u:1000:r--,u:65534:r--,g::r--,m::r--,o::r--"},
      {"key file", "tls-key.pem", "u::rw-,u:1000:r--,g::---,m::r--,o::---", "S-1-5-32-544",
       "u::rw-,u:1000:r--,u:65534:r--,g::---,m::r--,o::---"},
      // The existing file's group becomes a named entry: the replacement has the agent's group.
      {"grant through the file's group", "chain.pem", "u::rw-,g::r--,o::---", kNogroup,
       "u::rw-,u:65534:r--,g::---,g:65534:r--,m::r--,o::---"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeFile(c.target, c.existing_acl);
    ASSERT_TRUE(
        testing::ChangeOwner(tmp_.Join(c.target), "S-1-5-18", c.existing_group).has_value());
    File replacement = Replacement();
    // The key flag is derived from the name: only tls-key.pem ends in -key.pem, so the other two
    // targets are prepared as certificates.
    auto ok = prepareOutputReplacement(dir_, c.target, replacement, readers_,
                                       std::string_view(c.target).ends_with("-key.pem"));
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    EXPECT_EQ(AclText(tmp_.Join("txn-0")), c.want);
    EXPECT_EQ(AclText(tmp_.Join(c.target)), c.existing_acl);  // the target is not touched
    ASSERT_TRUE(RemoveAt(dir_, "txn-0").has_value());
  }
}

// No old entries are carried over here. A key gets protected_list whether its target is new,
// foreign or in a directory with a default ACL. A certificate keeps what the directory handed
// down: g:4:r-x becomes g:4:r-- on the new file, and the reader u:65534 is added. Without a
// default ACL a certificate ends up with the same text as a key.
TEST_F(OutputAccessTest, NewOrUntrustedTargets) {
  const std::string protected_list = "u::rw-,u:65534:r--,g::---,m::r--,o::---";
  struct Case {
    const char* name;
    const char* target;
    bool key;
    bool exists_foreign;  // an existing file owned by an ordinary account
    bool default_acl;     // the directory hands a default ACL to new files
    std::string want;
  } cases[] = {
      {"new key file", "site.key", true, false, false, protected_list},
      {"new key file, directory with default list", "site.pfx", true, false, true, protected_list},
      {"new certificate, plain directory", "site.pem", false, false, false,
       "u::rw-,u:65534:r--,g::---,m::r--,o::---"},
      {"new certificate inherits the default list", "site.pem", false, false, true,
       "u::rw-,u:65534:r--,g::r--,g:4:r--,m::r--,o::r--"},
      {"key over a foreign file", "site.key", true, true, false, protected_list},
      {"certificate over a foreign file", "site.pem", false, true, false,
       "u::rw-,u:65534:r--,g::---,m::r--,o::---"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This has to come before Replacement(), because the kernel applies a default ACL at the
    // moment a file is created.
    if (c.default_acl) {
      ASSERT_TRUE(SetAclText(tmp_.path(), "u::rwx,g::r-x,g:4:r-x,m::r-x,o::r--", ACL_TYPE_DEFAULT));
    }
    // The u:1000 entry is there to be lost: it must not appear in the wanted list once the file
    // belongs to another account.
    if (c.exists_foreign) {
      MakeFile(c.target, "u::rw-,u:1000:r--,g::r--,m::r--,o::r--");
      ASSERT_TRUE(testing::ChangeOwner(tmp_.Join(c.target), kNobody).has_value());
    }
    File replacement = Replacement();
    auto ok = prepareOutputReplacement(dir_, c.target, replacement, readers_, c.key);
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    EXPECT_EQ(AclText(tmp_.Join("txn-0")), c.want);

    ASSERT_TRUE(RemoveAt(dir_, "txn-0").has_value());
    if (c.exists_foreign) {
      ASSERT_TRUE(RemoveAt(dir_, c.target).has_value());
    }
    // The cases share one directory, so a default ACL left behind would change the next case: the
    // plain directory case follows one that sets it. The call also returns 0 when there is no
    // default ACL to delete.
    ASSERT_EQ(acl_delete_def_file(tmp_.path().c_str()), 0);
  }
}

// The three targets are a file with two names, a symbolic link and a directory. Both entry points
// must turn each of them down with the same message.
TEST_F(OutputAccessTest, RefusesLinkedTargetsBeforeChangingAnything) {
  MakeFile("cert.pem", "u::rw-,g::r--,o::r--");
  // The second name is what makes cert.pem itself a refused target, though it is a regular file.
  ASSERT_TRUE(testing::MakeHardLink(tmp_.Join("cert.pem"), tmp_.Join("other.pem")).has_value());
  ASSERT_TRUE(testing::MakeSymlink(tmp_.Join("cert.pem"), tmp_.Join("link.pem")).has_value());
  ASSERT_TRUE(testing::MakeDirectory(tmp_.Join("dir.pem")).has_value());
  File replacement = Replacement();
  // Taken after creation and before the first call, so that the comparison at the end covers all
  // the refused calls together.
  const std::string before = AclText(tmp_.Join("txn-0"));
  for (std::string_view target : {"cert.pem", "link.pem", "dir.pem"}) {
    auto r = prepareOutputReplacement(dir_, target, replacement, readers_, false);
    ASSERT_FALSE(r.has_value()) << target;
    EXPECT_EQ(r.error().message(), "linked output files are not permitted") << target;
    auto shared = prepareSharedOutputFile(dir_, target, readers_);
    ASSERT_FALSE(shared.has_value()) << target;
    EXPECT_EQ(shared.error().message(), "linked output files are not permitted") << target;
  }
  EXPECT_EQ(AclText(tmp_.Join("txn-0")), before);
  EXPECT_EQ(AclText(tmp_.Join("cert.pem")), "u::rw-,g::r--,o::r--");
}

TEST_F(OutputAccessTest, PrepareSharedOutputFile) {
  MakeFile("cert.pem", "u::rw-,u:1000:r--,g::r--,m::r--,o::---");
  // With no readers to add, the list must come back exactly as it was.
  ASSERT_TRUE(prepareSharedOutputFile(dir_, "cert.pem", {}).has_value());
  EXPECT_EQ(AclText(tmp_.Join("cert.pem")), "u::rw-,u:1000:r--,g::r--,m::r--,o::---");
  // One account and one group: S-1-22-2-4 becomes the entry g:4:r--, next to u:65534:r-- for the
  // account.
  const std::vector<std::string> readers = {std::string(kNobody), "S-1-22-2-4"};
  ASSERT_TRUE(prepareSharedOutputFile(dir_, "cert.pem", readers).has_value());
  EXPECT_EQ(AclText(tmp_.Join("cert.pem")),
            "u::rw-,u:1000:r--,u:65534:r--,g::r--,g:4:r--,m::r--,o::---");
  EXPECT_TRUE(prepareSharedOutputFile(dir_, "missing.pem", readers).error().Is(kErrNotExist));
  // A reader that cannot be granted access fails the call instead of being skipped.
  auto unknown = prepareSharedOutputFile(dir_, "cert.pem", std::vector<std::string>{"S-1-5-80-1"});
  EXPECT_FALSE(unknown.has_value());
}

// The entries to keep come from the list passed in, not from the file, whose own g::r-- and o::r--
// are gone afterwards. The grant to S-1-22-1-1000 becomes u:1000:r--, the denial for S-1-22-2-4
// becomes g:4:---, and the reader adds u:65534:r--. The inherited entries leave no trace: there is
// no u:1001, and o stays empty.
TEST_F(OutputAccessTest, ProtectedOutputFileKeeping) {
  MakeFile("site.key", "u::rw-,g::r--,o::r--");
  AccessList existing{
      .is_protected = false,
      .entries = {
          // The same as the template's entry for LocalSystem: not added twice.
          {.principal = "S-1-5-18", .type = AceType::kAllow, .mask = kFileAllAccess},
          // An administrator's explicit grant and denial survive.
          {.principal = "S-1-22-1-1000", .type = AceType::kAllow, .mask = kFileGenericRead},
          {.principal = "S-1-22-2-4", .type = AceType::kDeny, .mask = kFileAllAccess},
          // Inherited rights do not.
          {.principal = "S-1-1-0", .mask = kFileGenericRead, .inherited = true},
          {.principal = "S-1-22-1-1001", .mask = kFileAllAccess, .inherited = true},
      }};
  ASSERT_TRUE(
      protectedOutputFileKeeping(dir_, "site.key", "S-1-5-18", readers_, existing).has_value());
  EXPECT_EQ(AclText(tmp_.Join("site.key")),
            "u::rw-,u:1000:r--,u:65534:r--,g::---,g:4:---,m::r--,o::---");
  // In the text a denial is just an entry without rights. Read back as an access list, g:4:---
  // must count as a denial, while the empty g:: and o:: entries must not.
  auto list = ReadAccessList(dir_, "site.key");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(std::count_if(list->entries.begin(), list->entries.end(),
                          [](const AccessEntry& e) { return e.type == AceType::kDeny; }),
            1);

  // Without readers or entries to keep, the named entries from the step before disappear, and the
  // mask with them.
  ASSERT_TRUE(protectedOutputFile(dir_, "site.key", "S-1-5-18", {}).has_value());
  EXPECT_EQ(AclText(tmp_.Join("site.key")), "u::rw-,g::---,o::---");
}

}  // namespace
}  // namespace corvane::platform
