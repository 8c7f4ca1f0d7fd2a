/*
 * Runs Lock and Unlock against a real directory and checks the returned values, the exact bytes on
 * disk, the access list and the names left in the directory. Results are also read back with Read,
 * so writer and reader are held to the same document. The failure tests compare the directory with
 * its state before the call, which shows that a refused or failed change leaves the old lock in
 * place and no temporary file behind. The fixture creates the data directory but no lock, and the
 * process has to be elevated.
 */
#include "configlock/writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/access_list.h"
#include "platform/directory.h"
#include "platform/test_support.h"

namespace corvane::configlock::writer {
namespace {

namespace fs = std::filesystem;
namespace pt = platform::testing;

// The fraction of .987654321 seconds is there to be dropped: Lock cuts to the whole second, so
// 03:04:05 is expected and rounding up to 03:04:06 would fail.
const base::Time kNow = base::Time::Date(2026, 1, 2, 3, 4, 5, 987'654'321);

// Binary mode keeps the bytes as they are for exact comparison. A file that cannot be opened gives
// an empty string, the same as an empty file.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Sorted because directory iteration has no fixed order. Names with a leading dot are included, so
// a leftover temporary file of the writer would show up.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Gives each test its own empty data directory and the path of the lock in it. dir_ and lock_
// point into tmp_, which has to outlive their use.
class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.Join("data");
    ASSERT_TRUE(pt::MakeDirectory(dir_).has_value());
    lock_ = Path(dir_);
  }

  pt::TempDir tmp_;
  std::string dir_;
  std::string lock_;
};

TEST_F(WriterTest, LockReadUnlock) {
  ASSERT_TRUE(Elevated());
  // The blanks and the tab around the reason are trimmed; the spaces between its words stay.
  auto file = Lock(lock_, "  patch window 42 \t", kNow);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_EQ(file->schema, 1);
  EXPECT_EQ(file->locked_at, base::Time::Date(2026, 1, 2, 3, 4, 5));
  EXPECT_EQ(file->locked_by, "root");
  EXPECT_EQ(file->reason, "patch window 42");
  // Fixes the file format to the byte: key order, an indent of two spaces, and the final line feed
  // that Lock adds after the JSON.
  EXPECT_EQ(ReadAll(lock_),
            "{\n"
            "  \"schema\": 1,\n"
            "  \"locked_at\": \"2026-01-02T03:04:05Z\",\n"
            "  \"locked_by\": \"root\",\n"
            "  \"reason\": \"patch window 42\"\n"
            "}\n");
  // Nothing but the lock file is left behind.
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"config.lock"});

  // Full control for LocalSystem and Administrators (on this host both are root), nothing for
  // anyone else.
  auto pinned = platform::pinDirectories(dir_);
  ASSERT_TRUE(pinned.has_value()) << pinned.error().message();
  auto list = platform::ReadAccessList(*pinned, "config.lock");
  ASSERT_TRUE(list.has_value()) << list.error().message();
  // The whole list is compared, so one extra entry for another account would fail the test.
  EXPECT_EQ(list->entries, (std::vector<platform::AccessEntry>{
                               {.principal = "S-1-5-18",
                                .type = platform::AceType::kAllow,
                                .mask = platform::kFileAllAccess},
                           }));
  EXPECT_TRUE(platform::settingsFileACL(*pinned, "config.lock").has_value());

  State want;
  want.locked = true;
  want.since = base::Time::Date(2026, 1, 2, 3, 4, 5);
  want.by = "root";
  want.reason = "patch window 42";
  EXPECT_TRUE(Read(lock_).Equal(want)) << base::json::Marshal(Read(lock_));

  // Locking again replaces the document.
  auto again = Lock(lock_, "", kNow.Add(base::kHour));
  ASSERT_TRUE(again.has_value()) << again.error().message();
  // One hour after kNow is 04:04:05 once the fraction is cut. An empty reason leaves its key out
  // of the document instead of writing an empty string.
  EXPECT_EQ(ReadAll(lock_),
            "{\n"
            "  \"schema\": 1,\n"
            "  \"locked_at\": \"2026-01-02T04:04:05Z\",\n"
            "  \"locked_by\": \"root\"\n"
            "}\n");
  want.since = base::Time::Date(2026, 1, 2, 4, 4, 5);
  want.reason = "";
  EXPECT_TRUE(Read(lock_).Equal(want));
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"config.lock"});

  auto removed = Unlock(lock_);
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  EXPECT_TRUE(*removed);
  EXPECT_TRUE(Read(lock_).Equal(State{}));
  EXPECT_TRUE(Entries(dir_).empty());

  // The second Unlock finds no file; the not-exist error from the removal becomes false and not a
  // failure.
  auto none = Unlock(lock_);
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_FALSE(*none);
  // No data directory at all: nothing to remove either.
  auto no_dir = Unlock(Path(tmp_.Join("missing")));
  ASSERT_TRUE(no_dir.has_value()) << no_dir.error().message();
  EXPECT_FALSE(*no_dir);
}

