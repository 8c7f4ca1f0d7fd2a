// Atomic replacement under failure: a writer whose file system refuses the data, and a writer
// killed outright in the middle of a stream of replacements.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/host_path.h"
#include "platform/test_support.h"
#include "safeio/store.h"
#include "safeio/store_test_util.h"

namespace corvane::safeio {
namespace {

using platform::testing::ChildProcess;
using platform::testing::LimitFileSize;
using platform::testing::TempDir;
using testing::Content;
using testing::Entries;
using testing::TxnFiles;

constexpr std::string_view kName = "agent-state.json";

class ChunkSource : public ByteSource {
 public:
  explicit ChunkSource(size_t size) : left_(size) {}
  base::Result<size_t> Read(std::span<char> buffer) override {
    const size_t n = std::min(buffer.size(), left_);
    std::fill_n(buffer.data(), n, 's');
    left_ -= n;
    return n;
  }

 private:
  size_t left_;
};

TEST(StoreFailureTest, WriteRefusedByFileSizeLimitLeavesTargetAndNoTemporaryFile) {
  TempDir tmp;
  const std::string dir = tmp.Join("data");
  {
    auto store = OpenState(dir);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    ASSERT_TRUE((*store)->Write(kName, "old"));
  }
  auto child = ChildProcess::Start([&](const std::function<void()>&) {
    if (!LimitFileSize(64 * 1024)) return 10;
    auto store = OpenState(dir);
    if (!store) return 11;
    if ((*store)->Write(kName, std::string(256 * 1024, 'n'))) return 1;
    if (TxnFiles(dir) != 0) return 2;
    ChunkSource source(256 * 1024);
    if ((*store)->WriteFrom(kName, source, 1 << 20)) return 3;
    if (TxnFiles(dir) != 0) return 4;
    if ((*store)->Read(kName, 100).value_or("") != "old") return 5;
    // Within the limit the same store still writes.
    if (!(*store)->Write(kName, "new")) return 6;
    return 0;
  });
  ASSERT_TRUE(child.has_value()) << child.error().message();
  auto code = child->Wait();
  ASSERT_TRUE(code.has_value()) << code.error().message();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(Content(dir, kName), "new");
  EXPECT_EQ(TxnFiles(dir), 0u);
}

// The size of a temporary file that was not in `before`, or -1 when there is none.
int64_t NewTemporaryFileSize(const std::string& dir, const std::vector<std::string>& before) {
  for (const std::string& name : Entries(dir)) {
    if (!name.starts_with("txn-") ||
        std::find(before.begin(), before.end(), name) != before.end()) {
      continue;
    }
    auto facts = platform::LookupPath(dir + "/" + name);
    if (facts) return facts->size;
  }
  return -1;
}

TEST(StoreCrashTest, KilledWriterLeavesTheOldOrTheNewFileNeverATornOne) {
  TempDir tmp;
  const std::string dir = tmp.Join("data");
  // Different sizes and bytes, so any mixture of the two is told from both.
  const std::string a(300 * 1024, 'A');
  const std::string b(300 * 1024 + 4099, 'B');
  {
    auto store = OpenState(dir);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    ASSERT_TRUE((*store)->Write(kName, a));
  }
  // Kill points: after some whole writes, inside the next one once its temporary file holds at
  // least so many bytes (0: just created).
  const struct {
    int steps;
    int64_t written;
  } points[] = {{0, 0}, {1, 100 * 1024}, {2, 0}, {3, 200 * 1024}, {5, 1}, {8, 150 * 1024}};
  for (const auto& point : points) {
    SCOPED_TRACE(::testing::Message() << "after " << point.steps << " writes, " << point.written
                                      << " bytes into the next");
    const std::vector<std::string> before = Entries(dir);
    auto child = ChildProcess::Start([&](const std::function<void()>& progress) {
      auto store = OpenState(dir);
      if (!store) return 10;
      // Bounded: the parent kills the child long before the end.
      for (int i = 0; i < 5000; ++i) {
        if (!(*store)->Write(kName, i % 2 == 0 ? b : a)) return 11;
        progress();
      }
      return 0;
    });
    ASSERT_TRUE(child.has_value()) << child.error().message();
    auto reached = child->AwaitProgress(point.steps);
    ASSERT_TRUE(reached.has_value()) << reached.error().message();
    ASSERT_TRUE(*reached) << "child ended early";

    // Freeze the child once its temporary file has grown far enough, and kill it only if the file
    // is still there: the child is then certainly between creating it and renaming it.
    bool inside = false;
    for (int attempt = 0; attempt < 200000 && !inside; ++attempt) {
      if (NewTemporaryFileSize(dir, before) < point.written) continue;
      ASSERT_TRUE(child->Stop());
      inside = NewTemporaryFileSize(dir, before) >= point.written;
      if (!inside) {
        ASSERT_TRUE(child->Continue());
      }
    }
    ASSERT_TRUE(inside) << "never caught the child inside a write";
    auto killed = child->Kill();
    ASSERT_TRUE(killed.has_value()) << killed.error().message();

    const std::string content = Content(dir, kName);
    EXPECT_TRUE(content == a || content == b) << "left " << content.size() << " bytes";
    // A killed writer cannot clean up: the temporary file it was writing remains, and only it.
    EXPECT_EQ(Entries(dir).size(), before.size() + 1);
    EXPECT_GE(NewTemporaryFileSize(dir, before), point.written);

    // The next start reads the surviving file through every check, and once it holds the
    // single-instance lock it removes the killed writer's temporary file.
    auto store = OpenState(dir);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    auto read = (*store)->Read(kName, 1 << 20);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(*read, content);
    auto lock = (*store)->Lock();
    ASSERT_TRUE(lock.has_value()) << lock.error().message();
    EXPECT_EQ(TxnFiles(dir), 0u);
    EXPECT_EQ(Content(dir, kName), content);
  }
}

// A stream that, before its first bytes, runs `first` while the replacement's temporary file
// exists.
class HookedSource : public ByteSource {
 public:
  explicit HookedSource(std::function<void()> first) : first_(std::move(first)) {}
  base::Result<size_t> Read(std::span<char> buffer) override {
    if (!first_) return size_t{0};
    std::exchange(first_, nullptr)();
    const std::string_view data = "new";
    std::copy(data.begin(), data.end(), buffer.begin());
    return data.size();
  }

