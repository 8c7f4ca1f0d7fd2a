#include "acmeengine/decoded_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/test_support.h"
#include "safeio/store.h"

namespace corvane::acmeengine {
namespace {

using Files = DecodedFiles<std::string>;

constexpr std::string_view kName = "order-cert-1.json";

int64_t WallNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A clock an hour ahead: every file counts as settled, so copies are kept at once.
int64_t HourAhead() { return WallNow() + 3'600'000'000'000LL; }

base::Result<std::string> DecodeText(const std::string& data) {
  if (data == "bad") return base::Fail("undecodable");
  return data;
}

struct Row {
  std::string name;
  std::string initial;
  bool settled;  // the clock an hour ahead, else the real one
  // What happens to the file between the two reads.
  std::function<void(safeio::Store& store, Files& files, const std::string& path)> between;
  // Files opened over both reads, with the change watch and with version look-ups only; nullopt
  // where that way cannot tell (a same-size edit in place within one tick of the file times).
  std::optional<uint64_t> want_reads_watched;
  std::optional<uint64_t> want_reads_looked_up;
  std::string want;  // the second read's value; empty for an error
  bool want_missing = false;
};

TEST(DecodedFilesTest, AChangedFileIsReadAgainAndAnUnchangedOneIsNot) {
  auto in_place = [](const std::string& text) {
    return [text](safeio::Store&, Files&, const std::string& path) {
      ASSERT_TRUE(platform::testing::WriteFile(path, text));
    };
  };
  const Row rows[] = {
      {"unchanged", "one", true, [](auto&, auto&, auto&) {}, 1, 1, "one"},
      {"replaced by the store", "one", true,
       [](safeio::Store& s, Files&, const std::string&) { ASSERT_TRUE(s.Write(kName, "two")); }, 2,
       2, "two"},
      {"replaced by the store with the same bytes", "one", true,
       [](safeio::Store& s, Files&, const std::string&) { ASSERT_TRUE(s.Write(kName, "one")); }, 2,
       2, "one"},
      // The watch tries the read; the look-up sees the file gone first.
      {"removed", "one", true,
       [](safeio::Store& s, Files&, const std::string&) { ASSERT_TRUE(s.Remove(kName)); }, 2, 1, "",
       true},
      {"forgotten after a write of its own", "one", true,
       [](safeio::Store&, Files& f, const std::string&) { f.Forget(kName); }, 2, 2, "one"},
      {"access changed", "one", true,
       [](safeio::Store&, Files&, const std::string& path) {
         std::filesystem::permissions(path, std::filesystem::perms::owner_all);
       },
       2, 2, "one"},
      // The watch notices an edit however soon; the look-up cannot within one tick of the file
      // times, so with the real clock it keeps no copy of a just-written file.
      {"rewritten in place at once, same size, settled clock", "one", true, in_place("owt"), 2,
       std::nullopt, "owt"},
      {"rewritten in place at once, same size", "one", false, in_place("owt"), 2, 2, "owt"},
      {"unchanged but just written", "one", false, [](auto&, auto&, auto&) {}, 1, 2, "one"},
      {"undecodable is never kept", "bad", true, [](auto&, auto&, auto&) {}, 2, 2, ""},
  };
  for (const bool watched : {true, false}) {
    for (const Row& row : rows) {
      const std::optional<uint64_t> want_reads =
          watched ? row.want_reads_watched : row.want_reads_looked_up;
      if (!want_reads) continue;
      SCOPED_TRACE(row.name + (watched ? ", watched" : ", looked up"));
      platform::testing::TempDir tmp;
      auto store = safeio::OpenState(tmp.Join("data"));
      ASSERT_TRUE(store);
      ASSERT_TRUE((*store)->OrganizeState());
      ASSERT_TRUE((*store)->Write(kName, row.initial));
      Files files(row.settled ? Files::WallClock(&HourAhead) : Files::WallClock(&WallNow), watched);
      const std::string name(kName);

      base::Result<std::string> first = files.Get(**store, name, 1024, &DecodeText);
      ASSERT_EQ(first.has_value(), row.initial != "bad");
      row.between(**store, files, (*store)->FilePath(kName));
      base::Result<std::string> second = files.Get(**store, name, 1024, &DecodeText);

      EXPECT_EQ(files.Reads(), *want_reads);
      if (row.want.empty()) {
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().Is(safeio::kErrNotExist), row.want_missing);
      } else {
        ASSERT_TRUE(second) << second.error().message();
        EXPECT_EQ(*second, row.want);
      }
    }
  }
}

TEST(DecodedFilesTest, AFileGivenASecondNameGoesThroughTheStoreChecks) {
  // The clock an hour ahead keeps the copy at once: only the watch of the file itself, or its
  // change time, tells the link was made (from a folder the directory's notices do not cover).
  for (const bool watched : {true, false}) {
    SCOPED_TRACE(watched ? "watched" : "looked up");
    platform::testing::TempDir tmp;
    auto store = safeio::OpenState(tmp.Join("data"));
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->Write(kName, "one"));
    Files files(&HourAhead, watched);
    const std::string name(kName);
    ASSERT_TRUE(files.Get(**store, name, 1024, &DecodeText));
    ASSERT_TRUE(files.Get(**store, name, 1024, &DecodeText));
    EXPECT_EQ(files.Reads(), 1U);
    // A second name makes the file a hard link, which the store's checks refuse.
    ASSERT_TRUE(platform::testing::MakeHardLink((*store)->FilePath(kName), tmp.Join("other")));
    EXPECT_FALSE(files.Get(**store, name, 1024, &DecodeText));
    EXPECT_EQ(files.Reads(), 2U);
  }
}

