/*
 * Builds small agent data directories in temporary storage, spoils them in one way at a time, and
 * compares both the returned report and the access lists left on disk with what that state must
 * give. The usual path is to create files with the list a restore leaves, change a list, an owner
 * or a link, run a check, then run a restore and read the lists back. The check comes first
 * because a successful restore rewrites the very state the check has to find. Tests of directory
 * failures call the examined function directly, since the shared helper records a test failure on
 * an error.
 */
#include "safeio/permissions.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json/bind.h"
#include "platform/access_list.h"
#include "platform/directory.h"
#include "platform/identity.h"
#include "platform/test_support.h"
#include "safeio/access_list_test_util.h"

namespace corvane::safeio {
namespace {

using platform::AccessEntry;
using platform::AceType;
using platform::kAdministratorsSID;
using platform::kEveryoneSID;
using platform::kFileAllAccess;
using platform::kFileGenericRead;
using platform::kSystemSID;
using platform::testing::ChangeOwner;
using platform::testing::kNobodySID;
using platform::testing::kNogroupSID;
using platform::testing::MakeDirectory;
using platform::testing::MakeHardLink;
using platform::testing::MakeSymlink;
using platform::testing::TempDir;
using platform::testing::WriteFile;

// These names have the exact secret file form: 7 characters of prefix, 64 lower-case hex digits
// and 4 of suffix, 75 in all. The repeated letter also fixes their place in a sorted report:
// "config.json" first, then a, b and c.
const std::string kSecretA = "secret-" + std::string(64, 'a') + ".bin";
const std::string kSecretB = "secret-" + std::string(64, 'b') + ".bin";
const std::string kSecretC = "secret-" + std::string(64, 'c') + ".bin";

// The list a restore leaves: full control for LocalSystem and Administrators, nothing else; on
// this host the administrators of files are root itself.
const std::vector<AccessEntry> kRestoredList = {
    {.principal = std::string(kSystemSID), .type = AceType::kAllow, .mask = kFileAllAccess},
};

// A directory that cannot be pinned and a list that cannot be read both come back as an empty
// vector. The restored list has one entry, so comparing such a result with it fails instead of
// passing by accident.
std::vector<AccessEntry> ListOf(const std::string& dir, const std::string& name) {
  auto pinned = platform::pinDirectories(dir);
  if (!pinned) return {};
  auto list = platform::ReadAccessList(*pinned, name);
  return list ? list->entries : std::vector<AccessEntry>{};
}

// Sets the given entries as the file's list, through a pin of the directory. It returns void
// because the ASSERT macros return from the function they stand in; a failure here is recorded,
// but the calling test still goes on.
void SetList(const std::string& dir, const std::string& name, std::vector<AccessEntry> entries) {
  auto pinned = platform::pinDirectories(dir);
  ASSERT_TRUE(pinned.has_value()) << pinned.error().message();
  platform::AccessList list;
  list.entries = std::move(entries);
  auto ok = platform::SetAccessList(*pinned, name, list);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
}

// A settings file with the list the agent gives it.
void MakeSettingsFile(const std::string& dir, const std::string& name) {
  ASSERT_TRUE(WriteFile(dir + "/" + name, "{}"));
  SetList(dir, name, kRestoredList);
}

// The restored list plus one more allow entry.
void AddGrant(const std::string& dir, const std::string& name, std::string_view sid,
              uint32_t mask) {
  // The entries start from a copy of the restored list, not from what the file has now, so a
  // second grant on the same file would replace the first instead of adding to it.
  std::vector<AccessEntry> entries = kRestoredList;
  entries.push_back({.principal = std::string(sid), .type = AceType::kAllow, .mask = mask});
  SetList(dir, name, entries);
}

// For directories that must be examinable: an error is recorded as a test failure and an empty
// report is returned, so the caller's comparisons still run without touching a missing value. The
// error text is only evaluated when the expectation fails, so reading error() there is valid.
PermissionReport Examine(const std::string& dir, bool restore) {
  auto report = SettingsPermissions(dir, restore);
  EXPECT_TRUE(report.has_value()) << report.error().message();
  return report.value_or(PermissionReport{});
}

class PermissionsTest : public ::testing::Test {
 protected:
  // Joining a path does not create anything, so the directory is made here before each test body.
  // An ASSERT in SetUp also keeps the body from running when this fails.
  void SetUp() override { ASSERT_TRUE(MakeDirectory(data_)); }

  TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it: members are constructed in
  // declaration order.
  const std::string data_ = tmp_.Join("data");
};

TEST_F(PermissionsTest, CheckReportsChangedSecretAndRestoreRewritesEveryFile) {
  MakeSettingsFile(data_, "config.json");
  MakeSettingsFile(data_, kSecretA);
  MakeSettingsFile(data_, kSecretB);
  AddGrant(data_, kSecretB, kNogroupSID, kFileGenericRead);
  ASSERT_TRUE(WriteFile(data_ + "/notes.txt", "not a settings file"));
  const auto notes_before = ListOf(data_, "notes.txt");

  PermissionReport check = Examine(data_, false);
  // Three counts "config.json" and both secrets, whether they pass or not; "notes.txt" is skipped
  // before the counter is raised.
  EXPECT_EQ(check.Checked, 3);
  EXPECT_EQ(check.Restored, 0);
  EXPECT_EQ(check.Issues,
            (std::vector<PermissionIssue>{{kSecretB, std::string(kIssueNeedsAttention)}}));
  EXPECT_EQ(ListOf(data_, kSecretB).size(), kRestoredList.size() + 1) << "a check changes nothing";

  PermissionReport restore = Examine(data_, true);
  EXPECT_EQ(restore.Checked, 3);
  // All three are rewritten although only one had an issue, because a restore repairs each
  // settings file without first testing whether its list is already right.
  EXPECT_EQ(restore.Restored, 3);
  EXPECT_TRUE(restore.Issues.empty());
  for (const std::string& name : {std::string("config.json"), kSecretA, kSecretB}) {
    EXPECT_EQ(ListOf(data_, name), kRestoredList) << name;
  }
  EXPECT_EQ(ListOf(data_, "notes.txt"), notes_before) << "unrelated files are left alone";

  // A second check ties the two modes together: the list a restore writes must be one that the
  // check accepts.
  PermissionReport again = Examine(data_, false);
  EXPECT_EQ(again.Checked, 3);
  EXPECT_TRUE(again.Issues.empty());
}

// Each way a settings list can be changed is found on "config.json" and on a secret file alike,
// and a restore puts the agent's list back.
TEST_F(PermissionsTest, ChangedListsAreReportedThenRestored) {
  // Root's group holds root alone: a list that let it write is the agent's to restore.
  platform::testing::GroupHolders root_alone(kAdministratorsSID, {std::string(kSystemSID)});
  struct Case {
    std::string what;
    std::vector<AccessEntry> list;
  };
  const Case cases[] = {
      {"read for everyone",
       {kRestoredList[0],
        {.principal = std::string(kEveryoneSID),
         .type = AceType::kAllow,
         .mask = kFileGenericRead}}},
      {"read for another user",
       {kRestoredList[0],
        {.principal = std::string(kNobodySID), .type = AceType::kAllow, .mask = kFileGenericRead}}},
      // Group 0 members are limited administrators: the list of an earlier build needs repair.
      {"Administrators group may write",
       {kRestoredList[0],
        {.principal = std::string(kAdministratorsSID),
         .type = AceType::kAllow,
         .mask = kFileAllAccess}}},
      {"LocalSystem reduced to read",
       {{.principal = std::string(kSystemSID), .type = AceType::kAllow, .mask = kFileGenericRead}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh directory for each case, so that the restore of one case cannot hide or repair the
    // damage of the next.
    TempDir tmp;
    const std::string dir = tmp.Join("data");
    ASSERT_TRUE(MakeDirectory(dir));
    for (const std::string& name : {std::string("config.json"), kSecretA}) {
      MakeSettingsFile(dir, name);
      // Replaces the good list just set, so the file differs from a proper settings file in its
      // list alone.
      SetList(dir, name, c.list);
    }
    PermissionReport check = Examine(dir, false);
    EXPECT_EQ(check.Checked, 2);
    // The comparison depends on order: the walk sorts the names, so "config.json" comes before
    // "secret-...".
    EXPECT_EQ(check.Issues,
              (std::vector<PermissionIssue>{{"config.json", std::string(kIssueNeedsAttention)},
                                            {kSecretA, std::string(kIssueNeedsAttention)}}));
    PermissionReport restore = Examine(dir, true);
    EXPECT_EQ(restore.Restored, 2);
    EXPECT_TRUE(restore.Issues.empty());
    EXPECT_EQ(ListOf(dir, "config.json"), kRestoredList);
    EXPECT_EQ(ListOf(dir, kSecretA), kRestoredList);
    EXPECT_TRUE(Examine(dir, false).Issues.empty());
  }
}

// What restoring the list would take as the agent's when another account may have written the
// file is reported and never repaired: a file of another account's, and one whose list let root's
// group write while the group also holds an ordinary account.
TEST_F(PermissionsTest, WhatAnotherAccountMayHaveWrittenIsReportedAndNeverRepaired) {
  struct Case {
    const char* what;
    std::vector<std::string> root_group;
    std::function<void(const std::string& dir)> spoil;
  } cases[] = {
      {"untrusted owner",
       {std::string(kSystemSID)},
       [](const std::string& dir) {
         // The extra grant makes a wrong repair visible. With the list already equal to the
         // restored one, a rewrite would leave it unchanged and the final comparison could not
         // tell.
         AddGrant(dir, kSecretA, kEveryoneSID, kFileGenericRead);
         ASSERT_TRUE(ChangeOwner(dir + "/" + kSecretA, kNobodySID));
       }},
      {"root's group holding another account may write",
       {std::string(kSystemSID), std::string(kNobodySID)},
       [](const std::string& dir) { AddGrant(dir, kSecretA, kAdministratorsSID, kFileAllAccess); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Stays in scope until the end of the iteration, so the group members named by the case hold
    // for the check as well as the restore.
    platform::testing::GroupHolders root_group(kAdministratorsSID, c.root_group);
    TempDir tmp;
    const std::string dir = tmp.Join("data");
    ASSERT_TRUE(MakeDirectory(dir));
    MakeSettingsFile(dir, kSecretA);
    c.spoil(dir);
    const auto before = ListOf(dir, kSecretA);
    for (bool restore : {false, true}) {
      PermissionReport report = Examine(dir, restore);
      // The file is counted before it is judged, so a refused file still gives Checked 1, while
      // Restored stays 0 even in the restore pass.
      EXPECT_EQ(report.Checked, 1);
      EXPECT_EQ(report.Restored, 0);
      EXPECT_EQ(report.Issues,
                (std::vector<PermissionIssue>{{kSecretA, std::string(kIssueNeedsAttention)}}));
    }
    EXPECT_EQ(ListOf(dir, kSecretA), before);
  }
}

TEST_F(PermissionsTest, SecretsBucketIsWalkedForSecretFilesOnly) {
  const std::string secrets = data_ + "/secrets";
  ASSERT_TRUE(MakeDirectory(secrets));
  MakeSettingsFile(data_, "config.json");
  MakeSettingsFile(secrets, kSecretA);
  MakeSettingsFile(secrets, kSecretC);
  AddGrant(secrets, kSecretC, kNogroupSID, kFileGenericRead);
  // Not the agent's file where it stands: not counted, not touched.
  ASSERT_TRUE(WriteFile(secrets + "/config.json", "{}"));
  // This file has a settings name but not a secret file's name, and inside the bucket both tests
  // must pass. Its list is kept to show that the restore passed it by.
  const auto stray_before = ListOf(secrets, "config.json");

  PermissionReport check = Examine(data_, false);
  // One "config.json" in the data directory plus two secrets in the bucket. The bucket itself adds
  // nothing to the count, and neither does the stray file.
  EXPECT_EQ(check.Checked, 3);
  // The walk of the bucket reports bare names; the outer walk puts "secrets/" in front when it
  // merges the issues.
  EXPECT_EQ(
      check.Issues,
      (std::vector<PermissionIssue>{{"secrets/" + kSecretC, std::string(kIssueNeedsAttention)}}));

  PermissionReport restore = Examine(data_, true);
  EXPECT_EQ(restore.Checked, 3);
  EXPECT_EQ(restore.Restored, 3);
  EXPECT_TRUE(restore.Issues.empty());
  EXPECT_EQ(ListOf(secrets, kSecretC), kRestoredList);
  EXPECT_EQ(ListOf(secrets, "config.json"), stray_before);
}

// Entries that are not single regular files are counted and reported, in both modes, and
// nothing is changed.
TEST_F(PermissionsTest, LinkedOrIrregularSettingsEntries) {
  struct Case {
    std::string what;
    std::function<void(const std::string& dir)> make;
    std::string message;
  };
  const Case cases[] = {
      {"hard-linked config.json",
       [](const std::string& dir) {
         MakeSettingsFile(dir, "config.json");
         // The entry is still a regular file, so it passes the kind test and is refused later for
         // having a second name; hence the other message than in the two cases below. "copy.txt"
         // is no settings name, so the count stays at 1.
         ASSERT_TRUE(MakeHardLink(dir + "/config.json", dir + "/copy.txt"));
       },
       std::string(kIssueNeedsAttention)},
      {"config.json is a directory",
       [](const std::string& dir) { ASSERT_TRUE(MakeDirectory(dir + "/config.json")); },
       std::string(kIssueNotRegularFile)},
      {"config.json is a symbolic link",
       [](const std::string& dir) {
         // The target is a proper file under a name the walk ignores, so the single issue can only
         // come from the link.
         MakeSettingsFile(dir, "real.json");
         ASSERT_TRUE(MakeSymlink(dir + "/real.json", dir + "/config.json"));
       },
       std::string(kIssueNotRegularFile)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::string dir = tmp.Join("data");
    ASSERT_TRUE(MakeDirectory(dir));
    c.make(dir);
    for (bool restore : {false, true}) {
      PermissionReport report = Examine(dir, restore);
      EXPECT_EQ(report.Checked, 1);
      EXPECT_EQ(report.Restored, 0);
      EXPECT_EQ(report.Issues, (std::vector<PermissionIssue>{{"config.json", c.message}}));
    }
  }
}

TEST_F(PermissionsTest, LinkedSecretsBucketIsNotExamined) {
  const std::string elsewhere = tmp_.Join("elsewhere");
  ASSERT_TRUE(MakeDirectory(elsewhere));
  MakeSettingsFile(elsewhere, kSecretA);
  // A grant that a restore would remove, so following the link would show as a changed list in the
  // final comparison.
  AddGrant(elsewhere, kSecretA, kEveryoneSID, kFileGenericRead);
  const auto before = ListOf(elsewhere, kSecretA);
  ASSERT_TRUE(MakeSymlink(elsewhere, data_ + "/secrets"));
  MakeSettingsFile(data_, "config.json");

  for (bool restore : {false, true}) {
    PermissionReport report = Examine(data_, restore);
    // Only "config.json" is counted. The refused bucket becomes one issue and the walk goes on, in
    // both modes.
    EXPECT_EQ(report.Checked, 1);
    EXPECT_EQ(report.Issues,
              (std::vector<PermissionIssue>{{"secrets", std::string(kIssueSecretDirectory)}}));
  }
  EXPECT_EQ(ListOf(elsewhere, kSecretA), before);
}

TEST_F(PermissionsTest, UntrustedSecretsBucketIsAnIssue) {
  const std::string secrets = data_ + "/secrets";
  ASSERT_TRUE(MakeDirectory(secrets));
  MakeSettingsFile(secrets, kSecretA);
  ASSERT_TRUE(ChangeOwner(secrets, kNobodySID));
  PermissionReport report = Examine(data_, true);
  // When the bucket's walk fails, its partial report is dropped, so the secret inside is not
  // counted; the data directory has no settings file of its own.
  EXPECT_EQ(report.Checked, 0);
  EXPECT_EQ(report.Issues,
            (std::vector<PermissionIssue>{{"secrets", std::string(kIssueSecretDirectory)}}));
}

TEST_F(PermissionsTest, EmptyDirectoryGivesEmptyReport) {
  PermissionReport report = Examine(data_, false);
  EXPECT_EQ(report.Checked, 0);
  EXPECT_EQ(report.Restored, 0);
  EXPECT_TRUE(report.Issues.empty());
  // The keys follow the order of the field table, and an empty issue list is written as [] rather
  // than left out or null.
  EXPECT_EQ(base::json::Marshal(report), R"({"checked":0,"restored":0,"issues":[]})");
}

TEST_F(PermissionsTest, ReportAsJSON) {
  PermissionReport report{.Checked = 2, .Restored = 1, .Issues = {{"secrets/x", "m"}}};
  EXPECT_EQ(base::json::Marshal(report),
            R"({"checked":2,"restored":1,"issues":[{"file":"secrets/x","message":"m"}]})");
}

// Failures to examine the directory itself are errors with an empty report.
TEST_F(PermissionsTest, DirectoryErrors) {
  const std::string owned_by_user = tmp_.Join("user");
  ASSERT_TRUE(MakeDirectory(owned_by_user));
  ASSERT_TRUE(ChangeOwner(owned_by_user, kNobodySID));
  // The link leads to a valid directory, so its refusal is due to the link and not to what it
  // points to.
  ASSERT_TRUE(MakeSymlink(data_, tmp_.Join("link")));
  const std::string not_dir = tmp_.Join("file");
  ASSERT_TRUE(WriteFile(not_dir, ""));

  struct Case {
    std::string path;
    std::string message;
  };
  // The cases follow the order of the tests in the examined function: absolute path, links, then
  // pinning. "link/sub" does not exist, yet it reports the link because that test runs before the
  // directory is opened.
  const Case cases[] = {
      {"relative/data", "agent data directory must be absolute"},
      {tmp_.Join("link"), "agent data path contains an unsupported link"},
      {tmp_.Join("link") + "/sub", "agent data path contains an unsupported link"},
      {tmp_.Join("missing"), "agent data directory is unavailable; verify administrator access"},
      {not_dir, "agent data directory is unavailable; verify administrator access"},
      {owned_by_user, "untrusted directory or file owner"},
  };
  for (const Case& c : cases) {
    for (bool restore : {false, true}) {
      auto report = SettingsPermissions(c.path, restore);
      ASSERT_FALSE(report.has_value()) << c.path;
      EXPECT_EQ(report.error().message(), c.message) << c.path;
    }
  }
  // Callers can tell this error by its identity as well as its text, so it must pass through
  // without being turned into the general "unavailable" message.
  auto untrusted = SettingsPermissions(owned_by_user, false);
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(untrusted.error().Is(platform::kErrUntrustedOwner));
}

// The limit counts every entry, not only settings files: "f0" to "f9999" match no settings name
// but fill it exactly. The listing asks for at most 10001 names, one more than allowed, so entry
// 10001 is enough to prove the directory too large.
TEST_F(PermissionsTest, EntryLimit) {
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE(WriteFile(data_ + "/f" + std::to_string(i), ""));
  }
  EXPECT_TRUE(SettingsPermissions(data_, false).has_value()) << "10000 entries are examined";
  ASSERT_TRUE(WriteFile(data_ + "/one-more", ""));
  auto report = SettingsPermissions(data_, false);
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().message(), "agent data entry limit exceeded");
}

}  // namespace
}  // namespace corvane::safeio
