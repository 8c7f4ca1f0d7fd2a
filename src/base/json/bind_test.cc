/*
 * Drives the JSON binding through the public entry points, using two records whose tables cover
 * the supported member types. Most tests decode a literal into a `Doc` with `Strict`, then check
 * the fields, the exact error message, or the text written back. `Inner` supplies nesting inside
 * lists and optionals, and `Hex` stands for a field whose operations are written by hand. Expected
 * texts depend on the table order and on which keys are `Field` or `Optional`, so a change to
 * either record's table changes literals across the tests.
 */
#include "base/json/bind.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"

namespace corvane::base::json {
namespace {

// The nested record. All its keys use `Field`, so a default `Inner` is still written in full.
// Tests also build it as `Inner{"i", {}, 1}`, so the member order matters as well as the table
// order.
struct Inner {
  std::string name;
  std::vector<std::string> tags;
  int64_t count = 0;

  static const Table<Inner>& JsonTable() {
    static const Table<Inner> table{
        Field("name", &Inner::name),
        Field("tags", &Inner::tags),
        Field("count", &Inner::count),
    };
    return table;
  }
};

// Holds one member for nearly each kind of codec. A record has no `Empty`, so `Optional` refuses
// it at compile time: `single` is therefore wrapped in `std::optional`, while `always` is a plain
// record under `Field`.
struct Doc {
  int64_t version = 0;
  uint64_t revision = 0;
  std::string title;
  std::optional<bool> recheck;
  bool on = false;
  std::vector<Inner> items;
  std::vector<std::string> extra;
  std::optional<Inner> single;
  Inner always;
  Value free;
  Object vars;
  Time when;
  std::map<std::string, int64_t> counts;
  // Narrower than the other integers, so the range check can be seen to follow the member's own
  // type: 2147483648 fits an `int64_t` but is refused here.
  int port32 = 0;
  double ratio = 0;
  std::vector<int64_t> numbers;

  static const Table<Doc>& JsonTable() {
    static const Table<Doc> table{
        Field("version", &Doc::version),
        Field("revision", &Doc::revision),
        Optional("title", &Doc::title),
        Optional("recheck", &Doc::recheck),
        Field("on", &Doc::on),
        Field("items", &Doc::items),
        Optional("extra", &Doc::extra),
        Optional("single", &Doc::single),
        Field("always", &Doc::always),
        Optional("free", &Doc::free),
        Optional("vars", &Doc::vars),
        Optional("when", &Doc::when),
        Optional("counts", &Doc::counts),
        Field("port32", &Doc::port32),
        Optional("ratio", &Doc::ratio),
        Optional("numbers", &Doc::numbers),
    };
    return table;
  }
};

// Large enough that no input here reaches it, not even the title of 70,000 characters, so a
// failure under it comes from some other rule.
constexpr size_t kMax = 1 << 20;

// Zero, false and empty values show which keys are `Field`: those appear regardless, and the
// `Optional` ones vanish, including the zero `ratio` and the absent `single`.
TEST(BindTest, EmptyRecordWritesAlwaysKeysOnly) {
  EXPECT_EQ(Marshal(Doc{}), R"({"version":0,"revision":0,"on":false,"items":[],)"
                            R"("always":{"name":"","tags":[],"count":0},"port32":0})");
}

// Must be exactly what the indenting writer produces, since it is compared as a whole after the
// round trip: two spaces per level, keys in table order, `<` and `>` escaped. The free parts hold
// what a conversion would lose: `1.10`, `1e2`, `-0`, an integer beyond 64 bits, and members that
// are not in sorted order.
const char kFullDoc[] = R"({
  "version": 2,
  "revision": 18446744073709551615,
  "title": "\u003cb\u003e",
  "recheck": false,
  "on": true,
  "items": [
    {
      "name": "one",
      "tags": [
        "a",
        "b"
      ],
      "count": -3
    }
  ],
  "extra": [
    "x"
  ],
  "single": {
    "name": "",
    "tags": [],
    "count": 0
  },
  "always": {
    "name": "al",
    "tags": [],
    "count": 9223372036854775807
  },
  "free": {
    "z": 1.10,
    "a": [
      1e2,
      -0,
      null
    ]
  },
  "vars": {
    "b": "2",
    "a": {
      "n": 123456789012345678901234567890
    }
  },
  "when": "2026-01-02T03:04:05.5Z",
  "counts": {
    "a": 1,
    "b": 2
  },
  "port32": 443,
  "ratio": 0.25,
  "numbers": [
    1,
    2
  ]
})";

