/*
 * Runs the move of a legacy data directory into its new sibling on real files in a temporary
 * directory, and checks contents, access lists and error texts. The free helpers read or set lists
 * and turn a tree into comparable strings; the fixture builds a legacy tree with them, and tests
 * compare snapshots taken before a run with the state after it. A staging directory beside the
 * destination shows how far a failed run came. The startup tests reach the same migration through
 * a service check, with a registry kept in files. Path rewriting is also tested alone, on JSON
 * values without files.
 */
#include "safeio/legacy_migration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "platform/access_list.h"
#include "platform/directory.h"
#include "platform/identity.h"
#include "platform/service_registry.h"
#include "platform/test_support.h"
#include "safeio/access_list_test_util.h"
#include "safeio/store_test_util.h"

namespace corvane::safeio {
namespace {

using platform::AccessEntry;
using platform::AceType;
using platform::kAdministratorsSID;
using platform::kFileAllAccess;
using platform::kFileGenericRead;
using platform::kFileReadAndExecute;
using platform::kSystemSID;
using platform::testing::ChangeOwner;
using platform::testing::ChildProcess;
using platform::testing::kNobodySID;
using platform::testing::kNogroupSID;
using platform::testing::MakeDirectory;
using platform::testing::MakeHardLink;
using platform::testing::MakeSymlink;
using platform::testing::TempDir;
using platform::testing::WriteFile;
using testing::Content;
using testing::Entries;
using testing::Exists;

// The letter 'a' is a hex digit, so this name has the form of a secret file and the copy at the
// top directory must get the private list.
const std::string kSecret = "secret-" + std::string(64, 'a') + ".bin";
// Has the form of a secret too, but lies in a bucket folder, where the copy must keep its legacy
// list: the name alone does not decide.
const std::string kBucketSecret = "secret-" + std::string(64, 'b') + ".bin";

// The list an earlier build gave the agent's own files: full control for LocalSystem and the
// Administrators group.
const std::vector<AccessEntry> kStateFileList = {
    {.principal = std::string(kSystemSID), .type = AceType::kAllow, .mask = kFileAllAccess},
    {.principal = std::string(kAdministratorsSID), .type = AceType::kAllow, .mask = kFileAllAccess},
};
// The list of the agent's own files in a private store now: full control for LocalSystem, the
// file administrators and the running account, all of them root here.
const std::vector<AccessEntry> kPrivateFileList = {
    {.principal = std::string(kSystemSID), .type = AceType::kAllow, .mask = kFileAllAccess},
};

// Splits at the last slash, pins the parent and reads the list by name below it: "/t/a/f" pins
// "/t/a" and reads "f". The path must contain a slash, as those built from a TempDir do.
base::Result<platform::AccessList> ListOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  auto dir = platform::pinDirectories(path.substr(0, slash));
  if (!dir) return base::Fail(dir.error());
  return platform::ReadAccessList(*dir, path.substr(slash + 1));
}

// Uses EXPECT because a fatal assertion cannot return from a function with a result. A failed read
// marks the test failed and yields an empty list, so a caller comparing two lists should not rely
// on equality alone.
std::vector<AccessEntry> EntriesOf(const std::string& path) {
  auto list = ListOf(path);
  EXPECT_TRUE(list.has_value()) << path << ": " << list.error().message();
  return list ? list->entries : std::vector<AccessEntry>{};
}

// Replaces the whole list rather than adding to it. A failed ASSERT here returns only from this
// helper; the calling test is marked failed but runs on.
void SetList(const std::string& path, std::vector<AccessEntry> entries) {
  const size_t slash = path.rfind('/');
  auto dir = platform::pinDirectories(path.substr(0, slash));
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  platform::AccessList list;
  list.entries = std::move(entries);
  auto ok = platform::SetAccessList(*dir, path.substr(slash + 1), list);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
}

// Names of the staging directories left in `parent`.
std::vector<std::string> StagingDirectories(const std::string& parent) {
  std::vector<std::string> out;
  // Staging directories are made in the parent that source and destination share, so a listing of
  // that one level finds them.
  for (const std::string& name : Entries(parent)) {
    if (name.starts_with("CorvaneAgent-migrating-")) out.push_back(name);
  }
  return out;
}

// Every path of the tree below `root` (relative, sorted), with the content of each file.
std::vector<std::string> Tree(const std::string& root, const std::string& prefix = "") {
  // Goes depth first, with a folder directly before its contents: "/certs/", "/certs/web/",
  // "/certs/web/cert.pem = PEM". Comparing two results therefore covers names, kinds and contents,
  // but not access lists.
  std::vector<std::string> out;
  for (const std::string& name : Entries(root + prefix)) {
    const std::string rel = prefix + "/" + name;
    // An entry whose lookup fails is listed in the file branch below, so it still appears in the
    // result instead of dropping out.
    auto facts = platform::LookupPath(root + rel);
    if (facts && facts->kind == platform::FileKind::kDirectory) {
      out.push_back(rel + "/");
      for (std::string& sub : Tree(root, rel)) out.push_back(std::move(sub));
    } else {
      out.push_back(rel + " = " + Content(root + prefix, name));
    }
  }
  return out;
}

// GoogleTest builds a new fixture object for each test, so every test starts with an empty
// temporary directory; a test that needs the legacy tree calls MakeLegacyTree itself.
class MigrationTest : public ::testing::Test {
 protected:
  // A legacy tree as the previous generation left it: settings and state flat in the top
  // directory, secrets and logs in buckets, and a folder of the administrator's own.
  void MakeLegacyTree() {
    // Parents are made before their contents, and the lists are set at the end, once the files
    // they belong to exist.
    ASSERT_TRUE(MakeDirectory(legacy_));
    ASSERT_TRUE(WriteFile(legacy_ + "/config.json", LegacyConfig()));
    ASSERT_TRUE(WriteFile(legacy_ + "/" + kSecret, "sealed secret"));
    ASSERT_TRUE(WriteFile(legacy_ + "/agent-state.json", R"({"enrolled":true})"));
    ASSERT_TRUE(WriteFile(legacy_ + "/order-web.json", R"({"phase":"ready"})"));
    ASSERT_TRUE(WriteFile(legacy_ + "/notes.txt", "administrator notes"));
    ASSERT_TRUE(MakeDirectory(legacy_ + "/secrets"));
    ASSERT_TRUE(WriteFile(legacy_ + "/secrets/" + kBucketSecret, "bucket secret"));
    ASSERT_TRUE(MakeDirectory(legacy_ + "/logs"));
    ASSERT_TRUE(WriteFile(legacy_ + "/logs/activity-normal-2024-05-01.jsonl", "{}\n"));
    ASSERT_TRUE(MakeDirectory(legacy_ + "/certs"));
    ASSERT_TRUE(MakeDirectory(legacy_ + "/certs/web"));
    ASSERT_TRUE(WriteFile(legacy_ + "/certs/web/cert.pem", "PEM"));
    // Lists of the legacy tree's own, which must travel with the copy.
    SetList(legacy_ + "/secrets/" + kBucketSecret, {kStateFileList[0]});
    // Adds a third, read-only entry to the two standard ones, so a copy that fell back to a
    // standard list would differ from the original.
    std::vector<AccessEntry> shared = kStateFileList;
    shared.push_back(
        {.principal = std::string(kNogroupSID), .type = AceType::kAllow, .mask = kFileGenericRead});
    SetList(legacy_ + "/certs/web/cert.pem", shared);
    std::vector<AccessEntry> shared_dir = kStateFileList;
    shared_dir.push_back({.principal = std::string(kNogroupSID),
                          .type = AceType::kAllow,
                          .mask = kFileReadAndExecute});
    SetList(legacy_ + "/certs", shared_dir);
    // Gives the top directory three entries. The copy test checks that count as well as equality,
    // so two empty lists cannot pass for a match.
    SetList(legacy_, shared_dir);
  }

