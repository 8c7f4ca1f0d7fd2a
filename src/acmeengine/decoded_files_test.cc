#include "acmeengine/decoded_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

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
  uint64_t want_reads;    // files opened over both reads
  std::string want;       // the second read's value; empty for an error
  bool want_missing = false;
};

TEST(DecodedFilesTest, AChangedFileIsReadAgainAndAnUnchangedOneIsNot) {
  const Row rows[] = {
      {"unchanged", "one", true, [](auto&, auto&, auto&) {}, 1, "one"},
      {"replaced by the store", "one", true,
       [](safeio::Store& s, Files&, const std::string&) { ASSERT_TRUE(s.Write(kName, "two")); },
       2, "two"},
      {"replaced by the store with the same bytes", "one", true,
       [](safeio::Store& s, Files&, const std::string&) { ASSERT_TRUE(s.Write(kName, "one")); },
       2, "one"},
      {"removed", "one", true,
       [](safeio::Store& s, Files&, const std::string&) { ASSERT_TRUE(s.Remove(kName)); }, 1, "",
       true},
      {"forgotten after a write of its own", "one", true,
       [](safeio::Store&, Files& f, const std::string&) { f.Forget(kName); }, 2, "one"},
      // The real clock: a file changed within the same time tick as the read must not be
      // served from the copy, so a just-written file is never kept.
      {"rewritten in place at once, same size", "one", false,
       [](safeio::Store&, Files&, const std::string& path) {
         ASSERT_TRUE(platform::testing::WriteFile(path, "owt"));
       },
       2, "owt"},
      {"unchanged but just written", "one", false, [](auto&, auto&, auto&) {}, 2, "one"},
      {"undecodable is never kept", "bad", true, [](auto&, auto&, auto&) {}, 2, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::testing::TempDir tmp;
    auto store = safeio::OpenState(tmp.Join("data"));
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->OrganizeState());
    ASSERT_TRUE((*store)->Write(kName, row.initial));
    Files files(row.settled ? Files::WallClock(&HourAhead) : Files::WallClock(&WallNow));
    const std::string name(kName);

    base::Result<std::string> first = files.Get(**store, name, 1024, &DecodeText);
    ASSERT_EQ(first.has_value(), row.initial != "bad");
    row.between(**store, files, (*store)->FilePath(kName));
    base::Result<std::string> second = files.Get(**store, name, 1024, &DecodeText);

    EXPECT_EQ(files.Reads(), row.want_reads);
    if (row.want.empty()) {
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().Is(safeio::kErrNotExist), row.want_missing);
    } else {
      ASSERT_TRUE(second) << second.error().message();
      EXPECT_EQ(*second, row.want);
    }
  }
}

TEST(DecodedFilesTest, AFileChangedInPlaceJustAfterTheReadGoesThroughTheStoreChecks) {
  platform::testing::TempDir tmp;
  auto store = safeio::OpenState(tmp.Join("data"));
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->Write(kName, "one"));
  Files files(&WallNow);
  const std::string name(kName);
  ASSERT_TRUE(files.Get(**store, name, 1024, &DecodeText));
  // A second name makes the file a hard link, which the store's checks refuse.
  const std::string path = (*store)->FilePath(kName);
  ASSERT_TRUE(platform::testing::MakeHardLink(path, tmp.Join("other")));
  EXPECT_FALSE(files.Get(**store, name, 1024, &DecodeText));
  EXPECT_EQ(files.Reads(), 2U);
}

}  // namespace
}  // namespace corvane::acmeengine
