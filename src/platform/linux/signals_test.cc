#include "platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace corvane::platform {
namespace {

// raise() directs the signal at the calling thread, which holds it back: it stays pending until
// the wait takes it, so no handler (and no default action) ever runs.
TEST(TerminationRequests, AreHeldUntilTaken) {
  ASSERT_TRUE(HoldTerminationRequests().has_value());
  struct Case {
    int signal;
    const char* want;
  };
  for (const Case& c : {Case{SIGTERM, "terminate"}, Case{SIGINT, "interrupt"}}) {
    ASSERT_EQ(::raise(c.signal), 0);
    base::Result<std::string> got = WaitForTerminationRequest();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace corvane::platform
