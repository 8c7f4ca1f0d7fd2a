#include "platform/standard_streams.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvane::platform {
namespace {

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

}  // namespace
}  // namespace corvane::platform
