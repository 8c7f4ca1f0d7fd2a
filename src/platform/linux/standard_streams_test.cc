#include "platform/standard_streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/test_support.h"

namespace corvane::platform {
namespace {

using testing::TempDir;
using testing::WriteFile;

// The watchdog ends a process that is stuck, with the code it was armed with; disarmed, it never
// fires. Each runs in a forked child, since firing ends the process.
TEST(ExitWatchdogTest, EndsAStuckProcessWithItsCodeUnlessDisarmed) {
  for (bool disarm : {false, true}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ArmExitWatchdog(1, 43);
      if (disarm) {
        DisarmExitWatchdog();
        ::_exit(7);
      }
      while (true) ::pause();
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), disarm ? 7 : 43);
  }
}

// Standard output is the journal only when JOURNAL_STREAM names the device and inode of the very
// stream on descriptor 1. Each case runs in a forked child, which replaces its own descriptor 1.
TEST(StandardOutputIsJournalTest, OnlyTheNamedStreamCounts) {
  TempDir tmp;
  ASSERT_TRUE(WriteFile(tmp.Join("out"), ""));
  ASSERT_TRUE(WriteFile(tmp.Join("other"), ""));
  const auto id = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return std::pair<uint64_t, uint64_t>(st.st_dev, st.st_ino);
  };
  const auto [dev, ino] = id(tmp.Join("out"));
  const auto [other_dev, other_ino] = id(tmp.Join("other"));
  const std::string named = std::to_string(dev) + ":" + std::to_string(ino);
  struct Case {
    std::string name;
    std::optional<std::string> journal_stream;  // unset when empty
    bool pipe = false;                          // descriptor 1 a pipe instead of the file "out"
    bool want = false;
  } cases[] = {
      {"the stream itself", named, false, true},
      {"another file", std::to_string(other_dev) + ":" + std::to_string(other_ino)},
      {"same inode, another device", std::to_string(dev + 1) + ":" + std::to_string(ino)},
      {"output redirected to a pipe", named, true},
      {"unset", std::nullopt},
      {"empty", ""},
      {"no inode", std::to_string(dev)},
      {"empty inode", std::to_string(dev) + ":"},
      {"extra field", named + ":0"},
      {"signed", "+" + named},
      {"not numbers", "dev:ino"},
  };
  for (const Case& c : cases) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int fd = -1;
      if (c.pipe) {
        int ends[2];
        if (::pipe(ends) != 0) ::_exit(9);
        fd = ends[1];
      } else {
        fd = ::open(tmp.Join("out").c_str(), O_WRONLY);
      }
      if (fd < 0 || ::dup2(fd, 1) != 1) ::_exit(9);
      if (c.journal_stream) {
        ::setenv("JOURNAL_STREAM", c.journal_stream->c_str(), 1);
      } else {
        ::unsetenv("JOURNAL_STREAM");
      }
      ::_exit(StandardOutputIsJournal() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(status), c.want ? 1 : 0) << c.name;
  }
}

}  // namespace
}  // namespace corvane::platform
