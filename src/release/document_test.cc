/*
 * Checks Decode and CanonicalUnsigned through their results and exact error texts. Tables run
 * small inputs through a loop, and separate tests cover number text, member order and extreme
 * nesting. The canonical tests pass their input through Decode first, so it must be a document
 * Decode accepts, and a fault they expect comes from the canonical writer alone.
 */
#include "release/document.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace corvane::release {
namespace {

struct DecodeCase {
  const char* name;
  std::string input;
  std::string error;  // empty: Decode succeeds
};

TEST(Decode, Table) {
  // The size cases have 8 bytes of JSON around the filler, six before it and two after, so the
  // inputs are exactly 65,537 and 65,536 bytes long: one past the limit and right on it.
  const DecodeCase cases[] = {
      {"empty", "", "release manifest size is invalid"},
      {"too long", "{\"a\":\"" + std::string(65'537 - 8, 'x') + "\"}", "release manifest size is invalid"},
      {"longest", "{\"a\":\"" + std::string(65'536 - 8, 'x') + "\"}", ""},
      {"empty object", "{}", "release manifest must be a JSON object"},
      {"array of one number", "[1]", "release manifest must be a JSON object"},
      {"string", "\"x\"", "release manifest must be a JSON object"},
      {"trailing letter", "{\"a\":1}x", "release manifest has trailing data"},
      {"trailing brace", "{\"a\":1}{", "release manifest has trailing data"},
      {"trailing second object", "{\"a\":1} {\"b\":2}", "release manifest has trailing data"},
      {"trailing blanks", "{\"a\":1} \n\t\r\n", ""},
      {"leading blanks", "  {\"a\":1}", ""},
      {"not JSON", "{\"a\":}", "release manifest is invalid JSON"},
      {"cut", "{\"a\":[1,2", "release manifest is invalid JSON"},
      {"blank only", "   ", "release manifest is invalid JSON"},
      {"duplicate top-level", "{\"a\":1,\"a\":2}", "release manifest contains duplicate field \"a\""},
      {"duplicate in signature",
       R"({"a":1,"signature":{"key_id":"k","key_id":"k","value":"v"}})",
       "release manifest contains duplicate field \"key_id\""},
      {"keys differing in case", R"({"version":"1","Version":"2"})", ""},
      {"same key in sibling objects", R"({"a":{"k":1},"b":{"k":1}})", ""},
  };
  for (const auto& c : cases) {
    auto doc = Decode(c.input);
    if (c.error.empty()) {
      EXPECT_TRUE(doc.has_value()) << c.name << ": " << doc.error().message();
    } else {
      // Leaves the test at once if Decode succeeded, because the next line reads an error that
      // only a failed result holds.
      ASSERT_FALSE(doc.has_value()) << c.name;
      EXPECT_EQ(doc.error().message(), c.error) << c.name;
    }
  }
}

// The literals are ones a conversion would alter: 1.50 would lose its zero, -0 its sign as an
// integer, and 12345678901234567890 exceeds the signed 64-bit range.
TEST(Decode, KeepsNumberTextAndOrder) {
  auto doc = Decode(R"({"b":1.50,"a":-0,"c":12345678901234567890})");
  ASSERT_TRUE(doc.has_value());
  const auto& m = doc->object().members();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].key, "b");
  EXPECT_EQ(m[0].value.text(), "1.50");
  EXPECT_EQ(m[1].value.text(), "-0");
  EXPECT_EQ(m[2].value.text(), "12345678901234567890");
}

// The deepest nesting 65,536 bytes allow is read, written and torn down without recursion: a
// recursive walk of 32,000 levels would overflow the stack of a thread (and of ASan builds).
TEST(Decode, DeepestNestingDoesNotExhaustTheStack) {
  // The wrapping object takes 6 bytes and each level two brackets, so depth is 32,765 and the text
  // fills all 65,536 bytes.
  const size_t depth = (65'536 - 6) / 2;
  std::string text = "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  ASSERT_LE(text.size(), 65'536u);
  auto doc = Decode(text);
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  auto canonical = CanonicalUnsigned(*doc);
  ASSERT_TRUE(canonical.has_value());
  // The input is already compact with a single key, so the canonical form must reproduce it byte
  // for byte.
  EXPECT_EQ(*canonical, text);

  std::string objects;
  // Every level reuses the key "k", which is no duplicate because Decode keeps a separate set of
  // seen keys for each open object. The text takes 60,001 bytes, under the size limit.
  for (size_t i = 0; i < 10'000; ++i) objects += "{\"k\":";
  objects += "1" + std::string(10'000, '}');
  EXPECT_TRUE(Decode(objects).has_value());
  // A deep array at the top is refused, and dropped without recursion too.
  EXPECT_EQ(Decode(std::string(depth, '[') + std::string(depth, ']')).error().message(),
            "release manifest must be a JSON object");
}

TEST(CanonicalUnsigned, ExampleByteForByte) {
  auto doc = Decode(R"({"b": 1, "a": {"d": "x", "c": true}, "signature": {"value": "v"}})");
  ASSERT_TRUE(doc.has_value());
  auto canonical = CanonicalUnsigned(*doc);
  ASSERT_TRUE(canonical.has_value());
  EXPECT_EQ(*canonical, R"({"a":{"c":true,"d":"x"},"b":1})");
}

TEST(CanonicalUnsigned, Table) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;  // the canonical text, or the error
  };
  // Keys sort by byte value: "B" is 0x42, "_" 0x5f, "a" 0x61. 9223372036854775808 is one more than
  // the largest signed 64-bit integer, while its negative is the smallest and passes. Only a
  // top-level "signature" is left out, so the nested one stays.
  const Case cases[] = {
      {"escapes", R"({"s":"q\" b\\ \b\f\n\r\t \u0001\u001f / < > & \u007f"})",
       "{\"s\":\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f / < > & \x7f\"}"},
      {"nested signature kept", R"({"x":{"signature":1},"signature":2})",
       R"({"x":{"signature":1}})"},
      {"arrays keep order", R"({"a":[3,1,{"z":null,"y":false}]})", R"({"a":[3,1,{"y":false,"z":null}]})"},
      {"byte order of keys", R"({"b":1,"B":2,"_":3,"a":4})", R"({"B":2,"_":3,"a":4,"b":1})"},
      {"fraction", R"({"a":1.5})", "signed release numbers must be integers"},
      {"exponent", R"({"a":1e3})", "signed release numbers must be integers"},
      {"beyond 64 bits", R"({"a":9223372036854775808})", "signed release numbers must be integers"},
      {"negative integer", R"({"a":-9223372036854775808})", R"({"a":-9223372036854775808})"},
      {"non-ASCII string", R"({"a":"\u00e9"})", "signed release strings must be ASCII"},
      {"non-ASCII key", "{\"\xc3\xa9\":1}", "release manifest keys must be ASCII"},
      // Members are checked in sorted order, so the first fault is always the same one.
      {"first fault in key order", R"({"z":1.5,"m":"\u00e9","a":{"b":1e1}})",
       "signed release numbers must be integers"},
      {"first fault in key order 2", R"({"z":1.5,"m":"\u00e9"})", "signed release strings must be ASCII"},
  };
  for (const auto& c : cases) {
    auto doc = Decode(c.input);
    ASSERT_TRUE(doc.has_value()) << c.name;
    auto canonical = CanonicalUnsigned(*doc);
    // `want` can serve both outcomes, since canonical text starts with a brace and the error
    // messages do not.
    EXPECT_EQ(canonical ? *canonical : canonical.error().message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace corvane::release
