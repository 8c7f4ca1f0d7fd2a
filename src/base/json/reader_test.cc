/*
 * Runs the strict and lenient JSON readers over tables of inputs and compares the trees, decoded
 * strings, messages and positions they give. Each strict case goes through both ParseStrict and
 * CheckStrict, so building a tree and merely walking the text must agree on the outcome and on the
 * exact message. Small builder functions make inputs that sit just at a limit or just over it.
 * Further tests cover offsets after a byte-order mark, number text kept as written, duplicate keys
 * under the lenient reader and the line and column arithmetic.
 */
#include "base/json/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/writer.h"

namespace corvane::base::json {
namespace {

// Three bytes, which the size cases count: a nine-byte array after it needs a cap of 12.
const std::string kBOM = "\xEF\xBB\xBF";

// Nested(25) is 25 arrays with the innermost 24 levels below the top, which just meets kMaxDepth.
// Anything passed as `inner` sits one level deeper, so Nested(25, "1") is over the limit.
std::string Nested(int depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// ArrayOf(3) gives `[1,1,1]`, and 0 gives an empty array.
std::string ArrayOf(size_t n) {
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) s += i ? ",1" : "1";
  return s + "]";
}

// ObjectOf(3) gives `{"k0":1,"k1":1,"k2":1}`. The keys differ whatever their case, so only the
// member count can trip a limit. Cases that insert a member at index 1 put it right after the
// brace and bring a trailing comma; those that insert before the last byte bring a leading one.
std::string ObjectOf(size_t n) {
  std::string s = "{";
  for (size_t i = 0; i < n; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  return s + "}";
}

// An object of `n` members named "a-long-member-name-<i>", closed by `tail`.
std::string LongKeysOf(size_t n, std::string_view tail) {
  std::string s = "{";
  for (size_t i = 0; i < n; ++i) {
    s += (i ? ",\"a-long-member-name-" : "\"a-long-member-name-") + std::to_string(i) + "\":1";
  }
  // Nothing is put between the members and `tail`, so a tail that adds members starts with a comma
  // and ends with the closing brace.
  return s + std::string(tail);
}

std::string Repeat(std::string_view unit, size_t n) {
  std::string s;
  // Sized once up front, since the escape cases ask for up to 65,536 copies.
  s.reserve(unit.size() * n);
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// One input, the limits to read it under and the message it must give. The name becomes part of
// the test's name, so it must be unique within the table and hold only letters, digits and
// underscores.
struct StrictCase {
  std::string name;
  std::string input;
  // 4,194,304 bytes, well above the longest input in the table, so the size cap stays out of cases
  // that test something else.
  size_t max = 1 << 22;
  size_t collection_limit = kCollectionLimit;
  std::string error;  // empty: must pass
};

class StrictTest : public testing::TestWithParam<StrictCase> {};

TEST_P(StrictTest, Limits) {
  const StrictCase& c = GetParam();
  Result<Value> v = ParseStrict(c.input, c.max, c.collection_limit);
  // Walks the same text without building a tree, and must accept or refuse it just as ParseStrict
  // did.
  Status checked = CheckStrict(c.input, c.max, c.collection_limit);
  if (c.error.empty()) {
    // The streamed message is evaluated only when the expectation fails, so error() is not asked
    // of a result that holds a value.
    EXPECT_TRUE(v.has_value()) << v.error().message();
    EXPECT_TRUE(checked.has_value());
  } else {
    // An assertion rather than an expectation, because the next line reads the error and needs one
    // to be there.
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message(), c.error);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message(), c.error);
  }
}

constexpr size_t kBig = 1 << 22;

// Leaves the error empty, which the test body takes as a case that must be accepted.
StrictCase Pass(std::string name, std::string input, size_t max = kBig,
                size_t collection_limit = kCollectionLimit) {
  return StrictCase{std::move(name), std::move(input), max, collection_limit, ""};
}

StrictCase Fails(std::string name, std::string input, std::string error, size_t max = kBig,
                 size_t collection_limit = kCollectionLimit) {
  return StrictCase{std::move(name), std::move(input), max, collection_limit, std::move(error)};
}

std::vector<StrictCase> StrictCases() {
  // Exactly nine bytes, so a cap of 9 accepts it and one more space is refused.
  const std::string nine = "[1,2,3,4]";
  return {
      Pass("SizeExactlyMax", nine, 9),
      Fails("SizeOneOver", nine + " ", "JSON exceeds size limit", 9),
      Pass("SizeWithBOMExactlyMax", kBOM + nine, 12),
      Fails("SizeWithBOMOneOver", kBOM + nine, "JSON exceeds size limit", 11),
      Pass("TwentyFiveNestedArrays", Nested(25)),
      Fails("TwentySixNestedArrays", Nested(26), "JSON nesting limit"),
      Fails("ScalarTwentyFiveBelowTop", Nested(25, "1"), "JSON nesting limit"),
      Fails("NestingBeforeLaterSyntaxError", Nested(26) + "x", "JSON nesting limit"),
      Fails("ObjectsNestTooDeep", Repeat("{\"a\":", 25) + "1" + std::string(25, '}'),
            "JSON nesting limit"),
      Pass("Array4096", ArrayOf(4096)),
      Fails("Array4097", ArrayOf(4097), "JSON collection limit"),
      Pass("Array4097Persistent", ArrayOf(4097), kBig, kPersistentCollectionLimit),
      Fails("Array50001Persistent", ArrayOf(50001), "JSON collection limit", kBig,
            kPersistentCollectionLimit),
      Pass("Object4096", ObjectOf(4096)),
      Fails("Object4097", ObjectOf(4097), "JSON collection limit"),
      Fails("DuplicateKeyOtherCase", R"({"Version":1,"version":2})",
            "duplicate or invalid JSON key"),
      Fails("DuplicateKeyExact", R"({"a":1,"a":1})", "duplicate or invalid JSON key"),
      Fails("DuplicateKeyUnicodeCase", "{\"\xC3\x89t\xC3\xA9\":1,\"\xC3\xA9t\xC3\xA9\":2}",
            "duplicate or invalid JSON key"),
      Fails("DuplicateKeyKelvinSign", "{\"\xE2\x84\xAA\":1,\"k\":2}",
            "duplicate or invalid JSON key"),
      Fails("DuplicateKeyByEscape", R"({"a":1,"\u0041":2})", "duplicate or invalid JSON key"),
      // Past a few names they are looked up by hash rather than one by one.
      Pass("ManyKeys", ObjectOf(4096)),
      Fails("DuplicateAmongManyKeys", ObjectOf(300).insert(1, R"("K299":0,)"),
            "duplicate or invalid JSON key"),
      Fails("DuplicateAmongManyKeysAtTheEnd",
            ObjectOf(300).insert(ObjectOf(300).size() - 1, R"(,"K7":0)"),
            "duplicate or invalid JSON key"),
      Pass("ManyLongKeys", LongKeysOf(300, "}")),
      Fails("DuplicateAmongManyLongKeys", LongKeysOf(300, R"(,"A-Long-Member-Name-123":0})"),
            "duplicate or invalid JSON key"),
      Fails("DuplicateLongKeyAmongFew", LongKeysOf(3, R"(,"a-long-member-NAME-1":0})"),
            "duplicate or invalid JSON key"),
      Fails("KelvinSignAmongManyKeys",
            ObjectOf(300).insert(1,
                                 "\"\xE2\x84\xAA"
                                 "7\":0,"),
            "duplicate or invalid JSON key"),
      Fails("FoldedLongerThanEightAmongManyKeys",
            LongKeysOf(30,
                       ",\"\xC3\x89t\xC3\xA9-\xC3\xA9t\xC3\xA9\":1,\"\xC3\xA9t\xC3\xA9-"
                       "\xC3\xA9T\xC3\xA9\":2}"),
            "duplicate or invalid JSON key"),
      Pass("SameKeysInSiblingObjects", "[" + ObjectOf(20) + "," + ObjectOf(20) + "]"),
      Pass("SameKeysInNestedObjects", R"({"a":{"a":{"a":1},"b":2},"b":{"a":1}})"),
      Fails("DuplicateAfterANestedObject", R"({"a":{"b":1,"c":2},"B":3,"A":4})",
            "duplicate or invalid JSON key"),
      Pass("SameKeyInSiblingObjects", R"([{"a":1},{"a":2}])"),
      Pass("SameKeyParentAndChild", R"({"a":{"a":1}})"),
      Pass("Key128", "{\"" + std::string(128, 'k') + "\":1}"),
      Fails("Key129", "{\"" + std::string(129, 'k') + "\":1}", "duplicate or invalid JSON key"),
      Pass("String65536", "\"" + std::string(65536, 's') + "\""),
      Fails("String65537", "\"" + std::string(65537, 's') + "\"", "JSON string limit"),
      Pass("EscapesCountDecodedShort", "\"" + Repeat("\\n", 65536) + "\""),
      Pass("EscapesAtLimit", "\"" + Repeat("\\u00e9", 32768) + "\""),
      Fails("EscapesCountDecodedLong", "\"" + Repeat("\\u00e9", 32768) + "x\"",
            "JSON string limit"),
      Fails("TwoDocuments", "{} {}",
            "malformed JSON at line 1, column 4: trailing JSON after the document"),
      Pass("TrailingWhiteSpace", "{}  \r\n\t\n "),
      Fails("TrailingAfterNumber", "12 x",
            "malformed JSON at line 1, column 4: trailing JSON after the document"),
      Fails("Empty", "", "malformed JSON: the input is empty"),
      Fails("OnlySpaces", " \n\t ", "malformed JSON: the input is empty"),
      Fails("OnlyBOMAndSpaces", kBOM + "   ", "malformed JSON: the input is empty"),
      Fails("CutAfterColon", R"({"a":)",
            "malformed JSON at line 1, column 6: unexpected end of JSON input"),
      Fails("CutInString", "[\"ab",
            "malformed JSON at line 1, column 5: unexpected end of JSON input"),
      Fails("CutInLiteral", "tru",
            "malformed JSON at line 1, column 4: unexpected end of JSON input"),
      Fails("CutAfterMinus", "-",
            "malformed JSON at line 1, column 2: unexpected end of JSON input"),
      Fails("CutOnSecondLine", "{\n\"a\": [1,",
            "malformed JSON at line 2, column 9: unexpected end of JSON input"),
      Fails("MissingColon", R"({"a" 1})",
            "malformed JSON at line 1, column 6: invalid character '1' after object key"),
      Fails("BadValue", "[1,x]",
            "malformed JSON at line 1, column 4: invalid character 'x' looking for beginning of "
            "value"),
      Fails("TrailingCommaInArray", "[1,]",
            "malformed JSON at line 1, column 4: invalid character ']' looking for beginning of "
            "value"),
      Fails("TrailingCommaInObject", "{\"a\":1,}",
            "malformed JSON at line 1, column 8: invalid character '}' looking for beginning of "
            "object key string"),
      Fails("MissingComma", "[1 2]",
            "malformed JSON at line 1, column 4: invalid character '2' after array element"),
      Fails("ObjectMissingComma", "{\"a\":1 \"b\":2}",
            "malformed JSON at line 1, column 8: invalid character '\"' after object key:value "
            "pair"),
      Fails("BadEscape", R"(["\x"])",
            "malformed JSON at line 1, column 4: invalid character 'x' in string escape code"),
      Fails("BadUnicodeEscape", R"(["\u12g4"])",
            "malformed JSON at line 1, column 7: invalid character 'g' in \\u hexadecimal "
            "character escape"),
      Fails("ControlInString", "[\"a\tb\"]",
            "malformed JSON at line 1, column 4: invalid character '\\t' in string literal"),
      Fails("LeadingZero", "[01]",
            "malformed JSON at line 1, column 3: invalid character '1' after array element"),
      Fails("BadFraction", "[1.x]",
            "malformed JSON at line 1, column 4: invalid character 'x' after decimal point in "
            "numeric literal"),
      Fails("BadExponent", "[1e+]",
            "malformed JSON at line 1, column 5: invalid character ']' in exponent of numeric "
            "literal"),
      Fails("BadLiteral", "[trux]",
            "malformed JSON at line 1, column 5: invalid character 'x' in literal true "
            "(expecting 'e')"),
      Fails("PositionAfterBOM", kBOM + "\n  x",
            "malformed JSON at line 2, column 3: invalid character 'x' looking for beginning of "
            "value"),
      Fails("PositionWithCRLF", "{\r\n\"a\": 1,\r\n}",
            "malformed JSON at line 3, column 1: invalid character '}' looking for beginning of "
            "object key string"),
      Fails("CRIsLastColumnOfItsLine", "[1,\r\n\"x\r\"]",
            "malformed JSON at line 2, column 3: invalid character '\\r' in string literal"),
      Fails("InnerBOMIsNotSkipped", kBOM + kBOM + "{}",
            "malformed JSON at line 1, column 1: invalid character '\xC3\xAF' looking for "
            "beginning of value"),
      Fails("LimitBeforeLaterSyntaxError", "{\"a\":1,\"A\":2,}", "duplicate or invalid JSON key"),
      Fails("SyntaxBeforeLaterLimit", "[x, \"" + std::string(70000, 's') + "\"]",
            "malformed JSON at line 1, column 2: invalid character 'x' looking for beginning of "
            "value"),
  };
}

// The lambda replaces the default numeric suffix, so a failing case shows up as
// All/StrictTest.Limits/Empty and the like.
INSTANTIATE_TEST_SUITE_P(All, StrictTest, testing::ValuesIn(StrictCases()),
                         [](const auto& info) { return info.param.name; });

TEST(StrictTest, LimitErrorsCarryTheStrictKind) {
  // The text is only 60 bytes, so the cap of 1000 is not what refuses it; the innermost array lies
  // 29 levels down.
  Result<Value> limit = ParseStrict(Nested(30), 1000);
  ASSERT_FALSE(limit.has_value());
  const strictError* kind = limit.error().As<strictError>();
  ASSERT_NE(kind, nullptr);
  EXPECT_EQ(kind->message, "JSON nesting limit");

  Result<Value> syntax = ParseStrict("[x]", 1000);
  ASSERT_FALSE(syntax.has_value());
  // A syntax error carries no strictError payload, which lets a caller tell bad text from text
  // that breaks a limit.
  EXPECT_EQ(syntax.error().As<strictError>(), nullptr);
}

// A value's nesting tells where in a larger document it passes the nesting limit.
TEST(StrictTest, NestingTellsHowDeepAValueMaySit) {
  // Runs n from 21 to 24, so that the sum with the levels below falls on both sides of the limit.
  for (int n = static_cast<int>(kMaxDepth) - 3; n <= static_cast<int>(kMaxDepth); ++n) {
    // The object is level 0, the n - 1 arrays are levels 1 to n - 1 and the 0 inside them is level
    // n.
    const std::string value = R"({"a":)" + Nested(n - 1, "0") + "}";
    Result<size_t> nesting = CheckStrictNesting(value, 1000);
    ASSERT_TRUE(nesting.has_value()) << value;
    EXPECT_EQ(*nesting, static_cast<size_t>(n));
    // Wrapping the value in `level` arrays puts it that many levels down: 21 + 3 = 24 still passes
    // and 21 + 4 = 25 does not, while a nesting of 24 fails at each of these levels.
    for (size_t level : {1, 3, 4}) {
      SCOPED_TRACE(testing::Message() << "nesting " << n << " at level " << level);
      EXPECT_EQ(CheckStrict(Nested(static_cast<int>(level), value), 1000).has_value(),
                *nesting + level <= kMaxDepth);
    }
  }
  // Both inner containers are empty, yet they lie one level below the top and so count as 1.
  EXPECT_EQ(*CheckStrictNesting(" [[], {}] ", 100), 1u);
  EXPECT_FALSE(CheckStrictNesting("[1,]", 100).has_value());
}

TEST(StrictTest, OffsetsCountFromAfterTheBOM) {
  // After the mark the brace is byte 0, the key's quote 1, the inner bracket 6 and the quote of
  // `x` 13. Counting the mark would make each of them 3 larger.
  Result<Value> v = ParseStrict(kBOM + R"({"a": [true, "x"]})", 100);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(v->offset(), 0u);
  const Value* a = v->Find("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->offset(), 6u);
  EXPECT_EQ(a->items()[1].offset(), 13u);
  EXPECT_EQ(v->object().members()[0].key_offset, 1u);
}

// A string literal and the exact bytes it must decode to. An expected value with a NUL inside
// needs an explicit length, or it would end at the NUL.
struct StringCase {
  std::string name;
  std::string input;  // a JSON string literal
  std::string decoded;
};

class StringTest : public testing::TestWithParam<StringCase> {};

// Each literal is a whole document on its own, so the decoded string is the top-level value.
TEST_P(StringTest, Decodes) {
  Result<Value> v = Parse(GetParam().input);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  ASSERT_TRUE(v->is_string());
  EXPECT_EQ(v->text(), GetParam().decoded);
}

INSTANTIATE_TEST_SUITE_P(
    All, StringTest,
    testing::ValuesIn(std::vector<StringCase>{
        {"ShortEscapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {"UnicodeEscape", R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
        {"NulEscape", R"("a\u0000b")", std::string("a\0b", 3)},
        {"SurrogatePair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {"LoneHighSurrogate", R"("\ud800x")", "\xEF\xBF\xBDx"},
        {"HighThenNonLow", R"("\ud800\u0041")",
         "\xEF\xBF\xBD"
         "A"},
        {"LoneLowSurrogate", R"("\udc00")", "\xEF\xBF\xBD"},
        {"RawUTF8Kept", "\"\xE2\x82\xAC\xF0\x9F\x98\x80\"", "\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"InvalidByte", "\"a\xFFz\"", "a\xEF\xBF\xBDz"},
        {"CutSequenceOneReplacementPerByte", "\"\xE2\x82z\"", "\xEF\xBF\xBD\xEF\xBF\xBDz"},
        {"EncodedSurrogate", "\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"Overlong", "\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"DelKept", "\"\x7F\"", "\x7F"},
    }),
    [](const auto& info) { return info.param.name; });

// Numbers are kept as their source text and not converted, so the trailing zero of 1.10, the sign
// of -0 and all 30 digits of the long integer survive.
TEST(ParseTest, KeepsNumberTextAndOrder) {
  Result<Value> v =
      Parse(R"({"z": 1.10, "a": [1e2, -0, 123456789012345678901234567890], "m": {}})");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  const auto& members = v->object().members();
  // Stops the test here if the count is wrong, since the members are indexed below.
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "z");
  EXPECT_EQ(members[0].value.text(), "1.10");
  EXPECT_EQ(members[1].value.items()[0].text(), "1e2");
  EXPECT_EQ(members[1].value.items()[1].text(), "-0");
  EXPECT_EQ(members[1].value.items()[2].text(), "123456789012345678901234567890");
  EXPECT_TRUE(members[2].value.is_object());
}

// Names that need decoding keep their text while the values after them hold such names too.
TEST(ParseTest, DecodedNamesSurviveNestedDecodedNames) {
  // The name `d` followed by the byte FF needs decoding as well, because the invalid byte becomes
  // U+FFFD. That byte is written in an ordinary literal between the raw ones, as a raw literal
  // would keep the escape as four characters.
  const std::string text = R"({"a\u0041":{"b\u0042":{"c\u0043":1}},"d)"
                           "\xFF"
                           R"(":[{"e\u0045":2}]})";
  for (bool strict : {true, false}) {
    Result<Value> v = strict ? ParseStrict(text, kBig) : Parse(text);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    // Outer names must still read aA and bB after the inner names were decoded, and the sibling
    // after them must come out whole too.
    EXPECT_EQ(Write(*v), "{\"aA\":{\"bB\":{\"cC\":1}},\"d\xEF\xBF\xBD\":[{\"eE\":2}]}");
  }
}

TEST(ParseTest, LenientHasNoStrictLimits) {
  // Each of these three inputs is past a strict limit: 5000 items against 4096, 199 levels against
  // 24 and 70,000 string bytes against 65,536.
  EXPECT_TRUE(Parse(ArrayOf(5000)).has_value());
  EXPECT_TRUE(Parse(Nested(200)).has_value());
  EXPECT_TRUE(Parse("\"" + std::string(70000, 's') + "\"").has_value());
  Result<Value> dup = Parse(R"({"a":1,"A":2,"a":3})");
  ASSERT_TRUE(dup.has_value());
  EXPECT_EQ(dup->object().size(), 3u);
  // All three members are kept. Find takes the later of the two named `a`, and the `A` between
  // them is a different name here.
  EXPECT_EQ(dup->Find("a")->text(), "3");
}

TEST(ParseTest, LenientRefusesWhatNoDecoderAccepts) {
  struct Case {
    std::string input;
    std::string error;
  };
  // The depth case has 1002 arrays, so the last one opens 1001 levels below the top, one more than
  // kLenientMaxDepth allows; the column is that of its bracket. The byte-order mark is refused as
  // an ordinary invalid character, since Parse does not skip it.
  for (const Case& c : std::vector<Case>{
           {"{} {}", "malformed JSON at line 1, column 4: trailing JSON after the document"},
           {kBOM + "{}",
            "malformed JSON at line 1, column 1: invalid character '\xC3\xAF' looking for "
            "beginning of value"},
           {"", "malformed JSON: the input is empty"},
           {Nested(1002), "malformed JSON at line 1, column 1002: exceeded max depth"},
       }) {
    Result<Value> v = Parse(c.input);
    // Shows only the start of the input, as the depth case is 2004 bytes long.
    ASSERT_FALSE(v.has_value()) << c.input.substr(0, 20);
    EXPECT_EQ(v.error().message(), c.error);
  }
}

TEST(PositionTest, CountsLinesByLFAndColumnsByBytes) {
  struct Case {
    std::string text;
    size_t offset, line, column;
  };
  for (const Case& c : std::vector<Case>{
           {"abc", 0, 1, 1},
           {"abc", 2, 1, 3},
           {"abc", 99, 1, 4},  // clamped
           {"a\nbc", 2, 2, 1},
           {"a\r\nb", 1, 1, 2},  // the CR
           {"a\r\nb", 3, 2, 1},
           {"\xC3\xA9x", 2, 1, 3},  // columns count bytes
       }) {
    TextPosition p = Position(c.text, c.offset);
    // Text and offset are printed on failure because several cases share the same text.
    EXPECT_EQ(p.line, c.line) << c.text << " @" << c.offset;
    EXPECT_EQ(p.column, c.column) << c.text << " @" << c.offset;
  }
}

}  // namespace
}  // namespace corvane::base::json