TEST(DecodedFilesTest, APassDrainsTheWatchOnceFromItsStart) {
  // Changes made behind the store's back (written in place), which only the watch tells.
  platform::testing::TempDir tmp;
  auto store = safeio::OpenState(tmp.Join("data"));
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->OrganizeState());
  const std::string name(kName);
  const std::string path = (*store)->FilePath(kName);
  ASSERT_TRUE((*store)->Write(kName, "one"));
  Files files(&HourAhead);
  auto get = [&] { return files.Get(**store, name, 1024, &DecodeText).value_or("(failed)"); };
  ASSERT_EQ(get(), "one");

  // A change that returned before the pass began is seen by its first look-up.
  ASSERT_TRUE(platform::testing::WriteFile(path, "two"));
  {
    LookupPass pass;
    EXPECT_EQ(get(), "two");
    EXPECT_EQ(get(), "two");
    EXPECT_EQ(files.Reads(), 2U);
    // Made during the pass, after its drain: the pass keeps the copy it has.
    ASSERT_TRUE(platform::testing::WriteFile(path, "six"));
    EXPECT_EQ(get(), "two");
    {
      LookupPass inner;  // nested: the outer pass holds
      EXPECT_EQ(get(), "two");
    }
    EXPECT_EQ(files.Reads(), 2U);
  }
  // After the pass, and in the next one, it is seen.
  EXPECT_EQ(get(), "six");
  ASSERT_TRUE(platform::testing::WriteFile(path, "ten"));
  {
    LookupPass pass;
    EXPECT_EQ(get(), "ten");
  }
  EXPECT_EQ(files.Reads(), 4U);
}

TEST(DecodedFilesTest, PassesOnManyThreadsSeeOnlyWrittenValues) {
  // Look-ups in passes on four threads while one thread replaces the files, through the store (as
  // the engine writes, then forgets the copy) and behind its back: every answer is a value the
  // file has held, and once the changes are done every look-up sees the last one.
  platform::testing::TempDir tmp;
  auto store = safeio::OpenState(tmp.Join("data"));
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->OrganizeState());
  std::vector<std::string> names;
  for (int i = 0; i < 8; ++i) {
    names.push_back("order-cert-" + std::to_string(i) + ".json");
    ASSERT_TRUE((*store)->Write(names.back(), "v0"));
  }
  Files files(&HourAhead);
  constexpr int kRounds = 40;
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::mutex first_wrong_mu;
  std::string first_wrong;  // guarded by first_wrong_mu
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        LookupPass pass;
        for (const std::string& name : names) {
          base::Result<std::string> got = files.Get(**store, name, 1024, &DecodeText);
          if (!got || got->size() < 2 || (*got)[0] != 'v' || std::stoi(got->substr(1)) > kRounds) {
            if (wrong++ == 0) {
              std::lock_guard lock(first_wrong_mu);
              first_wrong = name + ": " + (got ? "\"" + *got + "\"" : got.error().message());
            }
          }
        }
      }
    });
  }
  for (int round = 1; round <= kRounds; ++round) {
    for (const std::string& name : names) {
      const std::string value = "v" + std::to_string(round);
      if (round % 2 == 0) {
        // Replaced whole behind the store's back, as an editor saves.
        const std::string path = (*store)->FilePath(name);
        ASSERT_TRUE(platform::testing::WriteFile(path + ".new", value));
        std::filesystem::rename(path + ".new", path);
      } else {
        ASSERT_TRUE((*store)->Write(name, value));
        files.Forget(name);
      }
    }
  }
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0) << "first: " << first_wrong;
  LookupPass pass;
  for (const std::string& name : names) {
    EXPECT_EQ(files.Get(**store, name, 1024, &DecodeText).value_or("(failed)"),
              "v" + std::to_string(kRounds))
        << name;
  }
}

}  // namespace
}  // namespace corvane::acmeengine
