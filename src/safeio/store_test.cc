/*
 * Tests a store's file operations on disk: opening, names, size limits, replacement, permissions,
 * owners, held access and use from several threads. StoreTest opens a new store for each test, and
 * problems are then staged behind its back with helpers such as WriteFile, ChangeMode and
 * MakeHardLink. Results are read back through the store and also directly, with Entries and
 * Content for files and a separately pinned directory for access lists. Many refusals are compared
 * by exact message, so changing the wording of an error breaks tests here.
 */
#include "safeio/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/access_list.h"
#include "platform/identity.h"
#include "platform/test_support.h"
#include "safeio/store_test_util.h"

namespace corvane::safeio {
namespace {

using platform::testing::ChangeMode;
using platform::testing::ChangeOwner;
using platform::testing::kNobodySID;
using platform::testing::MakeDirectory;
using platform::testing::MakeHardLink;
using platform::testing::MakeSymlink;
using platform::testing::TempDir;
using platform::testing::WriteFile;
using testing::Content;
using testing::Entries;
using testing::Exists;
using testing::TxnFiles;

// Hands out a stream's bytes in small pieces and can fail after a number of bytes.
class TestSource : public ByteSource {
 public:
  // fail_after counts the bytes handed out before Read starts to fail. A negative value means it
  // does not fail, and 0 fails on the first call.
  explicit TestSource(std::string data, int64_t fail_after = -1)
      : data_(std::move(data)), fail_after_(fail_after) {}
  // The end of the data is a successful read of 0 bytes, because the remaining length takes part
  // in the minimum below.
  base::Result<size_t> Read(std::span<char> buffer) override {
    if (fail_after_ >= 0 && static_cast<int64_t>(pos_) >= fail_after_) {
      return base::Fail("source broke");
    }
    // At most 1000 bytes go out per call, so a writer has to loop however large its buffer is: a
    // stream of 100000 bytes needs at least 100 reads.
    size_t n = std::min({buffer.size(), data_.size() - pos_, size_t{1000}});
    // Stops exactly at the failure point, so the error comes on the following call. With
    // fail_after 150000 and a buffer of 1000 bytes or more, 150 reads succeed and the next one
    // fails. The subtraction cannot wrap, since the check above has returned once pos_ reaches
    // fail_after_.
    if (fail_after_ >= 0) n = std::min(n, static_cast<size_t>(fail_after_) - pos_);
    std::copy_n(data_.data() + pos_, n, buffer.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  int64_t fail_after_;
  size_t pos_ = 0;
};

// Looks for an allow entry only; a deny entry for the same principal does not count. The rights in
// the mask are not examined, so true means that some access is granted, not how much.
bool HasEntry(const platform::AccessList& list, std::string_view sid) {
  return std::any_of(list.entries.begin(), list.entries.end(), [&](const platform::AccessEntry& e) {
    return e.principal == sid && e.type == platform::AceType::kAllow;
  });
}

class StoreTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so tests may use store_ without a
  // null check.
  void SetUp() override {
    auto store = OpenState(dir_);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_ = std::move(*store);
  }

  // Declared first because dir_ is computed from it, and because members are destroyed in reverse
  // order, which closes the store before the temporary directory goes.
  TempDir tmp_;
  const std::string dir_ = tmp_.Join("data");
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, WriteThenReadRoundTrip) {
  ASSERT_TRUE(store_->Write("agent-state.json", R"({"a":1})"));
  auto data = store_->Read("agent-state.json", 100);
  ASSERT_TRUE(data.has_value()) << data.error().message();
  EXPECT_EQ(*data, R"({"a":1})");
  // Writing empty content keeps the file and empties it. The "?" fallback in the next check
  // separates a failed read from an empty result.
  ASSERT_TRUE(store_->Write("agent-state.json", ""));
  EXPECT_EQ(store_->Read("agent-state.json", 100).value_or("?"), "");
  // Two writes leave a single entry, so neither left a temporary file behind.
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"agent-state.json"});
  EXPECT_EQ(store_->Path(), dir_);
}

// The limit is inclusive: 1000 bytes pass with a limit of 1000 and fail with 999, and the failure
// returns an error instead of a shortened result. A negative limit is an error, while 0 is valid
// and admits an empty file.
TEST_F(StoreTest, ReadSizeLimit) {
  ASSERT_TRUE(store_->Write("notes.txt", std::string(1000, 'x')));
  EXPECT_EQ(store_->Read("notes.txt", 1000).value_or("").size(), 1000u);
  EXPECT_EQ(store_->Read("notes.txt", 5000).value_or("").size(), 1000u);
  auto over = store_->Read("notes.txt", 999);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "state file exceeds size limit");
  EXPECT_FALSE(store_->Read("notes.txt", -1).has_value());
  ASSERT_TRUE(store_->Write("empty.txt", ""));
  EXPECT_TRUE(store_->Read("empty.txt", 0).has_value());
}

