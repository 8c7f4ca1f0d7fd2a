#include "platform/random.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace corvane::platform {
namespace {

TEST(RandomBytesTest, FillsWholeBuffersWithFreshBytes) {
  std::array<uint8_t, 32> a{};
  std::array<uint8_t, 32> b{};
  ASSERT_TRUE(RandomBytes(a).has_value());
  ASSERT_TRUE(RandomBytes(b).has_value());
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<uint8_t, 32>{}));

  // Larger than one getrandom(2) call may return: every byte is still written.
  std::vector<uint8_t> big(4 << 20, 0);
  ASSERT_TRUE(RandomBytes(big).has_value());
  size_t zeros_in_tail = 0;
  for (size_t i = big.size() - 4096; i < big.size(); ++i) zeros_in_tail += big[i] == 0;
  EXPECT_LT(zeros_in_tail, 64u);

  EXPECT_TRUE(RandomBytes({}).has_value());
}

}  // namespace
}  // namespace corvane::platform