  // Each odd detail serves the rewrite check: the keys are out of order so that sorting shows,
  // 1.50 has a trailing zero that a trip through a double would lose, and one object key is itself
  // a legacy path.
  std::string LegacyConfig() const {
    return R"({"version":2,"data":")" + legacy_ + R"(","outputs":[{"path":")" + legacy_ +
           R"(/certs/web/cert.pem","weight":1.50},{"path":"/srv/www/cert.pem"}],)" +
           R"("sibling":")" + legacy_ + R"(Old/x","cased":")" + tmp_.path() +
           R"(/corvaneagentv2/y",")" + legacy_ + R"(/key":null,"enabled":false})";
  }

  // The legacy tree's lists let root's group write; it holds root alone here (a test says
  // otherwise where it means to).
  platform::testing::GroupHolders root_group_{kAdministratorsSID, {std::string(kSystemSID)}};
  // Must stay declared before legacy_ and data_, whose initialisers call Join on it; members are
  // constructed in declaration order.
  TempDir tmp_;
  const std::string legacy_ = tmp_.Join("CorvaneAgentV2");
  const std::string data_ = tmp_.Join("CorvaneAgent");
};

TEST_F(MigrationTest, CopiesTreeWithListsAndRewrittenPaths) {
  MakeLegacyTree();
  // These snapshots come from the legacy tree before the run, so the comparisons below still hold
  // the original state even if the migration were to alter its source.
  const auto legacy_tree = Tree(legacy_);
  const auto notes_list = EntriesOf(legacy_ + "/notes.txt");
  const auto cert_list = EntriesOf(legacy_ + "/certs/web/cert.pem");
  const auto certs_dir_list = EntriesOf(legacy_ + "/certs");
  const auto bucket_secret_list = EntriesOf(legacy_ + "/secrets/" + kBucketSecret);
  // Confirms that the single-entry list was really set; otherwise the comparison at the end could
  // match two lists that both missed it.
  ASSERT_EQ(bucket_secret_list.size(), 1u);

  auto ok = MigrateWindowsState(legacy_, data_);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();

  // Comparing the full listing, not just the absence of a staging prefix, also catches any other
  // stray entry left in the parent.
  EXPECT_EQ(Entries(tmp_.path()), (std::vector<std::string>{"CorvaneAgent", "CorvaneAgentV2"}))
      << "no staging directory is left after success";
  EXPECT_EQ(Tree(legacy_), legacy_tree) << "the legacy tree is never changed";

  // Compact, keys sorted, numbers as written, paths moved below the new directory; a value that
  // only begins with the legacy name, another letter case (paths are case-sensitive here) and
  // object keys stay as they were.
  EXPECT_EQ(Content(data_, "config.json"),
            R"({")" + legacy_ + R"(/key":null,"cased":")" + tmp_.path() +
                R"(/corvaneagentv2/y","data":")" + data_ + R"(","enabled":false,)" +
                R"("outputs":[{"path":")" + data_ + R"(/certs/web/cert.pem","weight":1.50},)" +
                R"({"path":"/srv/www/cert.pem"}],"sibling":")" + legacy_ +
                R"(Old/x","version":2})");
  // The configuration is left out on both sides because its rewritten text differs by design and
  // was compared above. Everything else must match in name, kind and content.
  std::vector<std::string> want_tree;
  for (const std::string& entry : legacy_tree) {
    if (!entry.starts_with("/config.json")) want_tree.push_back(entry);
  }
  std::vector<std::string> got_tree = Tree(data_);
  std::erase_if(got_tree, [](const std::string& e) { return e.starts_with("/config.json"); });
  EXPECT_EQ(got_tree, want_tree);

  // The agent's own files at the top get the private list; the rest keep the legacy lists.
  for (const std::string& name : {std::string("config.json"), kSecret,
                                  std::string("agent-state.json"), std::string("order-web.json")}) {
    EXPECT_EQ(EntriesOf(data_ + "/" + name), kPrivateFileList) << name;
  }
  EXPECT_EQ(EntriesOf(data_ + "/notes.txt"), notes_list);
  EXPECT_EQ(EntriesOf(data_ + "/certs/web/cert.pem"), cert_list);
  EXPECT_EQ(EntriesOf(data_ + "/certs"), certs_dir_list);
  EXPECT_EQ(EntriesOf(data_ + "/secrets/" + kBucketSecret), bucket_secret_list);
  // The top directory keeps its legacy list although the agent's own files directly inside it
  // receive the private one.
  EXPECT_EQ(EntriesOf(data_), EntriesOf(legacy_));
  EXPECT_EQ(EntriesOf(data_).size(), 3u);
}