TEST_F(StoreTest, MissingFiles) {
  auto read = store_->Read("agent-state.json", 10);
  ASSERT_FALSE(read.has_value());
  // The same condition must match under the store's error name and the platform's, so callers may
  // test for either.
  EXPECT_TRUE(read.error().Is(kErrNotExist));
  EXPECT_TRUE(read.error().Is(platform::kErrNotExist));
  // Removing a file that is not there succeeds, so callers can repeat a removal without checking
  // first.
  EXPECT_TRUE(store_->Remove("agent-state.json"));
  ASSERT_TRUE(store_->Write("agent-state.json", "x"));
  EXPECT_TRUE(store_->Remove("agent-state.json"));
  EXPECT_TRUE(store_->Read("agent-state.json", 10).error().Is(kErrNotExist));
}

// Each entry point has to check the name itself. FilePath has no error to return and gives an
// empty string instead.
TEST_F(StoreTest, InvalidNamesAreRefusedEverywhere) {
  for (std::string_view name : {"", "../x", ".hidden", "a/b", "with space", "C:x"}) {
    EXPECT_EQ(store_->Read(name, 10).error().message(), "invalid storage identifier") << name;
    EXPECT_EQ(store_->Write(name, "x").error().message(), "invalid storage identifier") << name;
    EXPECT_EQ(store_->Remove(name).error().message(), "invalid storage identifier") << name;
    TestSource source("x");
    // The limit of 10 is valid here, so the name is the only reason to refuse.
    EXPECT_EQ(store_->WriteFrom(name, source, 10).error().message(), "invalid storage identifier");
    EXPECT_EQ(store_->FilePath(name), "") << name;
  }
  // The longest accepted name is 160 characters; 161 is refused.
  EXPECT_EQ(store_->FilePath(std::string(160, 'a')), dir_ + "/" + std::string(160, 'a'));
  EXPECT_EQ(store_->FilePath(std::string(161, 'a')), "");
  EXPECT_TRUE(Entries(dir_).empty());
}

TEST_F(StoreTest, WriteOverNonRegularEntryCreatesNothing) {
  ASSERT_TRUE(MakeDirectory(dir_ + "/agent-state.json"));
  ASSERT_TRUE(MakeSymlink("/etc/passwd", dir_ + "/config.json"));
  // The target is missing, but the link itself exists, so it must be refused as a non-regular
  // entry and not reported as a missing file.
  ASSERT_TRUE(MakeSymlink("missing-target", dir_ + "/dangling.json"));
  for (std::string_view name : {"agent-state.json", "config.json", "dangling.json"}) {
    auto ok = store_->Write(name, "data");
    ASSERT_FALSE(ok.has_value()) << name;
    EXPECT_EQ(ok.error().message(), "state entry must be a regular file") << name;
    EXPECT_EQ(store_->Read(name, 100).error().message(), "state entry must be a regular file");
    EXPECT_EQ(store_->Remove(name).error().message(), "state entry must be a regular file");
  }
  // The same three entries remain, so no temporary file was created and none of the links was
  // replaced.
  EXPECT_EQ(Entries(dir_),
            (std::vector<std::string>{"agent-state.json", "config.json", "dangling.json"}));
  // The link was not followed for writing: its target still begins with its usual first entry.
  EXPECT_EQ(Content("/etc", "passwd").substr(0, 4), "root");
}

