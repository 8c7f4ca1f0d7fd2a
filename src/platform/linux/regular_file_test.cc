/*
 * Exercises ReadRegularFile and ExamineRegularFile on real files in a temporary folder: size
 * limits, entries that are not regular files, and changes made between the examination and the
 * open. Those changes come from a process-wide hook that OpenRegularFile runs after Examine
 * succeeds and before it opens the entry. The hooks capture locals by reference, so each test
 * clears its hook right after the read it was set for.
 */
#include "platform/regular_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/file.h"
#include "platform/test_support.h"

namespace corvane::platform {
namespace {

using testing::TempDir;

TEST(RegularFileTest, ReadsUpToTheLimitAndRefusesOneByteMore) {
  TempDir dir;
  const std::string path = dir.Join("f");
  ASSERT_TRUE(testing::WriteFile(path, std::string(100, 'x')).has_value());
  // The read cap is limit + 1, here 101 bytes, so a 100-byte file ends below the cap and passes.
  auto exact = ReadRegularFile(path, 100);
  ASSERT_TRUE(exact.has_value()) << exact.error().message();
  EXPECT_EQ(*exact, std::string(100, 'x'));
  EXPECT_EQ(ExamineRegularFile(path, 100).value_or(-1), 100);

  // Examine compares 100 > 99 and refuses before anything is opened, so both functions fail with
  // the same identity.
  auto over = ReadRegularFile(path, 99);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().Is(kErrFileTooLarge));
  EXPECT_TRUE(ExamineRegularFile(path, 99).error().Is(kErrFileTooLarge));

  // With limit 0 the cap is still one byte, and the first read finds the end of the file. The "?"
  // fallback keeps a failure from looking like empty content.
  ASSERT_TRUE(testing::WriteFile(path, "").has_value());
  EXPECT_EQ(ReadRegularFile(path, 0).value_or("?"), "");
}

TEST(RegularFileTest, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  const std::string file = dir.Join("file");
  ASSERT_TRUE(testing::WriteFile(file, "data").has_value());
  ASSERT_TRUE(testing::MakeSymlink(file, dir.Join("link")).has_value());
  ASSERT_TRUE(testing::MakeDirectory(dir.Join("dir")).has_value());
  // The fifo is refused from the looked-up facts, before the open, so the test cannot hang waiting
  // for a writer.
  ASSERT_EQ(::mkfifo(dir.Join("fifo").c_str(), 0600), 0);

  // The link names itself, so it can never be resolved as the folder of "loop/below".
  ASSERT_TRUE(testing::MakeSymlink("loop", dir.Join("loop")).has_value());

  struct Case {
    std::string name;
    const base::Error& want;
    std::string text;  // the error's text: what happened, with the system's reason
  } cases[] = {
      {"link", kErrNotRegular, dir.Join("link") + ": not a regular file"},
      {"dir", kErrNotRegular, dir.Join("dir") + ": not a regular file"},
      {"fifo", kErrNotRegular, dir.Join("fifo") + ": not a regular file"},
      {"missing", kErrEntryUnavailable,
       "stat " + dir.Join("missing") + ": no such file or directory"},
      {"file/below", kErrEntryUnavailable, "open " + dir.Join("file") + ": not a directory"},
      {"loop/below", kErrEntryUnavailable,
       "open " + dir.Join("loop") + ": too many levels of symbolic links"},
  };
  // Both functions pass on the error of Examine unchanged, so identity and text must agree between
  // them.
  for (const auto& c : cases) {
    auto read = ReadRegularFile(dir.Join(c.name), 1024);
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_TRUE(read.error().Is(c.want)) << c.name << ": " << read.error().message();
    EXPECT_EQ(read.error().message(), c.text);
    auto examined = ExamineRegularFile(dir.Join(c.name), 1024);
    ASSERT_FALSE(examined.has_value()) << c.name;
    EXPECT_TRUE(examined.error().Is(c.want)) << c.name;
    EXPECT_EQ(examined.error().message(), c.text);
  }
  // Stage wraps the cause, so the system's reason can still be matched beside the stage's own
  // identity.
  EXPECT_TRUE(ReadRegularFile(dir.Join("missing"), 1).error().Is(kErrNotExist));
  EXPECT_FALSE(ReadRegularFile(dir.Join("link"), 1).error().Is(kErrNotExist));
}

TEST(RegularFileTest, RefusesAFileSwappedAfterTheExamination) {
  TempDir dir;
  const std::string path = dir.Join("f");
  const std::string other = dir.Join("other");
  ASSERT_TRUE(testing::WriteFile(other, "intruder").has_value());
  ASSERT_TRUE(testing::MakeSymlink(other, dir.Join("to-other")).has_value());

  struct Case {
    const char* name;
    std::string replacement;  // renamed over the examined file
    const base::Error& want;
  } cases[] = {
      {"another file", other, kErrFileChanged},
      {"a link", dir.Join("to-other"), kErrFileChanged},
  };
  // Both files are written anew each round, because the first case renames "other" away and the
  // link of the second points to it.
  for (const auto& c : cases) {
    ASSERT_TRUE(testing::WriteFile(path, "original").has_value());
    ASSERT_TRUE(testing::WriteFile(other, "intruder").has_value());
    // Another file fails the comparison of device and inode, while a link already fails the check
    // of the kind.
    SetRegularFileOpenHookForTesting(
        [&](std::string_view) { ASSERT_EQ(::rename(c.replacement.c_str(), path.c_str()), 0); });
    auto read = ReadRegularFile(path, 1024);
    SetRegularFileOpenHookForTesting({});
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_TRUE(read.error().Is(c.want)) << c.name << ": " << read.error().message();
    ::unlink(path.c_str());
  }

  // A file removed in between cannot be opened.
  ASSERT_TRUE(testing::WriteFile(path, "original").has_value());
  // The examination has passed by now, so the failure belongs to the open stage and not to
  // kErrEntryUnavailable.
  SetRegularFileOpenHookForTesting([&](std::string_view) { ::unlink(path.c_str()); });
  auto gone = ReadRegularFile(path, 1024);
  SetRegularFileOpenHookForTesting({});
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(kErrOpenFailed));
  EXPECT_TRUE(gone.error().Is(kErrNotExist));
}

