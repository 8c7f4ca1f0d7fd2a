#include "platform/process_handle.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/process.h"

namespace corvane::platform {
namespace {

TEST(ProcessHandleTest, HoldsARunningProcessUntilItEnds) {
  ProcessOptions options;
  options.program = "/bin/sleep";
  options.args = {"60"};
  auto child = Process::Start(options);
  ASSERT_TRUE(child) << child.error().message();
  const uint32_t pid = static_cast<uint32_t>(child->pid());
  auto handle = ProcessHandle::Open(pid);
  ASSERT_TRUE(handle) << handle.error().message();
  EXPECT_EQ(handle->pid(), pid);
  auto image = handle->ImagePath();
  ASSERT_TRUE(image);
  EXPECT_TRUE(image->ends_with("/sleep")) << *image;
  auto token = handle->Token();
  ASSERT_TRUE(token) << token.error().message();
  auto own = OwnProcessToken();
  ASSERT_TRUE(own) << own.error().message();
  // A child of this process: same account, same audit session.
  EXPECT_EQ(token->user_sid, own->user_sid);
  EXPECT_EQ(token->logon_session, own->logon_session);

  // Not ended yet: a wait bounded by its context gives up.
  auto [short_ctx, cancel] = base::WithTimeout(base::Context::Background(),
                                               std::chrono::milliseconds(50));
  EXPECT_FALSE(handle->WaitEnded(short_ctx));
  cancel();

  ASSERT_TRUE(child->Kill());
  EXPECT_TRUE(handle->WaitEnded(base::Context::Background()));
  ASSERT_TRUE(child->Wait());
  // Reads through the handle fail once the process is gone; its ID cannot answer for it.
  EXPECT_FALSE(handle->Token());
  EXPECT_FALSE(ProcessHandle::Open(pid));
}

TEST(ProcessHandleTest, OpenRefuses) {
  for (uint32_t pid : {0u, 4194304u + 1}) {
    EXPECT_FALSE(ProcessHandle::Open(pid)) << pid;
  }
}

}  // namespace
}  // namespace corvane::platform