// A second name for the same file would let its content change through a path the store does not
// check, so both reading and writing refuse it.
TEST_F(StoreTest, HardLinkedStateFileIsRefused) {
  ASSERT_TRUE(store_->Write("agent-state.json", "x"));
  ASSERT_TRUE(MakeHardLink(dir_ + "/agent-state.json", dir_ + "/copy.json"));
  EXPECT_EQ(store_->Read("agent-state.json", 10).error().message(),
            "linked state files are not permitted");
  EXPECT_EQ(store_->Write("agent-state.json", "y").error().message(),
            "linked state files are not permitted");
  // No temporary file is left by the refused write.
  EXPECT_EQ(TxnFiles(dir_), 0u);
}

// The same loosened mode has two outcomes, depending on the name. Recoverable state files are
// repaired during Read and their content is returned; any other name fails with kErrFileACL.
TEST_F(StoreTest, AccessListCheckAndRepair) {
  struct Case {
    std::string name;
    std::string error;  // empty: repaired and readable
  } cases[] = {
      {"notes.txt", "state file permissions changed"},  // not a recoverable state file
      {"agent-state.json", ""},
      {"order-web.json", ""},
      {"config.json", ""},
      {"secret-" + std::string(64, 'a') + ".bin", ""},
  };
  for (const Case& c : cases) {
    // Everyone may read: the file is not private any more.
    ASSERT_TRUE(WriteFile(dir_ + "/" + c.name, "content"));
    ASSERT_TRUE(ChangeMode(dir_ + "/" + c.name, 0644));
    auto data = store_->Read(c.name, 100);
    if (c.error.empty()) {
      ASSERT_TRUE(data.has_value()) << c.name << ": " << data.error().message();
      // The list is read from disk through a separate pin, which shows that Read changed the
      // file's permissions and did not merely tolerate them.
      auto pinned = platform::pinDirectories(dir_);
      ASSERT_TRUE(pinned.has_value());
      auto list = platform::ReadAccessList(*pinned, c.name);
      ASSERT_TRUE(list.has_value());
      EXPECT_FALSE(HasEntry(*list, platform::kEveryoneSID)) << c.name;
    } else {
      ASSERT_FALSE(data.has_value()) << c.name;
      EXPECT_EQ(data.error().message(), c.error) << c.name;
      EXPECT_TRUE(data.error().Is(platform::kErrFileACL));
    }
  }
}

TEST_F(StoreTest, SettingsFileNeedsAdministratorsFullControl) {
  // Private to the owner, which passes the private-file test but not the settings list.
  ASSERT_TRUE(WriteFile(dir_ + "/config.json", "{}"));
  ASSERT_TRUE(ChangeMode(dir_ + "/config.json", 0600));
  // Read is what triggers the repair. Mode 0600 would satisfy the private-file test, so the checks
  // below pass only if config.json is held to the stricter settings list as well.
  ASSERT_TRUE(store_->Read("config.json", 100).has_value());
  auto pinned = platform::pinDirectories(dir_);
  ASSERT_TRUE(pinned.has_value());
  EXPECT_TRUE(platform::settingsFileACL(*pinned, "config.json"));
  EXPECT_TRUE(HasEntry(platform::ReadAccessList(*pinned, "config.json").value(),
                       platform::FileAdministratorsSID()));
}