// Changes both sides between two runs: the new configuration and a legacy state file. A second
// copy would overwrite the first or bring over the second, and either would show in the tree
// comparison.
TEST_F(MigrationTest, RunsOnlyOnce) {
  MakeLegacyTree();
  ASSERT_TRUE(MigrateWindowsState(legacy_, data_).has_value());
  ASSERT_TRUE(WriteFile(data_ + "/config.json", R"({"changed":"since"})"));
  ASSERT_TRUE(WriteFile(legacy_ + "/agent-state.json", "legacy changed later"));
  // Taken after the edits, so it holds the changed configuration that the second run must leave
  // alone.
  const auto after_first = Tree(data_);

  auto again = MigrateWindowsState(legacy_, data_);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(Tree(data_), after_first);
  EXPECT_TRUE(StagingDirectories(tmp_.path()).empty());
}

// With neither directory present the call succeeds, and the empty parent proves that it created no
// destination and no staging directory.
TEST_F(MigrationTest, NothingToMigrate) {
  auto ok = MigrateWindowsState(legacy_, data_);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_TRUE(Entries(tmp_.path()).empty());
}

// Keeps the legacy tree fixed and varies the destination: without a configuration, with a folder
// of that name, and with a regular file. Only the last counts as already migrated and succeeds.
TEST_F(MigrationTest, ExistingDestination) {
  MakeLegacyTree();
  ASSERT_TRUE(MakeDirectory(data_));
  ASSERT_TRUE(WriteFile(data_ + "/agent-state.json", "{}"));
  auto refused = MigrateWindowsState(legacy_, data_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "new agent data directory already exists without configuration; migration will not "
            "overwrite it");
  // The exact listing shows that the refusal added nothing to the existing directory.
  EXPECT_EQ(Entries(data_), std::vector<std::string>{"agent-state.json"});

  // A "config.json" that is not a regular file is no configuration.
  ASSERT_TRUE(MakeDirectory(data_ + "/config.json"));
  EXPECT_FALSE(MigrateWindowsState(legacy_, data_).has_value());
  // The folder must go before a file of the same name can be written; remove deletes an empty
  // directory and returns true if it did.
  ASSERT_TRUE(std::filesystem::remove(data_ + "/config.json"));

  ASSERT_TRUE(WriteFile(data_ + "/config.json", "{}"));
  auto ok = MigrateWindowsState(legacy_, data_);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  // The content is still the two bytes written here, not the fuller legacy configuration, so
  // success means the existing destination was kept.
  EXPECT_EQ(Content(data_, "config.json"), "{}");
  EXPECT_TRUE(StagingDirectories(tmp_.path()).empty());
}