TEST(BindTest, FullRecordRoundTripsByteForByte) {
  Doc doc;
  Status s = Strict(kFullDoc, doc, kMax);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(doc.revision, UINT64_MAX);
  EXPECT_EQ(doc.title, "<b>");
  ASSERT_TRUE(doc.single.has_value());
  EXPECT_EQ(doc.when, Time::Date(2026, 1, 2, 3, 4, 5, 500'000'000));
  // "b" precedes "a" in the text, so finding it first shows that an `Object` keeps the order of
  // the input, unlike the `std::map` behind `counts`.
  EXPECT_EQ(doc.vars.members()[0].key, "b");
  EXPECT_EQ(doc.free.Find("z")->text(), "1.10");
  // `recheck` is false and `single` holds only defaults, yet both are written: an optional is
  // empty only when it has no value.
  EXPECT_EQ(MarshalIndent(doc), kFullDoc);
}

// None of these keys equals a table key exactly, so each lookup falls through to the folded
// comparison, at the top level and inside nested records alike.
TEST(BindTest, KeysMatchWithoutRegardToCase) {
  Doc doc;
  Status s = Strict(R"({"VERSION":3,"Items":[{"NAME":"x","Tags":["t"]}],"Single":{"cOuNt":4}})",
                    doc, kMax);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(doc.version, 3);
  ASSERT_EQ(doc.items.size(), 1u);
  EXPECT_EQ(doc.items[0].name, "x");
  EXPECT_EQ(doc.items[0].tags, std::vector<std::string>{"t"});
  EXPECT_EQ(doc.single->count, 4);
}

// The record codec consumes a null member before the field's codec is called. Because `Strict`
// decodes into a copy of the destination, the earlier values survive in that copy and are moved
// back.
TEST(BindTest, NullLeavesFieldsUntouched) {
  Doc doc;
  doc.title = "kept";
  doc.recheck = true;
  doc.items = {Inner{"i", {}, 1}};
  doc.single = Inner{"s", {}, 2};
  doc.free = Value::Int(5);
  doc.version = 7;
  Status s = Strict(
      R"({"title":null,"recheck":null,"items":null,"single":null,"free":null,"version":null})", doc,
      kMax);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(doc.title, "kept");
  EXPECT_EQ(doc.recheck, true);
  EXPECT_EQ(doc.items.size(), 1u);
  EXPECT_EQ(doc.single->name, "s");
  EXPECT_EQ(doc.free.text(), "5");
  EXPECT_EQ(doc.version, 7);

  // A null document takes a separate path, which returns before any copy is made.
  EXPECT_TRUE(Strict("null", doc, kMax).has_value());
  EXPECT_EQ(doc.version, 7);
}

// Elements differ from fields: a null element goes through `DecodeInto`, which yields a default
// value, so lists keep their length. Inside a free value the null stays a null.
TEST(BindTest, NullElementsAreDefaultValues) {
  Doc doc;
  ASSERT_TRUE(Strict(R"({"extra":["a",null],"items":[null],"free":[null]})", doc, kMax));
  EXPECT_EQ(doc.extra, (std::vector<std::string>{"a", ""}));
  ASSERT_EQ(doc.items.size(), 1u);
  EXPECT_EQ(doc.items[0].name, "");
  EXPECT_TRUE(doc.free.items()[0].is_null());
}

