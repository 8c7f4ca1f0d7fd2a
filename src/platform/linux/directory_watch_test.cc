/*
 * Checks which entry names a directory watch reports after real changes on disk. Each test pins a
 * temporary folder, starts a watch on it, optionally adds single files, makes a change and then
 * calls Take, which drains the notices queued so far. Order matters: a change made before the
 * watch starts is not reported, and one Take consumes what the next would otherwise see. The last
 * test overflows the queue to check the lost flag.
 */
#include "platform/directory_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/test_support.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Takes a list that may hold repeats, since one change can raise several notices for the same
// name.
bool Has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// One scenario of the table test. The names listed in want must appear but others may too, so a
// name that has to stay silent is put in not_want.
struct Row {
  std::string name;
  // Made before the watch; "a" and "b" exist in every row.
  std::vector<std::string> watch_files;
  // The change, given the watched folder and a folder beside it.
  std::function<void(const std::string& dir, const std::string& other)> change;
  std::vector<std::string> want;      // names reported (among others)
  std::vector<std::string> not_want;  // names never reported
};

TEST(DirectoryWatchTest, ReportsEachKindOfChangeUnderTheEntryName) {
  // The assertion returns from this lambda only. A failed write marks the test as failed, but the
  // row carries on.
  auto write = [](const std::string& path, const std::string& text) {
    ASSERT_TRUE(testing::WriteFile(path, text));
  };
  const Row rows[] = {
      {"nothing", {}, [](auto&, auto&) {}, {}, {"a", "b"}},
      {"written in place", {}, [&](auto& d, auto&) { write(d + "/a", "new"); }, {"a"}, {"b"}},
      {"created", {}, [&](auto& d, auto&) { write(d + "/c", "x"); }, {"c"}, {"a", "b"}},
      {"removed", {}, [](auto& d, auto&) { fs::remove(d + "/a"); }, {"a"}, {"b"}},
      {"replaced by a rename", {},
       [&](auto& d, auto&) {
         // Writing the new file and renaming it are both seen: "tmp" is reported for its creation
         // and for moving away, "b" for being moved onto.
         write(d + "/tmp", "new");
         fs::rename(d + "/tmp", d + "/b");
       },
       {"b", "tmp"}, {"a"}},
      {"renamed away", {}, [](auto& d, auto& o) { fs::rename(d + "/a", o + "/a"); }, {"a"}, {"b"}},
      {"access changed", {},
       [](auto& d, auto&) { fs::permissions(d + "/a", fs::perms::owner_read); }, {"a"}, {"b"}},
      // Through another name: only a file watched by itself is reported.
      {"watched file written through a second link", {"a"},
       [&](auto& d, auto& o) {
         // Making the link already changes the link count of "a", so a file watched by itself is
         // reported for this step as well as for the write.
         fs::create_hard_link(d + "/a", o + "/link");
         write(o + "/link", "new");
       },
       {"a"}, {"b"}},
      {"watched file given a second link", {"a"},
       [](auto& d, auto& o) { fs::create_hard_link(d + "/a", o + "/link"); }, {"a"}, {"b"}},
      {"unwatched file written through a second link", {"a"},
       [&](auto& d, auto& o) {
         fs::create_hard_link(d + "/b", o + "/link");
         write(o + "/link", "new");
       },
       {}, {"a"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir tmp;
    ASSERT_TRUE(testing::MakeDirectory(tmp.Join("dir")));
    ASSERT_TRUE(testing::MakeDirectory(tmp.Join("other")));
    // Both files are written before the watch starts. The row "nothing" relies on this to expect
    // neither name.
    write(tmp.Join("dir/a"), "one");
    write(tmp.Join("dir/b"), "two");
    auto pin = pinDirectories(tmp.Join("dir"));
    ASSERT_TRUE(pin) << pin.error().message();
    auto watch = WatchDirectory(*pin);
    ASSERT_TRUE(watch) << watch.error().message();
    for (const std::string& name : row.watch_files) EXPECT_TRUE((*watch)->WatchFile(name));

    // The system queues the notices while the change is being made, so Take can follow at once
    // without waiting.
    row.change(tmp.Join("dir"), tmp.Join("other"));
    const DirectoryWatch::Changes changes = (*watch)->Take();
    EXPECT_FALSE(changes.lost);
    for (const std::string& name : row.want) EXPECT_TRUE(Has(changes.names, name)) << name;
    for (const std::string& name : row.not_want) EXPECT_FALSE(Has(changes.names, name)) << name;
    // Reported once: the next Take starts from there.
    EXPECT_TRUE((*watch)->Take().names.empty());
  }
}

// Removing a file's watch leaves a final notice for that watch in the queue. Take must drop it
// rather than report "a", because the name is no longer registered.
TEST(DirectoryWatchTest, AnUnwatchedFileIsNoLongerReportedThroughOtherNames) {
  TempDir tmp;
  ASSERT_TRUE(testing::MakeDirectory(tmp.Join("dir")));
  ASSERT_TRUE(testing::WriteFile(tmp.Join("dir/a"), "one"));
  auto pin = pinDirectories(tmp.Join("dir"));
  ASSERT_TRUE(pin);
  auto watch = WatchDirectory(*pin);
  ASSERT_TRUE(watch);
  EXPECT_TRUE((*watch)->WatchFile("a"));
  (*watch)->UnwatchFile("a");
  fs::create_hard_link(tmp.Join("dir/a"), tmp.Join("link"));
  ASSERT_TRUE(testing::WriteFile(tmp.Join("link"), "new"));
  const DirectoryWatch::Changes changes = (*watch)->Take();
  EXPECT_FALSE(changes.lost);
  EXPECT_FALSE(Has(changes.names, "a"));
  // Names that are not bare entries, or missing files, cannot be watched.
  EXPECT_FALSE((*watch)->WatchFile("../a"));
  EXPECT_FALSE((*watch)->WatchFile("missing"));
  // An empty name would otherwise resolve to the watched directory itself.
  EXPECT_FALSE((*watch)->WatchFile(""));
}

TEST(DirectoryWatchTest, LostNoticesAreReportedAsLost) {
  TempDir tmp;
  ASSERT_TRUE(testing::MakeDirectory(tmp.Join("dir")));
  auto pin = pinDirectories(tmp.Join("dir"));
  ASSERT_TRUE(pin);
  auto watch = WatchDirectory(*pin);
  ASSERT_TRUE(watch);
  // More changes than the system queues for one watch (16384 by default).
  const std::string path = tmp.Join("dir/f");
  // Each round raises at least a create and a delete notice, so 9000 rounds give 18000 or more,
  // above the default limit. The two kinds alternate, which keeps the system from merging
  // neighbouring duplicates.
  for (int i = 0; i < 9000; ++i) {
    ASSERT_TRUE(testing::WriteFile(path, "x"));
    fs::remove(path);
  }
  EXPECT_TRUE((*watch)->Take().lost);
  // An overflow is reported once; notices go on after it.
  EXPECT_FALSE((*watch)->Take().lost);
  // An overflow discards notices but leaves the watch in place, unlike the loss of the directory,
  // after which each Take reports lost.
  ASSERT_TRUE(testing::WriteFile(path, "x"));
  const DirectoryWatch::Changes after = (*watch)->Take();
  EXPECT_FALSE(after.lost);
  EXPECT_TRUE(Has(after.names, "f"));
}

}  // namespace
}  // namespace corvane::platform