// Members of group 0 are limited administrators on the command channel; on disk they get nothing
// the channel would refuse them. A data directory made when the group had full control is
// repaired when the store opens it, and its files when they are used.
TEST(StoreAdministratorsTest, GroupZeroCannotWriteAndOldDirectoriesAreRepaired) {
  // Root's group holds root alone: what the grant let it write is root's.
  platform::testing::GroupHolders root_alone(platform::kAdministratorsSID,
                                             {std::string(platform::kSystemSID)});
  TempDir tmp;
  ASSERT_TRUE(ChangeMode(tmp.path(), 0711));  // reachable by the test's other account
  const std::string dir = tmp.Join("data");
  const std::string config = dir + "/config.json";
  // The directory and config.json are made by hand with group write for kAdministratorsSID, the
  // state an earlier grant would have left behind.
  ASSERT_TRUE(MakeDirectory(dir));
  ASSERT_TRUE(ChangeOwner(dir, platform::kSystemSID, platform::kAdministratorsSID));
  ASSERT_TRUE(ChangeMode(dir, 0770));
  ASSERT_TRUE(WriteFile(config, "{}"));
  ASSERT_TRUE(ChangeOwner(config, platform::kSystemSID, platform::kAdministratorsSID));
  ASSERT_TRUE(ChangeMode(config, 0660));

  auto store = OpenState(dir);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  // Opening the store repaired the directory only; this first use of config.json repairs the file.
  ASSERT_EQ((*store)->Read("config.json", 100).value_or("?"), "{}");
  ASSERT_TRUE((*store)->Write("agent-state.json", "{}"));
  auto pinned = platform::pinDirectories(dir);
  ASSERT_TRUE(pinned.has_value());
  EXPECT_FALSE(HasEntry(platform::ReadAccessList(*pinned).value(), platform::kAdministratorsSID));
  // Covers one repaired file and one newly written file, which must end up equally closed to the
  // group.
  for (std::string_view name : {"config.json", "agent-state.json"}) {
    EXPECT_FALSE(
        HasEntry(platform::ReadAccessList(*pinned, name).value(), platform::kAdministratorsSID))
        << name;
  }

  // An account in group 0 may neither rewrite a file nor add one.
  auto code = platform::testing::RunAs(kNobodySID, platform::kAdministratorsSID, [&] {
    // The result is a sum of flags: 1 if the rewrite succeeded, 2 if adding a file succeeded. The
    // expected 0 means both were refused, and 3 would mean neither was.
    return (WriteFile(config, "{\"x\":1}") ? 1 : 0) + (WriteFile(dir + "/new", "") ? 2 : 0);
  });
  ASSERT_TRUE(code.has_value()) << code.error().message();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ((*store)->Read("config.json", 100).value_or("?"), "{}");
}

// Where root's group also holds an ordinary account, that account may have written what the
// earlier grant let the group write: the store takes neither the directory nor the file as the
// agent's, and changes neither.
TEST(StoreAdministratorsTest, OldGrantsAreNotAdoptedWhileGroupZeroHoldsAnotherAccount) {
  // The second holder is what sets this case apart from the previous test; the owners and modes
  // are the same.
  platform::testing::GroupHolders with_another(
      platform::kAdministratorsSID, {std::string(platform::kSystemSID), std::string(kNobodySID)});
  TempDir tmp;
  const std::string dir = tmp.Join("data");
  ASSERT_TRUE(MakeDirectory(dir));
  ASSERT_TRUE(ChangeOwner(dir, platform::kSystemSID, platform::kAdministratorsSID));
  ASSERT_TRUE(ChangeMode(dir, 0770));
  for (const char* name : {"config.json", "agent-state.json"}) {
    ASSERT_TRUE(WriteFile(dir + "/" + name, "{}"));
    ASSERT_TRUE(ChangeOwner(dir + "/" + name, platform::kSystemSID, platform::kAdministratorsSID));
    ASSERT_TRUE(ChangeMode(dir + "/" + name, 0660));
  }
  // Pinned so that the access list of data can be read as an entry of its parent, even though
  // opening data as a store is refused.
  auto parent = platform::pinDirectories(tmp.path());
  ASSERT_TRUE(parent.has_value());

  auto refused = OpenState(dir);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            platform::AdministratorsGroupWriter(dir, platform::kSystemSID).message());
  // The grant is still in place, so the refusal changed nothing on the directory.
  EXPECT_TRUE(
      HasEntry(platform::ReadAccessList(*parent, "data").value(), platform::kAdministratorsSID));

  // The administrator took the directory's grant away; the files' grants still stand.
  ASSERT_TRUE(ChangeMode(dir, 0700));
  // The directory now opens, because it is judged apart from the files inside it; those are
  // refused one by one when they are read.
  auto store = OpenState(dir);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  auto pinned = platform::pinDirectories(dir);
  ASSERT_TRUE(pinned.has_value());
  for (const char* name : {"config.json", "agent-state.json"}) {
    SCOPED_TRACE(name);
    auto read = (*store)->Read(name, 100);
    ASSERT_FALSE(read.has_value());
    // The files belong to kSystemSID, yet the error is about the owner: with another account in
    // the group, their content cannot be attributed to that owner alone.
    EXPECT_TRUE(read.error().Is(platform::kErrUntrustedOwner)) << read.error().message();
    EXPECT_TRUE(
        HasEntry(platform::ReadAccessList(*pinned, name).value(), platform::kAdministratorsSID));
  }
}