TEST(RegularFileTest, AFileUnderALeaseFailsAtOnceInsteadOfWaitingForTheLease) {
  TempDir dir;
  const std::string path = dir.Join("leased.pem");
  ASSERT_TRUE(testing::WriteFile(path, "leased").has_value());
  auto lease = testing::FileLease::Take(path);
  ASSERT_TRUE(lease.has_value()) << lease.error().message();

  auto read = ReadRegularFile(path, 1024);
  // Released before the second read below, which would otherwise meet the same lease.
  lease->reset();
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().Is(kErrOpenFailed)) << read.error().message();
  EXPECT_EQ(read.error().message(), "open " + path + ": resource temporarily unavailable");
  // Without the lease it reads as any file.
  EXPECT_EQ(ReadRegularFile(path, 1024).value_or(""), "leased");
}

TEST(RegularFileTest, RefusesAFileThatGrewPastTheLimitWhileOpen) {
  TempDir dir;
  const std::string path = dir.Join("f");
  ASSERT_TRUE(testing::WriteFile(path, "small").has_value());
  SetRegularFileOpenHookForTesting([&](std::string_view) {
    // Same inode, larger content: the identity holds, the read cap catches it.
    FILE* f = ::fopen(path.c_str(), "a");
    ASSERT_NE(f, nullptr);
    std::string more(200000, 'y');
    ASSERT_EQ(::fwrite(more.data(), 1, more.size(), f), more.size());
    ::fclose(f);
  });
  // Examine saw 5 bytes, but the file now holds 200005. Reading stops at the cap of 100001, one
  // byte over the limit, which is enough to refuse it.
  auto read = ReadRegularFile(path, 100000);
  SetRegularFileOpenHookForTesting({});
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().Is(kErrFileTooLarge));

  // Growing but staying within the limit is read whole.
  ASSERT_TRUE(testing::WriteFile(path, "small").has_value());
  SetRegularFileOpenHookForTesting([&](std::string_view) {
    FILE* f = ::fopen(path.c_str(), "a");
    ASSERT_NE(f, nullptr);
    std::string more(90000, 'z');
    ASSERT_EQ(::fwrite(more.data(), 1, more.size(), f), more.size());
    ::fclose(f);
  });
  // The file holds 5 + 90000 = 90005 bytes when opened. The size is taken again from the open
  // file, so the content is not cut to the 5 bytes examined.
  auto grown = ReadRegularFile(path, 100000);
  SetRegularFileOpenHookForTesting({});
  ASSERT_TRUE(grown.has_value()) << grown.error().message();
  EXPECT_EQ(grown->size(), 90005u);
  EXPECT_EQ(grown->substr(0, 5), "small");
}

}  // namespace
}  // namespace corvane::platform