TEST_F(MigrationTest, RequiresDistinctAbsoluteSiblings) {
  MakeLegacyTree();
  const std::string other_parent = tmp_.Join("other");
  // The other parent really exists, so the first case is refused for not being a sibling and not
  // for a missing folder.
  ASSERT_TRUE(MakeDirectory(other_parent));
  struct Case {
    std::string source, destination;
  };
  // The trailing slash and the "/./" spelling name the legacy directory again in a different
  // string, so comparing the two arguments as text would not find them equal. The root has no
  // parent in which a sibling could stand.
  const Case cases[] = {
      {legacy_, other_parent + "/CorvaneAgent"},
      {"CorvaneAgentV2", data_},
      {legacy_, "CorvaneAgent"},
      {legacy_, legacy_},
      {legacy_, legacy_ + "/"},
      {legacy_, tmp_.path() + "/./CorvaneAgentV2"},
      {"/", "/CorvaneAgent"},
      {legacy_, "/"},
  };
  for (const Case& c : cases) {
    auto got = MigrateWindowsState(c.source, c.destination);
    ASSERT_FALSE(got.has_value()) << c.source << " -> " << c.destination;
    EXPECT_EQ(got.error().message(), "migration requires distinct absolute sibling directories");
  }
  EXPECT_EQ(Entries(other_parent), std::vector<std::string>{});
}