// agent-state.json is a name whose permissions would be repaired, so this shows that a foreign
// owner is refused before any repair is considered.
TEST_F(StoreTest, UntrustedOwnerIsNeverRepaired) {
  ASSERT_TRUE(store_->Write("agent-state.json", "x"));
  ASSERT_TRUE(ChangeOwner(dir_ + "/agent-state.json", kNobodySID));
  auto data = store_->Read("agent-state.json", 10);
  ASSERT_FALSE(data.has_value());
  EXPECT_TRUE(data.error().Is(platform::kErrUntrustedOwner));
}

// There is no Read in between that could repair anything, so the file must carry both the private
// and the settings permissions from the write itself.
TEST_F(StoreTest, WrittenFilesArePrivate) {
  ASSERT_TRUE(store_->Write("config.json", "{}"));
  auto pinned = platform::pinDirectories(dir_);
  ASSERT_TRUE(pinned.has_value());
  EXPECT_TRUE(platform::privateFile(*pinned, "config.json", {}));
  EXPECT_TRUE(platform::settingsFileACL(*pinned, "config.json"));
}

TEST_F(StoreTest, WriteFromLimits) {
  TestSource none("abc");
  auto zero = store_->WriteFrom("agent-state.json", none, 0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(), "invalid bounded state write");
  // Both arguments are bad, and the error is the one for the limit, so the limit is checked before
  // the name.
  EXPECT_EQ(store_->WriteFrom("../bad", none, 0).error().message(), "invalid bounded state write");

  // A stream of exactly the limit is accepted, and the return value is the number of bytes stored.
  const std::string exact(100000, 'e');
  TestSource exact_source(exact);
  auto stored = store_->WriteFrom("agent-state.json", exact_source, 100000);
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  EXPECT_EQ(*stored, 100000);
  EXPECT_EQ(store_->Read("agent-state.json", 100000).value_or(""), exact);

  // One byte over the limit. The excess shows only once the stream has been read that far, so the
  // test also checks that the earlier content survives and no temporary file remains.
  TestSource over(std::string(100001, 'o'));
  auto refused = store_->WriteFrom("agent-state.json", over, 100000);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "state stream exceeds size limit");
  EXPECT_EQ(store_->Read("agent-state.json", 100000).value_or(""), exact);
  EXPECT_EQ(TxnFiles(dir_), 0u);

  TestSource empty("");
  // An empty stream is valid and stores 0 bytes; the -1 fallback keeps a failure from looking like
  // that result.
  EXPECT_EQ(store_->WriteFrom("empty.json", empty, 1).value_or(-1), 0);
}

TEST_F(StoreTest, FailedStreamLeavesTargetAndNoTemporaryFile) {
  ASSERT_TRUE(store_->Write("agent-state.json", "old"));
  // The source breaks after 150000 of its 200000 bytes. The limit of 1048576 is far above both, so
  // the source's own error is the one that must come back.
  TestSource broken(std::string(200000, 'n'), 150000);
  auto failed = store_->WriteFrom("agent-state.json", broken, 1 << 20);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "source broke");
  EXPECT_EQ(store_->Read("agent-state.json", 10).value_or(""), "old");
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"agent-state.json"});
}

