/*
 * Checks how JSON values read, print, compare and look up their contents, using exact texts as the
 * expected results. Most tests build values directly or through Num, while the equality and depth
 * tests start from Parse. The depth test also sends its value through Write and a Tree writer, so
 * the value, reader and writer must agree on the same tree. The tests share no state and can run
 * in any order.
 */
#include "base/json/value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json/reader.h"
#include "base/json/writer.h"

namespace corvane::base::json {
namespace {

// A refused text is reported but does not stop the test, because gtest's ASSERT macros cannot be
// used in a function that returns a value. The caller then carries on with a null value.
Value Num(std::string_view text) {
  Result<Value> v = Value::Number(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

// The spelling decides, not only the size: "1.0" and "1e2" are whole numbers, yet neither integer
// reading accepts them. "-0" reads as signed 0 but not as unsigned. The long numbers sit on either
// side of each limit, so 9223372036854775808 fails as signed and still reads as unsigned.
TEST(ValueTest, IntegerReadings) {
  struct Case {
    std::string text;
    std::optional<int64_t> as_int;
    std::optional<uint64_t> as_uint;
  };
  for (const Case& c : std::vector<Case>{
           {"0", 0, 0},
           {"-0", 0, std::nullopt},
           {"42", 42, 42},
           {"-7", -7, std::nullopt},
           {"9223372036854775807", INT64_MAX, INT64_MAX},
           {"9223372036854775808", std::nullopt, 9223372036854775808u},
           {"-9223372036854775808", INT64_MIN, std::nullopt},
           {"-9223372036854775809", std::nullopt, std::nullopt},
           {"18446744073709551615", std::nullopt, UINT64_MAX},
           {"18446744073709551616", std::nullopt, std::nullopt},
           {"1.0", std::nullopt, std::nullopt},
           {"1e2", std::nullopt, std::nullopt},
       }) {
    Value v = Num(c.text);
    Result<int64_t> i = v.AsInt64();
    Result<uint64_t> u = v.AsUint64();
    EXPECT_EQ(i.has_value(), c.as_int.has_value()) << c.text;
    // The values are compared only when both exist; a difference in presence has already been
    // reported.
    if (i && c.as_int) {
      EXPECT_EQ(*i, *c.as_int) << c.text;
    }
    EXPECT_EQ(u.has_value(), c.as_uint.has_value()) << c.text;
    if (u && c.as_uint) {
      EXPECT_EQ(*u, *c.as_uint) << c.text;
    }
  }
  // A string of digits is still a string and is not converted.
  EXPECT_FALSE(Value::String("1").AsInt64().has_value());
}

TEST(ValueTest, DoubleReadings) {
  EXPECT_DOUBLE_EQ(*Num("1.5e3").AsDouble(), 1500);
  EXPECT_DOUBLE_EQ(*Num("-0.25").AsDouble(), -0.25);
  // Too small a number reads as zero, but one too large for a double is an error rather than
  // infinity.
  EXPECT_EQ(*Num("1e-400").AsDouble(), 0.0);
  EXPECT_FALSE(Num("1e400").AsDouble().has_value());
}

// The form changes at two limits: 1e20 is written out and 1e21 takes an exponent, 1e-6 is written
// out and 1e-7 takes one. The sign plays no part, as -1.25e-6 shows. 9007199254740993 is 2^53 + 1,
// which no double holds, so the neighbour ending in 2 is printed.
TEST(ValueTest, DoublesWrittenLikeGo) {
  struct Case {
    double d;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {0, "0"},
           {1.5, "1.5"},
           {100, "100"},
           {0.1, "0.1"},
           {1e20, "100000000000000000000"},
           {1e21, "1e+21"},
           {1e-6, "0.000001"},
           {1e-7, "1e-7"},
           {-2.5e-10, "-2.5e-10"},
           {123456789012345678901.0, "123456789012345680000"},
           {9007199254740993.0, "9007199254740992"},
           {-1234.5678, "-1234.5678"},
           {0.000123, "0.000123"},
           {-0.0, "-0"},
           {1.7976931348623157e308, "1.7976931348623157e+308"},
           {5e-324, "5e-324"},
           {-1.25e-6, "-0.00000125"},
           {999999999999999900000.0, "999999999999999900000"},
       }) {
    Result<Value> v = Value::Double(c.d);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->text(), c.text) << c.d;
  }
  // JSON has no spelling for NaN or infinity, so no value can be made from them.
  EXPECT_FALSE(Value::Double(std::numeric_limits<double>::quiet_NaN()).has_value());
  EXPECT_FALSE(Value::Double(std::numeric_limits<double>::infinity()).has_value());
}

TEST(ValueTest, NumberTextIsChecked) {
  for (std::string_view good : {"0", "-0", "1.25", "1e5", "1E-5", "-12.5e+3"}) {
    EXPECT_TRUE(IsNumberText(good)) << good;
  }
  for (std::string_view bad : {"", "-", "01", "1.", ".5", "1e", "+1", "0x10", "1 ", "NaN"}) {
    EXPECT_FALSE(IsNumberText(bad)) << bad;
    // Value::Number must refuse the same texts as IsNumberText, so that a number value always
    // holds valid JSON.
    EXPECT_FALSE(Value::Number(bad).has_value()) << bad;
  }
}

TEST(ValueTest, ObjectFindSetRemove) {
  Object o;
  o.Append("Name", Value::String("a"));
  o.Append("other", Value::Int(1));
  // Find is exact about case; FindFold is not.
  EXPECT_EQ(o.Find("name"), nullptr);
  ASSERT_NE(o.FindFold("NAME"), nullptr);
  EXPECT_EQ(o.FindFold("NAME")->text(), "a");
  // Setting an existing name replaces its value in place, so the size stays at 2; setting a new
  // name adds the member at the end.
  o.Set("other", Value::Int(2));
  EXPECT_EQ(o.size(), 2u);
  EXPECT_EQ(o.Find("other")->text(), "2");
  o.Set("new", Value::Bool(true));
  EXPECT_EQ(o.members().back().key, "new");
  EXPECT_TRUE(o.Remove("Name"));
  EXPECT_FALSE(o.Remove("Name"));
  // Two members, plus "new", less "Name".
  EXPECT_EQ(o.size(), 2u);
}

TEST(ValueTest, EqualityIgnoresOffsetsButNotNumberText) {
  Result<Value> a = Parse(R"({"a":[1,"x"]})");
  Result<Value> b = Parse(R"(  {  "a" : [ 1 , "x" ] })");
  // 1 and 1.0 are equal as numbers but differ as text, and the text is what counts.
  Result<Value> c = Parse(R"({"a":[1.0,"x"]})");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
}

// The deepest value the lenient reader accepts can come from outside, so copying, comparing,
// writing and destroying it must fit in a worker thread's stack, in every build (the sanitizers'
// frames are several times larger than an optimised build's).
TEST(ValueTest, DeepestReadableValueInAWorkerThread) {
  // `levels` containers, objects and arrays alternating, around one string.
  auto nested = [](size_t levels, std::string_view leaf) {
    // The outermost container is an object, so two levels around x give {"k":["x"]}. Closing
    // brackets go in at the front to mirror the opening ones.
    std::string open, close;
    for (size_t i = 0; i < levels; ++i) {
      open += i % 2 == 0 ? R"({"k":)" : "[";
      close.insert(0, i % 2 == 0 ? "}" : "]");
    }
    return open + "\"" + std::string(leaf) + "\"" + close;
  };
  const size_t levels = kLenientMaxDepth;  // the deepest nesting the reader accepts
  // One level more is refused, which shows that the worker really tests the limit.
  ASSERT_FALSE(Parse(nested(levels + 1, "leaf")).has_value());

  // Capturing by reference works because the thread is joined before these locals end. A failed
  // ASSERT leaves only the lambda, so the join is still reached.
  std::thread worker([&] {
    const std::string text = nested(levels, "leaf");
    Result<Value> read = Parse(text);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    Result<Value> other = Parse(nested(levels, "other"));
    ASSERT_TRUE(other.has_value());

    Value copy = *read;
    EXPECT_TRUE(copy == *read);
    EXPECT_FALSE(copy == *other);  // they differ only at the deepest level
    Value assigned = *other;
    // The target already holds a deep tree, so assignment has to discard one as well as copy one.
    assigned = copy;
    EXPECT_TRUE(assigned == *read);
    Value moved = std::move(assigned);
    EXPECT_TRUE(moved == *read);
    // A member replaced by its own child.
    Value inner = *read;
    // The child is copied into a temporary first, since it lives inside the tree that the
    // assignment replaces.
    inner = Value(inner.object().members()[0].value);
    EXPECT_TRUE(inner == read->object().members()[0].value);

    EXPECT_EQ(Write(*read), text);
    Result<Value> reread = Parse(Write(*read, {.indent = true, .sort_keys = true}));
    ASSERT_TRUE(reread.has_value());
    EXPECT_TRUE(*reread == *read);
    Writer tree = Writer::Tree();
    tree.WriteValue(*read);
    EXPECT_TRUE(tree.TakeValue() == *read);
  });
  worker.join();
}

TEST(ValueTest, FoldKey) {
  EXPECT_EQ(FoldKey("Version_ID"), "version_id");
  EXPECT_EQ(FoldKey("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ
  // Three bytes fold to one, so a folded key can be shorter than the original.
  EXPECT_EQ(FoldKey("\xE2\x84\xAA"), "k");                       // Kelvin sign
  EXPECT_EQ(FoldKey("a\xFF"), "a\xEF\xBF\xBD");
}

TEST(ValueTest, KindNames) {
  EXPECT_EQ(KindName(Kind::kString), "string");
  EXPECT_EQ(KindName(Kind::kNumber), "number");
  EXPECT_EQ(KindName(Kind::kBool), "bool");
  EXPECT_EQ(KindName(Kind::kArray), "array");
  EXPECT_EQ(KindName(Kind::kObject), "object");
}

}  // namespace
}  // namespace corvane::base::json