// Whatever stops a migration part-way, the data directory does not come into existence and the
// staging directory stays behind for review.
TEST_F(MigrationTest, FailureLeavesNoDestination) {
  struct Case {
    std::string what;
    // Receives the directory as an argument because each case works in its own temporary
    // directory, not in the fixture's.
    std::function<void(const std::string& legacy)> spoil;
    std::string message;  // the error text, or its beginning when it ends in "*"
  };
  const Case cases[] = {
      {"hard-linked file",
       [](const std::string& legacy) {
         // Both names now share one file with two links. The copy goes in name order, and "certs"
         // comes before "notes.txt", so the error names twin.txt although notes.txt is linked just
         // as much.
         ASSERT_TRUE(MakeHardLink(legacy + "/notes.txt", legacy + "/certs/web/twin.txt"));
       },
       "migration file twin.txt: linked migration file rejected"},
      {"symbolic link to a file",
       [](const std::string& legacy) {
         // The target lies inside the legacy tree, so the refusal is for the link itself and not
         // for where it leads.
         ASSERT_TRUE(MakeSymlink(legacy + "/notes.txt", legacy + "/certs/web/link.pem"));
       },
       "migration does not follow linked files"},
      {"symbolic link to a directory",
       [](const std::string& legacy) {
         ASSERT_TRUE(MakeSymlink(legacy + "/certs", legacy + "/logs/linked"));
       },
       "migration does not follow linked files"},
      {"file of another account",
       [](const std::string& legacy) {
         ASSERT_TRUE(ChangeOwner(legacy + "/certs/web/cert.pem", kNobodySID));
       },
       "migration file cert.pem: untrusted directory or file owner"},
      {"file another account may write",
       [](const std::string& legacy) {
         // The owner stays as it was; write access for another account is enough to give the same
         // error as a foreign owner.
         SetList(legacy + "/certs/web/cert.pem", {kStateFileList[0],
                                                  {.principal = std::string(kNobodySID),
                                                   .type = AceType::kAllow,
                                                   .mask = platform::kFileGenericWrite}});
       },
       "migration file cert.pem: untrusted directory or file owner"},
      {"directory of another account",
       [](const std::string& legacy) { ASSERT_TRUE(ChangeOwner(legacy + "/logs", kNobodySID)); },
       "untrusted directory or file owner"},
      {"no configuration",
       [](const std::string& legacy) {
         ASSERT_TRUE(std::filesystem::remove(legacy + "/config.json"));
       },
       "open *"},
      {"configuration is not JSON",
       [](const std::string& legacy) {
         // The object breaks off after a comma, so the file can be read but not parsed.
         ASSERT_TRUE(WriteFile(legacy + "/config.json", R"({"version":2,)"));
       },
       "migration configuration is invalid JSON"},
      {"configuration too large",
       [](const std::string& legacy) {
         // The text is valid JSON, so only its size can fail: 8 bytes before the padding and 2
         // after it make it 10 bytes longer than kMigrationMaxConfig.
         ASSERT_TRUE(WriteFile(legacy + "/config.json",
                               R"({"pad":")" + std::string(kMigrationMaxConfig, ' ') + R"("})"));
       },
       "migration configuration exceeds limit"},
      {"more than 8 GiB of data",
       [](const std::string& legacy) {
         // Sparse: the size counts before a byte is copied.
         ASSERT_TRUE(WriteFile(legacy + "/logs/huge.bin", ""));
         // The file alone is 10 bytes under the limit. In name order cert.pem (3 bytes) and
         // day.jsonl (10 bytes) come first, so the sum is at least 3 bytes over: the limit holds
         // for the running total, not for each file.
         std::filesystem::resize_file(legacy + "/logs/huge.bin", kMigrationMaxBytes - 10);
       },
       "migration data exceeds 8 GiB; administrator migration required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory for each case lets the staging counts below start from zero.
    TempDir tmp;
    const std::string legacy = tmp.Join("CorvaneAgentV2");
    const std::string data = tmp.Join("CorvaneAgent");
    ASSERT_TRUE(MakeDirectory(legacy));
    ASSERT_TRUE(WriteFile(legacy + "/config.json", R"({"version":2})"));
    ASSERT_TRUE(WriteFile(legacy + "/notes.txt", "notes"));
    ASSERT_TRUE(MakeDirectory(legacy + "/certs"));
    ASSERT_TRUE(MakeDirectory(legacy + "/certs/web"));
    ASSERT_TRUE(WriteFile(legacy + "/certs/web/cert.pem", "PEM"));
    ASSERT_TRUE(MakeDirectory(legacy + "/logs"));
    ASSERT_TRUE(WriteFile(legacy + "/logs/day.jsonl", "0123456789"));
    // Runs last because the cases change, link to or remove what was just built. An ASSERT that
    // fails inside it leaves only the lambda.
    c.spoil(legacy);

    auto got = MigrateWindowsState(legacy, data);
    ASSERT_FALSE(got.has_value());
    // For "open *" the star is cut off and the message must begin with "open "; the other cases
    // compare the full text.
    if (c.message.ends_with("*")) {
      EXPECT_TRUE(got.error().message().starts_with(c.message.substr(0, c.message.size() - 1)))
          << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), c.message);
    }
    EXPECT_FALSE(Exists(data));
    EXPECT_EQ(StagingDirectories(tmp.path()).size(), 1u);
    // The open error is compared only by its beginning, so its kind is checked here: callers can
    // still recognise a missing file through the returned error.
    if (c.what == "no configuration") {
      EXPECT_TRUE(got.error().Is(platform::kErrNotExist));
    }

    // A second attempt fails the same way under a staging directory of its own.
    EXPECT_FALSE(MigrateWindowsState(legacy, data).has_value());
    EXPECT_FALSE(Exists(data));
    // Two directories now stand side by side, so the retry neither reused nor cleared what the
    // first attempt left.
    EXPECT_EQ(StagingDirectories(tmp.path()).size(), 2u);
  }
}