TEST(BindTest, TriStatesDistinguishAbsentFromFalse) {
  struct Case {
    std::string input;
    std::optional<bool> want;
    std::string written;  // the "recheck" part of the written document
  };
  for (const Case& c : std::vector<Case>{
           {"{}", std::nullopt, ""},
           {R"({"recheck":false})", false, R"("recheck":false,)"},
           {R"({"recheck":true})", true, R"("recheck":true,)"},
       }) {
    Doc doc;
    ASSERT_TRUE(Strict(c.input, doc, kMax)) << c.input;
    EXPECT_EQ(doc.recheck, c.want) << c.input;
    // The `recheck` part falls between `revision` and `on` because `title`, which precedes it in
    // the table, is empty and left out.
    EXPECT_EQ(Marshal(doc),
              R"({"version":0,"revision":0,)" + c.written +
                  R"("on":false,"items":[],"always":{"name":"","tags":[],"count":0},"port32":0})")
        << c.input;
  }
}

// The refusal comes from the record codec at whatever depth it runs. For `deep` the unknown key
// itself is reported and its value is skipped, so the `x` inside is never looked up.
TEST(BindTest, UnknownKeysRefusedAtAnyDepthUnderStrictOnly) {
  struct Case {
    std::string input;
    std::string unknown;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"bogus":1})", "bogus"},
           {R"({"items":[{"name":"x","Extra_Key":true}]})", "Extra_Key"},
           {R"({"single":{"deep":{"x":1}}})", "deep"},
           {R"({"always":{"a\"b":1}})", "a\"b"},
       }) {
    Doc strict;
    Status s = Strict(c.input, strict, kMax);
    ASSERT_FALSE(s.has_value()) << c.input;
    std::string quoted = "\"" + c.unknown + "\"";
    // The key is decoded while reading and escaped again in the message, so a quote inside it
    // shows as `\"`.
    if (c.unknown == "a\"b") quoted = R"("a\"b")";
    EXPECT_EQ(s.error().message(), "invalid JSON fields or types: unknown field " + quoted);

    Doc keys;
    EXPECT_TRUE(StrictKeys(c.input, keys, kMax).has_value()) << c.input;
    Doc lenient;
    EXPECT_TRUE(DecodeLenient(c.input, lenient).has_value()) << c.input;
  }
}

// Runs under `Strict`, which refuses unknown keys, but only records look keys up in a table. Free
// values, objects and maps have no table to miss.
TEST(BindTest, FreeValuesAndMapsAcceptEveryKey) {
  Doc doc;
  Status s = Strict(R"({"free":{"anything":{"at":["all"]}},"vars":{"Any":1},"counts":{"k":1}})",
                    doc, kMax);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(doc.vars.Find("Any")->text(), "1");
  EXPECT_EQ(doc.counts.at("k"), 1);
}

struct TypeCase {
  std::string input;
  std::string error;
};

class TypeErrorTest : public testing::TestWithParam<TypeCase> {};

TEST_P(TypeErrorTest, NamesPathAndKind) {
  Doc doc;
  Status s = Strict(GetParam().input, doc, kMax);
  ASSERT_FALSE(s.has_value()) << GetParam().input;
  EXPECT_EQ(s.error().message(), GetParam().error);
}

// Start of the messages that carry a position. Unknown fields and faults reported through
// `FieldError` have no line or column, so their expected texts do not use it.
const std::string kFrame = "invalid JSON fields or types at line ";