// The step before the replacement sees the new bytes in the temporary file and the old target;
// its failure leaves the target and no temporary file.
TEST_F(StoreTest, StepBeforeReplacementDecidesWhetherTheFileIsReplaced) {
  ASSERT_TRUE(store_->Write("agent-state.json", "old"));
  std::vector<std::string> seen;
  // Builds a step with a fixed outcome. The outcome is captured by value because the parameter is
  // gone when Write later runs the step; seen is captured by reference so the test can look at it
  // afterwards.
  const auto step = [&](base::Status outcome) {
    return [&, outcome]() -> base::Status {
      seen = Entries(dir_);
      std::ifstream target(dir_ + "/agent-state.json");
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(target), {}), "old");
      return outcome;
    };
  };
  base::Status refused = store_->Write("agent-state.json", "new", step(base::Fail("refused")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "refused");
  EXPECT_EQ(seen.size(), 2u) << "the temporary file is there while the step runs";
  EXPECT_EQ(store_->Read("agent-state.json", 10).value_or("?"), "old");
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"agent-state.json"});

  // The same write with a step that succeeds goes through, so the earlier refusal came from the
  // step alone.
  ASSERT_TRUE(store_->Write("agent-state.json", "new", step(base::Ok())));
  EXPECT_EQ(store_->Read("agent-state.json", 10).value_or("?"), "new");
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"agent-state.json"});
}

// A file given in pieces holds them joined: more pieces than one gathered write takes, empty
// ones among them, and one of 3 MiB.
TEST_F(StoreTest, PiecesAreWrittenJoined) {
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; i++) {
    // Every seventh piece is empty and the others have 1 to 13 bytes with changing letters, so a
    // lost or swapped piece alters the joined text. For example, i = 8 gives nine times 'i'.
    texts.push_back(i % 7 == 0 ? std::string() : std::string(1 + (i % 13), 'a' + (i % 26)));
  }
  texts.push_back(std::string(3 << 20, 'z'));
  // A short piece after the large one shows that writing carries on at the right place once the 3
  // MiB are out.
  texts.push_back("end");
  // The views point into texts, which must not change from here on.
  std::vector<std::string_view> pieces(texts.begin(), texts.end());
  std::string joined;
  for (std::string_view p : pieces) joined.append(p);
  ASSERT_TRUE(store_->Write("agent-state.json", pieces, {}));
  EXPECT_EQ(store_->Read("agent-state.json", 4 << 20).value_or("?"), joined);

  // No pieces at all is still a valid write: it replaces the large file with an empty one.
  ASSERT_TRUE(store_->Write("agent-state.json", std::span<const std::string_view>(), {}));
  EXPECT_EQ(store_->Read("agent-state.json", 10).value_or("?"), "");
}

// The hold is taken once and passed to each call, which lets a caller check and open files under
// one lock. Opening in append mode twice must add to the file, not restart it.
TEST_F(StoreTest, HeldOperations) {
  Store::Held held = store_->Hold();
  EXPECT_TRUE(store_->check(held, "activity-normal-2024-01-01.jsonl"));
  EXPECT_EQ(store_->check(held, "../x").error().message(), "invalid storage identifier");
  {
    auto file = store_->openPersistent(held, "activity-normal-2024-01-01.jsonl",
                                       {.read = false, .write = true, .append = true});
    ASSERT_TRUE(file.has_value()) << file.error().message();
    ASSERT_TRUE(file->Write("one\n"));
  }
  {
    auto file = store_->openPersistent(held, "activity-normal-2024-01-01.jsonl",
                                       {.read = false, .write = true, .append = true});
    ASSERT_TRUE(file.has_value()) << file.error().message();
    ASSERT_TRUE(file->Write("two\n"));
  }
  auto pinned = platform::pinDirectories(dir_);
  ASSERT_TRUE(pinned.has_value());
  // openPersistent created the log file, so it has to be private from the start, like a file made
  // by Write.
  EXPECT_TRUE(platform::privateFile(*pinned, "activity-normal-2024-01-01.jsonl", {}));
  auto existing = store_->openExisting(held, "activity-normal-2024-01-01.jsonl");
  ASSERT_TRUE(existing.has_value());
  EXPECT_EQ(existing->ReadUpTo(100).value_or(""), "one\ntwo\n");
  // Unlike openPersistent, openExisting reports a missing file and does not create it.
  EXPECT_TRUE(store_->openExisting(held, "missing.jsonl").error().Is(kErrNotExist));
  EXPECT_FALSE(Exists(dir_ + "/missing.jsonl"));

  // A hold on another store proves nothing about this one.
  auto other = OpenState(tmp_.Join("other"));
  ASSERT_TRUE(other.has_value());
  Store::Held foreign = (*other)->Hold();
  EXPECT_FALSE(store_->check(foreign, "a.json").has_value());
  EXPECT_FALSE(store_->openPersistent(foreign, "a.json", {}).has_value());
  // The refusal comes before the file would be created, so nothing appears in this store's
  // directory.
  EXPECT_FALSE(Exists(dir_ + "/a.json"));
}