// A write that fails in the middle of the copy (the disk refuses more data) leaves a partial
// staging copy and no data directory.
TEST_F(MigrationTest, WriteFailureMidCopyLeavesNoDestination) {
  // At 65536 bytes this file is far above the 4096-byte limit set below, so it is the one whose
  // copy breaks off.
  MakeLegacyTree();
  ASSERT_TRUE(WriteFile(legacy_ + "/logs/big.jsonl", std::string(64 * 1024, 'x')));
  // Runs in a process of its own so that the size limit does not bind the parent, which later
  // copies the same file in full. Failed assertions there would not be recorded here, so the exit
  // code reports the result: 2 means the limit was not set, 3 that the migration succeeded, 4 that
  // the error was another one.
  auto child = ChildProcess::Start([&](const std::function<void()>&) {
    if (!platform::testing::LimitFileSize(4096)) return 2;
    auto got = MigrateWindowsState(legacy_, data_);
    if (got.has_value()) return 3;
    return got.error().message().starts_with("migration file big.jsonl: ") ? 0 : 4;
  });
  ASSERT_TRUE(child.has_value()) << child.error().message();
  auto code = child->Wait();
  ASSERT_TRUE(code.has_value()) << code.error().message();
  EXPECT_EQ(*code, 0);
  EXPECT_FALSE(Exists(data_));
  const auto staging = StagingDirectories(tmp_.path());
  // Fatal, because staging[0] is read next and would be out of range for an empty result.
  ASSERT_EQ(staging.size(), 1u);
  // What came before the failing file in name order was copied; nothing after it.
  const std::string partial = tmp_.Join(staging[0]);
  EXPECT_TRUE(Exists(partial + "/config.json"));
  EXPECT_TRUE(Exists(partial + "/logs/activity-normal-2024-05-01.jsonl"));
  // Both notes.txt and secrets sort after logs, where the copy stopped.
  EXPECT_FALSE(Exists(partial + "/notes.txt"));
  EXPECT_FALSE(Exists(partial + "/secrets"));

  // Once the disk takes the data again, a new attempt completes beside the old staging copy.
  auto ok = MigrateWindowsState(legacy_, data_);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(Content(data_ + "/logs", "big.jsonl"), std::string(64 * 1024, 'x'));
  // The names must be the same as before the retry: the old partial copy is left in place, and the
  // successful attempt leaves none of its own.
  EXPECT_EQ(StagingDirectories(tmp_.path()), staging);
}

TEST_F(MigrationTest, LegacyDirectoryLinksAndOwner) {
  MakeLegacyTree();
  const std::string elsewhere = tmp_.Join("real");
  ASSERT_TRUE(MakeDirectory(elsewhere));
  // The link gets a real directory as its target, so a missing source cannot be the reason for the
  // refusal.
  ASSERT_TRUE(MakeDirectory(elsewhere + "/CorvaneAgentV2"));
  ASSERT_TRUE(MakeSymlink(elsewhere + "/CorvaneAgentV2", tmp_.Join("LinkedV2")));
  auto linked = MigrateWindowsState(tmp_.Join("LinkedV2"), data_);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().message(), "linked state paths are not permitted");

  ASSERT_TRUE(MakeSymlink(elsewhere, tmp_.Join("linked-parent")));
  // Source and destination share the linked parent, so they pass as siblings, and the last element
  // is a plain directory. The refusal therefore comes from a link further up the path.
  auto parent_linked = MigrateWindowsState(tmp_.Join("linked-parent/CorvaneAgentV2"),
                                           tmp_.Join("linked-parent/CorvaneAgent"));
  ASSERT_FALSE(parent_linked.has_value());
  EXPECT_EQ(parent_linked.error().message(), "linked state paths are not permitted");

  // Comes last because it makes legacy_ unusable for further attempts. A foreign owner on the top
  // directory is found before staging begins, unlike one on a folder inside it, which leaves a
  // staging directory in FailureLeavesNoDestination.
  ASSERT_TRUE(ChangeOwner(legacy_, kNobodySID));
  auto untrusted = MigrateWindowsState(legacy_, data_);
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(untrusted.error().Is(platform::kErrUntrustedOwner));
  EXPECT_TRUE(StagingDirectories(tmp_.path()).empty()) << "refused before anything is built";
  EXPECT_FALSE(Exists(data_));
}