// Columns count from 1 to the first byte of the value: in the first row the `1` is the 20th byte.
// Paths hold record keys only, so list indexes and map keys are absent, as in `items.tags` and
// `counts`. A byte-order mark is not counted, which keeps `on` at column 7. The last two rows hold
// the same two faults in opposite order, and the earlier one in the text is reported.
INSTANTIATE_TEST_SUITE_P(
    All, TypeErrorTest,
    testing::ValuesIn(std::vector<TypeCase>{
        {R"({"items":[{"tags":[1]}]})", kFrame + "1, column 20: items.tags cannot be number"},
        {"[]", kFrame + "1, column 1: document cannot be array"},
        {"\"x\"", kFrame + "1, column 1: document cannot be string"},
        {R"({"version":"2"})", kFrame + "1, column 12: version cannot be string"},
        {R"({"version":1.5})", kFrame + "1, column 12: version cannot be number"},
        {R"({"version":1e2})", kFrame + "1, column 12: version cannot be number"},
        {R"({"version":1.0})", kFrame + "1, column 12: version cannot be number"},
        {R"({"version":9223372036854775808})", kFrame + "1, column 12: version cannot be number"},
        {R"({"revision":-1})", kFrame + "1, column 13: revision cannot be number"},
        {R"({"revision":-0})", kFrame + "1, column 13: revision cannot be number"},
        {R"({"revision":18446744073709551616})",
         kFrame + "1, column 13: revision cannot be number"},
        {R"({"port32":2147483648})", kFrame + "1, column 11: port32 cannot be number"},
        {R"({"on":1})", kFrame + "1, column 7: on cannot be number"},
        {R"({"on":"true"})", kFrame + "1, column 7: on cannot be string"},
        {R"({"recheck":{}})", kFrame + "1, column 12: recheck cannot be object"},
        {R"({"single":[]})", kFrame + "1, column 11: single cannot be array"},
        {R"({"items":{}})", kFrame + "1, column 10: items cannot be object"},
        {R"({"items":["x"]})", kFrame + "1, column 11: items cannot be string"},
        {R"({"vars":[]})", kFrame + "1, column 9: vars cannot be array"},
        {R"({"counts":{"a":"1"}})", kFrame + "1, column 16: counts cannot be string"},
        {R"({"when":5})", kFrame + "1, column 9: when cannot be number"},
        {R"({"ratio":true})", kFrame + "1, column 10: ratio cannot be bool"},
        {R"({"ratio":1e999})", kFrame + "1, column 10: ratio cannot be number"},
        {"{\n  \"always\": {\n    \"count\": true\n  }\n}",
         kFrame + "3, column 14: always.count cannot be bool"},
        {"\xEF\xBB\xBF{\"on\":1}", kFrame + "1, column 7: on cannot be number"},
        {R"({"version":"x","bogus":1})", kFrame + "1, column 12: version cannot be string"},
        {R"({"bogus":1,"version":"x"})", "invalid JSON fields or types: unknown field \"bogus\""},
    }));

// The value has the right kind but unusable text, so the message names the path and the parsing
// fault without a position.
TEST(BindTest, BadTimeText) {
  Doc doc;
  Status s = Strict(R"({"when":"yesterday"})", doc, kMax);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(),
            "invalid JSON fields or types: when: parsing time \"yesterday\": not RFC 3339");
}

// Whatever time a record holds is written in a form that reads back.
TEST(BindTest, TimesAtTheEndsOfTheCalendarRoundTrip) {
  // `when` is `Optional`, so a zero time would be left out and prove nothing. The last entry lies
  // one hour before the zero time: it is not empty and has to be written and read back.
  for (Time t : {Time::Min(), Time::Max(), Time::Unix(INT64_MIN), Time::Unix(INT64_MAX),
                 Time().Add(-kHour)}) {
    Doc doc;
    doc.when = t;
    const std::string text = Marshal(doc);
    Doc back;
    Status s = Strict(text, back, kMax);
    ASSERT_TRUE(s.has_value()) << s.error().message() << " in " << text;
    EXPECT_EQ(back.when, t);
  }
}

TEST(BindTest, LimitFailuresLeaveTheDestinationUntouched) {
  Doc doc;
  doc.version = 9;
  // `version` is read before the nesting limit is hit, so an implementation that filled the
  // destination directly would leave 1 in it instead of 9.
  std::string deep = R"({"version":1,"free":)" + std::string(30, '[') + std::string(30, ']') + "}";
  Status s = Strict(deep, doc, kMax);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "JSON nesting limit");
  EXPECT_EQ(doc.version, 9);

  Status syntax = Strict(R"({"version":1,)", doc, kMax);
  ASSERT_FALSE(syntax.has_value());
  EXPECT_EQ(doc.version, 9);
}

