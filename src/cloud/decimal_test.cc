/*
 * Pins the accepted syntax and the exact 64-bit limits of ParseDecimal with a table of texts.
 */
#include "cloud/decimal.h"

#include <gtest/gtest.h>

namespace corvane::cloud {
namespace {

TEST(ParseDecimalTest, Texts) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  };
  // The magnitude 9223372036854775808 is valid only with a minus sign, so it appears both ways;
  // spaces, exponents and hex prefixes are refused, not skipped.
  const Case cases[] = {
      {"0", 0},
      {"007", 7},
      {"+5", 5},
      {"-12", -12},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"1e3", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"١", std::nullopt},  // only ASCII digits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDecimal(c.text), c.want);
  }
}

}  // namespace
}  // namespace corvane::cloud
