/*
 * Pins the exact bytes of the canonical form, using a small local record, raw JSON text and the
 * Report record.
 */
#include "assignments/canonical.h"

#include <gtest/gtest.h>

#include "assignments/records.h"

namespace corvane::assignments {
namespace {

// The members are declared and bound out of alphabetical order, so sorted output can come only
// from the canonical step.
struct Doc {
  std::string zeta{};
  std::string alpha{};
  int64_t count = 0;
  double ratio = 0;
  std::vector<std::string> names{};
  static const base::json::Table<Doc>& JsonTable() {
    static const base::json::Table<Doc> table{
        base::json::Field("zeta", &Doc::zeta),      base::json::Field("alpha", &Doc::alpha),
        base::json::Optional("count", &Doc::count), base::json::Field("ratio", &Doc::ratio),
        base::json::Field("names", &Doc::names),
    };
    return table;
  }
};

TEST(CanonicalTest, SortsKeysAndEscapes) {
  // The three bytes of `alpha` are U+2028 in UTF-8, which must come out as an escape; `names`
  // stays empty to show that it is written as [].
  auto got = Canonical(Doc{.zeta = "<a&b>", .alpha = "\xe2\x80\xa8", .count = 3, .ratio = 0.5});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got,
            R"({"alpha":"\u2028","count":3,"names":[],"ratio":0.5,"zeta":"\u003ca\u0026b\u003e"})");
}

TEST(CanonicalTest, NumbersAsDoubles) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The rows cover 1.0 losing its fraction, negative zero keeping its sign, exponents from 1e21 up
  // and at 1e-7, and rounding above 2^53.
  const Case cases[] = {
      {R"({"b":1.0,"a":{"d":2,"c":[1e2,-0.0]}})", R"({"a":{"c":[100,-0],"d":2},"b":1})"},
      {R"([1e21,1e-7,0.000001,12.50])", R"([1e+21,1e-7,0.000001,12.5])"},
      {R"([123456789012345678901,9007199254740993])",
       R"([123456789012345680000,9007199254740992])"},
  };
  for (const auto& c : cases) {
    auto got = CanonicalText(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.out) << c.in;
  }
}

TEST(CanonicalTest, ReportRecordKeepsItsMembersSorted) {
  Report r{.revision = 2, .state = "applied", .reported_at = base::Time::Date(2026, 1, 2)};
  auto got = Canonical(r);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, R"({"reported_at":"2026-01-02T00:00:00Z","revision":2,"state":"applied"})");
}

}  // namespace
}  // namespace corvane::assignments