TEST_F(MigrationTest, EntryLimit) {
  // The configuration and a folder count as entries like the files inside it. The limit is
  // lowered so the test need not copy fifty thousand entries; the code path is the same.
  const MigrationLimits limits{.entries = 12};
  ASSERT_TRUE(MakeDirectory(legacy_));
  ASSERT_TRUE(WriteFile(legacy_ + "/config.json", "{}"));
  ASSERT_TRUE(MakeDirectory(legacy_ + "/logs"));
  // Ten folders plus the configuration and "logs" make exactly 12 entries, which must still pass.
  for (int64_t i = 0; i < limits.entries - 2; ++i) {
    ASSERT_TRUE(MakeDirectory(legacy_ + "/logs/d" + std::to_string(i)));
  }
  auto ok = MigrateWindowsState(legacy_, data_, limits);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(Entries(data_ + "/logs").size(), static_cast<size_t>(limits.entries - 2));

  // Without this the second run would find a configured destination and succeed without counting
  // anything.
  ASSERT_TRUE(std::filesystem::remove_all(data_));
  // An empty file is the 13th entry, one above the limit.
  ASSERT_TRUE(WriteFile(legacy_ + "/one-more", ""));
  auto over = MigrateWindowsState(legacy_, data_, limits);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "migration file count exceeds limit");
  EXPECT_FALSE(Exists(data_));
  // Pins the default, which the lowered limit above would otherwise leave untested.
  EXPECT_EQ(MigrationLimits{}.entries, 50000);
}

// Works on strings alone, so none of these paths need to exist.
TEST(RewriteMigrationPathsTest, MovesPathsBelowTheLegacyDirectory) {
  const std::string src = "/var/lib/CorvaneAgentV2";
  const std::string dst = "/var/lib/CorvaneAgent";
  struct Case {
    std::string in, want;
  };
  // The legacy path must stand at the start of the text and be followed by its end or a slash:
  // "CorvaneAgentV2/" moves, "CorvaneAgentV2Old" does not. Only that beginning is replaced, so a
  // double slash after it survives.
  const Case cases[] = {
      {src, dst},
      {src + "/", dst + "/"},
      {src + "/certs/web.pem", dst + "/certs/web.pem"},
      {src + "//certs", dst + "//certs"},
      {src + "Old", src + "Old"},
      {src + "Old/x", src + "Old/x"},
      {src + "\\certs", src + "\\certs"},  // a backslash is part of a file name here
      {"/var/lib/corvaneagentv2/x", "/var/lib/corvaneagentv2/x"},
      {"/var/lib/CorvaneAgentV", "/var/lib/CorvaneAgentV"},
      {"prefix " + src, "prefix " + src},
      {"", ""},
  };
  for (const Case& c : cases) {
    base::json::Value v = base::json::Value::String(c.in);
    rewriteMigrationPaths(v, src, dst);
    EXPECT_EQ(v.text(), c.want) << c.in;
  }

  // Places the path in an object value, a nested array and an object inside an array, to show that
  // the rewrite descends through every container while the matching key stays.
  auto doc = base::json::Parse(R"({")" + src + R"(/k":")" + src + R"(/v","n":1.50,"a":[[")" + src +
                               R"("],true,null,{"x":")" + src + R"(/y"}]})");
  ASSERT_TRUE(doc.has_value());
  rewriteMigrationPaths(*doc, src, dst);
  EXPECT_EQ(base::json::Write(*doc), R"({")" + src + R"(/k":")" + dst + R"(/v","n":1.50,"a":[[")" +
                                         dst + R"("],true,null,{"x":")" + dst + R"(/y"}]})");
}

// The startup entry point is given only the data directory and the registry, so it has to find the
// legacy tree beside the data directory by itself.
class LegacyStartupTest : public MigrationTest {
 protected:
  // Writes the state as the content of a file named after the service. The registry folder is made
  // on first use, so a test that does not call this can run without a registry.
  void SetState(const std::string& state) {
    if (!Exists(services_dir_)) {
      ASSERT_TRUE(MakeDirectory(services_dir_));
    }
    ASSERT_TRUE(WriteFile(services_dir_ + "/CorvaneAgentV2", state));
  }

