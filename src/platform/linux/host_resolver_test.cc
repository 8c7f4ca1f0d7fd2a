/*
 * Checks name resolution with numeric literals and "localhost", then the refusal of an empty name
 * and of a cancelled context.
 */
#include "platform/host_resolver.h"

#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

TEST(ResolveHostTest, LiteralsAndNames) {
  const base::Context ctx = base::Context::Background();
  EXPECT_EQ(ResolveHost(ctx, "10.1.2.3").value(), std::vector<std::string>{"10.1.2.3"});
  EXPECT_EQ(ResolveHost(ctx, "[::ffff:127.0.0.1]").value(),
            std::vector<std::string>{"::ffff:127.0.0.1"});
  auto local = ResolveHost(ctx, "localhost");
  ASSERT_TRUE(local.has_value()) << local.error().message();
  EXPECT_FALSE(local->empty());
  EXPECT_FALSE(ResolveHost(ctx, "").has_value());
  auto [done, cancel] = base::WithCancel(ctx);
  cancel();
  // Even a literal that needs no lookup is refused once the context is cancelled.
  auto refused = ResolveHost(done, "10.1.2.3");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(base::kErrCanceled));
}

}  // namespace
}  // namespace corvane::platform
