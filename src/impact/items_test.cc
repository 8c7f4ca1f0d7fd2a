/*
 * Pins down the rules for packing names, comparing values and writing compact text. The comparison
 * tests run on two kinds of input: JSON text parsed by the helper below, which can hold duplicate
 * members and oversized numbers, and configuration records, which reach the canonical form through
 * json::ToValue. The remaining tests check the replacement of empty lists and the two fixed
 * tables.
 */
#include "impact/items.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/json/reader.h"
#include "config/config.h"

namespace corvane::impact {
namespace {

using Lines = std::vector<std::string>;

std::string Repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Parses a literal of a test. A bad literal is recorded as a failure with its text, but the test
// goes on with a null value.
json::Value JSON(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

TEST(PackTest, Lines) {
  const std::string p10 = Repeat("p", 10);
  const std::string a = Repeat("a", 100);
  const std::string long_part = Repeat("x", 450);
  // 391 two-byte characters: the line stays within 400 characters though its bytes pass it.
  const std::string wide = Repeat("\u00e9", 391);
  struct Case {
    std::string name;
    std::string prefix;
    Lines parts;
    std::string separator;
    Lines want;
  };
  // The limit is tried from both sides: 397 + 2 + 1 makes 400 and stays on one line, 398 + 2 + 1
  // makes 401 and wraps. The wide cases repeat this with 391 + 2 + 7 and 391 + 2 + 8, where a
  // count of bytes would already start at 782.
  const std::vector<Case> cases = {
      {"no parts", "Prefix: ", {}, ", ", {}},
      {"no parts, no prefix", "", {}, ", ", {}},
      {"three of 100 fit, the fourth wraps (314 vs 416)",
       p10,
       {a, a, a, a},
       "--",
       {p10 + a + "--" + a + "--" + a, p10 + a}},
      {"a part over the budget stands alone", "P ", {long_part}, ", ", {"P " + long_part}},
      {"a long part after a short one", "P ", {"s", long_part}, ", ", {"P s", "P " + long_part}},
      {"exactly 400 characters fit", "", {Repeat("b", 397), "c"}, ", ", {Repeat("b", 397) + ", c"}},
      {"401 characters wrap", "", {Repeat("b", 398), "c"}, ", ", {Repeat("b", 398), "c"}},
      {"empty part after a prefix keeps its separator", "P: ", {"", "a"}, ", ", {"P: , a"}},
      {"empty part alone with a prefix", "P: ", {""}, ", ", {"P: "}},
      {"leading empty parts vanish without a prefix", "", {"", "", "a", "b"}, "; ", {"a; b"}},
      {"empty part alone without a prefix", "", {""}, "; ", {}},
      {"non-ASCII counted once", "", {wide, "1234567"}, ", ", {wide + ", 1234567"}},
      {"non-ASCII wraps by characters", "", {wide, "12345678"}, ", ", {wide, "12345678"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Pack(c.prefix, c.parts, c.separator), c.want) << c.name;
  }
}

TEST(SameTest, Values) {
  struct Case {
    std::string a;
    std::string b;
    bool want;
  };
  const std::vector<Case> cases = {
      {R"([])", R"(null)", true},
      {R"(["a","b"])", R"(["b","a"])", false},
      {R"(1)", R"("1")", false},
      {R"(1)", R"(1.0)", true},
      {R"(100)", R"(1e2)", true},
      {R"(0)", R"(-0)", true},
      {R"("Abc")", R"("abc")", false},
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", true},
      {R"({"m":[]})", R"({"m":null})", true},
      {R"({"m":[]})", R"({})", false},
      {R"({"m":[[]]})", R"({"m":[null]})", true},
      {R"({"m":1,"m":2})", R"({"m":2})", true},
      {R"(1e999)", R"(1e999)", false},  // no finite form: never the same, not even as itself
      {R"(true)", R"(true)", true},
  };
  for (const Case& c : cases) {
    // For json::Value arguments the non-template canonical is the better match, so the parsed
    // value is compared without a pass through json::ToValue.
    EXPECT_EQ(same(JSON(c.a), JSON(c.b)), c.want) << c.a << " vs " << c.b;
  }
}

TEST(SameTest, Records) {
  config::Workflow a;
  config::Workflow b;
  a.platforms = {};
  // A list set to empty and one left at its default must compare as equal records.
  EXPECT_TRUE(same(a, b));
  b.platforms = {"windows"};
  EXPECT_FALSE(same(a, b));
  std::optional<bool> absent;
  // An absent optional is written as null, which equals another null but not the value true below.
  EXPECT_TRUE(same(absent, std::optional<bool>()));
  EXPECT_FALSE(same(absent, std::optional<bool>(true)));
  EXPECT_TRUE(same(std::vector<config::RenewalWindow>{}, std::vector<config::RenewalWindow>{}));
}

TEST(CompactTest, Values) {
  EXPECT_EQ(compact(json::Value()), "");
  // An empty JSON array keeps its brackets, while the empty vector of names further down gives the
  // empty text.
  EXPECT_EQ(compact(JSON("[]")), "[]");
  EXPECT_EQ(compact(JSON(R"({"b":1, "a":["<&>"]})")), R"({"a":["\u003c\u0026\u003e"],"b":1})");
  EXPECT_EQ(compact(std::vector<std::string>{}), "");
  EXPECT_EQ(compact(std::vector<std::string>{"a", "b c"}), R"(["a","b c"])");
  // The parser turns the escape into the character itself, so this shows that the writer escapes
  // U+2028 again.
  EXPECT_EQ(compact(JSON(R"("\u2028")")), R"("\u2028")");
}

TEST(WithoutEmptyListsTest, Everywhere) {
  EXPECT_EQ(withoutEmptyLists(JSON("[]")), json::Value());
  // Covers an empty list as a member, as an element and inside a nested object; the list around
  // the element stays a list.
  EXPECT_EQ(json::Write(withoutEmptyLists(JSON(R"({"a":[],"b":[[],1],"c":{"d":[]}})"))),
            R"({"a":null,"b":[null,1],"c":{"d":null}})");
}

TEST(TablesTest, InertActionsAndReferences) {
  // The size together with the three lookups fixes the exact content, so an added action fails
  // here.
  EXPECT_EQ(InertActions().size(), 3u);
  EXPECT_TRUE(InertActions().contains("workflow.wait"));
  EXPECT_TRUE(InertActions().contains("certificate.compare"));
  EXPECT_TRUE(InertActions().contains("acme.obtain_certificate"));
  EXPECT_FALSE(InertActions().contains("file.copy"));
  std::string name;
  // PartialMatch accepts text around the reference, and group 1 is stored in name without the "${"
  // and "}".
  EXPECT_TRUE(re2::RE2::PartialMatch("x${variables.site-1_a}y", variableReferencePattern(), &name));
  EXPECT_EQ(name, "variables.site-1_a");
  // A space cannot be part of a name, so the braces hold no reference.
  EXPECT_FALSE(re2::RE2::PartialMatch("${variables.a b}", variableReferencePattern()));
}

}  // namespace
}  // namespace corvane::impact