// Validation comes before the first write, so a bad reason must leave the earlier lock byte for
// byte as it was.
TEST_F(WriterTest, InvalidLockTouchesNothing) {
  ASSERT_TRUE(Lock(lock_, "first", kNow).has_value());
  const std::string before = ReadAll(lock_);

  // 201 characters is one over the limit. The message has no "could not be written" prefix because
  // Lock returns the validation error unwrapped.
  auto too_long = Lock(lock_, std::string(201, 'a'), kNow);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message(),
            "the configuration lock reason must be one line of at most 200 characters");
  // Trimming works on the ends only, so the line feed in the middle reaches validation.
  auto two_lines = Lock(lock_, "one\ntwo", kNow);
  ASSERT_FALSE(two_lines.has_value());
  EXPECT_EQ(two_lines.error().message(),
            "the configuration lock reason must be one line of at most 200 characters");
  EXPECT_EQ(ReadAll(lock_), before);
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"config.lock"});

  // The limit applies to the trimmed reason.
  auto longest = Lock(lock_, "  " + std::string(200, 'b') + "  ", kNow);
  // The argument is 204 characters long with its four blanks and exactly 200 after trimming, so it
  // is accepted.
  ASSERT_TRUE(longest.has_value()) << longest.error().message();
  EXPECT_EQ(longest->reason, std::string(200, 'b'));
}

TEST_F(WriterTest, FailedWriteLeavesNoTemporaryFile) {
  // A directory in the lock file's place cannot be replaced by the rename.
  ASSERT_TRUE(pt::MakeDirectory(lock_).has_value());
  // The file inside keeps the directory from being empty and shows afterwards that its contents
  // were left alone.
  ASSERT_TRUE(pt::WriteFile(lock_ + "/keep", "x").has_value());
  auto failed = Lock(lock_, "r", kNow);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("the configuration lock could not be written: "))
      << failed.error().message();
  // When the rename fails, the temporary file has already been written and closed. The destructor
  // of TemporaryFile removes it, since MarkRenamed was not reached.
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"config.lock"});
  EXPECT_EQ(Entries(lock_), std::vector<std::string>{"keep"});

  // Nor can Unlock remove it.
  auto unlock = Unlock(lock_);
  // The entry exists, so this is a real failure and not the false that Unlock gives for an absent
  // lock.
  ASSERT_FALSE(unlock.has_value());
  EXPECT_TRUE(unlock.error().message().starts_with("the configuration lock could not be removed: "))
      << unlock.error().message();
}

TEST_F(WriterTest, MissingStateFolder) {
  struct Case {
    std::string name;
    std::string dir;
  };
  ASSERT_TRUE(pt::WriteFile(tmp_.Join("file"), "x").has_value());
  // All three get the same text: the lookup reports that nothing is there, or finds something that
  // is neither a directory nor a link.
  const std::vector<Case> cases = {
      {"missing", tmp_.Join("missing")},
      {"missing parent", tmp_.Join("missing/deeper")},
      {"a file", tmp_.Join("file")},
  };
  for (const Case& c : cases) {
    auto got = Lock(Path(c.dir), "r", kNow);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(),
              "the configuration lock could not be written: the agent's state folder " + c.dir +
                  " does not exist; install the agent first")
        << c.name;
  }

  // A data directory reached through a link or open to other accounts is refused, not written.
  ASSERT_TRUE(pt::MakeSymlink(dir_, tmp_.Join("linked")).has_value());
  // The link passes the missing folder check on purpose and is refused by the pin, so the operator
  // is not told to install the agent.
  auto linked = Lock(Path(tmp_.Join("linked")), "r", kNow);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().message(),
            "the configuration lock could not be written: state path must contain only real "
            "directories");
  ASSERT_TRUE(pt::ChangeMode(dir_, 0777).has_value());
  auto open = Lock(lock_, "r", kNow);
  ASSERT_FALSE(open.has_value());
  // Is() still finds the cause beneath the prefix that Lock wraps around it.
  EXPECT_TRUE(open.error().Is(platform::kErrUntrustedOwner)) << open.error().message();
  // The link leads to this same directory, so its emptiness covers both refused calls: the pin
  // fails before a temporary file is created.
  EXPECT_TRUE(Entries(dir_).empty());
}

TEST_F(WriterTest, NotElevated) {
  ASSERT_TRUE(Lock(lock_, "set by an administrator", kNow).has_value());
  const std::string before = ReadAll(lock_);
  // The ordinary account owns the data directory here, so only the elevation check stands
  // between it and the lock file.
  ASSERT_TRUE(pt::ChangeOwner(dir_, pt::kNobodySID).has_value());

  // Mismatches are counted and returned as the callback's number, so 0 means that each check
  // inside held.
  auto code = pt::RunAs(pt::kNobodySID, pt::kNogroupSID, [&] {
    int failures = 0;
    if (Elevated()) ++failures;
    auto locked = Lock(lock_, "r", kNow);
    if (locked || !locked.error().Is(ErrNotElevated)) ++failures;
    auto unlocked = Unlock(lock_);
    if (unlocked || !unlocked.error().Is(ErrNotElevated)) ++failures;
    if (!locked && locked.error().message() !=
                       "the configuration lock can only be changed from an elevated (Run as "
                       "administrator) prompt") {
      ++failures;
    }
    // The data directory does not exist here, yet the answer is still ErrNotElevated: elevation is
    // checked before the path is looked at.
    auto fresh = Lock(Path(dir_ + "-none"), "r", kNow);
    if (fresh || !fresh.error().Is(ErrNotElevated)) ++failures;
    if (failures != 0) std::cerr << failures << " unexpected results" << std::endl;
    return failures;
  });
  ASSERT_TRUE(code.has_value()) << code.error().message();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(ReadAll(lock_), before);
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"config.lock"});
}

}  // namespace
}  // namespace corvane::configlock::writer