 private:
  std::function<void()> first_;
};

TEST(StoreCrashTest, ServiceStartRemovesStaleTemporariesOnly) {
  TempDir tmp;
  const std::string dir = tmp.Join("data");
  const std::string stale = "txn-0123456789abcdef0123456789abcdef";
  {
    auto store = OpenState(dir);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    ASSERT_TRUE((*store)->OrganizeState());
  }
  const struct {
    std::string path;  // relative to the data directory
    bool directory;
    bool removed;
  } entries[] = {
      {stale, false, true},
      {"logs/" + stale, false, true},
      {"secrets/txn-ffffffffffffffffffffffffffffffff", false, true},
      {"txn-0123", false, false},
      {"txn-0123456789ABCDEF0123456789ABCDEF", false, false},
      {"txn-0123456789abcdef0123456789abcdef0", false, false},
      {"xtxn-0123456789abcdef0123456789abcde", false, false},
      {"txn-00000000000000000000000000000000", true, false},
  };
  for (const auto& e : entries) {
    const std::string path = dir + "/" + e.path;
    ASSERT_TRUE(e.directory ? platform::testing::MakeDirectory(path)
                            : platform::testing::WriteFile(path, "left by a killed writer"));
  }

  // Opening alone removes nothing: without the lock another process may be writing.
  auto store = OpenState(dir);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  for (const auto& e : entries) EXPECT_TRUE(testing::Exists(dir + "/" + e.path)) << e.path;

  auto lock = (*store)->Lock();
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  ASSERT_TRUE((*store)->OrganizeState());
  for (const auto& e : entries) {
    EXPECT_EQ(testing::Exists(dir + "/" + e.path), !e.removed) << e.path;
  }

  // A replacement running in this process keeps its temporary file, even against another store
  // on the same directory.
  auto other = OpenState(dir);
  ASSERT_TRUE(other.has_value()) << other.error().message();
  ASSERT_TRUE((*other)->OrganizeState());
  const std::string bucket = platform::PathDirName((*store)->FilePath(kName));
  const size_t kept = TxnFiles(bucket);
  size_t removed_meanwhile = 99;
  HookedSource source([&] {
    EXPECT_EQ(TxnFiles(bucket), kept + 1);
    removed_meanwhile = (*other)->RemoveStaleTemporaries().value_or(99);
    EXPECT_EQ(TxnFiles(bucket), kept + 1);
  });
  auto written = (*store)->WriteFrom(kName, source, 100);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(removed_meanwhile, 0u);
  EXPECT_EQ(Content(bucket, kName), "new");
  EXPECT_EQ(TxnFiles(bucket), kept);
}

}  // namespace
}  // namespace corvane::safeio