// Directories and links are left out without an error, although reading or writing them by name is
// refused.
TEST_F(StoreTest, NamesListsRegularFilesOnly) {
  ASSERT_TRUE(store_->Write("config.json", "{}"));
  ASSERT_TRUE(store_->Write("agent-state.json", "{}"));
  ASSERT_TRUE(MakeDirectory(dir_ + "/sub"));
  ASSERT_TRUE(MakeSymlink("config.json", dir_ + "/link.json"));
  auto names = store_->Names();
  ASSERT_TRUE(names.has_value()) << names.error().message();
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"agent-state.json", "config.json"}));
}

// Exactly 10000 entries are accepted. The one that tips the count is a directory, which Names
// would not report: the limit applies to everything the listing returns, before it is filtered.
TEST_F(StoreTest, NamesEntryLimit) {
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE(WriteFile(dir_ + "/n" + std::to_string(i), ""));
  }
  auto full = store_->Names();
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(full->size(), 10000u);
  ASSERT_TRUE(MakeDirectory(dir_ + "/one-more"));
  auto over = store_->Names();
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "state entry limit exceeded");
}

// A second Close succeeds, later operations return errors instead of crashing, and the data on
// disk stays as it was.
TEST_F(StoreTest, CloseTwiceAndUseAfterClose) {
  ASSERT_TRUE(store_->Write("agent-state.json", "x"));
  EXPECT_TRUE(store_->Close());
  EXPECT_TRUE(store_->Close());
  EXPECT_FALSE(store_->Read("agent-state.json", 10).has_value());
  EXPECT_FALSE(store_->Write("agent-state.json", "y").has_value());
  EXPECT_FALSE(store_->Names().has_value());
  EXPECT_EQ(Content(dir_, "agent-state.json"), "x");
}

TEST_F(StoreTest, ConcurrentWritersKeepWholeFiles) {
  // Must come before the threads start, since the layout may not change once the store is shared.
  ASSERT_TRUE(store_->OrganizeState());
  // The names spread over the state bucket, acme and the root. order-a.json and order-b.json share
  // a sub-store, so two threads also compete for the same one.
  const std::vector<std::string> names = {"agent-state.json", "order-a.json", "order-b.json",
                                          "config.json"};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < names.size(); ++t) {
    // t is captured by value because the loop advances it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Each thread has its own letter, and the length grows from 1000 to 1019 bytes, so a
        // stale, partial or foreign file differs from what was just written.
        const std::string data(1000 + i, static_cast<char>('a' + t));
        if (!store_->Write(names[t], data)) failed = true;
        auto back = store_->Read(names[t], 4096);
        if (!back || *back != data) failed = true;
        // Takes the root store's lock and then each sub-store's while other threads write, which
        // exercises the lock order.
        if (!store_->Names()) failed = true;
      }
    });
  }
  // All threads must finish before the flag is judged and the names they refer to go away.
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed);
}

// With principals empty the path is opened by OpenState, otherwise by OpenWithReaders with those
// accounts as readers.
struct OpenCase {
  std::string label;
  std::function<std::string(const TempDir&)> setup;  // returns the path to open
  std::vector<std::string> principals;
  std::string error;
};