// A fault of a value is found while the text is still being read; a fault of the text later on
// still wins, with the message the text alone gives.
TEST(BindTest, TextFaultsWinOverEarlierValueFaults) {
  const std::string deep = std::string(30, '[') + std::string(30, ']');
  // Each input has a fault of a value followed by a fault of the text, such as a cut-off end, a
  // bad literal, trailing data, excess nesting or keys that differ only in case. After the first
  // fault the decoder walks the rest, and `strictDecode` reports the decoder's own error before
  // the recorded one.
  for (const std::string& input : std::vector<std::string>{
           R"({"version":"x",)",
           R"({"version":"x","on":tru})",
           R"({"bogus":1,"version":1} x)",
           R"({"version":"x","free":)" + deep + "}",
           R"({"when":"yesterday","a":1,"A":2})",
           R"({"items":{"a":1},"title":")" + std::string(70'000, 'x') + R"("})",
           R"({"counts":{"a":"1","b":[1,]}})",
           "[1,2,3",
           R"({"items":[{"tags":[1]}]}  {})",
       }) {
    SCOPED_TRACE(input.substr(0, 60));
    // Parsing the same text without binding gives the expected message, so no wording is repeated
    // here.
    Result<Value> text = ParseStrict(input, kMax);
    ASSERT_FALSE(text.has_value());
    Doc doc;
    Status s = Strict(input, doc, kMax);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), text.error().message());
    // Callers can tell errors apart by type as well as by message, so both readers must also agree
    // on whether the error is a `strictError`.
    EXPECT_EQ(s.error().As<strictError>() != nullptr, text.error().As<strictError>() != nullptr);
  }
}

// These texts are well formed and fail only on a value, after `version` has already been read as 1
// into the working copy.
TEST(BindTest, EveryFailureLeavesTheDestinationUntouched) {
  for (const char* input : {
           R"({"version":1,"on":"yes"})",
           R"({"version":1,"bogus":true})",
           R"({"version":1,"when":"yesterday"})",
           R"({"version":1,"items":[{"name":"a"},{"count":1.5}]})",
           R"({"version":1,"counts":{"a":1,"b":false}})",
       }) {
    SCOPED_TRACE(input);
    Doc doc;
    doc.version = 9;
    doc.items.emplace_back().name = "kept";
    // The map codec adds to what the map already holds, so decoding in place would leave "a"
    // beside "z". The final comparison of the whole map would catch that.
    doc.counts["z"] = 1;
    ASSERT_FALSE(Strict(input, doc, kMax).has_value());
    EXPECT_EQ(doc.version, 9);
    ASSERT_EQ(doc.items.size(), 1u);
    EXPECT_EQ(doc.items[0].name, "kept");
    EXPECT_EQ(doc.counts, (std::map<std::string, int64_t>{{"z", 1}}));
  }
}

// Keys with escapes, in other letter cases or naming the same field twice over different paths
// are matched as decoded, whether the text holds them plainly or not.
TEST(BindTest, KeysAndStringsDecodedOnTheWay) {
  Doc doc;
  // A raw literal keeps backslashes, so the JSON escapes reach the decoder as written. The two
  // UTF-8 bytes need an ordinary literal between the raw ones, where `\x` is interpreted by the
  // compiler.
  Status s = Strict(R"({"vers\u0069on":3,"TITLE":"a\"b\u00e9\ud83d\ude00","always":{"NAME":")"
                    "\xC3\xA9"
                    R"("},)"
                    R"("counts":{"k\u0041":1,"kB":2},"items":[null,{"tags":[null,"t"]}]})",
                    doc, kMax);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(doc.version, 3);
  EXPECT_EQ(doc.title, "a\"b\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(doc.always.name, "\xC3\xA9");
  EXPECT_EQ(doc.counts, (std::map<std::string, int64_t>{{"kA", 1}, {"kB", 2}}));
  ASSERT_EQ(doc.items.size(), 2u);
  EXPECT_EQ(doc.items[0].name, "");
  EXPECT_EQ(doc.items[1].tags, (std::vector<std::string>{"", "t"}));
}

// A field whose reading is written only against a tree (as fields outside this module may be)
// is read through a tree of that value alone, with its faults reported as usual.
struct Hex {
  std::vector<int> digits;
  // Only declared here, because the table needs the complete `HexOps`, which in turn needs `Hex`.
  static const Table<Hex>& JsonTable();
};

