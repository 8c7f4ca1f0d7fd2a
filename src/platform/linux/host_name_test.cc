/*
 * Checks against the running system that the host name lookup succeeds and yields non-empty text
 * without NUL characters.
 */
#include "platform/host_name.h"

#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

TEST(HostNameTest, ReportsTheSystemName) {
  base::Result<std::string> name = HostName();
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_FALSE(name->empty());
  EXPECT_EQ(name->find('\0'), std::string::npos);
}

}  // namespace
}  // namespace corvane::platform