  const std::string services_dir_ = tmp_.Join("services");
  // Built from services_dir_, which must therefore be declared first.
  const platform::FileServiceRegistry services_{services_dir_};
};

TEST_F(LegacyStartupTest, RefusedWhileLegacyServiceRuns) {
  MakeLegacyTree();
  SetState("running");
  auto refused = MigrateLegacyDataDirectory(data_, services_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "stop the CorvaneAgentV2 service before migrating its data");
  EXPECT_FALSE(Exists(data_));
  EXPECT_TRUE(StagingDirectories(tmp_.path()).empty());

  // Only the service state changes between the two calls, which ties the earlier refusal to the
  // running service.
  SetState("stopped");
  auto ok = MigrateLegacyDataDirectory(data_, services_);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_TRUE(Exists(data_ + "/config.json"));
}

// Where root's group also holds an ordinary account, that account may have written whatever the
// group may: the tree is not taken as the agent's, and the refusal says why.
TEST_F(LegacyStartupTest, WhatRootsGroupMayWriteIsNotTakenWhileItHoldsAnotherAccount) {
  MakeLegacyTree();
  // An empty registry means that the service is absent, so the refusals below come from the access
  // lists and not from a running service.
  ASSERT_TRUE(MakeDirectory(services_dir_));
  const auto tree = Tree(legacy_);
  // Stays in force to the end of the test, so both attempts run while the group holds the second
  // account.
  platform::testing::GroupHolders with_another(kAdministratorsSID,
                                               {std::string(kSystemSID), std::string(kNobodySID)});
  auto refused = MigrateLegacyDataDirectory(data_, services_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(platform::kErrUntrustedOwner));
  EXPECT_EQ(refused.error().message(),
            platform::AdministratorsGroupWriter(legacy_, kSystemSID).message());
  EXPECT_FALSE(Exists(data_));
  EXPECT_TRUE(StagingDirectories(tmp_.path()).empty());

  // Its folders taken from the group, a file the group may write is still refused.
  const std::vector<AccessEntry> root_only = {kStateFileList[0]};
  // Narrows only the two folders; cert.pem keeps its shared list with full control for the group,
  // which makes it the file refused next.
  SetList(legacy_, root_only);
  SetList(legacy_ + "/certs", root_only);
  auto file = MigrateLegacyDataDirectory(data_, services_);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().message(),
            "migration file cert.pem: " +
                platform::AdministratorsGroupWriter(legacy_ + "/certs/web/cert.pem", kSystemSID)
                    .message());
  EXPECT_FALSE(Exists(data_));
  // Tree does not record access lists, so the lists narrowed above do not disturb this comparison.
  EXPECT_EQ(Tree(legacy_), tree);
}

// A registry folder without an entry for the service counts as not installed, unlike a missing
// folder, which is an error.
TEST_F(LegacyStartupTest, AbsentLegacyServiceIsFine) {
  MakeLegacyTree();
  ASSERT_TRUE(MakeDirectory(services_dir_));
  auto ok = MigrateLegacyDataDirectory(data_, services_);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_TRUE(Exists(data_ + "/config.json"));
}

// The service is asked only when there is something to migrate: here the registry itself is
// missing, so asking it would fail.
TEST_F(LegacyStartupTest, NothingToDoWithoutAsking) {
  auto no_legacy = MigrateLegacyDataDirectory(data_, services_);
  ASSERT_TRUE(no_legacy.has_value()) << no_legacy.error().message();

  MakeLegacyTree();
  ASSERT_TRUE(MakeDirectory(data_));
  ASSERT_TRUE(WriteFile(data_ + "/config.json", "{}"));
  auto configured = MigrateLegacyDataDirectory(data_, services_);
  ASSERT_TRUE(configured.has_value()) << configured.error().message();
  EXPECT_EQ(Content(data_, "config.json"), "{}");

  ASSERT_TRUE(std::filesystem::remove(data_ + "/config.json"));
  EXPECT_FALSE(MigrateLegacyDataDirectory(data_, services_).has_value())
      << "an unreadable registry stops the migration";
  // A relative data directory is an error too, and is not passed over as having nothing to
  // migrate.
  EXPECT_FALSE(MigrateLegacyDataDirectory("relative/CorvaneAgent", services_).has_value());
}

}  // namespace
}  // namespace corvane::safeio