// Overrides `Read` but not `Decode`, so the inherited `Decode` builds a tree of the one value and
// passes it to `Read`. Null never arrives here, since the record codec handles it first.
class HexOps final : public FieldDef<Hex>::Ops {
 public:
  Status Read(const Value& v, Hex& r, BindState& st) const override {
    if (!v.is_string()) return Fail(st.TypeError(v));
    for (char c : v.text()) {
      // The record codec has pushed the field's key before this call, so `Path()` gives "hex".
      // Digits accepted before a bad character stay in `r`, which is acceptable because
      // `strictDecode` drops its copy on failure.
      if (HexValue(c) < 0) return Fail(st.FieldError(st.Path() + " is not hexadecimal"));
      r.digits.push_back(HexValue(c));
    }
    return Ok();
  }
  // Pure virtual in `Ops`, so a definition is required even though the tests only read a `Hex`.
  void Write(const Hex& r, Writer& w) const override {
    w.Int(static_cast<int64_t>(r.digits.size()));
  }
  bool Empty(const Hex& r) const override { return r.digits.empty(); }
};

const Table<Hex>& Hex::JsonTable() {
  // Built from `FieldDef` directly, because `Field` would attach the member codec for
  // `std::vector<int>`, which expects a JSON array instead of a string.
  static const Table<Hex> table{FieldDef<Hex>("hex", false, std::make_shared<HexOps>())};
  return table;
}

TEST(BindTest, FieldsReadOnlyFromATree) {
  Hex hex;
  ASSERT_TRUE(Strict(R"({"hex":"a\u0031f"})", hex, kMax).has_value());
  EXPECT_EQ(hex.digits, (std::vector<int>{10, 1, 15}));

  Hex bad;
  Status s = Strict(R"({"hex":"xyz"})", bad, kMax);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "invalid JSON fields or types: hex is not hexadecimal");
  Status kind = Strict(R"({"hex":[1]})", bad, kMax);
  ASSERT_FALSE(kind.has_value());
  EXPECT_EQ(kind.error().message(), kFrame + "1, column 8: hex cannot be array");
  // The text fault after the document wins over the bad digits here too, so the detour through a
  // tree keeps the usual order of errors.
  Status later = Strict(R"({"hex":"xyz"} ])", bad, kMax);
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().message(),
            "malformed JSON at line 1, column 15: trailing JSON after the document");
}

TEST(BindTest, CollectionLimitDependsOnTheEntryPoint) {
  std::string numbers = R"({"numbers":[0)";
  // The literal already holds 0, so counting from 1 to 4096 makes 4097 elements, one more than
  // `Strict` and `StrictKeys` allow and far below the 50,000 of `StrictPersistentState`.
  for (int i = 1; i < 4097; ++i) numbers += "," + std::to_string(i);
  numbers += "]}";
  Doc strict;
  Status s = Strict(numbers, strict, kMax);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "JSON collection limit");
  Doc keys;
  EXPECT_FALSE(StrictKeys(numbers, keys, kMax).has_value());
  Doc persistent;
  Status p = StrictPersistentState(numbers, persistent, kMax);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(persistent.numbers.size(), 4097u);
  EXPECT_EQ(persistent.numbers.back(), 4096);
}

TEST(BindTest, StrictDecodeTakesItsParameters) {
  Doc doc;
  // The text has 13 bytes against a cap of 5. The size is checked before anything is parsed.
  EXPECT_EQ(strictDecode(R"({"version":1})", doc, 5, kCollectionLimit, true).error().message(),
            "JSON exceeds size limit");
  // The limit applies to each object or array separately. One member passes under a limit of 1; in
  // the next call the outer object passes as well, and the list of two fails.
  EXPECT_TRUE(strictDecode(R"({"x":1})", doc, 100, 1, false).has_value());
  EXPECT_EQ(strictDecode(R"({"numbers":[1,2]})", doc, 100, 1, true).error().message(),
            "JSON collection limit");
}

