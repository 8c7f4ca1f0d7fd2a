/*
 * Checks Elevated in the test process and inside a callback run under the nobody IDs, whose answer
 * comes back as an integer.
 */
#include "platform/process_token.h"

#include <gtest/gtest.h>

#include "platform/test_support.h"

namespace corvane::platform {
namespace {

TEST(ProcessTokenTest, ElevatedOnlyAsAdministrator) {
  // Tests run as root.
  EXPECT_TRUE(Elevated());
  auto code =
      testing::RunAs(testing::kNobodySID, testing::kNogroupSID, [] { return Elevated() ? 1 : 0; });
  ASSERT_TRUE(code.has_value()) << code.error().message();
  EXPECT_EQ(*code, 0);
}

}  // namespace
}  // namespace corvane::platform
