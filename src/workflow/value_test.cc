/*
 * Pins the exact text and JSON output of workflow values: one table for TextForm, and one document
 * that is read, extended with kinds JSON cannot supply, and written again.
 */
#include "workflow/value.h"

#include <gtest/gtest.h>

#include "base/json/bind.h"
#include "base/json/reader.h"

namespace corvane::workflow {
namespace {

TEST(ValueTest, TextForm) {
  struct Case {
    Value value;
    std::string want;
  };
  // Several rows sit near the limits of plain notation: 123456 and 0.0001 still print plain, 1e6
  // and 1.5e-5 turn to exponents, and the integer 1000000 stays in digits.
  const Case cases[] = {
      {Value::Number(443), "443"},
      {Value::Number(0.25), "0.25"},
      {Value::Number(1e6), "1e+06"},
      {Value::Number(123456), "123456"},
      {Value::Number(1.5e-5), "1.5e-05"},
      {Value::Number(0.0001), "0.0001"},
      {Value::Number(1e100), "1e+100"},
      {Value::Number(-0.0), "-0"},
      {Value::Integer(1000000), "1000000"},
      {Value::Integer(-5), "-5"},
      {Value::Bool(true), "true"},
      {Value(), "<nil>"},
      {Value::Texts({"a", "b"}), "[a b]"},
      {Value::List({Value::Text("a"), Value::Number(1), Value()}), "[a 1 <nil>]"},
      {Value::Object({{"b", Value::Text("x")}, {"a", Value::Number(1)}}), "map[a:1 b:x]"},
      {Value::Time(base::Time::Date(2026, 3, 1, 12)), "2026-03-01 12:00:00 +0000 UTC"},
      {Value::Time(base::Time::Date(2026, 3, 1, 12, 0, 0, 500000000)),
       "2026-03-01 12:00:00.5 +0000 UTC"},
      {Value::Time(base::Time::Date(2026, 3, 1, 12), 7200), "2026-03-01 14:00:00 +0200 +0200"},
  };
  for (const Case& c : cases) EXPECT_EQ(TextForm(c.value), c.want);
}

TEST(ValueTest, JsonRoundTripKeepsKinds) {
  auto doc = base::json::Parse(R"({"n":443,"f":0.5,"s":"x","l":[1,"a",null],"o":{"b":true}})");
  ASSERT_TRUE(doc);
  Map m = FromJSON(doc->object());
  EXPECT_EQ(m["n"].kind(), ValueKind::kNumber);
  EXPECT_EQ(m["l"].kind(), ValueKind::kList);
  // These three kinds come from a run, not from the parser. Although added last, they are written
  // in name order, and 12:00 UTC at -3600 comes out as 11:00:00-01:00.
  m["i"] = Value::Integer(3);
  m["t"] = Value::Time(base::Time::Date(2026, 3, 1, 12), -3600);
  m["d"] = Value::Texts({"a"});
  EXPECT_EQ(base::json::Marshal(ToJSON(m)),
            R"({"d":["a"],"f":0.5,"i":3,"l":[1,"a",null],"n":443,"o":{"b":true},"s":"x",)"
            R"("t":"2026-03-01T11:00:00-01:00"})");
}

}  // namespace
}  // namespace corvane::workflow