TEST(BindTest, LenientDecodingOfPlatformAnswers) {
  Doc doc;
  Status s =
      DecodeLenient(R"({"Version":4,"unknown":{"deep":[1,2,3]},"items":[{"NAME":"n"}]})", doc);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(doc.version, 4);
  EXPECT_EQ(doc.items[0].name, "n");
  // Leniency covers unknown keys, not kinds: a string is still refused for an integer. This path
  // binds from a tree, and the position is available because `DecodeLenient` hands over the text
  // as `source`.
  Status bad = DecodeLenient(R"({"version":"4"})", doc);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "invalid JSON fields or types at line 1, column 12: version cannot be string");
}

// Sorting replaces the table order, so `version` comes last, and it reaches the objects inside
// free values. Array elements keep their order.
TEST(BindTest, CanonicalFormSortsEveryObject) {
  Doc doc;
  doc.version = 1;
  ASSERT_TRUE(Strict(R"({"free":{"b":1,"a":[{"d":1,"c":2}]}})", doc, kMax));
  EXPECT_EQ(MarshalCanonical(doc),
            R"({"always":{"count":0,"name":"","tags":[]},"free":{"a":[{"c":2,"d":1}],"b":1},)"
            R"("items":[],"on":false,"port32":0,"revision":0,"version":1})");
}

// Values deeper than any reader's limit convert and print whole: two documents that differ only
// below that depth never share a canonical form (and so a hash).
TEST(BindTest, CanonicalFormOfValuesDeeperThanTheReaders) {
  // Each level wraps the value in an array inside an object, so the real nesting is twice `depth`.
  // The leaf sits at the very bottom, which makes it the only difference between two values of
  // equal depth.
  auto nested = [](size_t depth, std::string_view leaf) {
    Value v = Value::String(std::string(leaf));
    for (size_t i = 0; i < depth; ++i) {
      // Moved in, not copied through an initializer list: the build stays linear in the depth.
      std::vector<Value> items;
      items.push_back(std::move(v));
      Object o;
      o.Append(i % 2 == 0 ? "b" : "a", Value::Array(std::move(items)));
      o.Append("z", Value::Int(1));
      v = Value::MakeObject(std::move(o));
    }
    return v;
  };
  // The depths lie just past one limit, at and just past the other, and well beyond at 3000.
  // `size_t{3000}` gives the list a single element type, which the loop needs to deduce it.
  for (size_t depth : {kMaxDepth + 1, kLenientMaxDepth, kLenientMaxDepth + 1, size_t{3000}}) {
    SCOPED_TRACE(depth);
    Doc one;
    one.free = nested(depth, "one");
    Doc two;
    two.free = nested(depth, "two");
    // The tree is built from the codec's writes without passing through text, so no reader and
    // none of its depth limits are involved.
    const Value converted = ToValue(one);
    ASSERT_NE(converted.Find("free"), nullptr);
    EXPECT_EQ(*converted.Find("free"), one.free);
    const std::string a = MarshalCanonical(one);
    const std::string b = MarshalCanonical(two);
    EXPECT_NE(a, b);
    // Differing texts alone could come from damage elsewhere, so the leaf itself must be present,
    // and the bracket count below shows that no level was dropped.
    EXPECT_NE(a.find("\"one\""), std::string::npos);
    // One bracket per level, and the document's two empty lists ("items", "always.tags").
    EXPECT_EQ(std::count(a.begin(), a.end(), '['), static_cast<std::ptrdiff_t>(depth + 2));
  }
}

// With default options `source` is empty, so there is no text to locate the value in and the
// message leaves out line and column.
TEST(BindTest, BindFromATreeWithoutSource) {
  Result<Value> v = Parse(R"({"version":"x"})");
  ASSERT_TRUE(v.has_value());
  Doc doc;
  Status s = Bind(*v, doc);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "invalid JSON fields or types: version cannot be string");
}

// Without sorting, the tree has its members as the table lists them: `name`, `tags`, `count`.
// Numbers are held as the text that would be written, hence the comparison with "2".
TEST(BindTest, ToValueKeepsTableOrder) {
  Inner inner{"n", {"t"}, 2};
  Value v = ToValue(inner);
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.object().members()[0].key, "name");
  EXPECT_EQ(v.object().members()[2].key, "count");
  EXPECT_EQ(v.Find("count")->text(), "2");
}

}  // namespace
}  // namespace corvane::base::json