TEST(OpenStoreTest, Errors) {
  // The second row has two faults, a relative path and an unknown account. The account error is
  // expected, so readers are resolved before the path is examined.
  const OpenCase cases[] = {
      {"relative",
       [](const TempDir&) { return std::string("relative/data"); },
       {},
       "state directory must be absolute"},
      {"unknown principal first",
       [](const TempDir&) { return std::string("relative/data"); },
       {"no-such-account-corvane"},
       "certificate reader account not found"},
      {"link above",
       [](const TempDir& t) {
         (void)MakeDirectory(t.Join("real"));
         (void)MakeSymlink(t.Join("real"), t.Join("link"));
         // The link is a parent of the path to open, so each component has to be checked and not
         // just the last one.
         return t.Join("link/data");
       },
       {},
       "linked state paths are not permitted"},
      {"link itself",
       [](const TempDir& t) {
         (void)MakeDirectory(t.Join("real"));
         (void)MakeSymlink(t.Join("real"), t.Join("link"));
         return t.Join("link");
       },
       {},
       "linked state paths are not permitted"},
      {"file",
       [](const TempDir& t) {
         (void)WriteFile(t.Join("file"), "");
         return t.Join("file");
       },
       {},
       "invalid state directory"},
      {"untrusted owner",
       [](const TempDir& t) {
         (void)MakeDirectory(t.Join("theirs"));
         (void)ChangeOwner(t.Join("theirs"), kNobodySID);
         return t.Join("theirs");
       },
       {},
       "untrusted directory or file owner"},
  };
  for (const OpenCase& c : cases) {
    // A new directory for each row, because several rows create entries with the same names, such
    // as real and link.
    TempDir tmp;
    const std::string path = c.setup(tmp);
    auto store = c.principals.empty() ? OpenState(path) : OpenWithReaders(path, c.principals);
    ASSERT_FALSE(store.has_value()) << c.label;
    EXPECT_EQ(store.error().message(), c.error) << c.label;
  }
}

// Path returns the text exactly as given, doubled and trailing slashes included, while FilePath
// and the sub-stores use the normalised form. Code that compares paths must not mix the two.
TEST(OpenStoreTest, CreatesPrivateDirectoryAndKeepsGivenPath) {
  TempDir tmp;
  const std::string given = tmp.path() + "//data/";
  auto store = OpenState(given);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_EQ((*store)->Path(), given);
  EXPECT_TRUE(Exists(tmp.Join("data")));
  EXPECT_EQ((*store)->FilePath("config.json"), tmp.Join("data/config.json"));
  ASSERT_TRUE((*store)->OrganizeState());
  EXPECT_EQ((*store)->Logs().Path(), tmp.Join("data/logs"));
  EXPECT_EQ((*store)->FilePath("agent.0.jsonl"), tmp.Join("data/logs/agent.0.jsonl"));
}

// An output store adds read access for the named accounts to each file it writes, while still
// keeping everyone else out.
TEST(OutputStoreTest, ReadersGainReadAccess) {
  TempDir tmp;
  const std::string out = tmp.Join("out");
  const std::vector<std::string> readers = {"nobody"};
  auto store = OpenWithReaders(out, readers);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  ASSERT_TRUE((*store)->Write("cert.pem", "CERT"));
  ASSERT_TRUE((*store)->Write("site.key", "KEY"));
  auto pinned = platform::pinDirectories(out);
  ASSERT_TRUE(pinned.has_value());
  for (std::string_view name : {"cert.pem", "site.key"}) {
    auto list = platform::ReadAccessList(*pinned, name);
    ASSERT_TRUE(list.has_value());
    // The loop below skips entries of other principals, so without this flag a list with no reader
    // entry at all would pass unnoticed.
    bool reader = false;
    for (const auto& e : list->entries) {
      if (e.principal != kNobodySID || e.type != platform::AceType::kAllow) continue;
      reader = true;
      EXPECT_TRUE(platform::ReaderRights(e.mask)) << name;
    }
    EXPECT_TRUE(reader) << name;
    EXPECT_FALSE(HasEntry(*list, platform::kEveryoneSID)) << name;
  }
  EXPECT_EQ((*store)->Read("cert.pem", 10).value_or(""), "CERT");
  EXPECT_EQ(TxnFiles(out), 0u);

  // Organising is only for the agent's own state.
  EXPECT_EQ((*store)->OrganizeState().error().message(),
            "only private service state can be organized");

  // The hard-link refusal also holds for output stores, with a message of its own, and the
  // existing certificate must keep its content.
  ASSERT_TRUE(MakeHardLink(out + "/cert.pem", out + "/cert-copy.pem"));
  EXPECT_EQ((*store)->Write("cert.pem", "NEW").error().message(),
            "linked output files are not permitted");
  EXPECT_EQ(Content(out, "cert.pem"), "CERT");
}

}  // namespace
}  // namespace corvane::safeio
